// SPDX-License-Identifier: Apache-2.0
// Home Assistant discovery: the templates rendered by Jinja against the
// state messages the sink sends, which sensors count as this gateway's own,
// and stale configs cleared on a real mosquitto broker.
#include "north/homeassistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "config/config.h"
#include "fixture.h"
#include "north/mqtt.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Bad;
using gwtest::Broker;
using gwtest::Good;
using gwtest::Meter;
using gwtest::Reading;
using gwtest::Subscriber;
using nlohmann::json;

// Twelve-digit meter addresses, passed to `Meter` along with a meter's name. The discovery ids are
// built from the name; kMain's digits also stand in the older topics written out as literals
// further down (gwt_000000123456_...), so change them together.
const char kMain[] = "000000123456";
const char kPv[] = "000000654321";

// Builds the config in memory instead of parsing one, with all meters on a single bus. The tests
// that use it never need the device to answer. The bus name is a default that one test overwrites
// through `buses[0]`.
gw::Config Whole(std::vector<gw::MeterConfig> meters) {
  gw::BusConfig bus;
  bus.name = "bus1";
  bus.device = "/dev/null";
  bus.meters = std::move(meters);
  gw::Config c;
  c.buses.push_back(bus);
  return c;
}

// With the url and client left empty this is enough for tests that only build messages; those that
// connect a sink pass the broker's url and a client id of their own. Discovery is switched on in
// every case.
gw::MqttConfig Settings(const std::string& prefix, const std::string& url = "",
                        const std::string& client = "") {
  gw::MqttConfig m;
  m.url = url;
  m.prefix = prefix;
  m.client_id = client;
  m.homeassistant = true;
  return m;
}

// Parsing here doubles as a check, since json::parse throws on a payload that is not JSON. Two
// messages on one topic would fold into one entry, the later winning, so the size of the result
// counts distinct topics.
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
  // The order of this array matters: the script's answers carry no key, and the caller pairs them
  // with its cases by index.
  json in = json::array();
  for (const auto& [t, payload] : cases)
    in.push_back({{"template", t}, {"payload", payload}});
  TempDir dir;
  const std::string input = dir.Write("cases.json", in.dump());
  const std::string output = dir.path() + "/out.json";
  std::string log;
  // Throwing on a non-zero exit ends the test with the script's own output in the message, instead
  // of a parse error about a result file that may not have been written.
  const int rc = gwtest::RunHost(
      {"/usr/bin/python3", DLT645_RENDER_TEMPLATES, input, output}, &log);
  if (rc != 0)
    throw std::runtime_error("render_templates.py (Debian's python3-jinja2): " +
                             log);
  return json::parse(gwtest::ReadFile(output)).get<std::vector<json>>();
}

