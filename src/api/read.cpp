// SPDX-License-Identifier: Apache-2.0
// read.cpp - reading over a context's line: one request and its reply
// (retries, the pause, waiting for a settled line), follow-up frames
// assembled into one field, single and block reads, list reads driving
// their plan (plan.h), meter clocks and the time-setting broadcast.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "context.h"
#include "deadline.h"
#include "dictionary.h"
#include "dlt645_link.h"
#include "dlt645api.h"
#include "exchange.h"
#include "format.h"
#include "frame.h"
#include "internal.h"
#include "parser.h"
#include "plan.h"

using namespace dlt645;
using namespace dlt645::api;

namespace {

// A value that could not be read: `e` the identifier's entry, or NULL
// (its di alone, name "").
void failed_value(const Entry* e, uint32_t di, int code, int meter_error,
                  int sys_errno, dlt645_value* v) {
  if (e != nullptr) {
    value_for(*e, v);
  } else {
    memset(v, 0, sizeof *v);
    v->di = di;
    v->name = "";
    v->unit = "";
  }
  value_error(v, code, meter_error, sys_errno);
}

// A value that failed for frames of others only names the meter they
// came from, where one did: after a wiring change, what answers instead.
void name_who_answered(const dlt645_ctx* ctx, dlt645_value* v) {
  if (v->error == DLT645_ENOTOURS)
    memcpy(v->text, ctx->heard_instead, sizeof ctx->heard_instead);
}

// Follow-up frames are numbered from 1.
constexpr int kMaxSequence = 255;

// Address text into line order, for a meter that can answer: not the
// broadcast address, every byte decimal or the wildcard.
bool target_address(const char* text, uint8_t addr[kAddrLen]) {
  return address_from_text(text, addr) && address_is_answerable(addr);
}

// The trace the operation began with: a trace set meanwhile (refused
// while it runs) or cleared is never the one called.
void on_frame(void* user, bool sent, const uint8_t* bytes, int n) {
  const Operation* op = static_cast<const Operation*>(user);
  op->trace(op->trace_user, sent ? 1 : 0, bytes, size_t(n));
}
// Whether a reply from a meter that one address reaches could be taken
// for a reply to the other: meters answer for AA bytes whatever theirs.
bool addresses_overlap(const uint8_t a[kAddrLen], const uint8_t b[kAddrLen]) {
  for (int i = 0; i < kAddrLen; ++i)
    if (a[i] != b[i] && a[i] != kWildcard && b[i] != kWildcard) return false;
  return true;
}
// What is left of the pause before the next request, in ms.
int pause_left(const dlt645_ctx* ctx) {
  int pause = ctx->pause_ms;
  // Older meters drop a request that follows a reply too closely.
  if (pause == DLT645_PAUSE_AUTO)
    pause = ctx->op.edition == Edition::e1997 ? DLT645_AUTO_PAUSE_1997_MS : 0;
  if (pause == 0 || ctx->quiet_since == 0) return 0;
  const int64_t left = ctx->quiet_since + pause - now_ms();
  return left > 0 ? int(left) : 0;
}

// The bound of an exchange left to the library (DLT645_BOUND_AUTO): what
// the slowest lawful exchange takes, every wait within its limit. The
// quiet line, the request's line time, the first byte, then each byte of
// the reply the question expects (the longest frame where it does not
// say) within the byte gap, after as many wake-up bytes as are taken.
int64_t auto_bound_ms(const dlt645_ctx* ctx, int quiet, int request_len,
                      const Question* q) {
  const int64_t request_ms =
      (int64_t{request_len} * ctx->link.char_us + 999) / 1000;
  int64_t ms = int64_t{quiet} + request_ms + ctx->first_byte_ms;
  if (q != nullptr) {
    const int data =
        q->expect_data_len > 0 ? q->expect_data_len : q->max_data_len;
    ms += int64_t{kMaxWakeUps + kFrameOverhead + data - 1} * ctx->gap_ms;
  }
  return ms < DLT645_MAX_TIMEOUT_MS ? ms : DLT645_MAX_TIMEOUT_MS;
}

// The limits of the next exchange: a quiet line first for what is left of
// the pause and, where `settle`, for the byte gap; the bound counted from
// the end of the pause. `q` is the question the reply answers (null for
// none).
Limits limits_for(const dlt645_ctx* ctx, bool settle, int request_len,
                  const Question* q) {
  const int pause = pause_left(ctx);
  int quiet = settle ? ctx->gap_ms : 0;
  if (pause > quiet) quiet = pause;
  const int64_t bound = ctx->exchange_ms != DLT645_BOUND_AUTO
                            ? ctx->exchange_ms
                            : auto_bound_ms(ctx, quiet - pause, request_len, q);
  return {ctx->first_byte_ms, ctx->gap_ms, now_ms() + pause + bound, quiet};
}

// Whether a request that got this may be sent again: it drew no reply of
// the addressed meter at all.
bool worth_retrying(ExchangeStatus s) {
  return s == ExchangeStatus::no_answer || s == ExchangeStatus::others;
}

// What an exchange came to, as a code: DLT645_OK, or the failure (for
// bad_frame, the parser's).
int code_of(dlt645_ctx* ctx, const ExchangeResult& r) {
  // Whatever a line that never stops talking brought instead of the reply
  // (the bound passed, frames of others, false starts), it is the line's
  // fault.
  if (r.babbled &&
      (r.status == ExchangeStatus::too_slow ||
       r.status == ExchangeStatus::no_answer ||
       r.status == ExchangeStatus::gap || r.status == ExchangeStatus::others ||
       r.status == ExchangeStatus::bad_frame))
    return DLT645_EBABBLE;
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

// The data of a reply to a read of `di`: the identifier and the field of
// its entry `e`, or (e null) of a block's members; 0 where that is not
// known.
int read_data_len(uint32_t di, const Entry* e, Edition ed) {
  const int di_len = edition_info(ed).di_len;
  if (e != nullptr) return di_len + format_info(e->format).bytes;
  const Entry* members[kMaxMembers];
  const int n = block_members(di, members, kMaxMembers, ed);
  int len = di_len;
  for (int i = 0; i < n && i < kMaxMembers; ++i)
    len += format_info(members[i]->format).bytes;
  return n > 0 && n <= kMaxMembers && len <= kMaxDataLen ? len : 0;
}

// The question a request asks; `expect_data_len` the data of its reply
// where that is known, else 0.
Question read_question(const uint8_t addr[kAddrLen], uint8_t function,
                       uint32_t di, Edition ed, int expect_data_len) {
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
  q.expect_data_len = expect_data_len;
  return q;
}

bool append_values(dlt645_ctx* ctx, const uint8_t* bytes, int n) {
  if (ctx->assembled_len + n > kMaxAssembled) return false;
  memcpy(ctx->assembled + ctx->assembled_len, bytes, size_t(n));
  ctx->assembled_len += n;
  return true;
}

}  // namespace

namespace dlt645::api {

const Observer* frame_observer(dlt645_ctx* ctx) {
  if (ctx->op.trace == nullptr) return nullptr;
  ctx->observer = {on_frame, nullptr, &ctx->op};
  return &ctx->observer;
}

}  // namespace dlt645::api

namespace {

// An attempt of the request machine begun: its exchange started.
void attempt_start(dlt645_ctx* ctx, Transact* t) {
  reply_begin(&ctx->parser, t->q);
  // A retry asks the same question again: a late reply to the first
  // answers it as well, so there is no waiting for a quiet line.
  const bool quiet = t->attempt == 0 && ctx->settle &&
                     addresses_overlap(ctx->settle_addr, t->q.addr);
  ++ctx->exchanges;
  exchange_start(&t->drive, &ctx->link, t->request, t->request_len, true,
                 &ctx->parser, limits_for(ctx, quiet, t->request_len, &t->q),
                 frame_observer(ctx));
  ctx->op.exchange = &t->drive;
}

// The values of the reply to the read machine's request taken: DLT645_OK
// when they are all there, DLT645_EINPROGRESS with the follow-up request
// out, or the failure.
int assembly_after(dlt645_ctx* ctx, Assembly* a, int rc) {
  const Edition ed = ctx->op.edition;
  const EditionInfo& info = edition_info(ed);
  for (;;) {
    if (rc != DLT645_OK) return rc;
    const ReplyParser& p = ctx->parser;
    if (p.kind == ReplyKind::abnormal) {
      a->meter_error = ctx->last_meter_error = p.error_byte;
      return DLT645_EABNORMAL;
    }
    const uint8_t* values = reply_values(&p);
    int len = reply_values_len(&p);
    if (a->seq > 1 && info.follow_up_seq) {  // the values, then this frame's
      if (len < kSeqLen || values[len - 1] != uint8_t(a->seq - 1))
        return DLT645_EFRAME;
      len -= kSeqLen;
    }
    if (!append_values(ctx, values, len)) return DLT645_EFRAME;
    if (p.kind != ReplyKind::follow_up) return DLT645_OK;
    // Each frame brings a byte of the record at least: a chain longer
    // than any record the dictionary knows is one without end, which would
    // hold the line for minutes. Counting that takes the whole table: once
    // per read that follows up.
    if (a->most_frames == 0) a->most_frames = longest_record(ed);
    if (a->seq >= a->most_frames || a->seq >= kMaxSequence)
      return DLT645_ECHAIN;
    int data_len = info.di_len;
    if (info.follow_up_seq) a->data[data_len++] = uint8_t(a->seq);
    ++a->seq;
    const int n = build_request(a->addr, info.follow_up, a->data, data_len,
                                ctx->preamble, a->request);
    rc = transact_start(ctx, &a->t, a->request, n,
                        read_question(a->addr, info.follow_up, a->di, ed, 0));
  }
}

}  // namespace

namespace dlt645::api {

// One request and its reply: DLT645_OK with ctx->parser done (its kind
// may be abnormal), or an error code. A request that drew no reply is sent
// again, as often as the retries allow.
int transact_start(dlt645_ctx* ctx, Transact* t, const uint8_t* request,
                   int request_len, const Question& q) {
  if (!ctx->connected) return DLT645_ENOTCONN;
  if (link_canceled(&ctx->link)) return DLT645_ECANCELED;
  if (ctx->kind == DeviceKind::listen) {
    // Connections are taken before an operation's first exchange and after
    // one that failed (a DTU that dialled again leaves its old connection
    // silent); between others only whether the line is up is looked at.
    const bool up = ctx->op.peer_taken ? ctx->link.ops->line_up(&ctx->link)
                                       : ctx->link.ops->take_peer(&ctx->link);
    ctx->op.peer_taken = true;
    if (!up) return DLT645_ENOPEER;
  }
  t->request = request;
  t->request_len = request_len;
  t->q = q;
  t->attempt = 0;
  attempt_start(ctx, t);
  return transact_step(ctx, t);
}

int transact_step(dlt645_ctx* ctx, Transact* t) {
  for (;;) {
    if (!exchange_drive(&t->drive, &ctx->waits)) return DLT645_EINPROGRESS;
    ctx->quiet_since = now_ms();
    if (!worth_retrying(t->drive.result.status) || t->attempt >= ctx->retries)
      break;
    ++t->attempt;
    attempt_start(ctx, t);
  }
  ctx->op.exchange = nullptr;
  const ExchangeResult& r = t->drive.result;
  if (r.status != ExchangeStatus::ok) ctx->op.peer_taken = false;
  ctx->sent_us = r.sent_us;
  ctx->ended_us = r.ended_us;
  ctx->heard_instead[0] = '\0';
  if (r.status == ExchangeStatus::others && ctx->parser.others_seen)
    address_to_text(ctx->parser.other_addr, ctx->heard_instead);
  memcpy(ctx->settle_addr, t->q.addr, kAddrLen);
  // A canceled exchange may still draw its reply.
  ctx->settle = r.status == ExchangeStatus::no_answer ||
                r.status == ExchangeStatus::canceled ||
                r.status == ExchangeStatus::gap ||
                r.status == ExchangeStatus::others ||
                r.status == ExchangeStatus::too_slow ||
                r.status == ExchangeStatus::bad_frame;
  return code_of(ctx, r);
}

// Reads `di` into ctx->assembled, with its follow-up frames. 2007: a first
// reply 0xB1 (or 0x91 when it is the only one), then 0x12 requests with a
// sequence byte counting from 1, answered 0xB2 (more) or 0x92 (the last)
// with the sequence byte after the values. 1997: 0xA1 (or 0x81), then
// 0x02 requests with the identifier alone, answered 0xA2 or 0x82.
int assembly_start(dlt645_ctx* ctx, Assembly* a, const uint8_t addr[kAddrLen],
                   uint32_t di, const Entry* e) {
  a->meter_error = 0;
  ctx->assembled_len = 0;
  memcpy(a->addr, addr, kAddrLen);
  a->di = di;
  a->seq = 1;
  a->most_frames = 0;
  const Edition ed = ctx->op.edition;
  const EditionInfo& info = edition_info(ed);
  di_to_bytes(di, a->data, info.di_len);
  const int n = build_request(addr, info.read, a->data, info.di_len,
                              ctx->preamble, a->request);
  const Question q =
      read_question(addr, info.read, di, ed, read_data_len(di, e, ed));
  return assembly_after(ctx, a, transact_start(ctx, &a->t, a->request, n, q));
}

int assembly_step(dlt645_ctx* ctx, Assembly* a) {
  return assembly_after(ctx, a, transact_step(ctx, &a->t));
}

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
    case DLT645_EBABBLE:
      return Outcome::line;
    case DLT645_EFRAME:
      // A block whose fields are not ours cannot be used: read its
      // members alone.
      return block ? Outcome::refused : Outcome::garbled;
    default:
      return Outcome::garbled;
  }
}

}  // namespace dlt645::api

