// SPDX-License-Identifier: Apache-2.0
// context.cpp - contexts: making and freeing them, their settings, and
// opening and closing their line over the link's transports.

#include "context.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "deadline.h"
#include "dlt645_link.h"
#include "dlt645api.h"
#include "internal.h"
#include "waitset.h"

using namespace dlt645;
using namespace dlt645::api;

namespace {

// Defaults and bounds of the settings.
constexpr int kDefaultBaud = 2400;
constexpr char kDefaultParity = 'E';
constexpr int kDefaultGapMs = 500;
// The bound counted for each exchange from the reply it awaits.
constexpr int kDefaultExchangeMs = DLT645_BOUND_AUTO;
constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultPreamble = 4;
constexpr int kDefaultRetries = 1;
// dlt645_set_preamble accepts counts up to DLT645_MAX_PREAMBLE, so the two limits have to move
// together; raising only one stops the build here.
static_assert(DLT645_MAX_PREAMBLE == kMaxPreamble,
              "the header's limit is the frame's room");

bool timeout_valid(int ms) { return in_range(ms, 1, DLT645_MAX_TIMEOUT_MS); }

// An explicit exchange bound must be no shorter than either of the other two. With 500 and 300, a
// bound of 400 is refused for being under 500, while 500 itself passes. DLT645_BOUND_AUTO skips
// the comparison, but the first two values are still checked.
bool timeouts_valid(int first_byte_ms, int byte_gap_ms, int exchange_ms) {
  if (!timeout_valid(first_byte_ms) || !timeout_valid(byte_gap_ms))
    return false;
  return exchange_ms == DLT645_BOUND_AUTO ||
         (timeout_valid(exchange_ms) && exchange_ms >= first_byte_ms &&
          exchange_ms >= byte_gap_ms);
}

// Asks the same lookup open_serial uses, so a rate accepted here is one that can be turned into a
// speed when the port is opened.
bool baud_valid(int baud) {
  speed_t unused;
  return serial_speed(baud, &unused);
}

// -1 stands for no descriptor. For others, F_GETFD changes nothing and fails on a number that is
// not open, so a closed descriptor is refused when it is set.
bool descriptor_valid(int fd) {
  return fd == -1 || (fd >= 0 && fcntl(fd, F_GETFD) >= 0);
}

}  // namespace

namespace dlt645::api {

// The error comes in as an argument, not from errno, because a later call may have overwritten
// errno by the time the code is returned.
int io_error(dlt645_ctx* ctx, int err) {
  ctx->last_errno = err;
  return DLT645_EIO;
}

// The line is gone: close it, so that every read says so until the caller
// connects again.
int hung_up(dlt645_ctx* ctx) {
  // A DTU's connection that went away: the context listens on for the
  // next one.
  if (ctx->kind == DeviceKind::listen) return DLT645_ENOPEER;
  ctx->link.ops->close(&ctx->link);
  ctx->connected = false;
  return DLT645_EHANGUP;
}

}  // namespace dlt645::api

