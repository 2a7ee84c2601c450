// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets of the compatibility reader: its own source,
// compiled into the target so that its file-local reading functions can be
// driven directly, a line that plays the input bytes, and an independent
// description of the items.
#ifndef DLT645_FUZZ_COMMON_H
#define DLT645_FUZZ_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The library reports every failure on standard error. At hundreds of
// thousands of executions a second those reports are noise; they go to
// /dev/null, libFuzzer's and the sanitizers' own output does not.
static FILE* fuzz_report_sink() {
  static FILE* sink = fopen("/dev/null", "w");
  return sink;
}
#undef stderr
#define stderr fuzz_report_sink()
#include "legacy/dlt645Phy.cpp"
#undef stderr
#define stderr stderr

#include "fuzz_check.h"

// A line that delivers the input bytes as fast as they are asked for, at
// most `chunk` at a time (as a serial line hands over what has arrived),
// takes every request whole, and reports end of input once the bytes are
// used up (as a closed socket or an unplugged adapter would).
struct FuzzLine {
  dlt645::Link link;  // first: the operations get a Link*
  const uint8_t* bytes;
  size_t size;
  size_t pos;       // bytes delivered so far
  size_t chunk;     // most bytes one read delivers
  size_t last_got;  // what the latest read delivered
};

static FuzzLine* fuzz_line_of(dlt645::Link* link) {
  return reinterpret_cast<FuzzLine*>(link);
}

static dlt645::LinkStatus fuzz_line_send(dlt645::Link*, const uint8_t*, int n,
                                         int* sent) {
  *sent = n;
  return dlt645::LinkStatus::ok;
}

static int fuzz_line_queued(dlt645::Link*) { return 0; }

static dlt645::LinkStatus fuzz_line_await(dlt645::Link* link, int64_t, int64_t,
                                          dlt645::LinkWait*) {
  const FuzzLine* line = fuzz_line_of(link);
  return line->pos < line->size ? dlt645::LinkStatus::ok
                                : dlt645::LinkStatus::hang_up;
}

static dlt645::LinkStatus fuzz_line_event(dlt645::Link*, short, int64_t) {
  return dlt645::LinkStatus::hang_up;
}

static dlt645::LinkStatus fuzz_line_read(dlt645::Link* link, uint8_t* bytes,
                                         int max, int* got) {
  FuzzLine* line = fuzz_line_of(link);
  if (line->pos >= line->size) return dlt645::LinkStatus::hang_up;
  size_t n = line->size - line->pos;
  if (n > size_t(max)) n = size_t(max);
  if (n > line->chunk) n = line->chunk;
  memcpy(bytes, line->bytes + line->pos, n);
  line->pos += n;
  line->last_got = n;
  *got = int(n);
  return dlt645::LinkStatus::ok;
}

static void fuzz_line_discard(dlt645::Link*) {}
static void fuzz_line_close(dlt645::Link* link) { link->fd = -1; }

static const dlt645::LinkOps kFuzzLineOps = {
    fuzz_line_send,           fuzz_line_queued,
    fuzz_line_await,          fuzz_line_event,
    fuzz_line_read,           fuzz_line_discard,
    fuzz_line_close,          dlt645::opened_take_peer,
    dlt645::opened_line_up,   dlt645::opened_watch_peers,
    dlt645::opened_peer_state};

// Bits 5-7 of the selector byte choose how many bytes a read delivers.
static size_t fuzz_chunk(uint8_t selector) {
  static const size_t kChunks[8] = {1, 2, 3, 5, 8, 13, 64, 256};
  return kChunks[selector >> 5];
}

static void fuzz_line_open(FuzzLine* line, const uint8_t* bytes, size_t size,
                           size_t chunk) {
  line->link.ops = &kFuzzLineOps;
  line->link.fd = -1;
  line->link.err = 0;
  line->link.char_us = 0;
  line->bytes = bytes;
  line->size = size;
  line->pos = 0;
  line->chunk = chunk;
  line->last_got = 0;
}

// The items as the protocol defines them, written out again here rather
// than taken from the library: identifier DI0..DI3, value bytes converted,
// and the scaling to the library's unit.
struct FuzzItem {
  uint8_t di[4];
  int bytes;
  long multiplier;
  double divisor;
};
static const FuzzItem kFuzzItems[7] = {
    {{0x00, 0x00, 0x00, 0x00}, 4, 1, 100.0},
    {{0x00, 0x01, 0x02, 0x02}, 3, 1, 1000.0},
    {{0x00, 0x01, 0x01, 0x02}, 3, 1, 10.0},
    {{0x00, 0x01, 0x03, 0x02}, 3, 1000, 10000.0},
    {{0x00, 0x01, 0x06, 0x02}, 2, 1, 1000.0},
    {{0x02, 0x00, 0x80, 0x02}, 2, 1, 100.0},
    {{0x00, 0x01, 0x04, 0x02}, 3, 1000, 10000.0},
};

// The first input byte chooses the question: the item (bits 0-2, taken
// modulo 7) and the requested address (bits 3-4): the meter's own, the
// wildcard, or a half wildcard.
struct FuzzQuestion {
  int item;  // 1 to 7
  uint8_t addr[6];
};
static FuzzQuestion fuzz_question(uint8_t selector) {
  static const uint8_t kAddrs[3][6] = {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                                       {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
                                       {0x56, 0x34, 0x12, 0xAA, 0xAA, 0xAA}};
  FuzzQuestion q;
  q.item = (selector & 0x07) % 7 + 1;
  const uint8_t* a = kAddrs[((selector >> 3) & 0x03) % 3];
  for (int i = 0; i < 6; ++i) q.addr[i] = a[i];
  return q;
}

static bool fuzz_address_matches(const uint8_t want[6], const uint8_t* got) {
  for (int i = 0; i < 6; ++i)
    if (want[i] != 0xAA && want[i] != got[i]) return false;
  return true;
}

static bool fuzz_di_matches(const uint8_t want[4], const uint8_t* got) {
  for (int i = 0; i < 4; ++i)
    if (uint8_t(got[i] - 0x33) != want[i]) return false;
  return true;
}

#endif
