// SPDX-License-Identifier: Apache-2.0
// internal.h - what the API's files share: decoding values with the
// dictionary (decode.cpp), the context's line errors (context.cpp), and
// one request and its reply, with follow-up frames (read.cpp), which the
// search for meters (scan.cpp) uses as well.
#ifndef DLT645_API_INTERNAL_H
#define DLT645_API_INTERNAL_H

#include <stdint.h>

#include <type_traits>

#include "context.h"
#include "dictionary.h"
#include "dlt645api.h"
#include "frame.h"
#include "parser.h"
#include "plan.h"

namespace dlt645::api {

// Members of a block, at most (energy over periods: 13).
constexpr int kMaxMembers = 32;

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

// Exchanges (read.cpp). The machines' start and step functions return
// DLT645_EINPROGRESS while they wait (ctx->waits says for what), and their
// result once they end.

int transact_start(dlt645_ctx* ctx, Transact* t, const uint8_t* request,
                   int request_len, const Question& q);
int transact_step(dlt645_ctx* ctx, Transact* t);
// `e` is di's entry, whose width the reply's length is checked against;
// null for a block (its members' widths).
int assembly_start(dlt645_ctx* ctx, Assembly* a, const uint8_t addr[kAddrLen],
                   uint32_t di, const Entry* e);
int assembly_step(dlt645_ctx* ctx, Assembly* a);
Outcome outcome_of(int rc, bool block);

// Waits for what ctx->waits holds (a poll of its list) and steps again,
// until `rc` is no longer DLT645_EINPROGRESS.
template <class StepFn>
int run_to_end(dlt645_ctx* ctx, int rc, StepFn step) {
  while (rc == DLT645_EINPROGRESS) {
    waitset_poll(&ctx->waits);
    rc = step();
  }
  return rc;
}

// Operations (read.cpp, context.cpp, peer.cpp; driven by async.cpp). The
// start functions check their arguments and begin (ctx->op set); the step
// functions go on.
int read_start(dlt645_ctx* ctx, const char* address, uint32_t di,
               dlt645_value* out, size_t max);
int read_step(dlt645_ctx* ctx);
int read_list_start(dlt645_ctx* ctx, const char* address, const uint32_t* dis,
                    size_t n, dlt645_value* out);
int read_list_step(dlt645_ctx* ctx);
int read_clock_start(dlt645_ctx* ctx, const char* address, dlt645_clock* out);
int read_clock_step(dlt645_ctx* ctx);
int broadcast_start(dlt645_ctx* ctx, const struct tm* when);
int broadcast_step(dlt645_ctx* ctx);
int connect_start(dlt645_ctx* ctx);
int connect_step(dlt645_ctx* ctx);
int wait_peer_start(dlt645_ctx* ctx, int timeout_ms);
int wait_peer_step(dlt645_ctx* ctx);
// Frees what the operation holds once it has ended (or is abandoned).
void read_list_end(dlt645_ctx* ctx);

// For a call that starts an operation: DLT645_EBUSY while one is in
// progress.
inline bool op_busy(const dlt645_ctx* ctx) {
  return ctx->op.kind != OpKind::none;
}
// A start function's first step: the operation of `kind` is in progress,
// with the edition and the trace as they stand now (a connect, which uses
// neither, only sets its kind).
void op_begin(dlt645_ctx* ctx, OpKind kind);
// The observer an exchange of the operation is given: the trace it began
// with, or null without one.
const Observer* frame_observer(dlt645_ctx* ctx);
// The operation's first result: DLT645_EINPROGRESS with the wait set
// committed to its epoll descriptor, or its end (op_end).
int op_started(dlt645_ctx* ctx, int rc);
// A blocking call: the operation run to its end.
int op_run(dlt645_ctx* ctx, int rc);
// The operation is over: nothing but what the context watches while idle
// (a listen:// listener and its connections still to register).
void op_end(dlt645_ctx* ctx);

// How a call goes on once its operation has begun: run to its end
// (op_run), or left to the caller's loop (op_started).
using Then = int (*)(dlt645_ctx*, int);

// The entry that a blocking call and its started form share: with the
// context claimed and idle (DLT645_EBUSY otherwise), the operation begun by
// start(ctx, args...) and gone on with by `then`.
template <typename... Args>
int op_call(dlt645_ctx* ctx, Then then, int (*start)(dlt645_ctx*, Args...),
            Args... args) {
  ContextClaim claim(ctx);
  if (!claim.held() || op_busy(ctx)) return DLT645_EBUSY;
  return then(ctx, start(ctx, args...));
}

// Settings (context.cpp, peer.cpp).

inline bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The one way a setting changes: DLT645_EBUSY while another call holds the
// context or an operation is in progress (a started one goes on with what
// it began with, so the settings only change between operations; checked
// before the value, as a busy context answers nothing else), DLT645_EARG
// for a value not `valid`, else what `assign` makes of it: DLT645_OK, or
// the code it returns where storing can fail.
template <class Assign>
int change_setting(dlt645_ctx* ctx, bool valid, Assign assign) {
  ContextClaim claim(ctx);
  if (!claim.held() || op_busy(ctx)) return DLT645_EBUSY;
  if (!valid) return DLT645_EARG;
  if constexpr (std::is_void_v<decltype(assign())>) {
    assign();
    return DLT645_OK;
  } else {
    return assign();
  }
}

}  // namespace dlt645::api

#endif
