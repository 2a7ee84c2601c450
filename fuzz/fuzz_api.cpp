// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the public API's reads over a line that answers each
// request with what the input says. The API's sources are compiled into
// the target, and a context's link is pointed at an in-memory line: each
// request the context sends takes the next segment of the input as the
// meter's answer, handed over in chunks; with the segments used up the
// line stays silent. Driven: dlt645_read (single values, blocks, follow-up
// frames), dlt645_read_list (plans, block fallback, silence) and
// dlt645_read_clock, in both editions; or the same started and driven by
// dlt645_advance, a setter called between the steps (from the input's
// choice on, a different one at each step) with a trace set.
//
// Invariants: no crash, no hang, a bounded number of exchanges, and no
// value reported good unless a whole frame (right check sum and end) from
// the addressed meter answering that identifier (or a block holding it)
// was on the line. Started: every setter called while the operation is in
// progress is refused with DLT645_EBUSY and changes no setting, the
// operation is always due within a time (never waiting on nothing), and
// its every request went to the trace it began with.
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "context.h"
#include "deadline.h"
#include "dlt645_link.h"
#include "dlt645api.h"
#include "fuzz_check.h"

namespace {

using dlt645::Link;
using dlt645::LinkOps;
using dlt645::LinkStatus;

constexpr uint8_t kStart = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kOffset = 0x33;
constexpr uint8_t kWild = 0xAA;
constexpr uint8_t kFromMeter = 0x80;
constexpr uint8_t kAll = 0xFF;  // a block's byte in DI1 or DI0
constexpr int kHeaderLen = 6;   // selector, DI (4 bytes), count
constexpr int kMaxValues = 8;
constexpr size_t kChunks[8] = {1, 2, 3, 5, 8, 13, 64, 256};

// The meter's answers: segment k answers request k.
struct Line {
  std::vector<std::vector<uint8_t>> segments;
  size_t next = 0;  // the segment the next request takes
  const std::vector<uint8_t>* now = nullptr;
  size_t pos = 0;
  size_t chunk = 1;
  size_t requests = 0;
  // Started: each chunk is held back until the driver has waited once, so
  // that the operation stops before every chunk and the setters get their
  // turn.
  bool paced = false;
  bool held = false;
};

Line* line_of(Link* link) { return static_cast<Line*>(link->impl); }

LinkStatus line_send(Link* link, const uint8_t*, int n, int* sent) {
  Line* line = line_of(link);
  *sent = n;
  ++line->requests;
  line->now = line->next < line->segments.size() ? &line->segments[line->next++]
                                                 : nullptr;
  line->pos = 0;
  line->held = line->paced;
  return LinkStatus::ok;
}

bool has_input(const Line* line) {
  return line->now != nullptr && line->pos < line->now->size();
}

int line_queued(Link*) { return 0; }

// Silence lasts until the deadline, as on a real line (the limits are a
// few milliseconds here): nothing to watch until then.
LinkStatus line_await(Link* link, int64_t deadline, int64_t now,
                      dlt645::LinkWait* w) {
  Line* line = line_of(link);
  if (has_input(line) && !line->held) return LinkStatus::ok;
  *w = {-1, POLLIN, has_input(line) ? now : deadline};
  return LinkStatus::timeout;
}

LinkStatus line_event(Link* link, short, int64_t) {
  Line* line = line_of(link);
  line->held = false;
  return has_input(line) ? LinkStatus::ok : LinkStatus::timeout;
}

LinkStatus line_read(Link* link, uint8_t* bytes, int max, int* got) {
  Line* line = line_of(link);
  if (!has_input(line) || line->held) return LinkStatus::timeout;
  size_t n = line->now->size() - line->pos;
  if (n > size_t(max)) n = size_t(max);
  if (n > line->chunk) n = line->chunk;
  memcpy(bytes, line->now->data() + line->pos, n);
  line->pos += n;
  line->held = line->paced;
  *got = int(n);
  return LinkStatus::ok;
}

// What arrived before a request and was not read is gone.
void line_discard(Link* link) {
  Line* line = line_of(link);
  if (line->now != nullptr) line->pos = line->now->size();
}

void line_close(Link* link) { link->fd = -1; }

const LinkOps kLineOps = {line_send,
                          line_queued,
                          line_await,
                          line_event,
                          line_read,
                          line_discard,
                          line_close,
                          dlt645::opened_take_peer,
                          dlt645::opened_line_up,
                          dlt645::opened_watch_peers,
                          dlt645::opened_peer_state};

bool address_matches(const uint8_t want[6], const uint8_t* got) {
  for (int i = 0; i < 6; ++i)
    if (want[i] != kWild && got[i] != kWild && want[i] != got[i]) return false;
  return true;
}

// Whether a frame's identifier answers `di`: the same, or a block of its
// family (FF in DI1 or DI0 where di has its own byte).
bool di_answers(uint32_t di, const uint8_t* line_di, int di_len) {
  for (int i = 0; i < di_len; ++i) {
    const uint8_t want = uint8_t(di >> (8 * i));
    const uint8_t got = uint8_t(line_di[i] - kOffset);
    if (got == want) continue;
    if (i < 2 && got == kAll) continue;
    return false;
  }
  return true;
}

// A whole reply of the meter at `addr` answering `di` somewhere in the
// segments the requests took.
bool answered_on_line(const Line& line, const uint8_t addr[6], uint32_t di,
                      int di_len) {
  for (size_t s = 0; s < line.next; ++s) {
    const std::vector<uint8_t>& b = line.segments[s];
    for (size_t i = 0; i + 12 <= b.size(); ++i) {
      const uint8_t* f = &b[i];
      if (f[0] != kStart || f[7] != kStart) continue;
      const size_t len = f[9];
      if (i + 12 + len > b.size()) continue;
      unsigned sum = 0;
      for (size_t k = 0; k < 10 + len; ++k) sum += f[k];
      if (uint8_t(sum) != f[10 + len] || f[11 + len] != kEnd) continue;
      if (!(f[8] & kFromMeter) || !address_matches(addr, f + 1)) continue;
      if (int(len) >= di_len && di_answers(di, f + 10, di_len)) return true;
    }
  }
  return false;
}

void check_value(const Line& line, const uint8_t addr[6], uint32_t asked,
                 const dlt645_value& v, int di_len) {
  if (v.error != DLT645_OK) return;
  // A block's member comes from the block's reply.
  FUZZ_CHECK(answered_on_line(line, addr, v.di, di_len) ||
             answered_on_line(line, addr, asked, di_len));
  FUZZ_CHECK(memchr(v.text, '\0', sizeof v.text) != nullptr);
  for (uint32_t r : v.reserved) FUZZ_CHECK(r == 0);
}

// Setters with a value from the step they are called at; any value, as a
// refusal comes before the value is looked at.
using SetterFn = int (*)(dlt645_ctx* ctx, int v);
constexpr SetterFn kSetters[] = {
    [](dlt645_ctx* c, int v) { return dlt645_set_baud(c, v % 2 ? 9600 : 7); },
    [](dlt645_ctx* c, int v) { return dlt645_set_parity(c, "EONX"[v % 4]); },
    [](dlt645_ctx* c, int v) { return dlt645_set_rs485(c, v % 2, v, v); },
    [](dlt645_ctx* c, int v) { return dlt645_set_timeouts(c, v, v, v); },
    [](dlt645_ctx* c, int v) { return dlt645_set_connect_timeout(c, v); },
    [](dlt645_ctx* c, int v) { return dlt645_set_preamble(c, v % 6); },
    [](dlt645_ctx* c, int v) { return dlt645_set_cancel_fd(c, v % 2 - 1); },
    [](dlt645_ctx* c, int) { return dlt645_set_trace(c, nullptr, nullptr); },
    [](dlt645_ctx* c, int v) {
      return dlt645_set_edition(
          c, v % 2 ? DLT645_EDITION_1997 : DLT645_EDITION_2007);
    },
    [](dlt645_ctx* c, int v) { return dlt645_set_pause(c, v - 1); },
    [](dlt645_ctx* c, int v) { return dlt645_set_retries(c, v % 7); },
    [](dlt645_ctx* c, int v) {
      return dlt645_set_registration(c, v % 2 ? "REG" : nullptr);
    },
    [](dlt645_ctx* c, int v) {
      return dlt645_set_heartbeat(c, v % 2 ? "HB" : nullptr);
    },
    [](dlt645_ctx* c, int v) {
      return dlt645_set_allow_from(c, v % 2 ? "127.0.0.1" : "");
    },
};
constexpr int kSetterCount = int(sizeof kSetters / sizeof kSetters[0]);

// Every setting as the getters show it.
std::string settings_of(const dlt645_ctx* ctx) {
  int before = 0, after = 0, first = 0, gap = 0, bound = 0;
  const int rs485 = dlt645_get_rs485(ctx, &before, &after);
  dlt645_get_timeouts(ctx, &first, &gap, &bound);
  void* user = nullptr;
  const dlt645_trace_fn trace = dlt645_get_trace(ctx, &user);
  char text[256];
  snprintf(text, sizeof text, "%d %c %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
           dlt645_get_baud(ctx), dlt645_get_parity(ctx), rs485, before, after,
           first, gap, bound, dlt645_get_connect_timeout(ctx),
           dlt645_get_preamble(ctx), dlt645_get_cancel_fd(ctx),
           trace != nullptr, user != nullptr, dlt645_get_edition(ctx),
           dlt645_get_pause(ctx), dlt645_get_retries(ctx));
  return std::string(text) + "|" + dlt645_get_registration(ctx) + "|" +
         dlt645_get_heartbeat(ctx) + "|" + dlt645_get_allow_from(ctx);
}

void count_sent(void* user, int sent, const unsigned char*, size_t) {
  if (sent != 0) ++*static_cast<uint64_t*>(user);
}

// How a call is made: blocking, or started and stepped with a setter
// between the steps.
struct Caller {
  dlt645_ctx* ctx;
  bool started;
  int setter;  // the first one called
  uint64_t traced = 0;

