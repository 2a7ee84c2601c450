// SPDX-License-Identifier: Apache-2.0
// The MQTT sink across a reload: a successor takes over what its
// predecessor had not delivered, a bus a reload ended gives up its cycle in
// progress, and the reconnect backoff as the pure logic it is.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "north/mqtt.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Broker;
using gwtest::Good;
using gwtest::Meter;
using gwtest::Reading;
using gwtest::Subscriber;

const char kMain[] = "000000123456";

gw::Config Whole() {
  gw::BusConfig bus;
  bus.name = "bus1";
  bus.device = "/dev/null";
  bus.meters.push_back(Meter("main", kMain, {"voltage-a"}));
  gw::Config c;
  c.buses.push_back(bus);
  return c;
}

gw::MqttConfig Settings(const std::string& url, const std::string& client,
                        const std::string& spool) {
  gw::MqttConfig m;
  m.url = url;
  m.prefix = "gwt";
  m.client_id = client;
  m.spool = spool;
  return m;
}

using gwtest::Eventually;

// A state message whose voltage tells the readings apart, of `bus`.
gw::MeterReading Numbered(int i, const std::string& bus = "bus1") {
  return Reading("main", kMain,
                 {Good("voltage-a", std::to_string(200 + i) + ".0")}, true, i,
                 bus);
}

std::vector<std::string> NumberedStates(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(gw::StateJson(Numbered(i)));
  return out;
}

// A reading and, with a spool, its bus's cycle's end: what the engine
// hands a sink.
void Take(gw::MqttSink& sink, int i) {
  sink.OnReading(Numbered(i));
  sink.OnCycle("bus1", 0.1, false);
}

// The broker away while the first sink takes readings; a reload makes a
// second with other settings, which takes readings before it takes over
// and starts: once the broker is back, everything arrives once, in order.
TEST(MqttTakeOver, TheSuccessorDeliversWhatThePreviousHadNot) {
  struct Case {
    const char* name;
    bool spool_before, spool_after;
  };
  const Case cases[] = {{"memory to memory", false, false},
                        {"the same spool", true, true},
                        {"memory to a spool", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string spool = dir.path() + "/spool.db";
    Broker broker;
    broker.Persistent(true);  // the subscriber's session over the restart
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Subscriber sub(broker.port(), {"gwt/main/state"}, "gwt-takeover-sub");
    gw::MqttSink before(
        Settings(broker.url(), "gwt-before", c.spool_before ? spool : ""),
        Whole());
    std::string error;
    ASSERT_TRUE(before.Start(&error)) << error;
    ASSERT_TRUE(Eventually([&] { return before.connected(); }));
    for (int i = 0; i < 3; ++i) Take(before, i);
    ASSERT_TRUE(sub.WaitCount("gwt/main/state", 3));
    ASSERT_TRUE(Eventually([&] { return before.queued() == 0; }));
    ASSERT_TRUE(sub.Sync());

    broker.Stop();
    ASSERT_TRUE(Eventually([&] { return !before.connected(); }));
    for (int i = 3; i < 8; ++i) Take(before, i);
    // The cycle in progress when the reload came.
    before.OnReading(Numbered(8));
    gw::MqttSink after(
        Settings(broker.url(), "gwt-after", c.spool_after ? spool : ""),
        Whole());
    after.OnCycle("bus1", 0.1, false);  // the cycle ends in the new one
    Take(after, 9);
    after.TakeOver(before, std::chrono::steady_clock::now() + 600ms);
    Take(after, 10);
    ASSERT_TRUE(after.Start(&error)) << error;
    ASSERT_TRUE(broker.Start()) << broker.Log();

    ASSERT_TRUE(sub.WaitCount("gwt/main/state", 11));
    ASSERT_TRUE(Eventually([&] { return after.queued() == 0; }));
    ASSERT_TRUE(sub.Sync());
    EXPECT_EQ(sub.Payloads("gwt/main/state"), NumberedStates(0, 11));
    EXPECT_EQ(after.dropped(), 0u);
    EXPECT_TRUE(Eventually([&] { return after.spooled() == 0; }));
    after.Stop();
  }
}

// With a spool a reading waits for its bus's cycle to end; a bus a reload
// ended (not among those running) ends none, so what it took of its cycle
// goes out then. A bus that runs on keeps its cycle open.
TEST(MqttTakeOver, ABusAReloadEndedGivesUpItsCycleInProgress) {
  TempDir dir;
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/main/state"});
  gw::MqttSink sink(
      Settings(broker.url(), "gwt-ended", dir.path() + "/spool.db"), Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return sink.connected(); }));
  sink.OnReading(Numbered(0, "gone"));
  sink.OnReading(Numbered(1, "stays"));
  sink.EndCycles({"stays"});
  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 1));
  sink.OnReading(Numbered(2, "stays"));
  sink.OnCycle("stays", 0.1, false);
  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 3));
  ASSERT_TRUE(sub.Sync());
  const auto got = sub.Payloads("gwt/main/state");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], gw::StateJson(Numbered(0, "gone")));
  EXPECT_EQ(got[1], gw::StateJson(Numbered(1, "stays")));
}

// The most each wait may be, attempt after attempt: doubling from 1 s,
// never above the documented 10 s, and from 1 s again after a session
// that held 30 s (a shorter one, as another client with the same id
// causes, keeps it growing).
TEST(ReconnectBackoff, DoublesToItsCapAndStartsAgainAfterASteadySession) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const seconds none{0};
  struct Case {
    const char* name;
    std::vector<std::chrono::steady_clock::duration> sessions;
    std::vector<long long> most_ms;
  };
  const Case cases[] = {
      {"no broker",
       {none, none, none, none, none, none, none, none},
       {1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000}},
      {"a steady session after failures",
       {none, none, none, none, none, seconds(30), none, none},
       {1000, 2000, 4000, 8000, 10000, 1000, 2000, 4000}},
      {"short sessions",
       {none, none, seconds(29), seconds(1), seconds(29)},
       {1000, 2000, 4000, 8000, 10000}},
      {"an hour's session at once", {seconds(3600), none}, {1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw::ReconnectBackoff backoff;
    std::vector<long long> got;
    for (const auto& held : c.sessions)
      got.push_back(milliseconds(backoff.After(held)).count());
    EXPECT_EQ(got, c.most_ms);
  }
}

}  // namespace
