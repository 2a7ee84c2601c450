// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the exchange machine, driven as an event loop would drive
// it, over a line of the target's own whose bytes arrive in chunks at
// times the input chooses, on a clock of the target's own. Invariants:
//   - every arrival handed over is taken whole while the machine settles
//     or awaits the reply, and never more than was given;
//   - no wait it asks for runs past the deadline, each one moves the clock
//     on, and it ends by the deadline, within a bounded number of steps;
//   - its verdict is that of a straight feed of the bytes it took for the
//     reply, all at once into a parser of its own: a reply (or a false
//     start that ends the reading) on the same byte, with the same frame,
//     or none, and then a reply found by the search of a cut frame exactly
//     when the machine found one there.
#include <stdint.h>
#include <string.h>

#include "exchange_machine.h"
#include "fuzz_check.h"
#include "parser.h"

namespace {

using namespace dlt645;

// The input:
//   byte 0 bit 0     hunt on after a false start (the end code examined)
//          bits 1-2  the line: unpaced, 9600, 2400 bit/s, or 100 µs a byte
//          bit 3     drop stale input first
//          bit 4     a quiet spell of 6 ms before the request
//          bit 5     the line hangs up once its bytes are used up (else it
//                    falls silent)
//          bits 6-7  the request taken whole, in halves, a byte a
//                    millisecond, or whole but draining 5 ms
//   byte 1 bits 0-3  first-byte limit 5 to 65 ms
//          bits 4-7  gap limit 2 to 32 ms
//   then chunks: a byte (bits 0-3: 3 ms steps after the previous chunk,
//   bits 4-7: 1 + 4 * n bytes), then the chunk's bytes.
constexpr int64_t kT0 = 1000;
constexpr int64_t kBudgetMs = 400;
constexpr int kRequestLen = 16;
constexpr int kMaxChunks = 512;
constexpr int kMaxChunkLen = 1 + 15 * 4;
constexpr int kMaxSteps = 8 * kMaxChunks + 4 * int(kBudgetMs) + 64;
constexpr int kCharUs[4] = {0, 1146, 4583, 100};

struct Chunk {
  int64_t at;
  const uint8_t* bytes;
  int len;
};

struct Line {
  Chunk chunks[kMaxChunks];
  int n;
  int next;  // the first chunk not yet read
  int off;   // bytes of it read already
};

bool available(const Line& l, int64_t now) {
  return l.next < l.n && l.chunks[l.next].at <= now;
}

Question voltage_question(bool hunt_on) {
  static const uint8_t kMeter[6] = {0x56, 0x34, 0x12, 0x00, 0x00, 0x00};
  static const uint8_t kDi[4] = {0x00, 0x01, 0x01, 0x02};
  Question q = {};
  memcpy(q.addr, kMeter, sizeof kMeter);
  q.function = 0x11;
  q.match_function = true;
  q.di_len = 4;
  memcpy(q.di, kDi, sizeof kDi);
  q.max_data_len = 116;
  q.min_data_len = 4;
  q.hunt_on = hunt_on;
  q.check_end = hunt_on;
  return q;
}

void see_frame(void*, bool, const uint8_t*, int n) {
  FUZZ_CHECK(n > 0 && n <= kMaxFrameLen);
}

// The straight feed: what a parser makes of `in` all at once. done, failed
// or more, with *at where it said so.
RxStatus straight(ReplyParser* p, const uint8_t* in, int n, int* at) {
  *at = 0;
  for (;;) {
    int used = 0;
    const RxStatus s = reply_feed(p, in + *at, n - *at, &used);
    *at += used;
    if (s == RxStatus::more || s == RxStatus::done || s == RxStatus::failed)
      return s;
  }
}

// The line falls silent: the frame in progress searched again. True when
// that finds a reply.
bool cut_finds_reply(ReplyParser* p) {
  while (reply_cut(p)) {
    int at = 0;
    if (straight(p, nullptr, 0, &at) == RxStatus::done) return true;
  }
  return false;
}

bool same_frame(const ReplyParser& a, const ReplyParser& b) {
  return a.frame_len == b.frame_len &&
         memcmp(a.frame, b.frame, size_t(a.frame_len)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t b0 = data[0], b1 = data[1];
  const bool hunt_on = b0 & 0x01;
  const bool hang_up_at_end = b0 & 0x20;
  const int write_mode = b0 >> 6;

  static Line line;
  line.n = line.next = line.off = 0;
  int64_t at = kT0;
  for (size_t i = 2; i < size && line.n < kMaxChunks;) {
    const uint8_t c = data[i++];
    at += (c & 0x0F) * 3;
    int len = 1 + (c >> 4) * 4;
    if (size_t(len) > size - i) len = int(size - i);
    if (len == 0) break;
    line.chunks[line.n++] = {at, data + i, len};
    i += size_t(len);
  }

  uint8_t request[kRequestLen];
  memset(request, 0x5A, sizeof request);
  ReplyParser parser;
  reply_begin(&parser, voltage_question(hunt_on));
  ExchangeSettings settings;
  settings.limits = {5 + (b1 & 0x0F) * 4, 2 + (b1 >> 4) * 2, kT0 + kBudgetMs,
                     (b0 & 0x10) ? 6 : 0};
  settings.char_us = kCharUs[(b0 >> 1) & 0x03];
  settings.discard = b0 & 0x08;
  const int64_t deadline = settings.limits.deadline;
  const Observer observer = {see_frame, nullptr, nullptr};

  // The bytes the machine took for the reply, in order.
  static uint8_t taken[kMaxChunks * kMaxChunkLen];
  int taken_len = 0;

  ExchangeMachine m;
  int64_t now = kT0;
  exchange_begin(&m, request, kRequestLen, &parser, settings, &observer, now);
  for (int steps = 0; !exchange_done(&m); ++steps) {
    FUZZ_CHECK(steps < kMaxSteps);
    const ExchangeNext& w = exchange_want(&m);
    if (w.what != ExchangeWant::read && w.what != ExchangeWant::discard)
      FUZZ_CHECK(w.until <= deadline);
    switch (w.what) {
      case ExchangeWant::discard:
        while (available(line, now)) {
          ++line.next;
          line.off = 0;
        }
        exchange_discarded(&m, now);
        break;
      case ExchangeWant::write: {
        FUZZ_CHECK(w.len > 0 && w.bytes + w.len == request + kRequestLen);
        int k = w.len;
        if (write_mode == 1 && k > kRequestLen / 2) k = kRequestLen / 2;
        if (write_mode == 2) {
          k = 1;
          if (now + 1 > w.until) {
            now = w.until;
            exchange_waited(&m, now);
            break;
          }
          ++now;
        }
        exchange_written(&m, k, now);
        break;
      }
      case ExchangeWant::drain:
        if (write_mode == 3) {
          if (now + 5 > w.until) {
            now = w.until;
            exchange_waited(&m, now);
            break;
          }
          now += 5;
        }
        exchange_drained(&m, now);
        break;
      case ExchangeWant::read: {
        if (!available(line, now)) {
          if (hang_up_at_end && line.next >= line.n) {
            exchange_hung_up(&m, now);
          } else {
            FUZZ_CHECK(exchange_arrived(&m, nullptr, 0, now) == 0);
          }
          break;
        }
        const Chunk& c = line.chunks[line.next];
        const uint8_t* bytes = c.bytes + line.off;
        const int n = c.len - line.off;
        const bool receiving = m.step == ExchangeStep::reading ||
                               m.step == ExchangeStep::waiting ||
                               m.step == ExchangeStep::sleeping;
        const int took = exchange_arrived(&m, bytes, n, now);
        FUZZ_CHECK(took >= 0 && took <= n);
        if (!exchange_done(&m)) FUZZ_CHECK(took == n);
        if (receiving) {
          FUZZ_CHECK(size_t(taken_len + took) <= sizeof taken);
          memcpy(taken + taken_len, bytes, size_t(took));
          taken_len += took;
        }
        ++line.next;
        line.off = 0;
        break;
      }
      case ExchangeWant::wait_input: {
        FUZZ_CHECK(w.until > now);
        if (available(line, now)) {
          exchange_readable(&m, now);
        } else if (hang_up_at_end && line.next >= line.n) {
          exchange_hung_up(&m, now);
        } else if (line.next < line.n && line.chunks[line.next].at <= w.until) {
          now = line.chunks[line.next].at;
          exchange_readable(&m, now);
        } else {
          now = w.until;
          exchange_waited(&m, now);
        }
        break;
      }
      case ExchangeWant::sleep:
        FUZZ_CHECK(w.until > now);
        now = w.until;
        exchange_waited(&m, now);
        break;
      case ExchangeWant::done:
        break;
    }
  }

  const ExchangeResult& r = exchange_result(&m);
  FUZZ_CHECK(m.ended_ms == now && now <= deadline);
  FUZZ_CHECK(r.sent >= 0 && r.sent <= kRequestLen);
  const bool write_verdict = r.status == ExchangeStatus::write_short ||
                             r.status == ExchangeStatus::write_timeout;
  FUZZ_CHECK(write_verdict || m.sent_ms == 0 || r.sent == kRequestLen);
  if (m.sent_ms == 0) FUZZ_CHECK(taken_len == 0);

  ReplyParser ref;
  reply_begin(&ref, voltage_question(hunt_on));
  int ref_at = 0;
  const RxStatus s = straight(&ref, taken, taken_len, &ref_at);
  FUZZ_CHECK(ref_at == taken_len);
  if (s != RxStatus::more) {
    // The verdict came with the last bytes taken: the same, with the same
    // frame.
    if (s == RxStatus::done) {
      FUZZ_CHECK(r.status == ExchangeStatus::ok && same_frame(ref, parser));
    } else {
      FUZZ_CHECK(r.status == ExchangeStatus::bad_frame);
      FUZZ_CHECK(ref.failure == parser.failure);
    }
    return 0;
  }
  // Otherwise the bytes taken held no verdict, and the search of a frame
  // cut short finds a reply exactly when the machine's did.
  if (m.sent_ms == 0) return 0;
  const bool found = cut_finds_reply(&ref);
  FUZZ_CHECK(found == (r.status == ExchangeStatus::ok));
  if (found) FUZZ_CHECK(same_frame(ref, parser));
  return 0;
}