  template <class Blocking, class Start>
  int run(Blocking blocking, Start start) {
    if (!started) return blocking();
    const std::string settings = settings_of(ctx);
    int rc = start();
    for (int step = 0; rc == DLT645_EINPROGRESS; ++step) {
      FUZZ_CHECK(kSetters[(setter + step) % kSetterCount](ctx, step) ==
                 DLT645_EBUSY);
      FUZZ_CHECK(settings_of(ctx) == settings);
      const int timeout = dlt645_get_timeout(ctx);
      FUZZ_CHECK(timeout >= 0);
      pollfd p = {dlt645_get_fd(ctx), POLLIN, 0};
      poll(&p, 1, timeout);
      rc = dlt645_advance(ctx);
    }
    FUZZ_CHECK(settings_of(ctx) == settings);
    return rc;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < size_t(kHeaderLen)) return 0;
  const uint8_t selector = data[0];
  const int call = selector & 0x03;
  const bool e1997 = selector & 0x04;
  const int retries = (selector >> 3) & 0x01;
  const bool wildcard = selector & 0x10;
  uint32_t di = uint32_t(data[1]) | uint32_t(data[2]) << 8 |
                uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  if (e1997) di &= 0xFFFF;
  const int count = data[5] % kMaxValues + 1;
  const bool started = data[5] & 0x08;
  const int setter = (data[5] >> 4) % kSetterCount;
  const int di_len = e1997 ? 2 : 4;

