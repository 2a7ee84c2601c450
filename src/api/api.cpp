// api.cpp - the public API: a context over a link and the protocol core.
//
// A request goes out and its reply comes in through one exchange on the
// context's link (src/link/exchange.cpp); this file builds the requests,
// follows follow-up frames, drives the plan of a list read (plan.h) over
// the line, finds the meters of a bus, decodes value fields with the
// dictionary and turns every typed result into an error code. Like the
// core, it needs only the C library: no exceptions, no C++ runtime.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "context.h"
#include "deadline.h"
#include "dictionary.h"
#include "dlt645api.h"
#include "exchange.h"
#include "format.h"
#include "frame.h"
#include "link.h"
#include "parser.h"
#include "plan.h"

using namespace dlt645;

namespace {

// Defaults and bounds of the settings.
constexpr int kDefaultBaud = 2400;
constexpr char kDefaultParity = 'E';
constexpr int kDefaultFirstByteMs = 500;
constexpr int kDefaultGapMs = 500;
constexpr int kDefaultExchangeMs = 3000;
constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultPreamble = 4;
constexpr int kDefaultRetries = 1;
constexpr int kMaxRetries = 5;
constexpr int kMaxPauseMs = 10000;
// The pause before a 1997 request by default: older meters drop a request
// that follows a reply too closely.
constexpr int kAutoPause1997Ms = 100;
constexpr int kMaxTimeoutMs = 60000;
constexpr int kMaxRts485DelayMs = 1000;

// Follow-up frames are numbered from 1.
constexpr int kMaxSequence = 255;
// Members of a block, at most (energy over periods: 13).
constexpr int kMaxMembers = 32;

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Error texts, indexed by -code.

struct ErrorText {
  const char* name;
  const char* sentence;
};
constexpr ErrorText kErrors[] = {
    {"ok", "success"},
    {"argument", "bad argument"},
    {"timeout", "timeout: no reply"},
    {"gap", "silence between bytes"},
    {"bound", "exchange bound exceeded"},
    {"check-sum", "check sum error"},
    {"bad-frame", "bad frame"},
    {"abnormal", "abnormal reply"},
    {"hang-up", "hang-up: the line is gone"},
    {"io", "I/O error"},
    {"not-bcd", "value is not BCD"},
    {"not-connected", "not connected"},
    {"unknown", "unknown identifier"},
    {"rs485", "RS-485 mode not supported by the port"},
    {"bad-date", "not a valid date"},
    {"not-ours", "frames heard, none from the addressed meter"},
    {"host", "host name not resolved"},
    {"port", "missing or impossible port"},
    {"absent", "not in the meter's block reply"},
    {"silent", "the meter stays silent on this identifier"},
    {"no-peer", "no DTU connected"},
    {"canceled", "canceled by the caller"},
};
constexpr int kErrorCount = sizeof kErrors / sizeof kErrors[0];

const ErrorText* error_text(int code) {
  return code <= 0 && -code < kErrorCount ? &kErrors[-code] : nullptr;
}

// The meter's error byte, bit by bit, in the order a description names
// them.
struct MeterError {
  uint8_t bit;
  const char* text;
};
constexpr MeterError kMeterErrors[] = {
    {kErrNoData, "no requested data"},
    {kErrPassword, "password wrong or not authorised"},
    {kErrSpeed, "speed cannot be changed"},
    {kErrYearZones, "too many yearly time zones"},
    {kErrDayPeriods, "too many daily periods"},
    {kErrTariffs, "too many tariffs"},
    {kErrOther, "other error"},
};

// ---------------------------------------------------------------------------
// Values.

void fill_item(const Entry& e, dlt645_item* out) {
  const FormatInfo& f = format_info(e.format);
  out->di = e.di;
  out->name = e.name;
  out->format = f.name;
  out->unit = e.unit;
  out->bytes = f.bytes;
  out->decimals = f.decimals;
  out->is_signed = e.is_signed;
  out->kind = static_cast<int>(f.kind);
}

void value_for(const Entry& e, dlt645_value* v) {
  memset(v, 0, sizeof *v);
  v->di = e.di;
  v->name = e.name;
  v->unit = e.unit;
  v->decimals = format_info(e.format).decimals;
  v->kind = static_cast<int>(format_info(e.format).kind);
}

void value_error(dlt645_value* v, int code, int meter_error, int sys_errno) {
  v->error = code;
  v->meter_error = meter_error;
  v->sys_errno = sys_errno;
  v->number = 0;
  v->text[0] = '\0';
}

void decode_field(const Entry& e, const uint8_t* bytes, dlt645_value* v) {
  value_for(e, v);
  Value decoded;
  const Decoded d = decode_value(e.format, e.is_signed, bytes, &decoded);
  if (d != Decoded::ok) {
    value_error(v, d == Decoded::not_bcd ? DLT645_ENOTBCD : DLT645_EVALUE, 0,
                0);
    return;
  }
  v->number = decoded.number;
  memcpy(v->text, decoded.text, sizeof v->text);
}

// ---------------------------------------------------------------------------
// Exchanges.

// Address text into line order, for a meter that can answer: not the
// broadcast address, every byte decimal or the wildcard.
bool target_address(const char* text, uint8_t addr[kAddrLen]) {
  return address_from_text(text, addr) && address_is_answerable(addr);
}

void on_frame(void* user, bool sent, const uint8_t* bytes, int n) {
  dlt645_ctx* ctx = static_cast<dlt645_ctx*>(user);
  ctx->trace(ctx->trace_user, sent ? 1 : 0, bytes, size_t(n));
}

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

// Whether a reply from a meter that one address reaches could be taken
// for a reply to the other: meters answer for AA bytes whatever theirs.
bool addresses_overlap(const uint8_t a[kAddrLen], const uint8_t b[kAddrLen]) {
  for (int i = 0; i < kAddrLen; ++i)
    if (a[i] != b[i] && a[i] != kWildcard && b[i] != kWildcard) return false;
  return true;
}

bool edition_from(int edition, Edition* out) {
  if (edition == DLT645_EDITION_2007) {
    *out = Edition::e2007;
  } else if (edition == DLT645_EDITION_1997) {
    *out = Edition::e1997;
  } else {
    return false;
  }
  return true;
}

Edition edition_of(const dlt645_ctx* ctx) {
  return ctx->edition == DLT645_EDITION_1997 ? Edition::e1997 : Edition::e2007;
}

// What is left of the pause before the next request, in ms.
int pause_left(const dlt645_ctx* ctx) {
  int pause = ctx->pause_ms;
  if (pause == DLT645_PAUSE_AUTO)
    pause = ctx->edition == DLT645_EDITION_1997 ? kAutoPause1997Ms : 0;
  if (pause == 0 || ctx->quiet_since == 0) return 0;
  const int64_t left = ctx->quiet_since + pause - now_ms();
  return left > 0 ? int(left) : 0;
}

// The limits of the next exchange: a quiet line first for what is left of
// the pause and, where `settle`, for the byte gap; the bound counted from
// the end of the pause.
Limits limits_for(const dlt645_ctx* ctx, bool settle) {
  const int pause = pause_left(ctx);
  int quiet = settle ? ctx->gap_ms : 0;
  if (pause > quiet) quiet = pause;
  return {ctx->first_byte_ms, ctx->gap_ms, now_ms() + pause + ctx->exchange_ms,
          quiet};
}

// Whether a request that got this may be sent again: it drew no reply of
// the addressed meter at all.
bool worth_retrying(ExchangeStatus s) {
  return s == ExchangeStatus::no_answer || s == ExchangeStatus::others;
}

// What an exchange came to, as a code: DLT645_OK, or the failure (for
// bad_frame, the parser's).
int code_of(dlt645_ctx* ctx, const ExchangeResult& r) {
  switch (r.status) {
    case ExchangeStatus::ok:
      return DLT645_OK;
    case ExchangeStatus::write_failed:
    case ExchangeStatus::read_failed:
      return io_error(ctx, r.err);
    case ExchangeStatus::write_short:
    case ExchangeStatus::write_timeout:
    case ExchangeStatus::too_slow:
      return DLT645_EBOUND;
    case ExchangeStatus::no_answer:
      return DLT645_ETIMEOUT;
    case ExchangeStatus::gap:
      return DLT645_EGAP;
    case ExchangeStatus::others:
      return DLT645_ENOTOURS;
    case ExchangeStatus::hang_up:
      return hung_up(ctx);
    case ExchangeStatus::canceled:
      return DLT645_ECANCELED;
    case ExchangeStatus::bad_frame:
      break;
  }
  return ctx->parser.failure == RxFailure::check_sum ? DLT645_ECHECKSUM
                                                     : DLT645_EFRAME;
}

// One request and its reply: DLT645_OK with ctx->parser done (its kind
// may be abnormal), or an error code. A request that drew no reply is sent
// again, as often as the retries allow.
int transact(dlt645_ctx* ctx, const uint8_t* request, int request_len,
             const Question& q) {
  if (!ctx->connected) return DLT645_ENOTCONN;
  if (link_canceled(&ctx->link)) return DLT645_ECANCELED;
  if (ctx->kind == DeviceKind::listen && !listen_has_peer(&ctx->link))
    return DLT645_ENOPEER;
  const Observer observer = {on_frame, nullptr, ctx};
  ExchangeResult r;
  for (int attempt = 0;; ++attempt) {
    reply_begin(&ctx->parser, q);
    // A retry asks the same question again: a late reply to the first
    // answers it as well, so there is no waiting for a quiet line.
    const bool quiet = attempt == 0 && ctx->settle &&
                       addresses_overlap(ctx->settle_addr, q.addr);
    ++ctx->exchanges;
    r = exchange(&ctx->link, request, request_len, true, &ctx->parser,
                 limits_for(ctx, quiet),
                 ctx->trace != nullptr ? &observer : nullptr);
    ctx->quiet_since = now_ms();
    if (!worth_retrying(r.status) || attempt >= ctx->retries) break;
  }
  ctx->sent_us = r.sent_us;
  ctx->ended_us = r.ended_us;
  memcpy(ctx->settle_addr, q.addr, kAddrLen);
  // A canceled exchange may still draw its reply.
  ctx->settle = r.status == ExchangeStatus::no_answer ||
                r.status == ExchangeStatus::canceled ||
                r.status == ExchangeStatus::gap ||
                r.status == ExchangeStatus::others ||
                r.status == ExchangeStatus::too_slow ||
                r.status == ExchangeStatus::bad_frame;
  return code_of(ctx, r);
}

Question read_question(const uint8_t addr[kAddrLen], uint8_t function,
                       uint32_t di, Edition ed) {
  const int di_len = edition_info(ed).di_len;
  Question q = {};
  memcpy(q.addr, addr, kAddrLen);
  q.function = function;
  q.match_function = true;
  q.di_len = di_len;
  di_to_bytes(di, q.di, di_len);
  q.max_data_len = kMaxDataLen;
  q.min_data_len = di_len;
  q.hunt_on = true;
  q.check_end = true;
  return q;
}

bool append_values(dlt645_ctx* ctx, const uint8_t* bytes, int n) {
  if (ctx->assembled_len + n > kMaxAssembled) return false;
  memcpy(ctx->assembled + ctx->assembled_len, bytes, size_t(n));
  ctx->assembled_len += n;
  return true;
}

// Reads `di` into ctx->assembled, with its follow-up frames. 2007: a first
// reply 0xB1 (or 0x91 when it is the only one), then 0x12 requests with a
// sequence byte counting from 1, answered 0xB2 (more) or 0x92 (the last)
// with the sequence byte after the values. 1997: 0xA1 (or 0x81), then
// 0x02 requests with the identifier alone, answered 0xA2 or 0x82.
int read_assembled(dlt645_ctx* ctx, const uint8_t addr[kAddrLen], uint32_t di,
                   int* meter_error) {
  *meter_error = 0;
  ctx->assembled_len = 0;
  const Edition ed = edition_of(ctx);
  const EditionInfo& info = edition_info(ed);
  uint8_t data[kDiLen + kSeqLen];
  di_to_bytes(di, data, info.di_len);
  uint8_t request[kMaxRequestLen];
  int n =
      build_request(addr, info.read, data, info.di_len, ctx->preamble, request);
  int rc = transact(ctx, request, n, read_question(addr, info.read, di, ed));
  for (int seq = 1;; ++seq) {
    if (rc != DLT645_OK) return rc;
    const ReplyParser& p = ctx->parser;
    if (p.kind == ReplyKind::abnormal) {
      *meter_error = ctx->last_meter_error = p.error_byte;
      return DLT645_EABNORMAL;
    }
    const uint8_t* values = reply_values(&p);
    int len = reply_values_len(&p);
    if (seq > 1 && info.follow_up_seq) {  // the values, then this frame's
      if (len < kSeqLen || values[len - 1] != uint8_t(seq - 1))
        return DLT645_EFRAME;
      len -= kSeqLen;
    }
    if (!append_values(ctx, values, len)) return DLT645_EFRAME;
    if (p.kind != ReplyKind::follow_up) return DLT645_OK;
    if (seq > kMaxSequence) return DLT645_EFRAME;
    int data_len = info.di_len;
    if (info.follow_up_seq) data[data_len++] = uint8_t(seq);
    n = build_request(addr, info.follow_up, data, data_len, ctx->preamble,
                      request);
    rc = transact(ctx, request, n, read_question(addr, info.follow_up, di, ed));
  }
}

// Decodes ctx->assembled as the block's members: every member the
// dictionary knows, up to max; those the reply did not hold get
// DLT645_EABSENT, whole fields after the known ones (a meter with more
// tariffs) are left. Returns how many it wrote, or DLT645_EFRAME when the
// fields are not whole.
int decode_block(dlt645_ctx* ctx, uint32_t block, dlt645_value* out, int max) {
  const Entry* members[kMaxMembers];
  int known = block_members(block, members, kMaxMembers, edition_of(ctx));
  if (known == 0) return DLT645_EUNKNOWN;
  if (known > kMaxMembers) known = kMaxMembers;
  const int width = format_info(members[0]->format).bytes;
  const int len = ctx->assembled_len;
  if (len == 0 || len % width != 0) return DLT645_EFRAME;
  const int got = len / width;
  const int count = known < max ? known : max;
  for (int i = 0; i < count; ++i) {
    if (i < got) {
      decode_field(*members[i], ctx->assembled + i * width, &out[i]);
    } else {
      value_for(*members[i], &out[i]);
      value_error(&out[i], DLT645_EABSENT, 0, 0);
    }
  }
  return count;
}

// A single identifier's field: exactly its width, or the meter's format is
// not ours and its digits would mean something else.
int decode_single(dlt645_ctx* ctx, const Entry& e, dlt645_value* out) {
  if (ctx->assembled_len != format_info(e.format).bytes) return DLT645_EFRAME;
  decode_field(e, ctx->assembled, out);
  return DLT645_OK;
}

// ---------------------------------------------------------------------------
// The plan of a list read (plan.h) driven over the context's line.

// What an exchange's code means for the plan.
Outcome outcome_of(int rc, bool block) {
  switch (rc) {
    case DLT645_OK:
      return Outcome::answered;
    case DLT645_EABNORMAL:
      return Outcome::refused;
    case DLT645_ETIMEOUT:
    case DLT645_ENOTOURS:
      return Outcome::silent;
    case DLT645_EHANGUP:
    case DLT645_ENOPEER:
    case DLT645_ENOTCONN:
    case DLT645_EIO:
    case DLT645_EBOUND:
    case DLT645_ECANCELED:
      return Outcome::line;
    case DLT645_EFRAME:
      // A block whose fields are not ours cannot be used: read its
      // members alone.
      return block ? Outcome::refused : Outcome::garbled;
    default:
      return Outcome::garbled;
  }
}

struct ListRead {
  dlt645_ctx* ctx;
  const uint8_t* addr;
  const uint32_t* dis;
  size_t n;
  dlt645_value* out;
  bool* pending;
};

void fail_pending(ListRead* r, int code) {
  const int sys_errno = code == DLT645_EIO ? r->ctx->last_errno : 0;
  for (size_t i = 0; i < r->n; ++i) {
    if (!r->pending[i]) continue;
    value_error(&r->out[i], code, 0, sys_errno);
    r->pending[i] = false;
  }
}

// A block's members into the pending values they answer; members the
// reply did not hold stay pending, to be read alone.
int read_block_for(ListRead* r, uint32_t block) {
  int meter_error = 0;
  const int rc = read_assembled(r->ctx, r->addr, block, &meter_error);
  if (rc != DLT645_OK) return rc;
  dlt645_value members[kMaxMembers];
  const int got = decode_block(r->ctx, block, members, kMaxMembers);
  if (got < 0) return got;
  for (size_t i = 0; i < r->n; ++i) {
    if (!r->pending[i]) continue;
    for (int m = 0; m < got; ++m) {
      if (members[m].di != r->dis[i] || members[m].error == DLT645_EABSENT)
        continue;
      r->out[i] = members[m];
      r->pending[i] = false;
    }
  }
  return DLT645_OK;
}

int read_single_for(ListRead* r, size_t i) {
  const Entry& e = *dictionary_find(r->dis[i], edition_of(r->ctx));
  value_for(e, &r->out[i]);
  int meter_error = 0;
  const int rc = read_assembled(r->ctx, r->addr, e.di, &meter_error);
  const int value = rc == DLT645_OK ? decode_single(r->ctx, e, &r->out[i]) : rc;
  if (value != DLT645_OK)
    value_error(&r->out[i], value, meter_error,
                value == DLT645_EIO ? r->ctx->last_errno : 0);
  // A field of the wrong width is the value's fault, not the line's.
  return rc;
}

// ---------------------------------------------------------------------------
// Meter clocks.

constexpr uint32_t kDate2007 = 0x04000101;
constexpr uint32_t kTime2007 = 0x04000102;
constexpr uint32_t kDate1997 = 0xC010;
constexpr uint32_t kTime1997 = 0xC011;
// A time read this early in a day may follow a date read the day before.
constexpr int kNewDaySeconds = 10;
// Where the time-setting broadcast goes: every meter, none answers.
constexpr uint8_t kAllMeters[kAddrLen] = {kBroadcast, kBroadcast, kBroadcast,
                                          kBroadcast, kBroadcast, kBroadcast};

// One identifier of the dictionary read and decoded: DLT645_OK, or why not.
int read_one(dlt645_ctx* ctx, const uint8_t addr[kAddrLen], uint32_t di,
             dlt645_value* out) {
  const Entry* e = dictionary_find(di, edition_of(ctx));
  if (e == nullptr) return DLT645_EUNKNOWN;
  int meter_error = 0;
  int rc = read_assembled(ctx, addr, di, &meter_error);
  if (rc == DLT645_OK) rc = decode_single(ctx, *e, out);
  if (rc == DLT645_OK) rc = out->error;
  return rc;
}

// A time stamp of the monotonic clock (now_us()) on the real-time clock,
// in seconds since the epoch.
double realtime_of_us(double monotonic_us) {
  struct timespec rt;
  clock_gettime(CLOCK_REALTIME, &rt);
  const double now_rt = double(rt.tv_sec) + double(rt.tv_nsec) / 1e9;
  return now_rt - (double(now_us()) - monotonic_us) / 1e6;
}

// ---------------------------------------------------------------------------
// Finding the meters of a line.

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

}  // namespace

