// Home Assistant discovery: the templates rendered by Jinja against the
// state messages the sink sends, which sensors count as this gateway's own,
// and stale configs cleared on a real mosquitto broker.
#include "homeassistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "mqtt.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Bad;
using gwtest::Broker;
using gwtest::Good;
using gwtest::Meter;
using gwtest::Reading;
using gwtest::Subscriber;
using nlohmann::json;

// Twelve-digit meter addresses. They come back inside the discovery ids, as in
// gwt_000000123456_02010100, so the topics spelled out in the tests below must change together
// with them.
const char kMain[] = "000000123456";
const char kPv[] = "000000654321";

gw::Config Whole(std::vector<gw::MeterConfig> meters) {
  gw::BusConfig bus;
  bus.name = "bus1";
  bus.device = "/dev/null";
  bus.meters = std::move(meters);
  gw::Config c;
  c.buses.push_back(bus);
  return c;
}

// Discovery is switched on in every result. Tests that only build or judge messages leave the url
// empty; tests that run sinks against a broker pass its url and a client id of their own, so that
// two sinks connected at once do not share one.
gw::MqttConfig Settings(const std::string& prefix, const std::string& url = "",
                        const std::string& client = "") {
  gw::MqttConfig m;
  m.url = url;
  m.prefix = prefix;
  m.client_id = client;
  m.homeassistant = true;
  return m;
}

// Parsing throws on a payload that is not JSON, which fails the calling test. Two messages with
// the same topic collapse into one entry, the later winning, so a size check on the result counts
// distinct topics.
std::map<std::string, json> ByTopic(
    const std::vector<gw::DiscoveryMessage>& messages) {
  std::map<std::string, json> out;
  for (const gw::DiscoveryMessage& m : messages)
    out[m.topic] = json::parse(m.payload);
  return out;
}

// Each (template, payload) rendered by Jinja (render_templates.py): the
// text, or {"error": ...}.
std::vector<json> Render(
    const std::vector<std::pair<std::string, std::string>>& cases) {
  // All cases go through one run of the Python script, handed over as a JSON array in a file.
  // Results come back in the same order, and callers match them to their cases by index alone.
  json in = json::array();
  for (const auto& [t, payload] : cases)
    in.push_back({{"template", t}, {"payload", payload}});
  TempDir dir;
  const std::string input = dir.Write("cases.json", in.dump());
  const std::string output = dir.path() + "/out.json";
  std::string log;
  const int rc = gwtest::RunHost(
      {"/usr/bin/python3", DLT645_RENDER_TEMPLATES, input, output}, &log);
  // The exception carries the script's output, so a missing Jinja package shows up as a readable
  // test failure and not as an unreadable output file.
  if (rc != 0)
    throw std::runtime_error("render_templates.py (Debian's python3-jinja2): " +
                             log);
  return json::parse(gwtest::ReadFile(output)).get<std::vector<json>>();
}

