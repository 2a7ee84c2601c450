// SPDX-License-Identifier: Apache-2.0
// scan.cpp - finding the meters of a line: the single meter's address,
// and the search by abbreviated addresses where replies collide.
//
// Every reply a search takes is judged by the whole reply window (the
// first-byte timeout from the request's end): a second meter that begins
// its reply after the first has ended answers within it too, and only a
// window with exactly one whole frame is one meter's answer.

#include <string.h>

#include "context.h"
#include "deadline.h"
#include "dlt645_link.h"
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

// What a search asks a meter: its communication address (a 1997 meter has
// none: its date, whose reply frame says where it is).
constexpr uint32_t kCommAddress = 0x04000401;
constexpr uint32_t kDate1997 = 0xC010;

// A probe's wait on a serial line, where the caller has not set one: most
// probes meet silence, so the wait is what a meter's reply needs to begin
// and no more. A meter turns round in about 20 ms; a USB adapter hands
// input over in batches up to its latency timer apart (16 ms by default);
// and the first character takes its own line time. 41 ms at 2400 bit/s.
constexpr int kTurnaroundMs = 20;
constexpr int kAdapterLatencyMs = 16;

int derived_probe_wait_ms(const dlt645_ctx* ctx) {
  const int char_ms = (ctx->link.char_us + 999) / 1000;
  return kTurnaroundMs + kAdapterLatencyMs + char_ms;
}

// The first-byte timeout of a scan's probes.
int probe_wait_ms(const dlt645_ctx* ctx) {
  if (ctx->kind != DeviceKind::serial ||
      ctx->first_byte_ms != kDefaultFirstByteMs || ctx->link.char_us <= 0)
    return ctx->first_byte_ms;
  return derived_probe_wait_ms(ctx);
}

bool decimal_address(const uint8_t addr[kAddrLen]) {
  for (int i = 0; i < kAddrLen; ++i)
    if ((addr[i] >> 4) > 9 || (addr[i] & 0x0F) > 9) return false;
  return true;
}

// Whether a meter at `addr` is one that the abbreviated `range` reaches.
bool within(const uint8_t addr[kAddrLen], const uint8_t range[kAddrLen]) {
  for (int i = 0; i < kAddrLen; ++i)
    if (range[i] != kWildcard && range[i] != addr[i]) return false;
  return true;
}

enum class Probe { nobody, reply, collision, line };

// What one request to an address drew within its reply window.
struct Heard {
  Probe probe;
  int rc;                   // the line's code, for Probe::line
  bool refused;             // the one reply was abnormal
  uint8_t from[kAddrLen];   // the reply frame's address
  uint8_t value[kAddrLen];  // a normal reply's address value
};

// Whether anything more came within the reply window after a whole reply:
// bytes of the read that brought it, or input before the first-byte
// timeout, counted from the request's end, is over. 1, 0, or a line error.
int another_reply(dlt645_ctx* ctx, int unread) {
  if (unread > 0) return 1;
  const int64_t until = ctx->sent_us / 1000 + ctx->first_byte_ms + 1;
  while (now_ms() < until) {
    switch (link_wait(&ctx->link, until)) {
      case LinkStatus::ok:
        return 1;
      case LinkStatus::timeout:
        break;
      case LinkStatus::hang_up:
        return hung_up(ctx);
      case LinkStatus::canceled:
        return DLT645_ECANCELED;
      case LinkStatus::error:
        return io_error(ctx, ctx->link.err);
    }
  }
  return 0;
}

Question read_address_question(const uint8_t addr[kAddrLen]) {
  Question q = {};
  memcpy(q.addr, addr, kAddrLen);
  q.function = kReadAddress;
  q.match_function = true;
  q.di_len = 0;
  q.max_data_len = kMaxDataLen;
  q.min_data_len = kAddrLen;
  q.hunt_on = true;
  q.check_end = true;
  return q;
}