// Both ends come from the gateway's code: templates are taken out of DiscoveryMessages, payloads
// out of StateJson, and Jinja joins them. A field renamed on one side alone therefore fails here,
// although each side would look right when tested by itself.
TEST(HomeAssistant, TemplatesGiveTheValueOrNoneAndTextEntitiesGoUnavailable) {
  const gw::Config whole =
      Whole({Meter("main", kMain,
                   {"voltage-a", "date", "time", "max-demand-forward",
                    "reactive-power-a"})});
  auto configs = ByTopic(gw::DiscoveryMessages(Settings("gwt"), whole));
  const std::string base = "homeassistant/sensor/gwt_main_";
  // operator[] on the std::map adds a null value for a topic that is missing, so a changed id
  // shows up as null in the assertion below. The references stay valid while later lookups insert,
  // because map nodes do not move.
  const json& voltage = configs[base + "02010100/config"];
  const json& date = configs[base + "04000101/config"];
  const json& time = configs[base + "04000102/config"];
  const json& demand = configs[base + "01010000/config"];
  const json& reactive = configs[base + "02040100/config"];
  // This has to stop the test before the lookups that follow: nlohmann's const operator[] with a
  // string key throws on a null value.
  ASSERT_FALSE(voltage.is_null() || date.is_null() || time.is_null() ||
               demand.is_null() || reactive.is_null());
  // The meter's text has four decimals of kvar, so its last digit is 0.0001 kvar, or 0.1 var. One
  // decimal of display precision in var therefore shows all that was read.
  EXPECT_EQ(reactive["unit_of_measurement"], "var");
  EXPECT_EQ(reactive["suggested_display_precision"], 1);
  // Numbers and the demand: unknown through their template, so no
  // availability of their own (the gateway's and the meter's only).
  EXPECT_EQ(voltage["availability"].size(), 2u);
  EXPECT_EQ(demand["availability"].size(), 2u);
  // A text entity has a third availability entry of its own after the gateway's and the meter's.
  // The size is asserted, not just expected, because index 2 is read from here on.
  ASSERT_EQ(date["availability"].size(), 3u);
  ASSERT_EQ(time["availability"].size(), 3u);
  EXPECT_EQ(date["availability"][2]["topic"], "gwt/main/state");
  EXPECT_EQ(demand["json_attributes_topic"], "gwt/main/state");

  // Three states cover the ways a value can be there or not: read, failed while another value
  // succeeded, and failed along with everything else. The last matters because a template must
  // then cope with the whole "values" object being absent, not only one key in it.
  const std::string good = gw::StateJson(
      Reading("main", kMain,
              {Good("voltage-a", "231.4"), Good("date", "2026-12-21"),
               Good("time", "01:02:03"),
               Good("max-demand-forward", "1.2345", "2026-12-21 01:02"),
               Good("reactive-power-a", "-1.0050")}));
  // The demand without a recorded time, the others failed.
  const std::string some = gw::StateJson(Reading(
      "main", kMain,
      {Bad("voltage-a", DLT645_ETIMEOUT), Bad("date", DLT645_EFRAME),
       Bad("time", DLT645_ETIMEOUT), Good("max-demand-forward", "0.5000", ""),
       Bad("reactive-power-a", DLT645_ETIMEOUT)}));
  // Nothing read: no "values" at all.
  const std::string none = gw::StateJson(
      Reading("main", kMain,
              {Bad("voltage-a", DLT645_ETIMEOUT), Bad("date", DLT645_ETIMEOUT),
               Bad("time", DLT645_ETIMEOUT),
               Bad("max-demand-forward", DLT645_ETIMEOUT)},
              false));
  const std::string value = "value_template";
  // `want` is initialised from a C string, so it holds a JSON string and never a parsed object:
  // R"({"time":null})" is compared as text, spacing included. An {"error": ...} object from the
  // renderer can equal none of them and so fails its case.
  struct Case {
    const char* what;
    std::string template_text, payload;
    json want;
  };
  // Numeric templates convert the text, which drops trailing zeros: "0.5000" comes out as "0.5",
  // and "-1.0050" kvar as "-1005.0" var. Dates and times pass through unchanged. "None" is how
  // Jinja prints a missing value.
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
      // kvar as var; -1.005 * 1000 is -1004.9999999999999.
      {"reactive power in var", reactive[value], good, "-1005.0"},
      {"reactive power failed", reactive[value], some, "None"},
  };
  std::vector<std::pair<std::string, std::string>> in;
  // All cases go into one batch, so Python is started once for the table and not once per row.
  for (const Case& c : cases) in.emplace_back(c.template_text, c.payload);
  const std::vector<json> out = Render(in);
  // Stops here on a mismatch, since the loop uses each output index to reach into `cases`.
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], cases[i].want) << cases[i].what;
}

TEST(HomeAssistant, EveryPayloadNamesItsOriginAndExpiresWhenAsked) {
  gw::MqttConfig settings = Settings("gwt");
  const gw::Config whole = Whole({Meter("main", kMain, {"voltage-a", "date"})});
  // No support_url: there is no page to name.
  const json origin = {{"name", "dlt645-gateway"},
                       {"sw_version", DLT645_VERSION}};
  // 0 stands for the option being off, and the field must then be left out altogether, not sent as
  // 0.
  for (const int expire : {0, 300}) {
    settings.homeassistant_expire_after = std::chrono::seconds(expire);
    const auto configs = ByTopic(gw::DiscoveryMessages(settings, whole));
    // Two values give two sensors, and the gateway's own connectivity entity makes three.
    ASSERT_EQ(configs.size(), 3u);
    for (const auto& [topic, config] : configs) {
      SCOPED_TRACE(topic);
      EXPECT_EQ(config["origin"], origin);
      // The leading slash separates the kinds: "homeassistant/binary_sensor/..." contains
      // "_sensor/" but not "/sensor/". The gateway's entity must carry no expiry even when one is
      // set.
      const bool meter = topic.find("/sensor/") != std::string::npos;
      if (meter && expire > 0)
        EXPECT_EQ(config["expire_after"], expire);
      else
        EXPECT_FALSE(config.contains("expire_after"));
    }
  }
}

