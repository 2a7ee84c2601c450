// SPDX-License-Identifier: Apache-2.0
// The plan of a list read and what a context remembers of its meters
// (src/api/plan.h), without a line: a table of meters and the steps the
// plan takes with each, list read after list read; the bounds the API
// header promises and what goes first beyond them.
#include "plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "dictionary.h"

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

// A meter as the plan meets it: what it answers, refuses and keeps
// silent on, in each list read.
struct FakeMeter {
  std::set<uint32_t> refuses;    // blocks or identifiers: an abnormal reply
  std::set<uint32_t> silent_on;  // blocks or identifiers: no reply
  std::set<uint32_t> garbles;    // blocks: a reply that cannot be used
  std::set<uint32_t> lacks;      // identifiers a block answer leaves out
  bool dead = false;             // no reply to anything
  int line_fails_at = -1;        // this exchange of the read fails the line
};

std::string Hex(uint32_t di, Edition ed) {
  char text[16];
  snprintf(text, sizeof text, ed == Edition::e1997 ? "%04X" : "%08X",
           unsigned(di));
  return text;
}

bool InBlock(uint32_t di, uint32_t block, Edition ed) {
  uint32_t blocks[2];
  const int k = blocks_of(di, blocks, 2, ed);
  for (int i = 0; i < k && i < 2; ++i)
    if (blocks[i] == block) return true;
  return false;
}

// One list read of `dis` from `meter`, its steps as text: "B" a block,
// "S" a single read, "P" a probe, "Q" an item remembered silent (no
// exchange), "G" giving up; *unread the items left without a value.
std::string ListRead(MeterMemory* memory, const std::vector<uint32_t>& dis,
                     const FakeMeter& meter, Edition ed,
                     size_t* unread = nullptr) {
  std::vector<char> pending(dis.size(), 1);
  std::vector<char> read(dis.size(), 0);
  bool* flags = reinterpret_cast<bool*>(pending.data());
  Plan plan;
  plan_begin(&plan, memory, dis.data(), dis.size(), flags, ed);
  std::string trace;
  Step step;
  int exchanges = 0;
  while (plan_next(&plan, &step)) {
    if (!trace.empty()) trace += ' ';
    Outcome o = Outcome::answered;
    const bool exchange =
        step.kind != StepKind::silent && step.kind != StepKind::give_up;
    if (exchange && exchanges++ == meter.line_fails_at) {
      o = Outcome::line;
    } else if (meter.dead || meter.silent_on.count(step.di)) {
      o = Outcome::silent;
    } else if (meter.refuses.count(step.di)) {
      o = Outcome::refused;
    } else if (meter.garbles.count(step.di)) {
      o = Outcome::garbled;
    }
    switch (step.kind) {
      case StepKind::block:
        trace += "B" + Hex(step.di, ed);
        if (o == Outcome::answered)
          for (size_t i = 0; i < dis.size(); ++i)
            if (flags[i] && InBlock(dis[i], step.di, ed) &&
                !meter.lacks.count(dis[i])) {
              flags[i] = false;
              read[i] = 1;
            }
        break;
      case StepKind::single:
        trace += "S" + Hex(step.di, ed);
        if (o == Outcome::answered) read[step.item] = 1;
        break;
      case StepKind::probe:
        trace += "P" + Hex(step.di, ed);
        break;
      case StepKind::silent:
        trace += "Q" + Hex(step.di, ed);
        break;
      case StepKind::give_up:
        trace += "G";
        break;
    }
    plan_outcome(&plan, step, o);
  }
  if (unread != nullptr) {
    *unread = 0;
    for (char r : read) *unread += !r;
  }
  return trace;
}

struct PlanCase {
  const char* name;
  Edition edition;
  std::vector<uint32_t> dis;
  FakeMeter meter;
  std::vector<std::string> reads;  // the steps of each list read in turn
  // From this list read on (0: none), the meter is `later` instead.
  size_t change_at;
  FakeMeter later;
};

PlanCase Case(const char* name, Edition ed, std::vector<uint32_t> dis,
              FakeMeter meter, std::vector<std::string> reads,
              size_t change_at = 0, FakeMeter later = FakeMeter()) {
  return {name,
          ed,
          std::move(dis),
          std::move(meter),
          std::move(reads),
          change_at,
          std::move(later)};
}

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

FakeMeter Answers() { return FakeMeter(); }
// A meter that answers everything but the identifiers in one of its sets.
FakeMeter With(std::set<uint32_t> FakeMeter::*set, std::set<uint32_t> dis) {
  FakeMeter m;
  m.*set = std::move(dis);
  return m;
}
FakeMeter Refuses(std::set<uint32_t> dis) {
  return With(&FakeMeter::refuses, std::move(dis));
}
FakeMeter SilentOn(std::set<uint32_t> dis) {
  return With(&FakeMeter::silent_on, std::move(dis));
}
FakeMeter Garbles(std::set<uint32_t> dis) {
  return With(&FakeMeter::garbles, std::move(dis));
}
FakeMeter Lacks(std::set<uint32_t> dis) {
  return With(&FakeMeter::lacks, std::move(dis));
}
FakeMeter Dead() {
  FakeMeter m;
  m.dead = true;
  return m;
}
FakeMeter LineFailsAt(int exchange) {
  FakeMeter m;
  m.line_fails_at = exchange;
  return m;
}