namespace {

void fail_pending(dlt645_ctx* ctx, int code) {
  Operation& op = ctx->op;
  const int sys_errno = code == DLT645_EIO ? ctx->last_errno : 0;
  for (size_t i = 0; i < op.n; ++i) {
    if (!op.pending[i]) continue;
    value_error(&op.out[i], code, 0, sys_errno);
    op.pending[i] = false;
  }
}

// A block's members into the pending values they answer; members the
// reply did not hold stay pending, to be read alone.
int block_read(dlt645_ctx* ctx, uint32_t block) {
  Operation& op = ctx->op;
  dlt645_value members[kMaxMembers];
  const int got = decode_block(ctx, block, members, kMaxMembers);
  if (got < 0) return got;
  for (size_t i = 0; i < op.n; ++i) {
    if (!op.pending[i]) continue;
    for (int m = 0; m < got; ++m) {
      if (members[m].di != op.dis[i] || members[m].error == DLT645_EABSENT)
        continue;
      op.out[i] = members[m];
      op.pending[i] = false;
    }
  }
  return DLT645_OK;
}

// The single read of list item i has ended with rc.
void single_read(dlt645_ctx* ctx, size_t i, int rc) {
  Operation& op = ctx->op;
  const Entry& e = *op.entries[i];
  const int value = rc == DLT645_OK ? decode_single(ctx, e, &op.out[i]) : rc;
  if (value != DLT645_OK) {
    value_error(&op.out[i], value, op.assembly.meter_error,
                value == DLT645_EIO ? ctx->last_errno : 0);
    name_who_answered(ctx, &op.out[i]);
  }
}

// The list's plan stepped on from the end of a read (rc), until a read
// is out again or the plan is done: the number of values read then.
int list_after(dlt645_ctx* ctx, int rc) {
  Operation& op = ctx->op;
  for (;;) {
    if (rc == DLT645_EINPROGRESS) return rc;
    if (op.stage == 1) {  // a read of the step has ended
      op.stage = 0;
      const Step& step = op.step;
      if (step.kind == StepKind::block && rc == DLT645_OK)
        rc = block_read(ctx, step.di);
      if (step.kind == StepKind::single) {
        single_read(ctx, step.item, rc);
        // A field of the wrong width is the value's fault, not the line's.
      }
      const Outcome o = outcome_of(rc, step.kind == StepKind::block);
      plan_outcome(&op.plan, step, o);
      if (o == Outcome::line) fail_pending(ctx, rc);
    }
    if (!plan_next(&op.plan, &op.step)) break;
    const Step& step = op.step;
    rc = DLT645_OK;
    switch (step.kind) {
      case StepKind::silent:
        value_error(&op.out[step.item], DLT645_ESILENT, 0, 0);
        break;
      case StepKind::give_up:
        fail_pending(ctx, DLT645_ETIMEOUT);
        break;
      case StepKind::block:
        op.stage = 1;
        rc = assembly_start(ctx, &op.assembly, op.addr, step.di, nullptr);
        continue;
      case StepKind::probe:
        // What the meter answered last, of this list or an earlier one:
        // not an item's, so looked up here.
        op.stage = 1;
        rc = assembly_start(ctx, &op.assembly, op.addr, step.di,
                            dictionary_find(step.di, op.edition));
        continue;
      case StepKind::single: {
        const Entry* e = op.entries[step.item];
        value_for(*e, &op.out[step.item]);
        op.stage = 1;
        rc = assembly_start(ctx, &op.assembly, op.addr, e->di, e);
        continue;
      }
    }
    plan_outcome(&op.plan, step, outcome_of(rc, false));
  }
  read_list_end(ctx);
  int read = 0;
  for (size_t i = 0; i < op.n; ++i) read += op.out[i].error == DLT645_OK;
  return read;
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

// One identifier of the dictionary read and decoded into *out: DLT645_OK,
// or why not (the start's, or that of the read once rc says it ended).
int read_one_start(dlt645_ctx* ctx, const Entry* e) {
  return assembly_start(ctx, &ctx->op.assembly, ctx->op.addr, e->di, e);
}
int read_one_after(dlt645_ctx* ctx, const Entry* e, int rc, dlt645_value* out) {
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

// The read's values from its end (rc), as dlt645_read returns them.
int read_after(dlt645_ctx* ctx, int rc) {
  if (rc == DLT645_EINPROGRESS) return rc;
  Operation& op = ctx->op;
  if (rc == DLT645_OK) {
    if (op.block) {
      const int members = decode_block(
          ctx, op.di, op.out,
          op.max < size_t(kMaxMembers) ? int(op.max) : kMaxMembers);
      if (members >= 0) return members;
      rc = members;
    } else {
      rc = decode_single(ctx, *op.entry, op.out);
      if (rc == DLT645_OK)
        return op.out->error != DLT645_OK ? op.out->error : 1;
    }
  }
  failed_value(op.entry, op.di, rc,
               rc == DLT645_EABNORMAL ? op.assembly.meter_error : 0,
               rc == DLT645_EIO ? ctx->last_errno : 0, op.out);
  name_who_answered(ctx, op.out);
  return rc;
}

// The clock's stages: the date read, the time, the date again (a time in
// the first seconds of a day).
enum ClockStage { kClockDate, kClockTime, kClockDateAgain };

int clock_after(dlt645_ctx* ctx, int rc) {
  Operation& op = ctx->op;
  for (;;) {
    if (rc == DLT645_EINPROGRESS) return rc;
    switch (op.stage) {
      case kClockDate:
        rc = read_one_after(ctx, op.date_entry, rc, &op.date);
        if (rc != DLT645_OK) return rc;
        op.stage = kClockTime;
        rc = read_one_start(ctx, op.time_entry);
        continue;
      case kClockTime: {
        rc = read_one_after(ctx, op.time_entry, rc, &op.time);
        if (rc != DLT645_OK) return rc;
        // The midpoint of the time's exchange, from the monotonic clock
        // onto the real-time clock.
        op.read_at =
            realtime_of_us((double(ctx->sent_us) + double(ctx->ended_us)) / 2);
        int h = 0, mi = 0, sec = 0;
        sscanf(op.time.text, "%2d:%2d:%2d", &h, &mi, &sec);
        op.hour = h;
        op.minute = mi;
        op.second = sec;
        if (h != 0 || mi != 0 || sec >= kNewDaySeconds) break;
        // The date may have been read on the day before: read it again.
        op.stage = kClockDateAgain;
        rc = read_one_start(ctx, op.date_entry);
        continue;
      }
      case kClockDateAgain:
        rc = read_one_after(ctx, op.date_entry, rc, &op.date);
        if (rc != DLT645_OK) return rc;
        break;
    }
    break;
  }
  int y = 0, mo = 0, d = 0;
  sscanf(op.date.text, "%4d-%2d-%2d", &y, &mo, &d);
  op.clock->year = y;
  op.clock->month = mo;
  op.clock->day = d;
  op.clock->weekday = int(op.date.number);
  op.clock->hour = op.hour;
  op.clock->minute = op.minute;
  op.clock->second = op.second;
  op.clock->read_at = op.read_at;
  return DLT645_OK;
}

}  // namespace

namespace dlt645::api {

int read_start(dlt645_ctx* ctx, const char* address, uint32_t di,
               dlt645_value* out, size_t max) {
  op_begin(ctx, OpKind::read);
  Operation& op = ctx->op;
  const Edition ed = op.edition;
  op.di = di;
  op.out = out;
  op.max = max;
  op.block = di_is_block(di, ed);
  op.entry = op.block ? nullptr : dictionary_find(di, ed);
  op.assembly.meter_error = 0;
  int rc = DLT645_OK;
  if (!target_address(address, op.addr)) {
    rc = DLT645_EARG;
  } else if (!op.block && op.entry == nullptr) {
    rc = DLT645_EUNKNOWN;
  }
  if (rc == DLT645_OK)
    rc = assembly_start(ctx, &op.assembly, op.addr, di, op.entry);
  return read_after(ctx, rc);
}

int read_step(dlt645_ctx* ctx) {
  return read_after(ctx, assembly_step(ctx, &ctx->op.assembly));
}

int read_list_start(dlt645_ctx* ctx, const char* address, const uint32_t* dis,
                    size_t n, dlt645_value* out) {
  op_begin(ctx, OpKind::read_list);
  Operation& op = ctx->op;
  if (!target_address(address, op.addr) ||
      (n > 0 && (dis == nullptr || out == nullptr)))
    return DLT645_EARG;
  if (!ctx->connected) return DLT645_ENOTCONN;
  // The entries, then the pending flags: one allocation, freed by
  // read_list_end.
  const size_t items = n > 0 ? n : 1;
  void* both = calloc(items, sizeof(const Entry*) + sizeof(bool));
  if (both == nullptr) return io_error(ctx, ENOMEM);
  op.entries = static_cast<const Entry**>(both);
  op.pending = reinterpret_cast<bool*>(op.entries + items);
  for (size_t i = 0; i < n; ++i) {
    const Entry* e = dictionary_find(dis[i], op.edition);
    if (e == nullptr) {
      failed_value(nullptr, dis[i], DLT645_EUNKNOWN, 0, 0, &out[i]);
      continue;
    }
    value_for(*e, &out[i]);
    op.entries[i] = e;
    op.pending[i] = true;
  }
  op.stage = 0;
  op.dis = dis;
  op.n = n;
  op.out = out;
  plan_begin(&op.plan, memory_meter(&ctx->memory, op.addr), dis, n, op.pending,
             op.edition);
  return list_after(ctx, DLT645_OK);
}

int read_list_step(dlt645_ctx* ctx) {
  return list_after(ctx, assembly_step(ctx, &ctx->op.assembly));
}

void read_list_end(dlt645_ctx* ctx) {
  free(ctx->op.entries);
  ctx->op.entries = nullptr;
  ctx->op.pending = nullptr;
}

int read_clock_start(dlt645_ctx* ctx, const char* address, dlt645_clock* out) {
  op_begin(ctx, OpKind::read_clock);
  Operation& op = ctx->op;
  if (!target_address(address, op.addr) || out == nullptr) return DLT645_EARG;
  memset(out, 0, sizeof *out);
  const Edition ed = op.edition;
  op.clock = out;
  op.date_entry =
      dictionary_find(ed == Edition::e1997 ? kDate1997 : kDate2007, ed);
  op.time_entry =
      dictionary_find(ed == Edition::e1997 ? kTime1997 : kTime2007, ed);
  if (op.date_entry == nullptr || op.time_entry == nullptr)
    return DLT645_EUNKNOWN;
  op.stage = kClockDate;
  return clock_after(ctx, read_one_start(ctx, op.date_entry));
}

int read_clock_step(dlt645_ctx* ctx) {
  return clock_after(ctx, assembly_step(ctx, &ctx->op.assembly));
}

int broadcast_start(dlt645_ctx* ctx, const struct tm* when) {
  op_begin(ctx, OpKind::broadcast);
  if (when == nullptr || when->tm_year < 100 || when->tm_year > 199 ||
      when->tm_mon < 0 || when->tm_mon > 11 || when->tm_mday < 1 ||
      when->tm_mday > 31 || when->tm_hour < 0 || when->tm_hour > 23 ||
      when->tm_min < 0 || when->tm_min > 59 || when->tm_sec < 0 ||
      when->tm_sec > 59)
    return DLT645_EARG;
  if (!ctx->connected) return DLT645_ENOTCONN;
  if (link_canceled(&ctx->link)) return DLT645_ECANCELED;
  if (!ctx->link.ops->take_peer(&ctx->link)) return DLT645_ENOPEER;
  Operation& op = ctx->op;
  // ss mm hh DD MM YY, seconds first on the line.
  const int fields[kTimeLen] = {when->tm_sec,     when->tm_min,
                                when->tm_hour,    when->tm_mday,
                                when->tm_mon + 1, when->tm_year - 100};
  uint8_t data[kTimeLen];
  for (int i = 0; i < kTimeLen; ++i)
    data[i] = uint8_t((fields[i] / 10) << 4 | fields[i] % 10);
  const int n = build_request(kAllMeters, kBroadcastTime, data, kTimeLen,
                              ctx->preamble, op.request);
  ++ctx->exchanges;
  exchange_start(&op.drive, &ctx->link, op.request, n, true, nullptr,
                 limits_for(ctx, false, n, nullptr), frame_observer(ctx));
  op.exchange = &op.drive;
  return broadcast_step(ctx);
}

int broadcast_step(dlt645_ctx* ctx) {
  Operation& op = ctx->op;
  if (!exchange_drive(&op.drive, &ctx->waits)) return DLT645_EINPROGRESS;
  op.exchange = nullptr;
  ctx->quiet_since = now_ms();
  return code_of(ctx, op.drive.result);
}

}  // namespace dlt645::api

extern "C" {

int dlt645_check_address(const char* address) {
  uint8_t addr[kAddrLen];
  return target_address(address, addr) ? DLT645_OK : DLT645_EARG;
}

namespace {

int read_call(dlt645_ctx* ctx, const char* address, uint32_t di,
              dlt645_value* out, size_t max, Then then) {
  if (out == nullptr || max == 0) return DLT645_EARG;
  ContextClaim claim(ctx);
  if (!claim.held() || op_busy(ctx)) {
    failed_value(nullptr, di, DLT645_EBUSY, 0, 0, out);
    return DLT645_EBUSY;
  }
  return then(ctx, read_start(ctx, address, di, out, max));
}

}  // namespace

int dlt645_read(dlt645_ctx* ctx, const char* address, uint32_t di,
                dlt645_value* out, size_t max) {
  return read_call(ctx, address, di, out, max, op_run);
}

int dlt645_start_read(dlt645_ctx* ctx, const char* address, uint32_t di,
                      dlt645_value* out, size_t max) {
  return read_call(ctx, address, di, out, max, op_started);
}

namespace {

// The list's values all DLT645_EBUSY: another call has the context.
int list_busy(const uint32_t* dis, size_t n, dlt645_value* out) {
  for (size_t i = 0; i < n; ++i)
    failed_value(nullptr, dis[i], DLT645_EBUSY, 0, 0, &out[i]);
  return DLT645_EBUSY;
}

bool list_arguments(const char* address, const uint32_t* dis, size_t n,
                    const dlt645_value* out) {
  uint8_t addr[kAddrLen];
  return target_address(address, addr) &&
         (n == 0 || (dis != nullptr && out != nullptr));
}

int read_list_call(dlt645_ctx* ctx, const char* address, const uint32_t* dis,
                   size_t n, dlt645_value* out, Then then) {
  if (!list_arguments(address, dis, n, out)) return DLT645_EARG;
  ContextClaim claim(ctx);
  if (!claim.held() || op_busy(ctx)) return list_busy(dis, n, out);
  return then(ctx, read_list_start(ctx, address, dis, n, out));
}

int read_clock_call(dlt645_ctx* ctx, const char* address, dlt645_clock* out,
                    Then then) {
  uint8_t addr[kAddrLen];
  if (!target_address(address, addr) || out == nullptr) return DLT645_EARG;
  return op_call(ctx, then, read_clock_start, address, out);
}

}  // namespace

int dlt645_read_list(dlt645_ctx* ctx, const char* address, const uint32_t* dis,
                     size_t n, dlt645_value* out) {
  return read_list_call(ctx, address, dis, n, out, op_run);
}

int dlt645_start_read_list(dlt645_ctx* ctx, const char* address,
                           const uint32_t* dis, size_t n, dlt645_value* out) {
  return read_list_call(ctx, address, dis, n, out, op_started);
}

int dlt645_read_clock(dlt645_ctx* ctx, const char* address, dlt645_clock* out) {
  return read_clock_call(ctx, address, out, op_run);
}

int dlt645_start_read_clock(dlt645_ctx* ctx, const char* address,
                            dlt645_clock* out) {
  return read_clock_call(ctx, address, out, op_started);
}

int dlt645_broadcast_time(dlt645_ctx* ctx, const struct tm* when) {
  return op_call(ctx, op_run, broadcast_start, when);
}

int dlt645_start_broadcast_time(dlt645_ctx* ctx, const struct tm* when) {
  return op_call(ctx, op_started, broadcast_start, when);
}

}  // extern "C"