  Line line;
  line.chunk = kChunks[selector >> 5];
  line.paced = started;
  // Segments: a length byte, then that many bytes (the last one as far as
  // the input goes).
  for (size_t pos = kHeaderLen; pos < size;) {
    const size_t len = data[pos++];
    const size_t take = len < size - pos ? len : size - pos;
    line.segments.emplace_back(data + pos, data + pos + take);
    pos += take;
  }

  dlt645_ctx* ctx = dlt645_new("/dev/fuzz");
  if (ctx == nullptr) return 0;
  dlt645_set_edition(ctx, e1997 ? DLT645_EDITION_1997 : DLT645_EDITION_2007);
  dlt645_set_timeouts(ctx, 1, 1, 20);
  dlt645_set_pause(ctx, 0);
  dlt645_set_retries(ctx, retries);
  ctx->link.ops = &kLineOps;
  ctx->link.impl = &line;
  ctx->link.fd = -1;
  ctx->connected = true;
  Caller caller{ctx, started, setter};
  if (started) dlt645_set_trace(ctx, count_sent, &caller.traced);

  const char* address = wildcard ? "AAAAAAAAAAAA" : "000000000001";
  const uint8_t addr[6] = {uint8_t(wildcard ? kWild : 0x01), 0, 0, 0, 0, 0};
  const uint8_t wild[6] = {kWild, kWild, kWild, kWild, kWild, kWild};
  const uint8_t* to = wildcard ? wild : addr;
  dlt645_value out[kMaxValues];
  memset(out, 0x5A, sizeof out);
  size_t values = 0;
  uint32_t dis[kMaxValues];