TEST(HomeAssistant, TemplatesGiveTheValueOrNoneAndTextEntitiesGoUnavailable) {
  const gw::Config whole = Whole({Meter(
      "main", kMain, {"voltage-a", "date", "time", "max-demand-forward"})});
  // Not const, because operator[] is used for the lookups below. It inserts a null for an unknown
  // topic, which the assertion after them turns into a failure. References into a std::map stay
  // valid while further entries are added.
  auto configs = ByTopic(gw::DiscoveryMessages(Settings("gwt"), whole));
  const std::string base = "homeassistant/sensor/gwt_000000123456_";
  const json& voltage = configs[base + "02010100/config"];
  const json& date = configs[base + "04000101/config"];
  const json& time = configs[base + "04000102/config"];
  const json& demand = configs[base + "01010000/config"];
  ASSERT_FALSE(voltage.is_null() || date.is_null() || time.is_null() ||
               demand.is_null());
  // Numbers and the demand: unknown through their template, so no
  // availability of their own (the gateway's and the meter's only).
  EXPECT_EQ(voltage["availability"].size(), 2u);
  EXPECT_EQ(demand["availability"].size(), 2u);
  // Asserted, not just expected, since element 2 is indexed here and again in the case table. That
  // third entry is what lets a text entity go unavailable when its value is missing from the state
  // message.
  ASSERT_EQ(date["availability"].size(), 3u);
  ASSERT_EQ(time["availability"].size(), 3u);
  EXPECT_EQ(date["availability"][2]["topic"], "gwt/main/state");
  EXPECT_EQ(demand["json_attributes_topic"], "gwt/main/state");

  // The three payloads below cover everything read, only the demand read, and nothing read. Each
  // template is tried against the ones where its result should differ.
  const std::string good = gw::StateJson(
      Reading("main", kMain,
              {Good("voltage-a", "231.4"), Good("date", "2026-12-21"),
               Good("time", "01:02:03"),
               Good("max-demand-forward", "1.2345", "2026-12-21 01:02")}));
  // The demand without a recorded time, the others failed.
  const std::string some = gw::StateJson(
      Reading("main", kMain,
              {Bad("voltage-a", DLT645_ETIMEOUT), Bad("date", DLT645_EFRAME),
               Bad("time", DLT645_ETIMEOUT),
               Good("max-demand-forward", "0.5000", "")}));
  // Nothing read: no "values" at all.
  const std::string none = gw::StateJson(
      Reading("main", kMain,
              {Bad("voltage-a", DLT645_ETIMEOUT), Bad("date", DLT645_ETIMEOUT),
               Bad("time", DLT645_ETIMEOUT),
               Bad("max-demand-forward", DLT645_ETIMEOUT)},
              false));
  const std::string value = "value_template";
  // The wanted value is compared as JSON. A template that fails to render yields an object with
  // "error", which equals none of the strings here, so the failure prints Jinja's message next to
  // the case's name.
  struct Case {
    const char* what;
    std::string template_text, payload;
    json want;
  };
  // "None" is the text Jinja prints for its none value. The demand given as "0.5000" is expected
  // as "0.5", so trailing zeros do not survive, while a date has to come through character for
  // character. The attributes template tells two cases apart: a demand read without a recorded
  // time gives {"time":null}, a demand not read at all gives {}.
  const Case cases[] = {
      {"voltage read", voltage[value], good, "231.4"},
      {"voltage failed", voltage[value], some, "None"},
      {"voltage, nothing read", voltage[value], none, "None"},
      {"date read", date[value], good, "2026-12-21"},
      {"date failed", date[value], some, "None"},
      {"date, nothing read", date[value], none, "None"},
      {"date present", date["availability"][2][value], good, "online"},
      {"date absent", date["availability"][2][value], some, "offline"},
      {"date, nothing read: absent", date["availability"][2][value], none,
       "offline"},
      {"time read", time[value], good, "01:02:03"},
      {"time present", time["availability"][2][value], good, "online"},
      {"time absent", time["availability"][2][value], none, "offline"},
      {"demand read", demand[value], good, "1.2345"},
      {"demand without a time", demand[value], some, "0.5"},
      {"demand failed", demand[value], none, "None"},
      {"demand's time", demand["json_attributes_template"], good,
       R"({"time":"2026-12-21 01:02"})"},
      {"demand's time not recorded", demand["json_attributes_template"], some,
       R"({"time":null})"},
      {"demand failed: no time", demand["json_attributes_template"], none,
       "{}"},
  };
  std::vector<std::pair<std::string, std::string>> in;
  for (const Case& c : cases) in.emplace_back(c.template_text, c.payload);
  const std::vector<json> out = Render(in);
  // Must hold before the loop, which uses one index for both the results and the cases.
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], cases[i].want) << cases[i].what;
}

TEST(HomeAssistant, EveryPayloadNamesItsOriginAndExpiresWhenAsked) {
  gw::MqttConfig settings = Settings("gwt");
  const gw::Config whole = Whole({Meter("main", kMain, {"voltage-a", "date"})});
  const json origin = {{"name", "dlt645-gateway"},
                       {"sw_version", DLT645_VERSION},
                       {"support_url", "https://www.example.com/dlt645"}};
  // Zero stands for no expiry: the key must then be absent altogether, not present with the value
  // 0.
  for (const int expire : {0, 300}) {
    settings.homeassistant_expire_after = std::chrono::seconds(expire);
    const auto configs = ByTopic(gw::DiscoveryMessages(settings, whole));
    // Two sensors, voltage and date, plus the gateway's own entity.
    ASSERT_EQ(configs.size(), 3u);
    for (const auto& [topic, config] : configs) {
      SCOPED_TRACE(topic);
      EXPECT_EQ(config["origin"], origin);
      // The gateway's entity lives under /binary_sensor/, which does not contain "/sensor/"
      // because an underscore, not a slash, precedes the word. It must not expire even when the
      // sensors do.
      const bool meter = topic.find("/sensor/") != std::string::npos;
      if (meter && expire > 0)
        EXPECT_EQ(config["expire_after"], expire);
      else
        EXPECT_FALSE(config.contains("expire_after"));
    }
  }
}

