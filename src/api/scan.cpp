// SPDX-License-Identifier: Apache-2.0
// scan.cpp - finding the meters of a line: the single meter's address,
// and the search by abbreviated addresses where replies collide.

#include <string.h>

#include "context.h"
#include "dlt645api.h"
#include "frame.h"
#include "internal.h"
#include "parser.h"
#include "plan.h"

using namespace dlt645;
using namespace dlt645::api;

namespace {

// An address as text: 12 digits and the end.
constexpr int kAddressText = 2 * kAddrLen + 1;

constexpr uint8_t kEveryMeter[kAddrLen] = {kWildcard, kWildcard, kWildcard,
                                           kWildcard, kWildcard, kWildcard};

// The address of whoever answers a read-address request to the wildcard;
// *agrees, where asked, tells that the frame's address field says the same
// as its data (replies that collided seldom do).
int read_own_address(dlt645_ctx* ctx, const uint8_t addr[kAddrLen],
                     uint8_t value[kAddrLen], uint8_t from[kAddrLen]);

int read_address_of(dlt645_ctx* ctx, uint8_t out[kAddrLen], bool* agrees) {
  if (edition_of(ctx) == Edition::e1997) {  // no read-address function
    uint8_t from[kAddrLen];
    const int rc = read_own_address(ctx, kEveryMeter, out, from);
    if (agrees != nullptr) *agrees = true;
    return rc;
  }
  uint8_t request[kMaxRequestLen];
  const int n = build_request(kEveryMeter, kReadAddress, nullptr, 0,
                              ctx->preamble, request);
  Question q = {};
  memcpy(q.addr, kEveryMeter, kAddrLen);
  q.function = kReadAddress;
  q.match_function = true;
  q.di_len = 0;
  q.max_data_len = kMaxDataLen;
  q.min_data_len = kAddrLen;
  q.hunt_on = true;
  q.check_end = true;
  const int rc = transact(ctx, request, n, q);
  if (rc != DLT645_OK) return rc;
  if (ctx->parser.kind == ReplyKind::abnormal) {
    ctx->last_meter_error = ctx->parser.error_byte;
    return DLT645_EABNORMAL;
  }
  if (ctx->parser.data_len != kAddrLen) return DLT645_EFRAME;
  memcpy(out, ctx->parser.data, kAddrLen);
  if (agrees != nullptr)
    *agrees = memcmp(ctx->parser.frame + kFrameAddrAt, out, kAddrLen) == 0;
  return DLT645_OK;
}

// Addresses kept to report each meter once; beyond, one found again is
// reported again.
constexpr int kMaxFound = 1024;
constexpr int kBcdValues = 100;  // 00 to 99 in one address byte

struct Scan {
  dlt645_ctx* ctx;
  dlt645_scan_fn fn;
  void* user;
  uint8_t found[kMaxFound][kAddrLen];
  int kept;
  int count;
};

void tell(Scan* scan, int event, const uint8_t addr[kAddrLen]) {
  if (scan->fn == nullptr) return;
  char text[2 * kAddrLen + 1];
  address_to_text(addr, text);
  scan->fn(scan->user, event, text);
}

enum class Probe { nobody, reply, collision, line };

int scan_line(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user);

Probe probe_outcome(int rc) {
  switch (outcome_of(rc, false)) {
    case Outcome::answered:
      return Probe::reply;
    case Outcome::silent:
      return Probe::nobody;
    case Outcome::line:
      return Probe::line;
    default:
      return Probe::collision;
  }
}

// The meter's own address as its register holds it: the value of the
// communication address read from `addr` (AA bytes allowed), and the
// address field of the reply's frame.
// address field of the reply's frame. A 1997 meter has no such register:
// any reply of its date says where it is, and the value is the frame's
// address.
int read_own_address(dlt645_ctx* ctx, const uint8_t addr[kAddrLen],
                     uint8_t value[kAddrLen], uint8_t from[kAddrLen]) {
  constexpr uint32_t kCommAddress = 0x04000401;
  constexpr uint32_t kDate1997 = 0xC010;
  const bool e1997 = edition_of(ctx) == Edition::e1997;
  int meter_error = 0;
  const int rc =
      read_assembled(ctx, addr, e1997 ? kDate1997 : kCommAddress, &meter_error);
  if (rc != DLT645_OK) return rc;
  memcpy(from, ctx->parser.frame + kFrameAddrAt, kAddrLen);
  if (e1997) {
    memcpy(value, from, kAddrLen);
    return DLT645_OK;
  }
  if (ctx->assembled_len != kAddrLen) return DLT645_EFRAME;
  memcpy(value, ctx->assembled, kAddrLen);
  return DLT645_OK;
}

// Confirms a meter at exactly `addr`: 1 when it answers with that address,
// 0 when it does not, or a line error.
int confirm(Scan* scan, const uint8_t addr[kAddrLen]) {
  for (int i = 0; i < kAddrLen; ++i)
    if (addr[i] == kWildcard) return 0;
  uint8_t value[kAddrLen], from[kAddrLen];
  const int rc = read_own_address(scan->ctx, addr, value, from);
  if (probe_outcome(rc) == Probe::line) return rc;
  if (rc != DLT645_OK || memcmp(value, addr, kAddrLen) != 0 ||
      memcmp(from, addr, kAddrLen) != 0)
    return 0;
  for (int i = 0; i < scan->kept; ++i)
    if (memcmp(scan->found[i], addr, kAddrLen) == 0) return 1;
  if (scan->kept < kMaxFound) memcpy(scan->found[scan->kept++], addr, kAddrLen);
  ++scan->count;
  tell(scan, DLT645_SCAN_FOUND, addr);
  return 1;
}

// Every meter whose address has the bytes of `prefix` below byte `at`:
// byte `at` over 00 to 99 with the bytes above it AA, one byte further
// where replies collide. 0, or a line error.
int search(Scan* scan, const uint8_t prefix[kAddrLen], int at) {
  for (int v = 0; v < kBcdValues; ++v) {
    uint8_t addr[kAddrLen];
    memcpy(addr, prefix, kAddrLen);
    addr[at] = uint8_t((v / 10) << 4 | v % 10);
    tell(scan, DLT645_SCAN_PROBE, addr);
    uint8_t value[kAddrLen], from[kAddrLen];
    const int rc = read_own_address(scan->ctx, addr, value, from);
    Probe p = probe_outcome(rc);
    if (p == Probe::line) return rc;
    if (p == Probe::nobody) continue;
    if (p == Probe::reply) {
      // One meter, if the frame and its value agree and it stands a read
      // of its own.
      const int confirmed =
          memcmp(value, from, kAddrLen) == 0 ? confirm(scan, from) : 0;
      if (confirmed < 0) return confirmed;
      if (confirmed > 0) continue;
      p = Probe::collision;
    }
    if (at + 1 >= kAddrLen) continue;  // two meters of one address
    tell(scan, DLT645_SCAN_COLLISION, addr);
    const int deeper = search(scan, addr, at + 1);
    if (deeper < 0) return deeper;
  }
  return 0;
}

int scan_line(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  Scan scan = {ctx, fn, user, {}, 0, 0};
  uint8_t one[kAddrLen];
  bool agrees = false;
  tell(&scan, DLT645_SCAN_PROBE, kEveryMeter);
  const int rc = read_address_of(ctx, one, &agrees);
  switch (probe_outcome(rc)) {
    case Probe::nobody:
      return 0;
    case Probe::line:
      return rc;
    case Probe::reply: {
      const int confirmed = agrees ? confirm(&scan, one) : 0;
      if (confirmed < 0) return confirmed;
      if (confirmed > 0) return scan.count;
      break;
    }
    case Probe::collision:
      break;
  }
  tell(&scan, DLT645_SCAN_COLLISION, kEveryMeter);
  const int searched = search(&scan, kEveryMeter, 0);
  return searched < 0 ? searched : scan.count;
}

}  // namespace

extern "C" {

int dlt645_read_address(dlt645_ctx* ctx, char* address, size_t len) {
  if (address == nullptr || len < size_t(kAddressText)) return DLT645_EARG;
  ContextClaim claim(ctx);
  if (!claim.held()) return DLT645_EBUSY;
  uint8_t found[kAddrLen];
  const int rc = read_address_of(ctx, found, nullptr);
  if (rc != DLT645_OK) return rc;
  address_to_text(found, address);
  return DLT645_OK;
}

int dlt645_scan(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  ContextClaim claim(ctx);
  if (!claim.held()) return DLT645_EBUSY;
  if (!ctx->connected) return DLT645_ENOTCONN;
  // Most probes meet silence, where no meter is: none is sent twice.
  const int retries = ctx->retries;
  ctx->retries = 0;
  const int found = scan_line(ctx, fn, user);
  ctx->retries = retries;
  return found;
}

}  // extern "C"