  if (call == 0 || call == 1) {
    // One identifier, or (1) the block of its family.
    if (call == 1) di |= e1997 ? 0x000F : 0x000000FF;
    const int rc = caller.run(
        [&] { return dlt645_read(ctx, address, di, out, size_t(count)); },
        [&] {
          return dlt645_start_read(ctx, address, di, out, size_t(count));
        });
    // The first value always tells what came of it.
    FUZZ_CHECK(rc >= 0 || out[0].error == rc);
    FUZZ_CHECK(rc != 0);
    values = rc > 0 ? size_t(rc < count ? rc : count) : 0;
    for (size_t i = 0; i < values; ++i) {
      check_value(line, to, di, out[i], di_len);
    }
    // Past what was written, nothing was touched.
    for (size_t i = values > 0 ? values : 1; i < size_t(kMaxValues); ++i)
      FUZZ_CHECK(out[i].di == 0x5A5A5A5Au);
  } else if (call == 2) {
    // Neighbours in DI1 (2007) or DI0 (1997): members of one family.
    for (int i = 0; i < count; ++i)
      dis[i] = e1997 ? di + uint32_t(i) : di + (uint32_t(i) << 8);
    const int rc = caller.run(
        [&] { return dlt645_read_list(ctx, address, dis, size_t(count), out); },
        [&] {
          return dlt645_start_read_list(ctx, address, dis, size_t(count), out);
        });
    FUZZ_CHECK(rc <= count);
    if (rc >= 0) {
      int good = 0;
      for (int i = 0; i < count; ++i) {
        good += out[i].error == DLT645_OK;
        if (out[i].error == DLT645_OK) FUZZ_CHECK(out[i].di == dis[i]);
        check_value(line, to, dis[i], out[i], di_len);
      }
      FUZZ_CHECK(good == rc);
    }
  } else {
    dlt645_clock clock;
    memset(&clock, 0x5A, sizeof clock);
    const int rc = caller.run(
        [&] { return dlt645_read_clock(ctx, address, &clock); },
        [&] { return dlt645_start_read_clock(ctx, address, &clock); });
    if (rc == DLT645_OK) {
      const uint32_t date = e1997 ? 0xC010 : 0x04000101;
      const uint32_t time = e1997 ? 0xC011 : 0x04000102;
      FUZZ_CHECK(answered_on_line(line, to, date, di_len));
      FUZZ_CHECK(answered_on_line(line, to, time, di_len));
      FUZZ_CHECK(clock.month >= 1 && clock.month <= 12);
      FUZZ_CHECK(clock.hour >= 0 && clock.hour <= 23);
      for (uint32_t r : clock.reserved) FUZZ_CHECK(r == 0);
    }
  }

  // Each request past the first few needed an answer of its own (a
  // follow-up frame asks for the next), each silence at most its retries.
  const uint64_t sent = dlt645_exchanges(ctx);
  FUZZ_CHECK(sent == line.requests);
  if (started) FUZZ_CHECK(caller.traced == sent);
  FUZZ_CHECK(sent <= (line.segments.size() + 4 * size_t(count) + 4) *
                         size_t(retries + 1));
  dlt645_free(ctx);
  return 0;
}
