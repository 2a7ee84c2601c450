// Shared by the fuzz targets: the library's own source, compiled into the
// target so that its file-local parser and reading functions can be driven
// directly, and an independent description of the items.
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

// Stops the run with a finding.
#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(::stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, \
              __LINE__);                                                   \
      abort();                                                             \
    }                                                                      \
  } while (0)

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
