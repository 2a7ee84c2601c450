// SPDX-License-Identifier: Apache-2.0
// The MQTT sink against a real mosquitto broker of the test's own.
#include "north/mqtt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "broker.h"
#include "proc_of.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Bad;
using gwtest::Broker;
using gwtest::Good;
using gwtest::Meter;
using gwtest::Reading;
using gwtest::Subscriber;
using nlohmann::json;

const char kMain[] = "000000123456";
const char kPv[] = "000000654321";

// Two meters on one bus: "main" and "pv".
gw::Config Whole(std::vector<std::string> main_values = {"voltage-a"}) {
  gw::BusConfig bus;
  bus.name = "bus1";
  bus.device = "/dev/null";
  bus.meters.push_back(Meter("main", kMain, std::move(main_values)));
  bus.meters.push_back(Meter("pv", kPv, {"power-total"}));
  gw::Config c;
  c.buses.push_back(bus);
  return c;
}

gw::MqttConfig Settings(const std::string& url, const std::string& client) {
  gw::MqttConfig m;
  m.url = url;
  m.prefix = "gwt";
  m.client_id = client;
  return m;
}

using gwtest::Eventually;

// A state message whose voltage tells the readings apart.
gw::MeterReading Numbered(int i) {
  return Reading("main", kMain,
                 {Good("voltage-a", std::to_string(200 + i) + ".0")}, true, i);
}

std::vector<std::string> NumberedStates(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(gw::StateJson(Numbered(i)));
  return out;
}

// Retained messages a new subscriber finds, by topic.
std::map<std::string, std::string> Retained(int port, const std::string& filter,
                                            size_t expect) {
  Subscriber late(port, {filter});
  EXPECT_TRUE(late.WaitUntil([&](const std::vector<gwtest::Message>& all) {
    return all.size() >= expect;
  })) << "retained messages missing under "
      << filter;
  std::map<std::string, std::string> out;
  for (const gwtest::Message& m : late.Messages()) {
    EXPECT_TRUE(m.retain) << m.topic;
    out[m.topic] = m.payload;
  }
  return out;
}

TEST(MqttSink, PublishesStatusStatesAndAvailability) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/#"});
  gw::MqttSink sink(Settings(broker.url(), "gwt-states"), Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(sub.WaitCount("gwt/status", 1));
  EXPECT_EQ(sub.Payloads("gwt/status")[0], "online");

  struct Case {
    gw::MeterReading reading;
    const char* json;
  };
  const Case cases[] = {
      {Reading("main", kMain,
               {Good("voltage-a", "231.4"), Bad("current-a", DLT645_ETIMEOUT),
                Good("power-factor-a", "0.980"), Good("power-total", "-0.5000"),
                Good("energy-forward", "12345.67"), Good("date", "2026-12-21"),
                Good("time", "01:02:03"),
                Good("max-demand-forward", "1.2345", "2026-12-20 13:45"),
                Good("meter-address", "000000123456"),
                Bad("reactive-power-a", DLT645_EABNORMAL)}),
       R"({"time":"2026-12-21T01:02:03.456Z","meter":"main",)"
       R"("address":"000000123456","values":{"voltage-a":231.4,)"
       R"("power-factor-a":0.980,"power-total":-0.5000,)"
       R"("energy-forward":12345.67,"date":"2026-12-21","time":"01:02:03",)"
       R"("max-demand-forward":{"value":1.2345,"time":"2026-12-20 13:45"},)"
       R"("meter-address":"000000123456"},)"
       R"("errors":{"current-a":"timeout","reactive-power-a":"abnormal"}})"},
      {Reading("main", kMain,
               {Bad("voltage-a", DLT645_ETIMEOUT),
                Bad("energy-forward", DLT645_ETIMEOUT)},
               false, 10),
       R"({"time":"2026-12-21T01:02:13.456Z","meter":"main",)"
       R"("address":"000000123456",)"
       R"("errors":{"voltage-a":"timeout","energy-forward":"timeout"}})"},
      {Reading("main", kMain,
               {Good("frequency", "50.00"), Good("current-a", "0.000"),
                Good("02020200", "-1.500"),
                Good("max-demand-forward", "0.0000", "")},
               true, 20),
       R"({"time":"2026-12-21T01:02:23.456Z","meter":"main",)"
       R"("address":"000000123456","values":{"frequency":50.00,)"
       R"("current-a":0.000,"02020200":-1.500,)"
       R"("max-demand-forward":{"value":0.0000,"time":null}}})"},
  };
  for (const Case& c : cases) sink.OnReading(c.reading);
  ASSERT_TRUE(sub.WaitCount("gwt/main/state", std::size(cases)));
  const std::vector<std::string> states = sub.Payloads("gwt/main/state");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(states[i], cases[i].json);
    EXPECT_NO_THROW(json::parse(states[i])) << states[i];
  }

  // Online once, after the first cycle in which it answered.
  EXPECT_EQ(sub.Payloads("gwt/main/availability"),
            std::vector<std::string>{"online"});
  sink.OnAvailability("bus1", Whole().buses[0].meters[0], false);
  ASSERT_TRUE(sub.WaitCount("gwt/main/availability", 2));
  EXPECT_EQ(sub.Payloads("gwt/main/availability")[1], "offline");

  // Status and availability are retained, states are not.
  const auto retained = Retained(broker.port(), "gwt/#", 2);
  EXPECT_EQ(retained, (std::map<std::string, std::string>{
                          {"gwt/status", "online"},
                          {"gwt/main/availability", "offline"}}));
  EXPECT_EQ(sink.dropped(), 0u);
}

