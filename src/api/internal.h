// internal.h - what the API's files share: decoding values with the
// dictionary (decode.cpp), the context's line errors (context.cpp), and
// one request and its reply, with follow-up frames (read.cpp), which the
// search for meters (scan.cpp) uses as well.
#ifndef DLT645_API_INTERNAL_H
#define DLT645_API_INTERNAL_H

#include <stdint.h>

#include "context.h"
#include "dictionary.h"
#include "dlt645api.h"
#include "frame.h"
#include "parser.h"
#include "plan.h"

namespace dlt645::api {

// Members of a block, at most (energy over periods: 13).
constexpr int kMaxMembers = 32;

inline Edition edition_of(const dlt645_ctx* ctx) {
  return ctx->edition == DLT645_EDITION_1997 ? Edition::e1997 : Edition::e2007;
}

// Values (decode.cpp).

// A value of `e` with no number yet: identifier, name, unit, kind.
void value_for(const Entry& e, dlt645_value* v);
// Makes v an error: no number, no text.
void value_error(dlt645_value* v, int code, int meter_error, int sys_errno);
// v from the field of `e` at `bytes` (its own error when the digits or the
// date are not right).
void decode_field(const Entry& e, const uint8_t* bytes, dlt645_value* v);
// The members of a block into out[0 .. max-1]: how many it has, or an
// error code.
int decode_block(dlt645_ctx* ctx, uint32_t block, dlt645_value* out, int max);
int decode_single(dlt645_ctx* ctx, const Entry& e, dlt645_value* out);

// Line errors (context.cpp).

// DLT645_EIO, with err kept for dlt645_errno.
int io_error(dlt645_ctx* ctx, int err);
// The line is gone: DLT645_EHANGUP with the line closed, or DLT645_ENOPEER
// for a listen:// context, which listens on.
int hung_up(dlt645_ctx* ctx);

// Exchanges (read.cpp).

int transact(dlt645_ctx* ctx, const uint8_t* request, int request_len,
             const Question& q);
int read_assembled(dlt645_ctx* ctx, const uint8_t addr[kAddrLen], uint32_t di,
                   int* meter_error);
Outcome outcome_of(int rc, bool block);

}  // namespace dlt645::api

#endif