TEST(HomeAssistant, OwnSensorsAreKnownByPrefixIdAndStateTopic) {
  // A config reduced to its state topic, the one field these cases need for deciding ownership.
  const auto config = [](const std::string& state) {
    return json{{"state_topic", state}}.dump();
  };
  const std::string mine = config("gwt/main/state");
  struct Case {
    const char* prefix;
    std::string topic, payload;
    bool own;
  };
  // An own id is the prefix with "/" turned into "_", a twelve-character address, and a value id
  // of four or eight upper-case hex digits. So 9110 and 02010100 pass, while 0201010 (seven
  // digits) and 0201010a (lower case) do not. The state topic must also lie under the real prefix,
  // which is what separates "gwt/x" from "gwt_x".
  const Case cases[] = {
      {"gwt", "homeassistant/sensor/gwt_000000123456_02010100/config", mine,
       true},
      {"gwt", "homeassistant/sensor/gwt_0000001234AA_9110/config", mine, true},
      // Another gateway's prefix that starts with this one.
      {"gwt", "homeassistant/sensor/gwt_x_000000123456_02010100/config",
       config("gwt_x/main/state"), false},
      {"gwt_x", "homeassistant/sensor/gwt_000000123456_02010100/config", mine,
       false},
      // "gwt/x" and "gwt_x" make the same ids: the state topic decides.
      {"gwt/x", "homeassistant/sensor/gwt_x_000000123456_02010100/config",
       config("gwt_x/main/state"), false},
      {"gwt/x", "homeassistant/sensor/gwt_x_000000123456_02010100/config",
       config("gwt/x/main/state"), true},
      // Not a value's id: the gateway's own entity, other forms.
      {"gwt", "homeassistant/sensor/gwt_gateway/config", mine, false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_0201010/config", mine,
       false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_02010100_x/config", mine,
       false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_0201010a/config", mine,
       false},
      {"gwt", "homeassistant/binary_sensor/gwt_000000123456_02010100/config",
       mine, false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_02010100/state", mine,
       false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_02010100/config",
       "not json", false},
      {"gwt", "homeassistant/sensor/gwt_000000123456_02010100/config",
       R"({"name":"no state topic"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gw::IsOwnSensorDiscovery(Settings(c.prefix), c.topic, c.payload),
              c.own)
        << c.prefix << " " << c.topic << " " << c.payload;
  }
}

// Retained messages under homeassistant/, by topic, once `done` holds for
// them.
std::map<std::string, std::string> RetainedOnceDone(
    int port,
    const std::function<bool(const std::map<std::string, std::string>&)>&
        done) {
  // Declared outside the loop so that the last snapshot is returned even when time runs out. A
  // return therefore does not prove that the condition held, and callers check the result again.
  std::map<std::string, std::string> now;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // A new subscriber each round, because a broker sends its retained messages, flagged as such,
    // when a subscription is made. Changes reaching an existing subscription arrive without the
    // flag.
    Subscriber late(port, {"homeassistant/#"});
    late.Sync();  // retained messages come before the answer
    // Without this, a topic cleared since the previous round would stay in the map and a wait for
    // its removal could never end.
    now.clear();
    for (const gwtest::Message& m : late.Messages())
      if (m.retain) now[m.topic] = m.payload;
    if (done(now)) break;
    std::this_thread::sleep_for(50ms);
  }
  return now;
}