TEST(MqttSink, StopPublishesOfflineForEveryMeterAndTheGateway) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/#"});
  gw::MqttSink sink(Settings(broker.url(), "gwt-stop"), Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  sink.OnReading(Reading("main", kMain, {Good("voltage-a", "230.0")}));
  ASSERT_TRUE(sub.WaitCount("gwt/main/availability", 1));

  const auto start = std::chrono::steady_clock::now();
  sink.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(sink.queued(), 0u);
  const auto retained = Retained(broker.port(), "gwt/#", 3);
  EXPECT_EQ(retained, (std::map<std::string, std::string>{
                          {"gwt/status", "offline"},
                          {"gwt/main/availability", "offline"},
                          {"gwt/pv/availability", "offline"}}));
  // A clean end: DISCONNECT sent, so the broker had no will to publish.
  EXPECT_TRUE(Eventually([&] {
    return broker.Log().find("Client gwt-stop disconnected.") !=
           std::string::npos;
  })) << broker.Log();
}

// The test program started with --mqtt-will-child=URL becomes a gateway
// that connects, says so on standard output and waits to be killed.
const bool kWillChild = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string flag = "--mqtt-will-child=";
  for (std::string arg; std::getline(in, arg, '\0');) {
    if (arg.rfind(flag, 0) != 0) continue;
    static gw::MqttSink sink(Settings(arg.substr(flag.size()), "gwt-will"),
                             Whole());
    std::string error;
    if (!sink.Start(&error) || !Eventually([] { return sink.connected(); })) {
      fprintf(stderr, "child: %s\n", error.c_str());
      _exit(1);
    }
    printf("connected\n");
    fflush(stdout);
    for (;;) pause();
  }
  return false;
}();

// The retained messages under `filter` a new subscriber finds now.
std::map<std::string, std::string> RetainedNow(int port,
                                               const std::string& filter) {
  Subscriber late(port, {filter});
  late.Sync();  // retained messages come before the answer
  std::map<std::string, std::string> out;
  for (const gwtest::Message& m : late.Messages())
    if (m.retain) out[m.topic] = m.payload;
  return out;
}

