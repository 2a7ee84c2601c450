// What a context remembers of its meters (src/api/plan.h), without a line:
// the bounds the API header promises and what goes first beyond them.
#include "plan.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dlt645;

// Meter n's address, line order.
void AddressOf(int n, uint8_t addr[kAddrLen]) {
  memset(addr, 0, kAddrLen);
  addr[0] = uint8_t(n & 0xFF);
  addr[1] = uint8_t(n >> 8);
}

MeterMemory* Meter(Memory* memory, int n) {
  uint8_t addr[kAddrLen];
  AddressOf(n, addr);
  return memory_meter(memory, addr);
}

TEST(Memory, HoldsEveryMeterUpToItsBoundThenForgetsTheOneReadLongestAgo) {
  Memory memory = {};
  constexpr uint32_t kBlock = 0x0201FF00;
  for (int n = 0; n < kMaxMeters; ++n)
    memory_mark(Meter(&memory, n), kBlock, Mark::refused);
  // Every one of them is still known, meter 0 now used last of all.
  for (int n = 0; n < kMaxMeters; ++n)
    EXPECT_EQ(memory_known(Meter(&memory, n), kBlock), Known::refused) << n;
  EXPECT_EQ(memory.count, kMaxMeters);
  // One more: meter 0, read longest ago, makes room; the others stay.
  EXPECT_EQ(memory_known(Meter(&memory, kMaxMeters), kBlock), Known::nothing);
  EXPECT_EQ(memory.count, kMaxMeters);
  EXPECT_EQ(memory_known(Meter(&memory, 1), kBlock), Known::refused);
  EXPECT_EQ(memory_known(Meter(&memory, 0), kBlock), Known::nothing);
  memory_free(&memory);
}

TEST(Memory, HoldsItsBoundOfIdentifiersThenTheOldestSilentOneGoesFirst) {
  Memory memory = {};
  MeterMemory* m = Meter(&memory, 1);
  constexpr int kRefused = 100;
  constexpr uint32_t kFirstSilent = kRefused;
  for (int i = 0; i < kRefused; ++i) memory_mark(m, uint32_t(i), Mark::refused);
  // Silent in list reads 1 and 2, all the others in read 3 again.
  for (uint32_t read = 1; read <= 3; ++read) {
    m->reads = read;
    for (int i = kRefused; i < kMaxRemembered; ++i)
      if (read < 3 || uint32_t(i) != kFirstSilent)
        memory_mark(m, uint32_t(i), Mark::silent);
  }
  EXPECT_EQ(m->count, kMaxRemembered);
  EXPECT_EQ(memory_known(m, kFirstSilent), Known::silent);
  // One more, silent in reads 4 and 5: the silence marked longest ago
  // makes room, no refusal does.
  for (uint32_t read = 4; read <= 5; ++read) {
    m->reads = read;
    memory_mark(m, 0x12345678, Mark::silent);
  }
  EXPECT_EQ(m->count, kMaxRemembered);
  EXPECT_EQ(memory_known(m, 0x12345678), Known::silent);
  EXPECT_EQ(memory_known(m, kFirstSilent), Known::nothing);
  EXPECT_EQ(memory_known(m, kFirstSilent + 1), Known::silent);
  for (int i = 0; i < kRefused; ++i)
    EXPECT_EQ(memory_known(m, uint32_t(i)), Known::refused) << i;
  memory_free(&memory);
}

}  // namespace