// Ownership decides what may be deleted from a broker shared with other gateways, so a wrong
// `true` would remove someone else's entity, and a wrong `false` would leave a stale one behind.
// Topic and payload have to agree before a config counts as own.
TEST(HomeAssistant, OwnSensorsAreKnownByPrefixIdAndStateTopic) {
  const auto config = [](const std::string& state) {
    return json{{"state_topic", state}}.dump();
  };
  const std::string mine = config("gwt/main/state");
  struct Case {
    const char* prefix;
    std::string topic, payload;
    bool own;
  };
  // Names are escaped in ids: meter_1.2 becomes meter__1_d2, with '_' doubled and '.' written as
  // "_d". The prefix is not escaped this way, which is why its ids can be ambiguous. The value at
  // the end may have four digits (9110) or eight (02010100); seven digits, or a lower-case hex
  // letter, are refused.
  const Case cases[] = {
      {"gwt", "homeassistant/sensor/gwt_main_02010100/config", mine, true},
      {"gwt", "homeassistant/sensor/gwt_main_9110/config", mine, true},
      {"gwt", "homeassistant/sensor/gwt_meter__1_d2_02010100/config",
       config("gwt/meter_1.2/state"), true},
      // The id of another meter than the state topic's.
      {"gwt", "homeassistant/sensor/gwt_main_02010100/config",
       config("gwt/pv/state"), false},
      // A gateway whose prefix is a level below this one's.
      {"gwt", "homeassistant/sensor/gwt_x_main_02010100/config",
       config("gwt/x/main/state"), false},
      // From before the meters went by name (the address in its place):
      // cleared after an upgrade.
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

// Meters that must stay apart in Home Assistant: by their ids, devices,
// discovery and state topics.
TEST(HomeAssistant, MetersAndGatewaysNeverShareAnEntityDeviceOrTopic) {
  // One meter as one gateway sees it. Each pair below differs in just enough fields to tempt two
  // ids into being equal.
  struct Side {
    const char* prefix;
    const char* bus;
    const char* meter;
    const char* address;
  };
  struct Case {
    const char* what;
    Side a, b;
  };
  // The third pair shows why names are escaped: prefix site_a with meter m gives site_a_m, while
  // prefix site with meter a_m gives site_a__m. Without the doubling, both would be site_a_m.
  const Case cases[] = {
      // Factory addresses repeat across lines.
      {"one address on two buses",
       {"gwt", "line1", "house", kMain},
       {"gwt", "line2", "shop", kMain}},
      {"one meter under two prefixes",
       {"gw1", "bus1", "main", kMain},
       {"gw2", "bus1", "main", kMain}},
      {"a prefix's '_' against a name's",
       {"site_a", "bus1", "m", kMain},
       {"site", "bus1", "a_m", kPv}},
      {"'.' against '_'",
       {"gwt", "bus1", "a.b", kMain},
       {"gwt", "bus1", "a_b", kPv}},
  };
  const std::vector<std::string> values = {"voltage-a", "energy-forward"};
  // Everything of a side's meter that names it.
  const auto names = [&](const Side& side) {
    gw::Config whole = Whole({Meter(side.meter, side.address, values)});
    whole.buses[0].name = side.bus;
    std::set<std::string> out;
    size_t sensors = 0;
    for (const gw::DiscoveryMessage& m :
         gw::DiscoveryMessages(Settings(side.prefix), whole)) {
      // rfind with position 0 is a "starts with" test. It drops the gateway's own entity, which
      // two meters under one prefix rightly have in common.
      if (m.topic.rfind("homeassistant/sensor/", 0) != 0) continue;
      ++sensors;
      const json config = json::parse(m.payload);
      out.insert(m.topic);
      out.insert("id " + config["unique_id"].get<std::string>());
      for (const json& id : config["device"]["identifiers"])
        out.insert("device " + id.get<std::string>());
      out.insert(config["state_topic"].get<std::string>());
      // The gateway's status topic is left out for the same reason: in the pairs where both sides
      // use prefix gwt, it is shared by design.
      for (const json& a : config["availability"])
        if (a["topic"] != gw::StatusTopic(side.prefix))
          out.insert(a["topic"].get<std::string>());
    }
    // Without this count an empty set would have nothing in common with the other side, and the
    // test would pass without comparing anything.
    EXPECT_EQ(sensors, values.size()) << side.prefix << " " << side.meter;
    return out;
  };
  for (const Case& c : cases) {
    const std::set<std::string> a = names(c.a), b = names(c.b);
    for (const std::string& name : a)
      EXPECT_EQ(b.count(name), 0u) << c.what << ": " << name;
  }
}

// What the oldest Home Assistant docs/gateway.md names (2024.9) takes of a
// sensor: a device class with a unit ("": none) and a state class ("": none).
// One row a combination, from its sensor device classes and their units.
struct Accepted {
  const char* device_class;
  const char* unit;
  const char* state_class;
};
// clang-format off
constexpr Accepted kAccepted[] = {
    {"voltage",         "V",     "measurement"},
    {"current",         "A",     "measurement"},
    {"power",           "kW",    "measurement"},
    // kvar and kVA came after 2024.9.
    {"reactive_power",  "var",   "measurement"},
    {"apparent_power",  "VA",    "measurement"},
    {"power_factor",    "",      "measurement"},
    {"frequency",       "Hz",    "measurement"},
    {"energy",          "kWh",   "total"},
    {"energy",          "kWh",   "total_increasing"},
    {"reactive_energy", "kvarh", "total"},
    {"reactive_energy", "kvarh", "total_increasing"},
    {"date",            "",      ""},
};
// clang-format on

TEST(HomeAssistant, EveryDeviceClassGoesWithAUnitTheOldestReleaseTakes) {
  // Walks the whole dictionary of each edition instead of a chosen list, so an item added later is
  // checked without touching this test.
  for (const int edition : {DLT645_EDITION_2007, DLT645_EDITION_1997}) {
    // One meter reading everything of its edition.
    gw::MeterConfig meter;
    meter.name = "all";
    meter.address = kMain;
    meter.edition = edition;
    for (size_t i = 0; i < dlt645_edition_dictionary_size(edition); ++i) {
      dlt645_item item;
      ASSERT_EQ(dlt645_edition_dictionary_item(edition, i, &item), DLT645_OK);
      // Skipped before any of the three pushes, because values, dis and north are parallel: entry
      // i of each describes the same item.
      if (dlt645_edition_is_block(edition, item.di)) continue;
      meter.values.push_back(item.name);
      meter.dis.push_back(item.di);
      meter.north.push_back(gw::NorthIdOf(edition, item.di));
    }
    std::set<std::string> classes;
    for (const gw::DiscoveryMessage& m :
         gw::DiscoveryMessages(Settings("gwt"), Whole({meter}))) {
      const json config = json::parse(m.payload);
      // An entity without a device class has no row to match, so it is passed over here and does
      // not count towards `classes`.
      if (m.topic.rfind("homeassistant/sensor/", 0) != 0 ||
          !config.contains("device_class"))
        continue;
      const std::string dc = config["device_class"];
      // An absent field reads as "", the same mark the table uses for none, so a missing unit or
      // state class is compared like any other value.
      const std::string unit = config.value("unit_of_measurement", "");
      const std::string state = config.value("state_class", "");
      classes.insert(dc);
      bool ok = false;
      // All three must match within one row. Energy in kWh as "measurement" fails, for example,
      // although each of the words occurs somewhere in the table.
      for (const Accepted& a : kAccepted)
        ok = ok ||
             (dc == a.device_class && unit == a.unit && state == a.state_class);
      EXPECT_TRUE(ok) << config["name"] << ": " << dc << " in '" << unit
                      << "', state class '" << state << "'";
    }
    // Most quantities have a class: a table that lost them would pass.
    EXPECT_GE(classes.size(), edition == DLT645_EDITION_2007 ? 9u : 5u);
  }
}

// Retained messages under homeassistant/, by topic, once `done` holds for
// them.
std::map<std::string, std::string> RetainedOnceDone(
    int port,
    const std::function<bool(const std::map<std::string, std::string>&)>& done,
    const std::string& filter = "homeassistant/#") {
  // Also returned when the time runs out with `done` still false, so callers must check the result
  // themselves. The 60 s are only a ceiling; the loop ends as soon as the condition holds.
  std::map<std::string, std::string> now;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // A new subscription each round is essential: under MQTT a broker sends its stored messages,
    // with the retain flag set, when a client subscribes, while later updates to a standing
    // subscription normally arrive without it.
    Subscriber late(port, {filter});
    late.Sync();  // retained messages come before the answer
    // Starting empty each time is what lets a cleared topic disappear from the result.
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
    // A short-lived client plants the lookalike: its id has the old address form under our prefix,
    // but its state topic belongs elsewhere. Sync makes sure the broker has it before the
    // connection goes and the sink under test starts.
    Subscriber publisher(broker.port(), {});
    publisher.Publish(sensor + "gwt_000000111111_02010100/config",
                      R"({"state_topic":"elsewhere/state"})", true);
    ASSERT_TRUE(publisher.Sync());
  }
  const std::vector<std::string> kept = {
      sensor + "gwt_x_pv_02030000/config",
      "homeassistant/binary_sensor/gwt_x_gateway/config",
      sensor + "gwt_000000111111_02010100/config"};
  // One of this gateway's from before the meters went by name.
  const std::string old_voltage = sensor + "gwt_000000123456_02010100/config";
  {
    // Planted with this gateway's state topic, so it counts as own, while its id is not among
    // those the new config makes. That combination is what marks it for clearing.
    Subscriber publisher(broker.port(), {});
    publisher.Publish(old_voltage, R"({"state_topic":"gwt/main/state"})", true);
    ASSERT_TRUE(publisher.Sync());
  }

  const std::string voltage = sensor + "gwt_main_02010100/config";
  const std::string energy = sensor + "gwt_main_00010000/config";
  const std::string pv = sensor + "gwt_pv_02030000/config";
  const std::string gateway = "homeassistant/binary_sensor/gwt_gateway/config";
  {
    // The inner scope ends this sink before the next one is made with the same client id; a broker
    // drops the earlier of two connections that share an id.
    gw::MqttSink first(
        Settings("gwt", broker.url(), "gwt-ha"),
        Whole({Meter("main", kMain, {"voltage-a", "energy-forward"}),
               Meter("pv", kPv, {"power-total"})}));
    ASSERT_TRUE(first.Start(&error)) << error;
    // Seven in all: the three kept and this gateway's voltage, energy, pv and gateway entities.
    // With the old-style config still there it would be eight.
    const auto all = RetainedOnceDone(broker.port(), [&](const auto& r) {
      return r.size() == kept.size() + 4;
    });
    for (const std::string& t : {voltage, energy, pv, gateway})
      EXPECT_EQ(all.count(t), 1u) << t;
    EXPECT_EQ(all.count(old_voltage), 0u);
  }
  // Started again with pv gone and main reading less.
  gw::MqttSink second(Settings("gwt", broker.url(), "gwt-ha"),
                      Whole({Meter("main", kMain, {"voltage-a"})}));
  ASSERT_TRUE(second.Start(&error)) << error;
  // Both topics are retained from the first run, so this cannot hold before the second sink has
  // cleared them.
  const auto left = RetainedOnceDone(broker.port(), [&](const auto& r) {
    return r.count(pv) == 0 && r.count(energy) == 0;
  });
  EXPECT_EQ(left.count(pv), 0u);
  EXPECT_EQ(left.count(energy), 0u);
  EXPECT_EQ(left.count(voltage), 1u);
  EXPECT_EQ(left.count(gateway), 1u);
  for (const std::string& t : kept) EXPECT_EQ(left.count(t), 1u) << t;
  // Three kept plus voltage and gateway make five. The exact size also catches a leftover that no
  // other check names.
  EXPECT_EQ(left.size(), kept.size() + 2);
}

// The program reloading a configuration without a meter: that meter's
// sensors are cleared by the sink made for the new meters.
TEST(HomeAssistant, ReloadWithoutAMeterClearsItsSensors) {
  // No line: the bus stays down, the north side runs.
  gwtest::Site site(2, gwtest::LineKind::none);
  Broker& broker = site.broker();
  // Only the number of meters varies; client id and prefix stay the same, so the reloaded program
  // takes up the same identity on the broker.
  const auto config = [&](int meters) {
    return site.Config({"voltage-a"}, "", "", meters)
        .Mqtt(broker.url(),
              "client_id = \"gwt-reload\"\nhomeassistant = true\n", "gwt");
  };
  const std::string sensor = "homeassistant/sensor/gwt_m";
  const std::string m1 = sensor + "1_02010100/config";
  const std::string m2 = sensor + "2_02010100/config";
  GatewayProcess& gateway = site.Start(config(2));
  // Both sensors must be seen before the reload. Otherwise the later wait for m2 to be absent
  // could be met simply because nothing had been published yet.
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

// A reload that removes a meter takes that meter off the broker and leaves
// the gateway and the meter that stays online throughout.
TEST(HomeAssistant, ReloadWithoutAMeterLeavesTheOthersOnline) {
  gwtest::Site site(2);
  Broker& broker = site.broker();
  const auto config = [&](int meters) {
    return site.Config({"voltage-a"}, gwtest::Toml::kFast, "", meters)
        .Mqtt(broker.url(), "client_id = \"gwt-keep\"\nhomeassistant = true\n",
              "gwt");
  };
  // Subscribed before the gateway starts, so it records each change as it happens. Polling
  // retained messages shows only the latest value and would miss a brief "offline".
  Subscriber all(broker.port(), {"gwt/#"});
  GatewayProcess& gateway = site.Start(config(2));
  auto retained = RetainedOnceDone(
      broker.port(),
      [&](const auto& r) {
        // count comes before at, which would throw on a missing topic; `r` is const, so operator[]
        // is not available.
        return r.count("gwt/m1/availability") == 1 &&
               r.at("gwt/m1/availability") == "online" &&
               r.count("gwt/m2/availability") == 1 &&
               r.at("gwt/m2/availability") == "online";
      },
      "gwt/#");
  ASSERT_EQ(retained["gwt/m2/availability"], "online") << gateway.err();

  site.Reload(config(1));
  // Waits for the topic to vanish, not for "offline": a retained "offline" would leave the removed
  // meter's topic on the broker for good.
  retained = RetainedOnceDone(
      broker.port(),
      [&](const auto& r) { return r.count("gwt/m2/availability") == 0; },
      "gwt/#");
  EXPECT_EQ(retained.count("gwt/m2/availability"), 0u) << gateway.err();
  EXPECT_EQ(retained["gwt/m1/availability"], "online");
  EXPECT_EQ(retained["gwt/status"], "online");
  const auto sensors = RetainedOnceDone(broker.port(), [](const auto& r) {
    return r.count("homeassistant/sensor/gwt_m2_02010100/config") == 0;
  });
  EXPECT_EQ(sensors.count("homeassistant/sensor/gwt_m2_02010100/config"), 0u);
  EXPECT_EQ(sensors.count("homeassistant/sensor/gwt_m1_02010100/config"), 1u);
  // Whatever the gateway published around the reload has reached `all`.
  ASSERT_TRUE(all.Sync());
  // Looks through the whole history since before the start, so a single "offline" for the gateway
  // or m1 fails, even if "online" followed at once. It runs before Stop, which keeps whatever is
  // published during shutdown out of the check.
  for (const gwtest::Message& m : all.Messages()) {
    if (m.topic == "gwt/status" || m.topic == "gwt/m1/availability") {
      EXPECT_EQ(m.payload, "online") << m.topic;
    }
  }
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

}  // namespace