// A meter removed while the gateway was stopped leaves no retained
// availability behind; other prefixes' stay, a level below this one's too.
TEST(MqttSink, StartClearsTheAvailabilityOfMetersNoLongerConfigured) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::map<std::string, std::string> others = {
      {"gwt_x/pv/availability", "online"}, {"gwt/x/pv/availability", "online"}};
  {
    Subscriber publisher(broker.port(), {});
    for (const auto& [topic, payload] : others)
      publisher.Publish(topic, payload, true);
    ASSERT_TRUE(publisher.Sync());
  }
  std::string error;
  {
    gw::MqttSink first(Settings(broker.url(), "gwt-first"), Whole());
    ASSERT_TRUE(first.Start(&error)) << error;
  }  // offline for main and pv, retained
  ASSERT_EQ(RetainedNow(broker.port(), "gwt/pv/availability").size(), 1u);

  gw::Config without_pv = Whole();
  without_pv.buses[0].meters.pop_back();
  gw::MqttSink second(Settings(broker.url(), "gwt-second"), without_pv);
  ASSERT_TRUE(second.Start(&error)) << error;
  std::map<std::string, std::string> now;
  EXPECT_TRUE(Eventually([&] {
    now = RetainedNow(broker.port(), "#");
    return now.count("gwt/pv/availability") == 0;
  }));
  EXPECT_EQ(now.count("gwt/main/availability"), 1u);
  for (const auto& [topic, payload] : others)
    EXPECT_EQ(now[topic], payload) << topic;
}

// A reload with other meters keeps the session: the removed meter's
// retained topics are cleared, the added one announced, and nothing of the
// gateway or the meter that stays is published again.
TEST(MqttSink, ReconfigureChangesOnlyWhatChanged) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gw::MqttConfig settings = Settings(broker.url(), "gwt-reconfigure");
  settings.homeassistant = true;
  gw::MqttSink sink(settings, Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  sink.OnReading(Reading("main", kMain, {Good("voltage-a", "231.4")}));
  sink.OnReading(Reading("pv", kPv, {Good("power-total", "1.0000")}));
  const std::string main_config =
      "homeassistant/sensor/gwt_main_02010100/config";
  const std::string pv_config = "homeassistant/sensor/gwt_pv_02030000/config";
  const std::string heat_config =
      "homeassistant/sensor/gwt_heat_02010100/config";
  ASSERT_TRUE(Eventually([&] {
    const auto r = RetainedNow(broker.port(), "#");
    return r.count("gwt/pv/availability") == 1 &&
           r.at("gwt/pv/availability") == "online" && r.count(pv_config) == 1;
  }));
  Subscriber sub(broker.port(), {"gwt/#", "homeassistant/#"});
  ASSERT_TRUE(sub.Sync());
  size_t before = sub.Messages().size();

  gw::Config next = Whole();
  next.buses[0].meters[1] = Meter("heat", kPv, {"voltage-a"});
  sink.Reconfigure(next);
  ASSERT_TRUE(sub.WaitCount(heat_config, 1));
  // The new meter's first reading, then everything published so far has
  // arrived: what came after the new config is looked at too.
  sink.OnReading(Reading("heat", kPv, {Good("voltage-a", "230.0")}));
  ASSERT_TRUE(sub.WaitCount("gwt/heat/availability", 1));
  ASSERT_TRUE(sub.Sync());
  std::map<std::string, std::string> published;
  const std::vector<gwtest::Message> all = sub.Messages();
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].topic.rfind("gwtest", 0) != 0 &&
        all[i].topic.rfind("gwt/heat/", 0) != 0 && !all[i].retain)
      published[all[i].topic] = all[i].payload;
  ASSERT_EQ(published.count(heat_config), 1u);
  EXPECT_NE(published[heat_config], "");
  published.erase(heat_config);
  EXPECT_EQ(published, (std::map<std::string, std::string>{
                           {"gwt/pv/availability", ""}, {pv_config, ""}}));

  const auto retained = RetainedNow(broker.port(), "#");
  EXPECT_EQ(retained.count("gwt/pv/availability"), 0u);
  EXPECT_EQ(retained.count(pv_config), 0u);
  EXPECT_EQ(retained.count(main_config), 1u);
  EXPECT_EQ(retained.at("gwt/main/availability"), "online");
  EXPECT_EQ(retained.at("gwt/status"), "online");
}

