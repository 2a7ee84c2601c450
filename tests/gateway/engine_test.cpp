// SPDX-License-Identifier: Apache-2.0
// The engine in this process: buses on simulated lines, seen through a sink
// that counts what it is handed.
#include "engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::BusOf;
using gwtest::kWaitMs;
using gwtest::Meter;
using gwtest::Site;
using std::chrono::milliseconds;

// Counts what it is handed; at each cycle's end, the exchanges heard of
// so far beside the requests `line` was asked by then (none is out).
class Counts : public gw::Sink {
 public:
  explicit Counts(gwtest::MeterLine& line) : line_(line) {}
  void OnReading(const gw::MeterReading&) override { ++readings; }
  void OnAvailability(const std::string&, const gw::MeterConfig&,
                      bool) override {}
  void OnExchange(const std::string&, double) override { ++exchanges; }
  void OnCycle(const std::string&, double, bool) override {
    if (exchanges != int(line_.request_count())) ++cycles_off;
    ++cycles;
  }
  void OnLine(const std::string&, bool) override {}
  // Bounded by kWaitMs, which only catches a hang.
  bool WaitCycles(int n) {
    const auto until = Clock::now() + milliseconds(kWaitMs);
    while (cycles < n && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    return cycles >= n;
  }
  std::atomic<int> readings{0}, exchanges{0}, cycles{0}, cycles_off{0};

 private:
  gwtest::MeterLine& line_;
};

// Each step hands the sink its own exchanges: over many cycles the sink
// hears of exactly the requests the line was asked, not of the context's
// running total again at every step.
TEST(Engine, ReportsEachStepsOwnExchanges) {
  Site site(2);
  Counts sink(site.line());
  gw::Engine engine(sink);
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  engine.Add({BusOf("b", site.line().device(), milliseconds(20), 500,
                    {Meter(1, {"voltage-a"}), Meter(2, {"current-a"})})});
  ASSERT_TRUE(sink.WaitCycles(8));
  engine.Stop();
  EXPECT_GE(sink.readings, 16);
  EXPECT_GE(sink.exchanges, 16);
  EXPECT_EQ(sink.cycles_off, 0) << "of " << sink.cycles;
}

}  // namespace