namespace {

// May be called on a line already closed: the flag keeps the link's close from running twice.
void close_line(dlt645_ctx* ctx) {
  if (ctx->connected) ctx->link.ops->close(&ctx->link);
  ctx->connected = false;
}

// What an opening came to, as a code.
int opened(dlt645_ctx* ctx, OpenStatus status) {
  switch (status) {
    case OpenStatus::ok:
      ctx->connected = true;
      // A late reply to a request sent on the old line is no longer awaited on the new one, so the
      // first request need not wait for quiet.
      ctx->settle = false;
      return DLT645_OK;
    // connected stays false here; only a later step that comes to OpenStatus::ok sets it.
    case OpenStatus::in_progress:
      return DLT645_EINPROGRESS;
    case OpenStatus::bad_address:
      return DLT645_EARG;
    case OpenStatus::bad_port:
      return DLT645_EPORT;
    case OpenStatus::unknown_host:
      return DLT645_ENOHOST;
    case OpenStatus::connect_timeout:
      return DLT645_ETIMEOUT;
    case OpenStatus::canceled:
      return DLT645_ECANCELED;
    case OpenStatus::rs485_refused:
      ctx->last_errno = ctx->link.err;
      return DLT645_ERS485;
    default:
      return io_error(ctx, ctx->link.err);
  }
}

// A TCP connect going on: its socket watched for POLLOUT until its time.
int connecting(dlt645_ctx* ctx, OpenStatus status) {
  // Anything but DLT645_EINPROGRESS is final and leaves the wait set as it was; op_end then
  // rebuilds it for an idle context.
  const int rc = opened(ctx, status);
  if (rc != DLT645_EINPROGRESS) return rc;
  WaitSet* ws = &ctx->waits;
  // Built afresh at each step, so nothing watched for an earlier step lingers. op_started commits
  // the set once the step returns.
  waitset_clear(ws);
  waitset_add(ws, ctx->link.cancel_fd, POLLIN);
  waitset_add(ws, ctx->link.fd, POLLOUT);
  waitset_due(ws, ctx->op.tcp.deadline);
  return rc;
}

// The kinds of line, each opened its way: a TCP connection once its connect
// completes, a listening socket and a serial port at once. The name of a
// tcp:// host is resolved at the start, which may block in the resolver for
// a name; an address never does.
int open_tcp(dlt645_ctx* ctx) {
  // Looked at before the start, since resolving a name may block and a cancel already raised
  // should not have to wait for that.
  if (link_canceled(&ctx->link)) return DLT645_ECANCELED;
  return connecting(
      ctx, tcp_connect_start(&ctx->link, ctx->device,
                             now_ms() + ctx->connect_ms, &ctx->op.tcp));
}

// An ok here means that the socket listens, so connected turns true before a DTU has dialled in.
int open_listen(dlt645_ctx* ctx) {
  ListenSettings s = {ctx->registration, ctx->heartbeat};
  s.allow_from = ctx->allow_from;
  return opened(ctx, listen_open(&ctx->link, ctx->device, s));
}

// Eight data bits and one stop bit are fixed; rate, parity and the RS-485 values come from the
// context. They are read only at opening, so a changed setting reaches the port at the next
// connect.
int open_serial(dlt645_ctx* ctx) {
  SerialSettings s = {};
  // The result is not tested because dlt645_set_baud has already put the rate through this same
  // lookup.
  serial_speed(ctx->baud, &s.speed);
  s.bits_per_s = ctx->baud;
  s.bits = 8;
  s.parity = ctx->parity;
  s.stop = 1;
  s.rs485 = ctx->rs485;
  s.rts_before_ms = ctx->rts_before_ms;
  s.rts_after_ms = ctx->rts_after_ms;
  return opened(ctx, serial_open(&ctx->link, ctx->device, s));
}

struct LineKind {
  DeviceKind kind;
  // Whether a device text names this kind; null for the last, which takes
  // every text the others do not: a device path.
  bool (*names)(const char* device);
  // Returns a final code, or DLT645_EINPROGRESS when connect_step has to carry the opening on.
  int (*open)(dlt645_ctx* ctx);
};

// The order matters: the entry with a null names matches whatever reaches it, so it must stay
// last, and a new kind goes above it.
constexpr LineKind kLineKinds[] = {
    {DeviceKind::tcp, is_tcp_url, open_tcp},
    {DeviceKind::listen, is_listen_url, open_listen},
    {DeviceKind::serial, nullptr, open_serial},
};
constexpr int kLineKindCount = sizeof kLineKinds / sizeof kLineKinds[0];

// Used once, by dlt645_new, which keeps the kind in the context. A text that neither URL test
// accepts, such as /dev/ttyS0, falls through to the serial entry.
const LineKind& line_kind_of(const char* device) {
  for (const LineKind& k : kLineKinds)
    if (k.names == nullptr || k.names(device)) return k;
  return kLineKinds[kLineKindCount - 1];
}

const LineKind& line_kind(DeviceKind kind) {
  for (const LineKind& k : kLineKinds)
    if (k.kind == kind) return k;
  return kLineKinds[kLineKindCount - 1];
}

}  // namespace

namespace dlt645::api {

// The old line is closed before the new one is tried, so a failed connect leaves the context
// unconnected, not on its former line.
int connect_start(dlt645_ctx* ctx) {
  close_line(ctx);
  // op_step picks connect_step by this kind, and dlt645_abandon knows by it that a TCP connect has
  // to be ended. op_end sets it back to none.
  ctx->op.kind = OpKind::connect;
  return line_kind(ctx->kind).open(ctx);
}

// The cancel descriptor is looked at first, so a cancel wins even when the socket becomes ready in
// the same wait. Otherwise the step runs whether or not the socket has events: with none, the time
// passed in lets it notice that the deadline is over.
int connect_step(dlt645_ctx* ctx) {
  if (waitset_revents(&ctx->waits, ctx->link.cancel_fd) != 0) {
    tcp_connect_end(&ctx->link, &ctx->op.tcp);
    return DLT645_ECANCELED;
  }
  return connecting(
      ctx,
      tcp_connect_step(&ctx->link, &ctx->op.tcp,
                       waitset_revents(&ctx->waits, ctx->link.fd), now_ms()));
}

}  // namespace dlt645::api