TEST(MqttSink, LastWillIsOfflineWhenTheProcessDies) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/status"});
  char self[4096] = "";
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  Child child({self, "--mqtt-will-child=" + broker.url()});
  ASSERT_EQ(child.ReadLine(60000), "connected") << child.err();
  ASSERT_TRUE(sub.WaitCount("gwt/status", 1));
  child.Stop(SIGKILL);
  ASSERT_TRUE(sub.WaitCount("gwt/status", 2));
  EXPECT_EQ(sub.Payloads("gwt/status"),
            (std::vector<std::string>{"online", "offline"}));
  EXPECT_EQ(Retained(broker.port(), "gwt/status", 1),
            (std::map<std::string, std::string>{{"gwt/status", "offline"}}));
}

TEST(MqttSink, DeliversEverythingInOrderAfterTheBrokerComesBack) {
  Broker broker;
  broker.Persistent(true);  // keeps the subscriber's session over the restart
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/main/state"}, "gwt-restart-sub");
  gw::MqttSink sink(Settings(broker.url(), "gwt-restart"), Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return sink.connected(); }));
  for (int i = 0; i < 5; ++i) sink.OnReading(Numbered(i));
  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 5));
  ASSERT_TRUE(Eventually([&] { return sink.queued() == 0; }));
  // The broker has the subscriber's acknowledgements: it will not send
  // those five again after the restart.
  ASSERT_TRUE(sub.Sync());

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !sink.connected(); }));
  // Three seconds away, a reading every 150 ms.
  for (int i = 5; i < 25; ++i) {
    sink.OnReading(Numbered(i));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(sink.queued(), 20u);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 25));
  EXPECT_EQ(sub.Payloads("gwt/main/state"), NumberedStates(0, 25));
  EXPECT_TRUE(Eventually([&] { return sink.queued() == 0; }));
  EXPECT_EQ(sink.dropped(), 0u);
}

TEST(MqttSink, KeepsTheOrderWhenTheConnectionBreaksWithMessagesInFlight) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/main/state", "gwt/status"});
  gwtest::Relay relay(broker.port());
  gw::MqttSink sink(Settings(relay.url(), "gwt-inflight"), Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return sink.connected(); }));
  for (int i = 0; i < 3; ++i) sink.OnReading(Numbered(i));
  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 3));
  ASSERT_TRUE(Eventually([&] { return sink.queued() == 0; }));

  // Handed to the library but never at the broker: in flight.
  relay.Hold(true);
  for (int i = 3; i < 6; ++i) sink.OnReading(Numbered(i));
  relay.Cut();
  ASSERT_TRUE(Eventually([&] { return !sink.connected(); }));
  // Queued while the connection is down.
  for (int i = 6; i < 9; ++i) sink.OnReading(Numbered(i));
  EXPECT_EQ(sink.queued(), 6u);
  relay.Hold(false);

  ASSERT_TRUE(sub.WaitCount("gwt/main/state", 9));
  ASSERT_TRUE(Eventually([&] { return sink.queued() == 0; }));
  EXPECT_EQ(sub.Payloads("gwt/main/state"), NumberedStates(0, 9));
  // The broker saw the connection break: the last will, then online again.
  ASSERT_TRUE(sub.WaitCount("gwt/status", 3));
  EXPECT_EQ(sub.Payloads("gwt/status"),
            (std::vector<std::string>{"online", "offline", "online"}));
}

