// SPDX-License-Identifier: Apache-2.0
// What a configured meter costs the north side before any reading: a
// head-end configures tens of thousands, and what each part keeps per
// meter (or per value) is multiplied by that. Measured by the C library's
// own count of the heap in use, not by time.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "north/mqtt.h"
#include "south/fanout.h"
#include "south/schedule.h"
#include "three_phase.h"
#include "web/status.h"

namespace {

// The heap in use by the C library's allocator; another allocator's (a
// sanitizer's) is not counted.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether HeapInUse sees an allocation of this process at all (kept in a
// volatile, so that the compiler cannot leave it out).
bool HeapCounted() {
  static void* volatile block;
  const size_t before = HeapInUse();
  block = malloc(1 << 20);
  const bool counted = HeapInUse() >= before + (1 << 20);
  free(block);
  return counted;
}

// What each meter is asked for.
const std::vector<std::string> kThreePhase(std::begin(gwtest::kThreePhase),
                                           std::end(gwtest::kThreePhase));

constexpr int kBuses = 32;
constexpr int kMetersPerBus = 32;

gw::Config HeadEnd() {
  gw::Config c;
  for (int b = 0; b < kBuses; ++b) {
    gw::BusConfig bus;
    bus.name = "b" + std::to_string(b);
    bus.device = "/dev/ttyUSB" + std::to_string(b);
    for (int m = 0; m < kMetersPerBus; ++m) {
      char address[13];
      snprintf(address, sizeof address, "%012d", b * kMetersPerBus + m + 1);
      bus.meters.push_back(gwtest::Meter(bus.name + "-m" + std::to_string(m),
                                         address, kThreePhase));
    }
    c.buses.push_back(std::move(bus));
  }
  return c;
}

TEST(Memory, AConfiguredMeterCostsLittleBeforeAnyReading) {
  if (!HeapCounted()) GTEST_SKIP() << "the heap is not the C library's here";
  const auto shared = std::make_shared<const gw::Config>(HeadEnd());
  const gw::Config& config = *shared;
  gw::FanOut nowhere;
  gw::MqttConfig ha;
  ha.url = "mqtt://127.0.0.1:1";  // never started: nothing is sent
  ha.prefix = "memory";
  ha.client_id = "memory";
  ha.homeassistant = true;
  // What each part may keep per meter of 22 values; the configuration the
  // parts are given is not counted: the gateway holds it anyway.
  const struct {
    const char* what;
    std::function<std::shared_ptr<void>()> make;
    size_t most;  // bytes per meter
  } cases[] = {
      // A record per value for the status page: once 121 bytes a value,
      // then 72 (a name, a unit and a json each for a value and a time).
      {"the status page's record",
       [&] {
         return std::make_shared<gw::StatusSink>(config, nullptr, "memory");
       },
       1280},
      // Each bus kept a copy of its configuration: 1.25 KiB a meter.
      {"the buses' schedules",
       [&] {
         auto schedules = std::make_shared<std::vector<gw::Schedule>>();
         schedules->reserve(config.buses.size());
         for (const gw::BusConfig& bus : config.buses)
           schedules->emplace_back(
               std::shared_ptr<const gw::BusConfig>(shared, &bus), nowhere,
               gw::ScheduleOptions{}, std::chrono::steady_clock::now());
         return schedules;
       },
       256},
      // Home Assistant's discovery configs, a kilobyte a value, were kept
      // whole with their topics: 28 KiB a meter; then a copy of the
      // meters' configuration, 1.3 KiB.
      {"Home Assistant's discovery",
       [&] { return std::make_shared<gw::MqttSink>(ha, shared); }, 512},
  };
  const size_t meters = size_t(kBuses) * kMetersPerBus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = HeapInUse();
    const std::shared_ptr<void> part = c.make();
    const size_t used = HeapInUse() - before;
    RecordProperty(std::string(c.what) + " (bytes per meter)",
                   std::to_string(used / meters));
    EXPECT_LE(used / meters, c.most) << used / meters << " bytes per meter";
  }
}

}  // namespace