constexpr Edition k07 = Edition::e2007;
constexpr Edition k97 = Edition::e1997;
constexpr uint32_t kVa = 0x02010100, kVb = 0x02010200, kVc = 0x02010300;
constexpr uint32_t kIa = 0x02020100, kIb = 0x02020200;
constexpr uint32_t kFreq = 0x02800002, kDate = 0x04000101;
constexpr uint32_t kEf = 0x00010000, kEf1 = 0x00010100, kEr = 0x00020000;
constexpr uint32_t kVolts = 0x0201FF00;

const PlanCase kPlanCases[] = {
    Case("ABlockForItsMembersSinglesForTheRest", k07, {kVa, kVb, kVc, kFreq},
         Answers(), {"B0201FF00 S02800002"}),
    Case("ALoneMemberIsReadAlone", k07, {kVa, kFreq}, Answers(),
         {"S02010100 S02800002"}),
    Case("TheBlockWithTheMostPendingFirst", k07, {kIa, kVa, kVb, kVc, kIb},
         Answers(), {"B0201FF00 B0202FF00"}),
    Case("OfBlocksWithAsManyTheFirstInListOrder", k07, {kIa, kVa, kIb, kVb},
         Answers(), {"B0202FF00 B0201FF00"}),
    Case("AValueInTwoBlocksCountsInBoth", k07, {kEf, kEf1, kEr}, Answers(),
         {"B0001FF00 S00020000"}),
    Case("ARefusedBlockIsRememberedForTheMeter", k07, {kVa, kVb, kFreq},
         Refuses({kVolts}),
         {"B0201FF00 S02010100 S02010200 S02800002",
          "S02010100 S02010200 S02800002"}),
    Case("AGarbledBlockIsNotRemembered", k07, {kVa, kVb}, Garbles({kVolts}),
         {"B0201FF00 S02010100 S02010200", "B0201FF00 S02010100 S02010200"}),
    Case("AMemberTheBlockLeftOutIsReadAlone", k07, {kVa, kVb, kVc},
         Lacks({kVc}), {"B0201FF00 S02010300"}),
    Case("ABlockTheMeterIsSilentOnIsNotAskedAgain", k07, {kVa, kVb, kFreq},
         SilentOn({kVolts}),
         {"B0201FF00 S02010100 S02010200 S02800002",
          "B0201FF00 S02010100 S02010200 S02800002",
          "S02010100 S02010200 S02800002"}),
    Case("AnIdentifierSilentInTwoReadsIsRememberedSilent", k07,
         {kVa, kFreq, kDate}, SilentOn({kFreq}),
         {"S02010100 S02800002 S04000101", "S02010100 S02800002 S04000101",
          "S02010100 Q02800002 S04000101"}),
    Case("ASilenceAtTheEndIsProbedWithWhatTheMeterLastAnswered", k07,
         {kVa, kFreq}, SilentOn({kFreq}), {"S02010100 S02800002 P02010100"}),
    Case("AMeterNeverHeardCostsThreeRequests", k07, {kVa, kFreq, kDate, kIa},
         Dead(), {"S02010100 S02800002 S04000101 G"}),
    Case("AMeterHeardBeforeIsProbedWithItsLastAnswer", k07, {kVa, kFreq, kDate},
         Answers(),
         {"S02010100 S02800002 S04000101", "S02010100 S02800002 S04000101 G"},
         1, Dead()),
    Case("ALineFailureEndsTheList", k07, {kVa, kFreq, kDate}, LineFailsAt(1),
         {"S02010100 S02800002"}),
    Case("TheSame1997", k97, {0xB611, 0xB612, 0xB621, 0xC010}, Answers(),
         {"BB61F SB621 SC010"}),
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, StepsOfEachListRead) {
  const PlanCase& c = GetParam();
  Memory memory = {};
  MeterMemory* m = Meter(&memory, 1);
  for (size_t r = 0; r < c.reads.size(); ++r) {
    const FakeMeter& meter =
        c.change_at != 0 && r >= c.change_at ? c.later : c.meter;
    EXPECT_EQ(ListRead(m, c.dis, meter, c.edition), c.reads[r])
        << "list read " << r + 1;
  }
  memory_free(&memory);
}

INSTANTIATE_TEST_SUITE_P(Table, Plans, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return info.param.name; });

// Every value of the dictionary in one list, from a meter that answers
// everything: each block asked once at most, every value read, fewer
// exchanges than values (the candidates' room holds every block).
TEST(Plans, TheWholeDictionaryIsReadWithEachBlockOnce) {
  for (Edition ed : {k07, k97}) {
    std::vector<uint32_t> dis;
    std::set<uint32_t> blocks;
    for (int i = 0; i < dictionary_size(ed); ++i) {
      dis.push_back(dictionary_at(i, ed).di);
      uint32_t b[2];
      const int k = blocks_of(dis.back(), b, 2, ed);
      for (int j = 0; j < k && j < 2; ++j) blocks.insert(b[j]);
    }
    EXPECT_LT(blocks.size(), size_t(kMaxTried));
    Memory memory = {};
    size_t unread = 0;
    const std::string trace =
        ListRead(Meter(&memory, 1), dis, FakeMeter(), ed, &unread);
    EXPECT_EQ(unread, 0u);
    std::set<std::string> asked;
    size_t steps = 0;
    for (size_t at = 0; at < trace.size();) {
      const size_t end = std::min(trace.find(' ', at), trace.size());
      const std::string step = trace.substr(at, end - at);
      if (step[0] == 'B') {
        EXPECT_TRUE(asked.insert(step).second) << step;
      }
      ++steps;
      at = end + 1;
    }
    EXPECT_LT(steps, dis.size());
    memory_free(&memory);
  }
}

}  // namespace