TEST(MqttSink, DropsTheOldestOnceTheQueueIsFull) {
  Broker broker;
  broker.Persistent(true);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  std::optional<Subscriber> sub;
  sub.emplace(broker.port(), std::vector<std::string>{"gwt/main/state"},
              "gwt-queue-sub");
  broker.Stop();

  // The broker is away from the start.
  gw::MqttConfig settings = Settings(broker.url(), "gwt-queue");
  settings.queue = 5;
  gw::MqttSink sink(settings, Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  // 12 states and, after the first, the meter's availability: 13 messages.
  for (int i = 0; i < 12; ++i) sink.OnReading(Numbered(i));
  EXPECT_EQ(sink.queued(), 5u);
  EXPECT_EQ(sink.dropped(), 8u);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(sub->WaitCount("gwt/main/state", 5));
  ASSERT_TRUE(Eventually([&] { return sink.queued() == 0; }));
  EXPECT_EQ(sub->Payloads("gwt/main/state"), NumberedStates(7, 12));
  EXPECT_EQ(sink.dropped(), 8u);
  // The dropped availability is published again on connecting.
  EXPECT_EQ(Retained(broker.port(), "gwt/+/availability", 1),
            (std::map<std::string, std::string>{
                {"gwt/main/availability", "online"}}));
}

// The board a sink is given follows its counters as they change, without
// the sink being asked: the queue, what it dropped, the connection.
TEST(MqttSink, ItsBoardFollowsTheQueueAndTheConnection) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gw::MqttConfig settings = Settings(broker.url(), "gwt-board");
  settings.queue = 5;
  auto board = std::make_shared<gw::MqttBoard>();
  gw::MqttSink sink(settings, Whole(), board);
  auto latest = [&board] { return board->Latest(); };
  EXPECT_FALSE(latest().connected);
  EXPECT_FALSE(latest().spool);
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return latest().connected; }));
  sink.OnReading(Numbered(0));
  ASSERT_TRUE(Eventually([&] { return latest().queued == 0; }));

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !latest().connected; }));
  // 7 states for a queue of 5: the 2 oldest dropped.
  for (int i = 1; i < 8; ++i) sink.OnReading(Numbered(i));
  EXPECT_EQ(latest().queued, 5u);
  EXPECT_EQ(latest().dropped, 2u);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(Eventually([&] {
    const gw::MqttSnapshot now = latest();
    return now.connected && now.queued == 0;
  }));
  EXPECT_EQ(latest().dropped, 2u);
  EXPECT_EQ(latest().spooled, 0u);
}