extern "C" {

const char* dlt645_version(void) { return DLT645API_VERSION_STRING; }

dlt645_ctx* dlt645_new(const char* device) {
  if (device == nullptr || device[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  // Zeroed memory already gives much of the starting state: not connected, no operation
  // (OpKind::none is 0), null pointers and a free busy flag. Only what differs from zero is set
  // below.
  dlt645_ctx* ctx = static_cast<dlt645_ctx*>(calloc(1, sizeof(dlt645_ctx)));
  const size_t len = strlen(device);
  char* copy = static_cast<char*>(malloc(len + 1));
  // Both allocations are tested together; free takes null, so whichever one succeeded is released.
  if (ctx == nullptr || copy == nullptr) {
    free(ctx);
    free(copy);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(copy, device, len + 1);
  ctx->device = copy;
  ctx->kind = line_kind_of(device).kind;
  ctx->baud = kDefaultBaud;
  ctx->parity = kDefaultParity;
  ctx->first_byte_ms = kDefaultFirstByteMs;
  ctx->gap_ms = kDefaultGapMs;
  ctx->exchange_ms = kDefaultExchangeMs;
  ctx->connect_ms = kDefaultConnectMs;
  ctx->preamble = kDefaultPreamble;
  ctx->edition = DLT645_EDITION_2007;
  ctx->pause_ms = DLT645_PAUSE_AUTO;
  ctx->retries = kDefaultRetries;
  // 0 is a valid descriptor number, so the zeroed fields must be set to -1 to mean none.
  ctx->link.fd = -1;
  ctx->link.cancel_fd = -1;
  ctx->waits.epoll_fd = -1;
  ctx->waits.until = -1;
  if (!waitset_open(&ctx->waits)) {
    // Kept aside because the frees may change errno, which is how the caller learns why no context
    // was made.
    const int err = errno;
    free(copy);
    free(ctx);
    errno = err;
    return nullptr;
  }
  ctx->link.waits = &ctx->waits;
  return ctx;
}

// The order matters. Abandoning comes first, as ending an operation still uses the link and the
// wait set; the line closes before the wait set, which the link tells of each descriptor it
// closes. No other call may still be using the context, since nothing here waits for one.
void dlt645_free(dlt645_ctx* ctx) {
  if (ctx == nullptr) return;
  dlt645_abandon(ctx);
  close_line(ctx);
  waitset_close(&ctx->waits);
  memory_free(&ctx->memory);
  free(ctx->allow_from);
  free(ctx->device);
  free(ctx);
}

int dlt645_set_baud(dlt645_ctx* ctx, int baud) {
  return change_setting(ctx, baud_valid(baud), [&] { ctx->baud = baud; });
}

int dlt645_set_parity(dlt645_ctx* ctx, char parity) {
  return change_setting(ctx, parity == 'E' || parity == 'O' || parity == 'N',
                        [&] { ctx->parity = parity; });
}

// The delays are checked and stored even when enable is 0, so they must be in range then too.
int dlt645_set_rs485(dlt645_ctx* ctx, int enable, int delay_before_ms,
                     int delay_after_ms) {
  return change_setting(
      ctx,
      in_range(delay_before_ms, 0, DLT645_MAX_RS485_DELAY_MS) &&
          in_range(delay_after_ms, 0, DLT645_MAX_RS485_DELAY_MS),
      [&] {
        ctx->rs485 = enable != 0;
        ctx->rts_before_ms = delay_before_ms;
        ctx->rts_after_ms = delay_after_ms;
      });
}

// The three are set in one call because they are checked against each other; a refused set leaves
// all of them unchanged.
int dlt645_set_timeouts(dlt645_ctx* ctx, int first_byte_ms, int byte_gap_ms,
                        int exchange_ms) {
  return change_setting(
      ctx, timeouts_valid(first_byte_ms, byte_gap_ms, exchange_ms), [&] {
        ctx->first_byte_ms = first_byte_ms;
        ctx->gap_ms = byte_gap_ms;
        ctx->exchange_ms = exchange_ms;
      });
}

int dlt645_set_connect_timeout(dlt645_ctx* ctx, int ms) {
  return change_setting(ctx, timeout_valid(ms), [&] { ctx->connect_ms = ms; });
}

int dlt645_set_preamble(dlt645_ctx* ctx, int count) {
  return change_setting(ctx, in_range(count, 0, DLT645_MAX_PREAMBLE),
                        [&] { ctx->preamble = count; });
}

int dlt645_set_cancel_fd(dlt645_ctx* ctx, int fd) {
  return change_setting(ctx, descriptor_valid(fd),
                        [&] { ctx->link.cancel_fd = fd; });
}

int dlt645_get_cancel_fd(const dlt645_ctx* ctx) { return ctx->link.cancel_fd; }

// The check is always true, so a null function is accepted as well.
int dlt645_set_trace(dlt645_ctx* ctx, dlt645_trace_fn fn, void* user) {
  return change_setting(ctx, true, [&] {
    ctx->trace = fn;
    ctx->trace_user = user;
  });
}

dlt645_trace_fn dlt645_get_trace(const dlt645_ctx* ctx, void** user) {
  if (user != nullptr) *user = ctx->trace_user;
  return ctx->trace;
}

// Blocks until the connect ends: op_run repeats connect_step for as long as connect_start's code
// is DLT645_EINPROGRESS.
int dlt645_connect(dlt645_ctx* ctx) {
  return op_call(ctx, op_run, connect_start);
}

int dlt645_start_connect(dlt645_ctx* ctx) {
  return op_call(ctx, op_started, connect_start);
}

// An operation in progress is not cut short: it answers DLT645_EBUSY until the operation ends or
// is abandoned. Closing a line already closed returns DLT645_OK.
int dlt645_close(dlt645_ctx* ctx) {
  ContextClaim claim(ctx);
  if (!claim.held() || op_busy(ctx)) return DLT645_EBUSY;
  close_line(ctx);
  return DLT645_OK;
}

int dlt645_is_connected(const dlt645_ctx* ctx) { return ctx->connected; }

// A successful opening does not reset this, so it tells something only right after a code such as
// DLT645_EIO or DLT645_ERS485.
int dlt645_errno(const dlt645_ctx* ctx) { return ctx->last_errno; }

int dlt645_meter_error(const dlt645_ctx* ctx) { return ctx->last_meter_error; }

uint64_t dlt645_exchanges(const dlt645_ctx* ctx) { return ctx->exchanges; }

// ---------------------------------------------------------------------------
// The settings as they stand.

int dlt645_get_baud(const dlt645_ctx* ctx) { return ctx->baud; }

char dlt645_get_parity(const dlt645_ctx* ctx) { return ctx->parity; }

int dlt645_get_rs485(const dlt645_ctx* ctx, int* delay_before_ms,
                     int* delay_after_ms) {
  if (delay_before_ms != nullptr) *delay_before_ms = ctx->rts_before_ms;
  if (delay_after_ms != nullptr) *delay_after_ms = ctx->rts_after_ms;
  return ctx->rs485 ? 1 : 0;
}

// Any pointer may be null to skip that value. The exchange bound comes back as set, so it may be
// DLT645_BOUND_AUTO and not a number of milliseconds.
void dlt645_get_timeouts(const dlt645_ctx* ctx, int* first_byte_ms,
                         int* byte_gap_ms, int* exchange_ms) {
  if (first_byte_ms != nullptr) *first_byte_ms = ctx->first_byte_ms;
  if (byte_gap_ms != nullptr) *byte_gap_ms = ctx->gap_ms;
  if (exchange_ms != nullptr) *exchange_ms = ctx->exchange_ms;
}

int dlt645_get_connect_timeout(const dlt645_ctx* ctx) {
  return ctx->connect_ms;
}

int dlt645_get_preamble(const dlt645_ctx* ctx) { return ctx->preamble; }

// op_begin copies the edition into each operation it begins, so a change counts from the next one.
int dlt645_set_edition(dlt645_ctx* ctx, int edition) {
  return change_setting(
      ctx, edition == DLT645_EDITION_2007 || edition == DLT645_EDITION_1997,
      [&] { ctx->edition = edition; });
}

int dlt645_get_edition(const dlt645_ctx* ctx) { return ctx->edition; }

// DLT645_PAUSE_AUTO is tested apart from the range and stored as it is; dlt645_get_pause returns
// that marker, not a computed pause.
int dlt645_set_pause(dlt645_ctx* ctx, int ms) {
  return change_setting(
      ctx, ms == DLT645_PAUSE_AUTO || in_range(ms, 0, DLT645_MAX_PAUSE_MS),
      [&] { ctx->pause_ms = ms; });
}

int dlt645_get_pause(const dlt645_ctx* ctx) { return ctx->pause_ms; }

int dlt645_set_retries(dlt645_ctx* ctx, int count) {
  return change_setting(ctx, in_range(count, 0, DLT645_MAX_RETRIES),
                        [&] { ctx->retries = count; });
}

int dlt645_get_retries(const dlt645_ctx* ctx) { return ctx->retries; }

}  // extern "C"