// One request to `addr` and its reply window: the read-address function
// where `read_address` (2007), else a read of the communication address
// (of the date in 1997).
void ask(dlt645_ctx* ctx, const uint8_t addr[kAddrLen], bool read_address,
         Heard* h) {
  memset(h, 0, sizeof *h);
  const bool e1997 = ctx->op.edition == Edition::e1997;
  int rc;
  int unread = 0;
  if (read_address && !e1997) {
    uint8_t request[kMaxRequestLen];
    const int n =
        build_request(addr, kReadAddress, nullptr, 0, ctx->preamble, request);
    Transact t = {};
    rc = run_to_end(
        ctx, transact_start(ctx, &t, request, n, read_address_question(addr)),
        [&] { return transact_step(ctx, &t); });
    unread = t.drive.unread;
    if (rc == DLT645_OK && ctx->parser.kind == ReplyKind::abnormal) {
      ctx->last_meter_error = ctx->parser.error_byte;
      rc = DLT645_EABNORMAL;
    }
    if (rc == DLT645_OK) {
      if (ctx->parser.data_len != kAddrLen) rc = DLT645_EFRAME;
      memcpy(h->value, ctx->parser.data, kAddrLen);
    }
  } else {
    Assembly a = {};
    const uint32_t di = e1997 ? kDate1997 : kCommAddress;
    rc = run_to_end(
        ctx,
        assembly_start(ctx, &a, addr, di, dictionary_find(di, ctx->op.edition)),
        [&] { return assembly_step(ctx, &a); });
    unread = a.t.drive.unread;
    if (rc == DLT645_OK && !e1997) {
      if (ctx->assembled_len != kAddrLen) rc = DLT645_EFRAME;
      memcpy(h->value, ctx->assembled, kAddrLen);
    }
  }
  h->rc = rc;
  if (rc == DLT645_OK || rc == DLT645_EABNORMAL) {
    memcpy(h->from, ctx->parser.frame + kFrameAddrAt, kAddrLen);
    // A 1997 reply's value is where it came from.
    if (e1997 && rc == DLT645_OK) memcpy(h->value, h->from, kAddrLen);
    h->refused = rc == DLT645_EABNORMAL;
    const int more = another_reply(ctx, unread);
    if (more < 0) {
      h->probe = Probe::line;
      h->rc = more;
      return;
    }
    if (more > 0) {
      // The rest of the other reply may still be coming: the next request
      // it could seem to answer waits for a quiet line.
      ctx->settle = true;
      memcpy(ctx->settle_addr, addr, kAddrLen);
      h->probe = Probe::collision;
      return;
    }
    h->probe = Probe::reply;
    return;
  }
  switch (outcome_of(rc, false)) {
    case Outcome::silent:
      h->probe = Probe::nobody;
      return;
    case Outcome::line:
      h->probe = Probe::line;
      return;
    default:  // garbled: bytes of more than one meter, most likely
      h->probe = Probe::collision;
      return;
  }
}

// The one meter that answers `addr` (the wildcard, for
// dlt645_read_address): DLT645_OK with its address, DLT645_ECOLLISION
// when more than one answered or the reply's frame and value disagree
// (collided replies seldom agree), else the exchange's code.
int read_address_of(dlt645_ctx* ctx, uint8_t out[kAddrLen]) {
  Heard h;
  ask(ctx, kEveryMeter, true, &h);
  switch (h.probe) {
    case Probe::reply:
      if (h.refused) return DLT645_EABNORMAL;
      if (memcmp(h.from, h.value, kAddrLen) != 0) return DLT645_ECOLLISION;
      memcpy(out, h.value, kAddrLen);
      return DLT645_OK;
    case Probe::collision:
      return h.rc == DLT645_OK || h.rc == DLT645_EABNORMAL ? DLT645_ECOLLISION
                                                           : h.rc;
    default:
      return h.rc;
  }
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
  char text[kAddressText];
  address_to_text(addr, text);
  scan->fn(scan->user, event, text);
}

// Whether the one reply in `h` says that exactly this meter is at `addr`:
// its frame comes from there and, unless it refused, its value agrees.
bool answers_as(const Heard& h, const uint8_t addr[kAddrLen]) {
  return h.probe == Probe::reply && memcmp(h.from, addr, kAddrLen) == 0 &&
         (h.refused || memcmp(h.value, addr, kAddrLen) == 0);
}

// Confirms a meter at exactly `addr` by what it answers there: its
// address register, or its refusal of it (the frame says who refused); a
// meter silent on the register, by the read-address function sent to its
// own address, where it takes that. 1 when confirmed, 0 when not, or a
// line error.
int confirm(Scan* scan, const uint8_t addr[kAddrLen]) {
  if (!decimal_address(addr)) return 0;
  Heard h;
  ask(scan->ctx, addr, false, &h);
  if (h.probe == Probe::line) return h.rc;
  bool one = answers_as(h, addr);
  if (!one && h.probe == Probe::nobody &&
      scan->ctx->op.edition == Edition::e2007) {
    ask(scan->ctx, addr, true, &h);
    if (h.probe == Probe::line) return h.rc;
    one = answers_as(h, addr) && !h.refused;
  }
  if (!one) return 0;
  for (int i = 0; i < scan->kept; ++i)
    if (memcmp(scan->found[i], addr, kAddrLen) == 0) return 1;
  if (scan->kept < kMaxFound) memcpy(scan->found[scan->kept++], addr, kAddrLen);
  ++scan->count;
  tell(scan, DLT645_SCAN_FOUND, addr);
  return 1;
}