TEST(MqttSink, StopReturnsSoonWhileTheBrokerIsAway) {
  gw::MqttSink sink(
      Settings("mqtt://127.0.0.1:" + std::to_string(gwtest::FreeLoopbackPort()),
               "gwt-away"),
      Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  for (int i = 0; i < 3; ++i) sink.OnReading(Numbered(i));
  const auto start = std::chrono::steady_clock::now();
  sink.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(sink.connected());
}

TEST(MqttSink, HomeAssistantDiscoveryIsRetainedAndSentAgain) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"homeassistant/#"});
  gw::MqttConfig settings = Settings(broker.url(), "gwt-ha");
  settings.homeassistant = true;
  const gw::Config whole =
      Whole({"voltage-a", "power-factor-a", "energy-forward", "energy-combined",
             "energy-reactive1", "date", "max-demand-forward"});
  gw::MqttSink sink(settings, whole);
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;

  auto configs = [&] {
    std::vector<gwtest::Message> out;
    for (const gwtest::Message& m : sub.Messages())
      if (m.topic.size() > 7 && m.topic.rfind("/config") == m.topic.size() - 7)
        out.push_back(m);
    return out;
  };
  const size_t n = 7 + 1 + 1;  // main's values, pv's, the gateway
  ASSERT_TRUE(Eventually([&] { return configs().size() >= n; }));
  std::map<std::string, json> by_topic;
  for (const gwtest::Message& m : configs())
    by_topic[m.topic] = json::parse(m.payload);
  ASSERT_EQ(by_topic.size(), n);

  const std::string base = "homeassistant/sensor/gwt_main_";
  const json voltage = {
      {"name", "voltage-a"},
      {"unique_id", "gwt_main_02010100"},
      {"state_topic", "gwt/main/state"},
      {"value_template",
       "{{ value_json['values']['voltage-a'] if 'values' in value_json and "
       "'voltage-a' in value_json['values'] else None }}"},
      {"availability", json::array({{{"topic", "gwt/status"}},
                                    {{"topic", "gwt/main/availability"}}})},
      {"availability_mode", "all"},
      {"device",
       {{"identifiers", json::array({"dlt645/gwt/main"})},
        {"name", "main"},
        {"manufacturer", "DL/T 645-2007"},
        {"model", "electricity meter"},
        {"serial_number", "000000123456"},
        {"via_device", "gwt_gateway"}}},
      {"origin", {{"name", "dlt645-gateway"}, {"sw_version", DLT645_VERSION}}},
      {"device_class", "voltage"},
      {"unit_of_measurement", "V"},
      {"state_class", "measurement"},
      {"suggested_display_precision", 1}};
  EXPECT_EQ(by_topic[base + "02010100/config"], voltage);

  // Device class, unit, state class (null: none).
  struct Case {
    std::string topic;
    json device_class, unit, state_class;
  };
  const Case cases[] = {
      {base + "02060100/config", "power_factor", nullptr, "measurement"},
      {base + "00010000/config", "energy", "kWh", "total_increasing"},
      {base + "00000000/config", "energy", "kWh", "total"},
      {base + "00030000/config", "reactive_energy", "kvarh", "total"},
      {base + "04000101/config", "date", nullptr, nullptr},
      {base + "01010000/config", "power", "kW", "measurement"},
      {"homeassistant/sensor/gwt_pv_02030000/config", "power", "kW",
       "measurement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_EQ(by_topic.count(c.topic), 1u);
    const json& j = by_topic[c.topic];
    EXPECT_EQ(j.value("device_class", json()), c.device_class);
    EXPECT_EQ(j.value("unit_of_measurement", json()), c.unit);
    EXPECT_EQ(j.value("state_class", json()), c.state_class);
  }
  EXPECT_NE(by_topic[base + "01010000/config"]["value_template"]
                .get<std::string>()
                .find("['max-demand-forward']['value']"),
            std::string::npos);
  EXPECT_EQ(
      by_topic["homeassistant/binary_sensor/gwt_gateway/config"]["state_topic"],
      "gwt/status");
  EXPECT_EQ(Retained(broker.port(), "homeassistant/#", n).size(), n);

  // Home Assistant starts: everything again.
  sub.Publish("homeassistant/status", "online", false);
  ASSERT_TRUE(Eventually([&] { return configs().size() >= 2 * n; }));
}

TEST(MqttSink, LogsInWithUserAndPassword) {
  Broker broker;
  const std::string passwords = broker.Write("passwords", "");
  std::string output;
  ASSERT_EQ(gwtest::RunHost(
                {"mosquitto_passwd", "-b", passwords, "gateway", "s3cret word"},
                &output),
            0)
      << output;
  broker.Anonymous(false);
  broker.Config("password_file " + passwords);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.port(), {"gwt/status"}, "", "gateway", "s3cret word");

  gw::MqttConfig right = Settings(broker.url(), "gwt-right");
  right.username = "gateway";
  right.password = "s3cret word";
  gw::MqttSink sink(right, Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(sub.WaitCount("gwt/status", 1));
  EXPECT_EQ(sub.Payloads("gwt/status")[0], "online");

  gw::MqttConfig wrong = Settings(broker.url(), "gwt-wrong");
  wrong.username = "gateway";
  wrong.password = "guess";
  gw::MqttSink refused(wrong, Whole());
  ASSERT_TRUE(refused.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] {
    return broker.Log().find("disconnected, not authorised") !=
           std::string::npos;
  })) << broker.Log();
  EXPECT_FALSE(refused.connected());
  EXPECT_TRUE(sink.connected());
}

