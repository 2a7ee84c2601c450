// SPDX-License-Identifier: Apache-2.0
// Readings while the time of day is stepped (an NTP step, an operator's
// date command): every wait of the library is counted on the monotonic
// clock, so a jump of the wall clock in the middle of a reading changes
// neither the silence limit nor the call's budget.
//
// The system clock is not touched. This program defines clock_gettime
// itself: the library calls it through its procedure linkage table, and the
// executable's definition comes first in the lookup, so the library's calls
// land here. CLOCK_MONOTONIC (and any other clock) goes to the C library's
// function as it is; CLOCK_REALTIME comes back shifted once a step is due.
// Sanitizer runtimes intercept the clock themselves, so this program is
// built without them.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "test_support.h"

namespace {

using ClockFn = int (*)(clockid_t, struct timespec*);

// With a 64-bit time_t on a 32-bit target, the C library's header renames
// clock_gettime, and the definition below with it.
#ifdef __USE_TIME_BITS64
constexpr char kClockSymbol[] = "__clock_gettime64";
#else
constexpr char kClockSymbol[] = "clock_gettime";
#endif

ClockFn RealClock() {
  static const ClockFn real =
      reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, kClockSymbol));
  return real;
}

constexpr int64_t kNsPerS = 1000000000;

// The step: from the monotonic instant `g_step_at_ns` on (0: never), the
// time of day reads `g_step_ns` off.
std::atomic<int64_t> g_step_at_ns{0};
std::atomic<int64_t> g_step_ns{0};

int64_t MonotonicNs() {
  struct timespec ts;
  RealClock()(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerS + ts.tv_nsec;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int r = RealClock()(id, ts);
  const int64_t at = g_step_at_ns.load();
  if (r != 0 || id != CLOCK_REALTIME || at == 0 || MonotonicNs() < at) return r;
  int64_t ns = int64_t{ts->tv_sec} * kNsPerS + ts->tv_nsec + g_step_ns.load();
  ts->tv_sec = decltype(ts->tv_sec)(ns / kNsPerS);
  ts->tv_nsec = decltype(ts->tv_nsec)(ns % kNsPerS);
  return 0;
}

namespace {

constexpr int64_t kHourNs = 3600 * kNsPerS;

class ClockStep : public testing::Test {
 protected:
  void TearDown() override { g_step_at_ns = 0; }
};

TEST_F(ClockStep, TheLibrarysCallsComeHere) {
  ASSERT_NE(RealClock(), nullptr);
  // The lookup that the library's reference goes through finds this
  // program's definition.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, kClockSymbol),
            reinterpret_cast<void*>(&clock_gettime));
  // And a step shows.
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  g_step_ns = -kHourNs;
  g_step_at_ns = MonotonicNs();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_NEAR(double(after.tv_sec - before.tv_sec), -3600.0, 5.0);
}

struct StepCase {
  const char* what;
  int64_t step_ns;
  bool answers;  // after 300 ms; or never, and the line hangs up at 2.5 s
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

class DuringAReading : public testing::TestWithParam<StepCase> {
 protected:
  void TearDown() override { g_step_at_ns = 0; }
};

TEST_P(DuringAReading, ChangesNothing) {
  const StepCase& c = GetParam();
  // The step comes 150 ms after the request has arrived, while the reader
  // waits for the reply. A silent meter hangs up at 2.5 s, which ends a
  // wait that a stepped clock would have stretched.
  ScriptedLine meter([&c](const Request&) {
    g_step_ns = c.step_ns;
    g_step_at_ns = MonotonicNs() + 150 * 1000000;
    if (c.answers) return Script{Pause(300), Send(ItemReply(3, {0x00, 0x23}))};
    return Script{Pause(2500), HangUp()};
  });
  Outcome o = Read(3, meter);
  g_step_at_ns = 0;
  if (c.answers) {
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.value, 230.0f);
  } else {
    EXPECT_EQ(o.value, -1.0f);
    EXPECT_EQ(o.err, "站点超过 500ms 没有继续发送数据，站点异常\n");
    EXPECT_GT(o.ms, 400) << "the limit was cut short";
    EXPECT_LT(o.ms, 1500) << "the limit was stretched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    TimeOfDay, DuringAReading,
    testing::Values(StepCase{"an hour forward, reply", kHourNs, true},
                    StepCase{"an hour back, reply", -kHourNs, true},
                    StepCase{"an hour forward, silent meter", kHourNs, false},
                    StepCase{"an hour back, silent meter", -kHourNs, false}),
    ByWhat());

}  // namespace