TEST(HomeAssistant, RemovedEntitiesAreClearedAndOtherGatewaysKept) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string sensor = "homeassistant/sensor/";
  // Another gateway on the same broker, its prefix beginning like ours;
  // and a config that only looks like ours.
  gw::MqttSink other(Settings("gwt_x", broker.url(), "gwt-other"),
                     Whole({Meter("pv", kPv, {"power-total"})}));
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;
  {
    // This config has the id form of one of our sensors, but its state topic is not under gwt/. It
    // is retained before the first gwt sink starts, so that sink and the next both meet it.
    Subscriber publisher(broker.port(), {});
    publisher.Publish(sensor + "gwt_000000111111_02010100/config",
                      R"({"state_topic":"elsewhere/state"})", true);
    ASSERT_TRUE(publisher.Sync());
  }
  const std::vector<std::string> kept = {
      sensor + "gwt_x_000000654321_02030000/config",
      "homeassistant/binary_sensor/gwt_x_gateway/config",
      sensor + "gwt_000000111111_02010100/config"};

  const std::string voltage = sensor + "gwt_000000123456_02010100/config";
  const std::string energy = sensor + "gwt_000000123456_00010000/config";
  const std::string pv = sensor + "gwt_000000654321_02030000/config";
  const std::string gateway = "homeassistant/binary_sensor/gwt_gateway/config";
  {
    // The inner scope destroys this sink before the second one is made with the same client id.
    // Its retained configs stay on the broker, which is the state a restarted gateway finds.
    gw::MqttSink first(
        Settings("gwt", broker.url(), "gwt-ha"),
        Whole({Meter("main", kMain, {"voltage-a", "energy-forward"}),
               Meter("pv", kPv, {"power-total"})}));
    ASSERT_TRUE(first.Start(&error)) << error;
    // Seven topics in all: the three in kept, three sensors of this sink and its gateway entity.
    // The loop after it checks that the four new ones are the right four.
    const auto all = RetainedOnceDone(broker.port(), [&](const auto& r) {
      return r.size() == kept.size() + 4;
    });
    for (const std::string& t : {voltage, energy, pv, gateway})
      EXPECT_EQ(all.count(t), 1u) << t;
  }
  // Started again with pv gone and main reading less.
  gw::MqttSink second(Settings("gwt", broker.url(), "gwt-ha"),
                      Whole({Meter("main", kMain, {"voltage-a"})}));
  ASSERT_TRUE(second.Start(&error)) << error;
  // Waits only for the removals; what had to survive is checked afterwards on the same snapshot.
  const auto left = RetainedOnceDone(broker.port(), [&](const auto& r) {
    return r.count(pv) == 0 && r.count(energy) == 0;
  });
  EXPECT_EQ(left.count(pv), 0u);
  EXPECT_EQ(left.count(energy), 0u);
  EXPECT_EQ(left.count(voltage), 1u);
  EXPECT_EQ(left.count(gateway), 1u);
  for (const std::string& t : kept) EXPECT_EQ(left.count(t), 1u) << t;
  // Five remain: the three in kept, the voltage sensor and the gateway entity. The exact size also
  // catches a stray topic that no other check names.
  EXPECT_EQ(left.size(), kept.size() + 2);
}

// The program reloading a configuration without a meter: that meter's
// sensors are cleared by the sink made for the new meters.
TEST(HomeAssistant, ReloadWithoutAMeterClearsItsSensors) {
  // No line: the bus stays down, the north side runs.
  gwtest::Site site(2, gwtest::LineKind::none);
  Broker& broker = site.broker();
  // Prefix and client id are the same for both configurations, so the number of meters is all that
  // the reload changes.
  const auto config = [&](int meters) {
    return site.Config({"voltage-a"}, "", "", meters)
        .Mqtt(broker.url(),
              "client_id = \"gwt-reload\"\nhomeassistant = true\n", "gwt");
  };
  // Stops one digit short of the full address; the "1" or "2" added below completes it for the
  // first and second meter.
  const std::string sensor = "homeassistant/sensor/gwt_00000000000";
  const std::string m1 = sensor + "1_02010100/config";
  const std::string m2 = sensor + "2_02010100/config";
  GatewayProcess& gateway = site.Start(config(2));
  // Both configs must be on the broker before the reload. Otherwise the later wait for m2 to be
  // absent would succeed at once and prove nothing.
  auto retained = RetainedOnceDone(broker.port(), [&](const auto& r) {
    return r.count(m1) == 1 && r.count(m2) == 1;
  });
  ASSERT_EQ(retained.count(m2), 1u) << gateway.err();

  site.Reload(config(1));
  retained = RetainedOnceDone(broker.port(),
                              [&](const auto& r) { return r.count(m2) == 0; });
  EXPECT_EQ(retained.count(m2), 0u) << gateway.err();
  EXPECT_EQ(retained.count(m1), 1u);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

}  // namespace