// A CA, another CA and a certificate for 127.0.0.1 the first signed, in the
// broker's directory; the broker's port set up for TLS with them. False with
// the failing step's output in *error.
bool MakeTlsBroker(Broker& broker, std::string* error) {
  const std::string d = broker.dir();
  const std::string ec = "ec:" + d + "/ec.pem";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "ecparam", "-name", "prime256v1", "-out", d + "/ec.pem"},
      {"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=gwtest CA", "-days",
       "2"},
      {"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout",
       d + "/other.key", "-out", d + "/other.crt", "-subj", "/CN=other CA",
       "-days", "2"},
      {"openssl", "req", "-newkey", ec, "-nodes", "-keyout", d + "/broker.key",
       "-out", d + "/broker.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", d + "/broker.csr", "-CA",
       d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial", "-out",
       d + "/broker.crt", "-days", "2", "-extfile",
       broker.Write("ext", "subjectAltName=IP:127.0.0.1\n")},
  };
  for (const auto& step : steps) {
    std::string output;
    if (gwtest::RunHost(step, &output) != 0) {
      *error = step[1] + ": " + output;
      return false;
    }
  }
  broker.Config("cafile " + d + "/ca.crt");
  broker.Config("certfile " + d + "/broker.crt");
  broker.Config("keyfile " + d + "/broker.key");
  return true;
}

TEST(MqttSink, ConnectsOverTlsWithTheBrokersCa) {
  Broker broker;
  const std::string d = broker.dir();
  std::string failed;
  ASSERT_TRUE(MakeTlsBroker(broker, &failed)) << failed;
  // TLS on the broker's port; a plain listener for the subscriber.
  const int plain = gwtest::FreeLoopbackPort();
  broker.Config("listener " + std::to_string(plain) + " 127.0.0.1");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(plain, {"gwt/status"});

  gw::MqttConfig good = Settings(broker.url("mqtts"), "gwt-tls");
  good.ca_file = d + "/ca.crt";
  gw::MqttSink sink(good, Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(sub.WaitCount("gwt/status", 1)) << broker.Log();
  EXPECT_EQ(sub.Payloads("gwt/status")[0], "online");

  // A broker whose certificate another CA signed is not trusted.
  gw::MqttConfig other = Settings(broker.url("mqtts"), "gwt-untrusted");
  other.ca_file = d + "/other.crt";
  gw::MqttSink untrusted(other, Whole());
  ASSERT_TRUE(untrusted.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] {
    return broker.Log().find("unknown ca") != std::string::npos;
  })) << broker.Log();
  EXPECT_FALSE(untrusted.connected());
}