// ---------------------------------------------------------------------------
// Errors.

extern "C" {

const char* dlt645_strerror(int code) {
  const ErrorText* t = error_text(code);
  return t != nullptr ? t->sentence : "unknown error";
}

const char* dlt645_error_name(int code) {
  const ErrorText* t = error_text(code);
  return t != nullptr ? t->name : "error";
}

const char* dlt645_meter_error_text(int error_byte) {
  for (const MeterError& m : kMeterErrors)
    if (error_byte & m.bit) return m.text;
  return "unspecified error";
}

char* dlt645_describe(int code, int meter_error, int sys_errno, char* buf,
                      size_t len) {
  if (buf == nullptr || len == 0) return buf;
  if (code == DLT645_EABNORMAL) {
    // Every bit the meter set, then the byte itself.
    int n = snprintf(buf, len, "%s: ", dlt645_strerror(code));
    const char* sep = "";
    bool named = false;
    for (const MeterError& m : kMeterErrors) {
      if (!(meter_error & m.bit)) continue;
      if (n >= 0 && size_t(n) < len)
        n += snprintf(buf + n, len - size_t(n), "%s%s", sep, m.text);
      sep = ", ";
      named = true;
    }
    if (n >= 0 && size_t(n) < len)
      snprintf(buf + n, len - size_t(n), "%s (error byte 0x%02X)",
               named ? "" : "unspecified error", unsigned(meter_error & 0xFF));
  } else if (code == DLT645_EIO) {
    char text[128];
    const char* sys = strerror_r(sys_errno, text, sizeof text);
    snprintf(buf, len, "%s: %s", dlt645_strerror(code), sys);
  } else {
    snprintf(buf, len, "%s", dlt645_strerror(code));
  }
  return buf;
}

// ---------------------------------------------------------------------------
// The dictionary.

size_t dlt645_dictionary_size(void) {
  return dlt645_edition_dictionary_size(DLT645_EDITION_2007);
}

int dlt645_dictionary_item(size_t index, dlt645_item* out) {
  return dlt645_edition_dictionary_item(DLT645_EDITION_2007, index, out);
}

int dlt645_lookup(const char* name, dlt645_item* out) {
  return dlt645_edition_lookup(DLT645_EDITION_2007, name, out);
}

int dlt645_alias(size_t index, const char** name, uint32_t* di) {
  if (name == nullptr || di == nullptr || index >= size_t(alias_count()))
    return DLT645_EARG;
  *name = alias_at(int(index)).name;
  *di = alias_at(int(index)).di;
  return DLT645_OK;
}

int dlt645_is_block(uint32_t di) {
  return dlt645_edition_is_block(DLT645_EDITION_2007, di);
}

// ---------------------------------------------------------------------------
// Contexts.

dlt645_ctx* dlt645_new(const char* device) {
  if (device == nullptr || device[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  dlt645_ctx* ctx = static_cast<dlt645_ctx*>(calloc(1, sizeof(dlt645_ctx)));
  const size_t len = strlen(device);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (ctx == nullptr || copy == nullptr) {
    free(ctx);
    free(copy);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(copy, device, len + 1);
  ctx->device = copy;
  ctx->kind = is_tcp_url(device)      ? DeviceKind::tcp
              : is_listen_url(device) ? DeviceKind::listen
                                      : DeviceKind::serial;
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
  ctx->link.fd = -1;
  ctx->link.cancel_fd = -1;
  return ctx;
}

void dlt645_free(dlt645_ctx* ctx) {
  if (ctx == nullptr) return;
  dlt645_close(ctx);
  memory_free(&ctx->memory);
  free(ctx->device);
  free(ctx);
}

int dlt645_set_baud(dlt645_ctx* ctx, int baud) {
  speed_t unused;
  if (!serial_speed(baud, &unused)) return DLT645_EARG;
  ctx->baud = baud;
  return DLT645_OK;
}

int dlt645_set_parity(dlt645_ctx* ctx, char parity) {
  if (parity != 'E' && parity != 'O' && parity != 'N') return DLT645_EARG;
  ctx->parity = parity;
  return DLT645_OK;
}

int dlt645_set_rs485(dlt645_ctx* ctx, int enable, int delay_before_ms,
                     int delay_after_ms) {
  if (delay_before_ms < 0 || delay_before_ms > kMaxRts485DelayMs ||
      delay_after_ms < 0 || delay_after_ms > kMaxRts485DelayMs)
    return DLT645_EARG;
  ctx->rs485 = enable != 0;
  ctx->rts_before_ms = delay_before_ms;
  ctx->rts_after_ms = delay_after_ms;
  return DLT645_OK;
}

int dlt645_set_timeouts(dlt645_ctx* ctx, int first_byte_ms, int byte_gap_ms,
                        int exchange_ms) {
  const int ms[] = {first_byte_ms, byte_gap_ms, exchange_ms};
  for (int v : ms)
    if (v < 1 || v > kMaxTimeoutMs) return DLT645_EARG;
  if (exchange_ms < first_byte_ms || exchange_ms < byte_gap_ms)
    return DLT645_EARG;
  ctx->first_byte_ms = first_byte_ms;
  ctx->gap_ms = byte_gap_ms;
  ctx->exchange_ms = exchange_ms;
  return DLT645_OK;
}

int dlt645_set_connect_timeout(dlt645_ctx* ctx, int ms) {
  if (ms < 1 || ms > kMaxTimeoutMs) return DLT645_EARG;
  ctx->connect_ms = ms;
  return DLT645_OK;
}

int dlt645_set_preamble(dlt645_ctx* ctx, int count) {
  if (count < 0 || count > kMaxPreamble) return DLT645_EARG;
  ctx->preamble = count;
  return DLT645_OK;
}

int dlt645_set_cancel_fd(dlt645_ctx* ctx, int fd) {
  if (fd < -1 || (fd >= 0 && fcntl(fd, F_GETFD) < 0)) return DLT645_EARG;
  ctx->link.cancel_fd = fd;
  return DLT645_OK;
}

int dlt645_get_cancel_fd(const dlt645_ctx* ctx) { return ctx->link.cancel_fd; }

void dlt645_set_trace(dlt645_ctx* ctx, dlt645_trace_fn fn, void* user) {
  ctx->trace = fn;
  ctx->trace_user = user;
}

int dlt645_connect(dlt645_ctx* ctx) {
  dlt645_close(ctx);
  OpenStatus status;
  if (ctx->kind == DeviceKind::tcp) {
    status = tcp_open(&ctx->link, ctx->device, now_ms() + ctx->connect_ms);
  } else if (ctx->kind == DeviceKind::listen) {
    const ListenSettings s = {ctx->registration, ctx->heartbeat};
    status = listen_open(&ctx->link, ctx->device, s);
  } else {
    SerialSettings s = {};
    serial_speed(ctx->baud, &s.speed);
    s.bits_per_s = ctx->baud;
    s.bits = 8;
    s.parity = ctx->parity;
    s.stop = 1;
    s.rs485 = ctx->rs485;
    s.rts_before_ms = ctx->rts_before_ms;
    s.rts_after_ms = ctx->rts_after_ms;
    status = serial_open(&ctx->link, ctx->device, s);
  }
  switch (status) {
    case OpenStatus::ok:
      ctx->connected = true;
      ctx->settle = false;
      return DLT645_OK;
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

void dlt645_close(dlt645_ctx* ctx) {
  if (ctx->connected) ctx->link.ops->close(&ctx->link);
  ctx->connected = false;
}

int dlt645_is_connected(const dlt645_ctx* ctx) { return ctx->connected; }

int dlt645_errno(const dlt645_ctx* ctx) { return ctx->last_errno; }

int dlt645_meter_error(const dlt645_ctx* ctx) { return ctx->last_meter_error; }

unsigned long dlt645_exchanges(const dlt645_ctx* ctx) { return ctx->exchanges; }

// ---------------------------------------------------------------------------
// Reading.

int dlt645_check_address(const char* address) {
  uint8_t addr[kAddrLen];
  return target_address(address, addr) ? DLT645_OK : DLT645_EARG;
}

int dlt645_read(dlt645_ctx* ctx, const char* address, uint32_t di,
                dlt645_value* out, size_t max) {
  uint8_t addr[kAddrLen];
  if (!target_address(address, addr) || out == nullptr || max == 0)
    return DLT645_EARG;
  const Edition ed = edition_of(ctx);
  const bool block = di_is_block(di, ed);
  const Entry* e = block ? nullptr : dictionary_find(di, ed);
  if (!block && e == nullptr) return DLT645_EUNKNOWN;
  int meter_error = 0;
  int rc = read_assembled(ctx, addr, di, &meter_error);
  if (rc == DLT645_EABNORMAL) {
    if (e != nullptr) {
      value_for(*e, out);
    } else {
      memset(out, 0, sizeof *out);
      out->di = di;
      out->name = "";
      out->unit = "";
    }
    value_error(out, rc, meter_error, 0);
    return rc;
  }
  if (rc != DLT645_OK) return rc;
  if (block) return decode_block(ctx, di, out, int(max < 64 ? max : 64));
  rc = decode_single(ctx, *e, out);
  if (rc != DLT645_OK) return rc;
  return out->error != DLT645_OK ? out->error : 1;
}

int dlt645_read_list(dlt645_ctx* ctx, const char* address, const uint32_t* dis,
                     size_t n, dlt645_value* out) {
  uint8_t addr[kAddrLen];
  if (!target_address(address, addr) ||
      (n > 0 && (dis == nullptr || out == nullptr)))
    return DLT645_EARG;
  if (!ctx->connected) return DLT645_ENOTCONN;
  bool* pending = static_cast<bool*>(calloc(n > 0 ? n : 1, sizeof(bool)));
  if (pending == nullptr) return io_error(ctx, ENOMEM);
  for (size_t i = 0; i < n; ++i) {
    const Entry* e = dictionary_find(dis[i], edition_of(ctx));
    if (e == nullptr) {
      memset(&out[i], 0, sizeof out[i]);
      out[i].di = dis[i];
      out[i].name = "";
      out[i].unit = "";
      out[i].error = DLT645_EUNKNOWN;
      continue;
    }
    value_for(*e, &out[i]);
    pending[i] = true;
  }

  ListRead r = {ctx, addr, dis, n, out, pending};
  Plan plan;
  plan_begin(&plan, memory_meter(&ctx->memory, addr), dis, n, pending,
             edition_of(ctx));
  Step step;
  while (plan_next(&plan, &step)) {
    int rc = DLT645_OK;
    switch (step.kind) {
      case StepKind::silent:
        value_error(&out[step.item], DLT645_ESILENT, 0, 0);
        break;
      case StepKind::give_up:
        fail_pending(&r, DLT645_ETIMEOUT);
        break;
      case StepKind::block:
        rc = read_block_for(&r, step.di);
        break;
      case StepKind::single:
        rc = read_single_for(&r, step.item);
        break;
      case StepKind::probe: {
        int meter_error = 0;
        rc = read_assembled(ctx, addr, step.di, &meter_error);
        break;
      }
    }
    const Outcome o = outcome_of(rc, step.kind == StepKind::block);
    plan_outcome(&plan, step, o);
    if (o == Outcome::line) fail_pending(&r, rc);
  }
  free(pending);

  int read = 0;
  for (size_t i = 0; i < n; ++i) read += out[i].error == DLT645_OK;
  return read;
}

int dlt645_read_address(dlt645_ctx* ctx, char* address) {
  if (address == nullptr) return DLT645_EARG;
  uint8_t found[kAddrLen];
  const int rc = read_address_of(ctx, found, nullptr);
  if (rc != DLT645_OK) return rc;
  address_to_text(found, address);
  return DLT645_OK;
}

int dlt645_scan(dlt645_ctx* ctx, dlt645_scan_fn fn, void* user) {
  if (!ctx->connected) return DLT645_ENOTCONN;
  // Most probes meet silence, where no meter is: none is sent twice.
  const int retries = ctx->retries;
  ctx->retries = 0;
  const int found = scan_line(ctx, fn, user);
  ctx->retries = retries;
  return found;
}

}  // extern "C"

namespace {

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

// ---------------------------------------------------------------------------
// Since 1.2.

size_t dlt645_edition_dictionary_size(int edition) {
  Edition ed;
  return edition_from(edition, &ed) ? size_t(dictionary_size(ed)) : 0;
}

int dlt645_edition_dictionary_item(int edition, size_t index,
                                   dlt645_item* out) {
  Edition ed;
  if (!edition_from(edition, &ed) || out == nullptr ||
      index >= size_t(dictionary_size(ed)))
    return DLT645_EARG;
  fill_item(dictionary_at(int(index), ed), out);
  return DLT645_OK;
}

int dlt645_edition_lookup(int edition, const char* name, dlt645_item* out) {
  Edition ed;
  if (!edition_from(edition, &ed) || name == nullptr || out == nullptr)
    return DLT645_EARG;
  const Entry* e = dictionary_lookup(name, ed);
  if (e == nullptr) return DLT645_EUNKNOWN;
  fill_item(*e, out);
  return DLT645_OK;
}

int dlt645_edition_is_block(int edition, uint32_t di) {
  Edition ed;
  return edition_from(edition, &ed) && di_is_block(di, ed) ? 1 : 0;
}

int dlt645_set_edition(dlt645_ctx* ctx, int edition) {
  if (edition != DLT645_EDITION_2007 && edition != DLT645_EDITION_1997)
    return DLT645_EARG;
  ctx->edition = edition;
  return DLT645_OK;
}

int dlt645_get_edition(const dlt645_ctx* ctx) { return ctx->edition; }

int dlt645_set_pause(dlt645_ctx* ctx, int ms) {
  if (ms != DLT645_PAUSE_AUTO && (ms < 0 || ms > kMaxPauseMs))
    return DLT645_EARG;
  ctx->pause_ms = ms;
  return DLT645_OK;
}

int dlt645_get_pause(const dlt645_ctx* ctx) { return ctx->pause_ms; }

int dlt645_set_retries(dlt645_ctx* ctx, int count) {
  if (count < 0 || count > kMaxRetries) return DLT645_EARG;
  ctx->retries = count;
  return DLT645_OK;
}

int dlt645_get_retries(const dlt645_ctx* ctx) { return ctx->retries; }

int dlt645_read_clock(dlt645_ctx* ctx, const char* address, dlt645_clock* out) {
  uint8_t addr[kAddrLen];
  if (!target_address(address, addr) || out == nullptr) return DLT645_EARG;
  const Edition ed = edition_of(ctx);
  const uint32_t date_di = ed == Edition::e1997 ? kDate1997 : kDate2007;
  const uint32_t time_di = ed == Edition::e1997 ? kTime1997 : kTime2007;
  dlt645_value date, time;
  int rc = read_one(ctx, addr, date_di, &date);
  if (rc != DLT645_OK) return rc;
  rc = read_one(ctx, addr, time_di, &time);
  if (rc != DLT645_OK) return rc;
  // The midpoint of the time's exchange, from the monotonic clock onto the
  // real-time clock.
  const double read_at =
      realtime_of_us((double(ctx->sent_us) + double(ctx->ended_us)) / 2);
  int h = 0, mi = 0, sec = 0;
  sscanf(time.text, "%2d:%2d:%2d", &h, &mi, &sec);
  if (h == 0 && mi == 0 && sec < kNewDaySeconds) {
    // The date may have been read on the day before: read it again.
    rc = read_one(ctx, addr, date_di, &date);
    if (rc != DLT645_OK) return rc;
  }
  int y = 0, mo = 0, d = 0;
  sscanf(date.text, "%4d-%2d-%2d", &y, &mo, &d);
  out->year = y;
  out->month = mo;
  out->day = d;
  out->weekday = int(date.number);
  out->hour = h;
  out->minute = mi;
  out->second = sec;
  out->read_at = read_at;
  return DLT645_OK;
}

int dlt645_broadcast_time(dlt645_ctx* ctx, const struct tm* when) {
  if (when == nullptr || when->tm_year < 100 || when->tm_year > 199 ||
      when->tm_mon < 0 || when->tm_mon > 11 || when->tm_mday < 1 ||
      when->tm_mday > 31 || when->tm_hour < 0 || when->tm_hour > 23 ||
      when->tm_min < 0 || when->tm_min > 59 || when->tm_sec < 0 ||
      when->tm_sec > 59)
    return DLT645_EARG;
  if (!ctx->connected) return DLT645_ENOTCONN;
  if (link_canceled(&ctx->link)) return DLT645_ECANCELED;
  if (ctx->kind == DeviceKind::listen && !listen_has_peer(&ctx->link))
    return DLT645_ENOPEER;
  // ss mm hh DD MM YY, seconds first on the line.
  const int fields[kTimeLen] = {when->tm_sec,     when->tm_min,
                                when->tm_hour,    when->tm_mday,
                                when->tm_mon + 1, when->tm_year - 100};
  uint8_t data[kTimeLen];
  for (int i = 0; i < kTimeLen; ++i)
    data[i] = uint8_t((fields[i] / 10) << 4 | fields[i] % 10);
  uint8_t request[kMaxRequestLen];
  const int n = build_request(kAllMeters, kBroadcastTime, data, kTimeLen,
                              ctx->preamble, request);
  const Observer observer = {on_frame, nullptr, ctx};
  ++ctx->exchanges;
  const ExchangeResult r =
      send_only(&ctx->link, request, n, limits_for(ctx, false),
                ctx->trace != nullptr ? &observer : nullptr);
  ctx->quiet_since = now_ms();
  return code_of(ctx, r);
}

}  // extern "C"