// A probe's one reply, confirmed at the address its frame names: 1, 0
// (not one meter), or a line error.
int confirm_reply(Scan* scan, const Heard& h, const uint8_t range[kAddrLen]) {
  if (!within(h.from, range)) return 0;
  if (!h.refused && memcmp(h.value, h.from, kAddrLen) != 0) return 0;
  return confirm(scan, h.from);
}

// Every meter whose address has the bytes of `prefix` below byte `at`:
// byte `at` over 00 to 99 with the bytes above it AA, one byte further
// where replies collide (the last byte has none further: meters sharing
// an address, or one answering for another). 0; DLT645_ECOLLISION when
// every value of the byte drew replies that were not one meter's (a meter
// answering every address, most likely), told as DLT645_SCAN_GAVE_UP with
// that range; or a line error.
int search(Scan* scan, const uint8_t prefix[kAddrLen], int at) {
  int collided = 0;
  for (int v = 0; v < kBcdValues; ++v) {
    uint8_t addr[kAddrLen];
    memcpy(addr, prefix, kAddrLen);
    addr[at] = uint8_t((v / 10) << 4 | v % 10);
    tell(scan, DLT645_SCAN_PROBE, addr);
    Heard h;
    ask(scan->ctx, addr, false, &h);
    if (h.probe == Probe::line) return h.rc;
    if (h.probe == Probe::nobody) continue;
    if (h.probe == Probe::reply) {
      const int confirmed = confirm_reply(scan, h, addr);
      if (confirmed < 0) return confirmed;
      if (confirmed > 0) continue;
    }
    ++collided;
    tell(scan, DLT645_SCAN_COLLISION, addr);
    if (at + 1 >= kAddrLen) continue;
    const int deeper = search(scan, addr, at + 1);
    if (deeper < 0) return deeper;
  }
  if (collided < kBcdValues) return 0;
  tell(scan, DLT645_SCAN_GAVE_UP, prefix);
  return DLT645_ECOLLISION;
}

int scan_line(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  Scan scan = {ctx, fn, user, {}, 0, 0};
  tell(&scan, DLT645_SCAN_PROBE, kEveryMeter);
  Heard h;
  ask(ctx, kEveryMeter, true, &h);
  switch (h.probe) {
    case Probe::nobody:
      return 0;
    case Probe::line:
      return h.rc;
    case Probe::reply: {
      const int confirmed = confirm_reply(&scan, h, kEveryMeter);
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

// The blocking calls of this file, as operations: refused while a started
// one is in progress, whose exchanges they would take over.
int read_address_start(dlt645_ctx* ctx, char* address) {
  op_begin(ctx, OpKind::scan);
  uint8_t found[kAddrLen];
  const int rc = read_address_of(ctx, found);
  if (rc == DLT645_OK) address_to_text(found, address);
  return rc;
}

int scan_start(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  op_begin(ctx, OpKind::scan);
  if (!ctx->connected) return DLT645_ENOTCONN;
  // Most probes meet silence, where no meter is: none is sent twice, and
  // none waits longer than a reply needs to begin. A collision ends when
  // the line falls quiet: no longer than a probe's own wait.
  const int retries = ctx->retries;
  const int first_byte_ms = ctx->first_byte_ms;
  const int gap_ms = ctx->gap_ms;
  ctx->retries = 0;
  ctx->first_byte_ms = probe_wait_ms(ctx);
  if (ctx->first_byte_ms != first_byte_ms && ctx->first_byte_ms < gap_ms)
    ctx->gap_ms = ctx->first_byte_ms;
  const int found = scan_line(ctx, fn, user);
  ctx->retries = retries;
  ctx->first_byte_ms = first_byte_ms;
  ctx->gap_ms = gap_ms;
  return found;
}

}  // namespace

extern "C" {

int dlt645_read_address(dlt645_ctx* ctx, char* address, size_t len) {
  if (address == nullptr || len < size_t(kAddressText)) return DLT645_EARG;
  return op_call(ctx, op_run, read_address_start, address);
}

int dlt645_scan(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  return op_call(ctx, op_run, scan_start, fn, user);
}

}  // extern "C"