TEST(MqttSink, StartRefusesSettingsThatCannotWork) {
  struct Case {
    const char* url;
    const char* ca_file;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1883", ""},
      {"127.0.0.1:1883", ""},
      {"mqtt://", ""},
      {"mqtt://:1883", ""},
      {"mqtt://127.0.0.1:0", ""},
      {"mqtt://127.0.0.1:65536", ""},
      {"mqtt://127.0.0.1:x", ""},
      {"mqtt://127.0.0.1:", ""},
      {"mqtt://[::1", ""},
      {"mqtt://127.0.0.1/path", ""},
      {"mqtt://gateway:secret@127.0.0.1:1883", ""},
      {"mqtts://127.0.0.1:8883", "/nonexistent/ca.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    gw::MqttConfig settings = Settings(c.url, "gwt-bad");
    settings.ca_file = c.ca_file;
    gw::MqttSink sink(settings, Whole());
    std::string error;
    EXPECT_FALSE(sink.Start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST(MqttSink, DefaultClientIdIsTheHostAndThePrefix) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string base = std::string("dlt645-gateway-") + host + "-";
  struct Case {
    const char* prefix;
    const char* tail;
  };
  const Case cases[] = {
      {"dlt645", "dlt645"},
      {"site/north", "site_north"},
      {"plant-1.a_b", "plant-1.a_b"},
      {"h\xc3\xa4us 2", "h__us_2"},  // UTF-8 and a space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(gw::DefaultClientId(c.prefix), base + c.tail);
  }
}

// The sink's network thread in this process, by its name; the process
// itself where no thread has that name (an emulator that drops it).
pid_t MqttThread() {
  pid_t found = getpid();
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return found;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const std::string comm =
        gwtest::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm == "mqtt\n") found = pid_t(atoi(e->d_name));
  }
  closedir(d);
  return found;
}

// The share of a core `thread` used over `span`.
double CpuShare(pid_t thread, std::chrono::milliseconds span) {
  const double before = gwtest::CpuSeconds(thread);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double used = gwtest::CpuSeconds(thread) - before;
  return used /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
             .count();
}

// A TCP listener of 127.0.0.1 that closes each connection at once, or keeps
// it and never says a word.
class Listener {
 public:
  explicit Listener(bool close_at_once)
      : close_(close_at_once), fd_(gwtest::ListenLoopback(&port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (close_)
          close(c);
        else
          kept_.push_back(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    for (int c : kept_) close(c);
    close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  const bool close_;
  int port_ = 0;
  const int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> kept_;
  std::thread thread_;
};

// Under a tenth of a core: wide, for valgrind and qemu; a loop that retries
// at once takes all of one.
constexpr double kIdleShare = 0.10;

TEST(MqttSink, TheNetworkThreadSleepsWhileATlsBrokerIsAway) {
  Broker ca;  // its CA only
  std::string failed;
  ASSERT_TRUE(MakeTlsBroker(ca, &failed)) << failed;
  enum class Away { nothing_listens, closes_at_once, says_nothing };
  for (const Away away :
       {Away::nothing_listens, Away::closes_at_once, Away::says_nothing}) {
    SCOPED_TRACE(int(away));
    std::optional<Listener> listener;
    int port = gwtest::FreeLoopbackPort();
    if (away != Away::nothing_listens) {
      listener.emplace(away == Away::closes_at_once);
      port = listener->port();
    }
    gw::MqttConfig settings =
        Settings("mqtts://127.0.0.1:" + std::to_string(port), "gwt-away-tls");
    settings.ca_file = ca.dir() + "/ca.crt";
    gw::MqttSink sink(settings, Whole());
    std::string error;
    ASSERT_TRUE(sink.Start(&error)) << error;
    std::this_thread::sleep_for(1s);  // past the first attempt's setting up
    EXPECT_LT(CpuShare(MqttThread(), 3s), kIdleShare);
    EXPECT_FALSE(sink.connected());
  }
}

// A broker that is away keeps its port: a test running beside that binds
// a port of its own (or connects out) is never given it, so the broker
// always comes back where its clients look for it.
TEST(Broker, NobodyElseTakesItsPortWhileItIsAway) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  broker.Stop();
  EXPECT_FALSE(gwtest::CanConnect(broker.port()));
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(broker.port()));
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << "the port was free for another to take";
  close(other);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(gwtest::CanConnect(broker.port()));
}

// The waits between attempts grow to 10 s at most: once the broker is back,
// the sink is too within that (and a margin for a slow machine).
TEST(MqttSink, ComesBackWithinTheBoundAfterTheTlsBrokerReturns) {
  Broker broker;
  std::string failed;
  ASSERT_TRUE(MakeTlsBroker(broker, &failed)) << failed;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gw::MqttConfig settings = Settings(broker.url("mqtts"), "gwt-return");
  settings.ca_file = broker.dir() + "/ca.crt";
  gw::MqttSink sink(settings, Whole());
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return sink.connected(); })) << broker.Log();

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !sink.connected(); }));
  // Away long enough for the waits to reach their most (1 + 2 + 4 + 8 s).
  EXPECT_LT(CpuShare(MqttThread(), 16s), kIdleShare);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return sink.connected(); })) << broker.Log();
  EXPECT_LT(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back)
          .count(),
      10 + 10);
}

}  // namespace
