// SPDX-License-Identifier: Apache-2.0
// /status.json and the page at / on the metrics listener: the document's
// keys, its values as the engine hands them over, and the sink fed by the
// engine against simulated meters.
#include "web/status.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "held_build.h"
#include "north/mqtt.h"
#include "process_start.h"
#include "south/engine.h"
#include "value_json.h"
#include "web/metrics.h"
#include "web/status_page.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using gwtest::Bad;
using gwtest::Good;
using gwtest::Reading;

using gwtest::BusOf;
using gwtest::kWaitMs;

constexpr int kTimeoutMs = 100;  // of the buses' meters

// An HTTP reply cut at its blank line. The head keeps the line end of its last field, which
// HasField needs to match that field.
struct Answer {
  std::string head;  // status line and header fields
  std::string body;
};

Answer Get(int port, const std::string& path, const char* method = "GET") {
  const std::string reply =
      gwtest::Request(port, std::string(method) + " " + path +
                                " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // For "A: b\r\n\r\nxyz", end is 4: the head becomes "A: b\r\n" and the body "xyz". Adding 2
  // keeps one line end, adding 4 steps over both.
  const size_t end = reply.find("\r\n\r\n");
  // Without a blank line the whole reply becomes the head, so that a failed check on the status
  // line prints what came back.
  if (end == std::string::npos) return {reply, ""};
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

// Matches a whole header line, name and value, exactly and with case. The line end before the
// field keeps it from matching the tail of a longer name; for the first field that is the end of
// the status line.
bool HasField(const std::string& head, const std::string& field) {
  return head.find("\r\n" + field + "\r\n") != std::string::npos;
}

// A meter of the 1997 edition with one value, whose identifier comes from the library's own table.
// The entries of values and dis belong together by index, so one must not be filled without the
// other.
gw::MeterConfig Meter1997(const std::string& name, const std::string& address,
                          const std::string& value) {
  gw::MeterConfig m;
  m.name = name;
  m.address = address;
  m.edition = DLT645_EDITION_1997;
  // Zeroed first, because a failed lookup is recorded by EXPECT and the function still goes on to
  // use item.di.
  dlt645_item item{};
  EXPECT_EQ(dlt645_edition_lookup(DLT645_EDITION_1997, value.c_str(), &item),
            DLT645_OK);
  m.values = {value};
  m.dis = {item.di};
  return m;
}

// A status sink served on a free port of 127.0.0.1 beside the metrics and
// the page, on one server, as the program serves them.
class Served {
 public:
  explicit Served(const gw::Config& config,
                  std::shared_ptr<const gw::MqttBoard> mqtt = nullptr)
      : status_(config, mqtt, DLT645_VERSION),
        metrics_(mqtt, config.buses, DLT645_VERSION) {
    server_.Handle("/metrics", metrics_.Handler());
    server_.Handle("/status.json", status_.Handler());
    server_.Handle("/",
                   [](const gw::HttpRequest&) { return gw::StatusPage(); });
    std::string error;
    started_ = server_.Start("127.0.0.1:0", &error);
    EXPECT_TRUE(started_) << error;
  }
  gw::StatusSink& sink() { return status_; }
  int port() const { return server_.port(); }
  json Status() {
    const Answer a = Get(port(), "/status.json");
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200", 0), 0u) << a.head;
    return json::parse(a.body);
  }
  // Waits until `done` holds for the document; false after kWaitMs.
  bool WaitFor(const std::function<bool(const json&)>& done, json* last) {
    const auto until = std::chrono::steady_clock::now() + 1ms * kWaitMs;
    do {
      *last = Status();
      if (done(*last)) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  gw::StatusSink status_;
  gw::MetricsSink metrics_;
  gw::HttpServer server_;  // after the sinks: goes first
  bool started_ = false;
};

// [mqtt] on `url` in `config`, and a board with `snapshot` on it, as the
// MQTT sink of that table would leave it.
std::shared_ptr<gw::MqttBoard> WithMqtt(gw::Config* config,
                                        const std::string& url,
                                        const gw::MqttSnapshot& snapshot = {}) {
  config->mqtt.emplace();
  config->mqtt->url = url;
  auto board = std::make_shared<gw::MqttBoard>();
  board->Publish(snapshot);
  return board;
}

constexpr char kConfigPath[] = "/etc/dlt645/dlt645-gateway.toml";

gw::Config TwoBuses() {
  gw::Config c;
  c.path = kConfigPath;
  c.buses.push_back(BusOf(
      "bus1", "/dev/ttyUSB0", 10s, kTimeoutMs,
      {gwtest::Meter("main", "000000123456",
                     {"voltage-a", "power-factor-a", "date", "energy-forward",
                      "max-demand-forward", "current-a"}),
       Meter1997("old", "000000000099", "9010")}));
  c.buses.push_back(
      BusOf("dtu", "listen://127.0.0.1:7000", 5s, kTimeoutMs,
            {gwtest::Meter("far", "000000000007", {"voltage-a"})}));
  return c;
}

// The keys of each object of the format, version 1: fields are only ever
// added, so a key gone or renamed is a fault; one added needs a line here
// (and in docs/gateway.md).
TEST(StatusJson, HasEveryKeyOfTheFormat) {
  gw::MqttSnapshot c;
  c.connected = true;
  c.queued = 4;
  c.dropped = 2;
  c.spool = true;
  c.spooled = 7;
  c.spooled_bytes = 900;
  c.spool_unstored = 5;
  c.spool_corrupt = 1;
  gw::Config config = TwoBuses();
  const auto board = WithMqtt(&config, "mqtt://127.0.0.1:1883", c);
  Served s(config, board);
  s.sink().OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "231.4"), Bad("current-a", DLT645_ETIMEOUT)}));
  s.sink().OnDtu("dtu", {true, "127.0.0.1:40000", 1, 0});
  const Answer a = Get(s.port(), "/status.json");
  EXPECT_TRUE(HasField(a.head, "Content-Type: application/json")) << a.head;
  EXPECT_TRUE(HasField(a.head, "Cache-Control: no-store")) << a.head;
  const json doc = json::parse(a.body);

  using Keys = std::set<std::string>;
  auto keys = [](const json& j) {
    Keys k;
    for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
    return k;
  };
  const json& bus = doc["buses"][0];
  const json& meter = bus["meters"][0];
  const struct {
    const char* what;
    json object;
    Keys keys;
  } cases[] = {
      {"document", doc, {"format", "gateway", "mqtt", "buses"}},
      {"gateway",
       doc["gateway"],
       {"version", "config", "started", "now", "uptime_seconds"}},
      {"mqtt",
       doc["mqtt"],
       {"url", "connected", "queued", "dropped", "spool", "spooled",
        "spooled_bytes", "spool_unstored", "spool_corrupt"}},
      {"bus",
       bus,
       {"name", "device", "line_up", "interval_seconds", "last_cycle_seconds",
        "last_cycle_end", "cycles", "overruns", "dtu", "meters"}},
      {"dtu",
       doc["buses"][1]["dtu"],
       {"connected", "peer", "since", "connections", "refused", "not_allowed",
        "held_off", "takeovers"}},
      {"meter",
       meter,
       {"name", "address", "edition", "online", "since", "last_reading",
        "clock_offset_seconds", "values", "errors", "recent_errors"}},
      {"value",
       meter["values"][0],
       {"name", "di", "unit", "value", "demand_time", "read_at", "error",
        "error_at"}},
      {"recent error",
       meter["recent_errors"][0],
       {"at", "value", "error", "text"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.object.is_object()) << c.what << ": " << c.object;
    EXPECT_EQ(keys(c.object), c.keys) << c.what;
  }
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["gateway"]["version"], DLT645_VERSION);
  EXPECT_EQ(doc["gateway"]["config"], kConfigPath);
  EXPECT_EQ(doc["mqtt"],
            json::parse(R"({"url":"mqtt://127.0.0.1:1883","connected":true,
                "queued":4,"dropped":2,"spool":true,"spooled":7,
                "spooled_bytes":900,"spool_unstored":5,"spool_corrupt":1})"));
  // Every meter's values from the start, in configuration order, with the
  // identifier of its edition and the unit.
  EXPECT_EQ(bus["meters"][1]["edition"], "1997");
  EXPECT_EQ(bus["meters"][1]["values"][0]["di"], "9010");
  EXPECT_EQ(bus["meters"][1]["values"][0]["unit"], "kWh");
  EXPECT_EQ(meter["values"][2]["di"], "04000101");
  EXPECT_EQ(meter["values"][2]["unit"], "");
  EXPECT_TRUE(bus["dtu"].is_null());
  EXPECT_EQ(bus["interval_seconds"], 10);
}

// Nothing seen yet: every key there, null where nothing is known.
TEST(StatusJson, BeforeAnyCycleNullsWhereNothingIsKnown) {
  Served s(TwoBuses());
  const auto before = std::chrono::steady_clock::now();
  const json doc = s.Status();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_TRUE(doc["mqtt"].is_null());
  const json& bus = doc["buses"][0];
  for (const char* k : {"line_up", "last_cycle_seconds", "last_cycle_end"})
    EXPECT_TRUE(bus[k].is_null()) << k;
  EXPECT_EQ(bus["cycles"], 0);
  const json& meter = bus["meters"][0];
  for (const char* k :
       {"online", "since", "last_reading", "clock_offset_seconds"})
    EXPECT_TRUE(meter[k].is_null()) << k;
  EXPECT_EQ(meter["errors"], json::object());
  EXPECT_EQ(meter["recent_errors"], json::array());
  for (const char* k : {"value", "demand_time", "read_at", "error", "error_at"})
    EXPECT_TRUE(meter["values"][0][k].is_null()) << k;
  EXPECT_EQ(doc["buses"][1]["dtu"],
            json::parse(R"({"connected":false,"peer":null,"since":null,
                "connections":0,"refused":0,"not_allowed":0,"held_off":0,
                "takeovers":0})"));
  // Times as RFC 3339 UTC with milliseconds.
  const std::string started = doc["gateway"]["started"];
  EXPECT_EQ(started.size(), 24u) << started;
  EXPECT_EQ(started.back(), 'Z');
  // Since the process's start (not the sink's), as the request found it,
  // to the millisecond that the document writes.
  const auto since_start = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - gw::ThisProcess().steady).count();
  };
  const double uptime = doc["gateway"]["uptime_seconds"].get<double>();
  EXPECT_GE(uptime, since_start(before) - 0.001);
  EXPECT_LE(uptime, since_start(after) + 0.001);
}

// Feeds one good reading, then twelve with failures, then a recovery, and checks after each stage
// what the sink keeps and what it replaces.
TEST(StatusJson, ValuesAsTheStateMessageWritesThem) {
  Served s(TwoBuses());
  gw::MeterReading first =
      Reading("main", "000000123456",
              {Good("voltage-a", "231.4"), Good("power-factor-a", "0.980"),
               Good("date", "2026-12-21"), Good("energy-forward", "12345.67"),
               Good("max-demand-forward", "1.2345", "2026-12-20 13:45"),
               Good("current-a", "1.250")});
  first.clock_offset = -1.5;
  s.sink().OnReading(first);
  // Expected values are JSON of the right type: numbers compare by value, so 0.980 equals 0.98,
  // while the date must stay a string. Rows stand in configuration order, as the loop pairs them
  // with the document's values by index.
  const struct {
    const char* name;
    json value;
    json demand_time;
  } cases[] = {
      {"voltage-a", 231.4, nullptr},
      {"power-factor-a", 0.98, nullptr},
      {"date", "2026-12-21", nullptr},
      {"energy-forward", 12345.67, nullptr},
      {"max-demand-forward", 1.2345, "2026-12-20 13:45"},
      {"current-a", 1.25, nullptr},
  };
  // A copy, not a reference: the document that Status() returns is gone at the end of this
  // statement.
  json meter = s.Status()["buses"][0]["meters"][0];
  EXPECT_EQ(meter["last_reading"], "2026-12-21T01:02:03.456Z");
  EXPECT_EQ(meter["clock_offset_seconds"], -1.5);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& v = meter["values"][i];
    EXPECT_EQ(v["name"], cases[i].name);
    EXPECT_EQ(v["value"], cases[i].value) << cases[i].name;
    EXPECT_EQ(v["demand_time"], cases[i].demand_time) << cases[i].name;
    EXPECT_EQ(v["read_at"], "2026-12-21T01:02:03.456Z");
    EXPECT_TRUE(v["error"].is_null());
  }
  EXPECT_EQ(meter["values"][0]["unit"], "V");

  // Then a cycle in which two values fail (a timeout and an abnormal
  // reply), in each of 12 cycles: the values keep what was last read well
  // and when, with the error of the latest cycle.
  for (int cycle = 1; cycle <= 12; ++cycle) {
    // An abnormal reply carries the meter's own error byte as well; it is set here so that the
    // text checked below has to include it.
    gw::ValueReading abnormal = Bad("date", DLT645_EABNORMAL);
    abnormal.value.meter_error = 0x02;
    // The last argument moves the reading's time on by that many seconds from 01:02:03.456, so
    // cycle 12 is stamped 01:02:15.456.
    s.sink().OnReading(
        Reading("main", "000000123456",
                {Good("voltage-a", "230.0"), Good("power-factor-a", "0.980"),
                 abnormal, Good("energy-forward", "12345.68"),
                 Good("max-demand-forward", "1.2345", ""),
                 Bad("current-a", DLT645_ETIMEOUT)},
                true, cycle));
  }
  meter = s.Status()["buses"][0]["meters"][0];
  const json& values = meter["values"];
  EXPECT_EQ(values[0]["value"], 230.0);
  EXPECT_EQ(values[0]["read_at"], "2026-12-21T01:02:15.456Z");
  EXPECT_TRUE(values[4]["demand_time"].is_null());  // none recorded
  // Still the value and time of the first reading, since current-a failed in all twelve cycles.
  EXPECT_EQ(values[5]["value"], 1.25);
  EXPECT_EQ(values[5]["read_at"], "2026-12-21T01:02:03.456Z");
  EXPECT_EQ(values[5]["error"], "timeout");
  EXPECT_EQ(values[5]["error_at"], "2026-12-21T01:02:15.456Z");
  EXPECT_EQ(values[2]["value"], "2026-12-21");
  EXPECT_EQ(values[2]["error"], dlt645_error_name(DLT645_EABNORMAL));
  // The totals count every failure, 12 of each kind, and are not cut to the length of the recent
  // list.
  EXPECT_EQ(meter["errors"],
            json({{"timeout", 12}, {dlt645_error_name(DLT645_EABNORMAL), 12}}));
  // The latest 20, newest first, each with its whole reason.
  const json& recent = meter["recent_errors"];
  // Twelve cycles with two failures each make 24 errors, so the four of cycles 1 and 2 have
  // dropped out.
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0]["at"], "2026-12-21T01:02:15.456Z");
  // Within one cycle the later value counts as newer: current-a comes after date in the reading,
  // so it stands first.
  EXPECT_EQ(recent[0]["value"], "current-a");
  EXPECT_EQ(recent[0]["text"], dlt645_strerror(DLT645_ETIMEOUT));
  EXPECT_EQ(recent[1]["value"], "date");
  char text[256];
  EXPECT_EQ(recent[1]["text"],
            dlt645_describe(DLT645_EABNORMAL, 0x02, 0, text, sizeof text));
  // The oldest entry kept is from cycle 3: 01:02:03.456 plus 3 seconds.
  EXPECT_EQ(recent[19]["at"], "2026-12-21T01:02:06.456Z");

  // Read well again: the error goes, the time of the last one stays.
  s.sink().OnReading(
      Reading("main", "000000123456", {Good("current-a", "2.000")}, true, 20));
  const json v = s.Status()["buses"][0]["meters"][0]["values"][5];
  EXPECT_EQ(v["value"], 2.0);
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_EQ(v["error_at"], "2026-12-21T01:02:15.456Z");
}

// The JSON token at `at` as written: a string, an object or a number.
std::string TokenAt(const std::string& doc, size_t at) {
  if (at >= doc.size()) return "";
  size_t end = at;
  if (doc[at] == '"') {
    for (end = at + 1; end < doc.size() && doc[end] != '"'; ++end)
      if (doc[end] == '\\') ++end;
    ++end;
  } else if (doc[at] == '{') {
    end = doc.find('}', at) + 1;
  } else {
    end = doc.find_first_of(",}]", at);
  }
  return doc.substr(at, end - at);
}

// The text of `key`'s value after `from` in `doc`.
std::string TextOf(const std::string& doc, size_t from,
                   const std::string& key) {
  const std::string head = "\"" + key + "\":";
  const size_t at = doc.find(head, from);
  if (at == std::string::npos) return "";
  return TokenAt(doc, at + head.size());
}

// One reading, two documents: the state message and /status.json carry
// each value as the same text, the meter's digits (the simulator's current
// of 5.000 A was 5.0 on the page: it re-read the text as a double).
TEST(StatusJson, AValueIsTheSameTextAsInTheStateMessage) {
  Served s(TwoBuses());
  const gw::MeterReading reading =
      Reading("main", "000000123456",
              {Good("voltage-a", "230.0"), Good("power-factor-a", "0.980"),
               Good("date", "2026-12-21"), Good("energy-forward", "12345.00"),
               Good("max-demand-forward", "1.2000", "2026-12-20 13:45"),
               Good("current-a", "5.000")});
  s.sink().OnReading(reading);
  const std::string state = gw::StateJson(reading);
  const Answer status = Get(s.port(), "/status.json");
  const struct {
    const char* name;
    const char* text;  // in both
  } cases[] = {
      {"current-a", "5.000"},
      {"voltage-a", "230.0"},
      {"power-factor-a", "0.980"},
      {"energy-forward", "12345.00"},
      {"date", "\"2026-12-21\""},
      {"max-demand-forward",
       "{\"value\":1.2000,\"time\":\"2026-12-20 13:45\"}"},
  };
  const size_t values = state.find("\"values\":{");
  ASSERT_NE(values, std::string::npos) << state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in_state = TextOf(state, values, c.name);
    EXPECT_EQ(in_state, c.text);
    const size_t name = status.body.find(std::string("\"name\":\"") + c.name +
                                         "\",\"read_at\"");
    ASSERT_NE(name, std::string::npos) << status.body;
    const size_t object = status.body.rfind("{\"demand_time\":", name);
    std::string in_status = TextOf(status.body, name, "value");
    const std::string time = TextOf(status.body, object, "demand_time");
    if (time != "null")
      in_status = "{\"value\":" + in_status + ",\"time\":" + time + "}";
    EXPECT_EQ(in_status, in_state);
  }
}

// Names are data: whatever they hold, the document parses and carries
// them as they are (bytes that are not UTF-8 replaced).
TEST(StatusJson, TextIsEscaped) {
  // Covers a quote, a closing script tag, a line end, a backslash, a control character and the
  // byte 0xFF. JSON must be valid UTF-8 or the parser throws, so that last byte has to arrive as
  // U+FFFD, the bytes EF BF BD.
  gw::Config c;
  c.buses.push_back(
      BusOf("b\"</script>\n", "/dev/tty\\x", 10s, kTimeoutMs,
            {gwtest::Meter("m\x01\xff", "000000000001", {"voltage-a"})}));
  Served s(c);
  const json doc = s.Status();
  EXPECT_EQ(doc["buses"][0]["name"], "b\"</script>\n");
  EXPECT_EQ(doc["buses"][0]["device"], "/dev/tty\\x");
  EXPECT_EQ(doc["buses"][0]["meters"][0]["name"], "m\x01\xEF\xBF\xBD");
}

// "mqtt" is the board as it is at each request (the MQTT sink publishes
// there whenever a figure changes), null without one.
TEST(StatusJson, MqttIsTheBoardAtEachRequest) {
  gw::Config config = TwoBuses();
  const auto board = WithMqtt(&config, "mqtt://127.0.0.1:1883");
  Served s(config, board);
  const json before = s.Status()["mqtt"];
  EXPECT_EQ(before["connected"], false);
  EXPECT_EQ(before["queued"], 0);
  EXPECT_EQ(before["url"], "mqtt://127.0.0.1:1883");
  gw::MqttSnapshot now;
  now.connected = true;
  now.queued = 12;
  now.dropped = 3;
  now.spool = true;
  now.spooled = 40;
  board->Publish(now);
  const json after = s.Status()["mqtt"];
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["queued"], 12);
  EXPECT_EQ(after["dropped"], 3);
  EXPECT_EQ(after["spool"], true);
  EXPECT_EQ(after["spooled"], 40);
  // The metrics beside it read the same board.
  EXPECT_NE(gwtest::Scrape(s.port()).find("\ndlt645_mqtt_queued 12\n"),
            std::string::npos);
  // Without a board, none: whatever the configuration says.
  EXPECT_TRUE(Served(config).Status()["mqtt"].is_null());
}

TEST(StatusJson, AvailabilityCyclesAndTheDtu) {
  Served s(TwoBuses());
  gw::StatusSink& sink = s.sink();
  const gw::MeterConfig main = TwoBuses().buses[0].meters[0];
  sink.OnLine("bus1", true);
  sink.OnCycle("bus1", 1.25, false);
  sink.OnCycle("bus1", 12.5, true);
  sink.OnAvailability("bus1", main, true);
  const json before = s.Status();
  const json& bus = before["buses"][0];
  EXPECT_EQ(bus["line_up"], true);
  EXPECT_EQ(bus["cycles"], 2);
  EXPECT_EQ(bus["overruns"], 1);
  EXPECT_EQ(bus["last_cycle_seconds"], 12.5);
  EXPECT_TRUE(bus["last_cycle_end"].is_string());
  EXPECT_EQ(bus["meters"][0]["online"], true);
  const std::string since = bus["meters"][0]["since"];
  // A report of the same state (a reload's replay) is no change.
  std::this_thread::sleep_for(5ms);
  sink.OnAvailability("bus1", main, true);
  EXPECT_EQ(s.Status()["buses"][0]["meters"][0]["since"], since);
  sink.OnAvailability("bus1", main, false);
  sink.OnLine("bus1", false);
  const json after = s.Status()["buses"][0];
  EXPECT_EQ(after["meters"][0]["online"], false);
  EXPECT_GT(after["meters"][0]["since"].get<std::string>(), since);
  EXPECT_EQ(after["line_up"], false);

  // The DTU: reports count the connections since the one before.
  sink.OnDtu("dtu", {true, "127.0.0.1:40000", 1, 0});
  sink.OnDtu("dtu", {false, "", 0, 2});
  sink.OnDtu("dtu", {true, "127.0.0.1:40001", 1, 1});
  const json dtu = s.Status()["buses"][1]["dtu"];
  EXPECT_EQ(dtu["connected"], true);
  EXPECT_EQ(dtu["peer"], "127.0.0.1:40001");
  EXPECT_EQ(dtu["connections"], 2);
  EXPECT_EQ(dtu["refused"], 3);
  EXPECT_TRUE(dtu["since"].is_string());
  sink.OnDtu("dtu", {false, "", 0, 0});
  EXPECT_TRUE(s.Status()["buses"][1]["dtu"]["peer"].is_null());
  // Peers outside allow_from, held off, and takeovers: summed alike.
  sink.OnDtu("dtu", {true, "127.0.0.1:40002", 1, 0, 2, 5, 1});
  sink.OnDtu("dtu", {true, "127.0.0.1:40003", 1, 0, 1, 3, 1});
  const json guarded = s.Status()["buses"][1]["dtu"];
  EXPECT_EQ(guarded["not_allowed"], 3);
  EXPECT_EQ(guarded["held_off"], 8);
  EXPECT_EQ(guarded["takeovers"], 2);
}

// A meter behind a DTU that did not prove who it is: an error of its own
// kind with its reason; a proof is no error.
TEST(StatusJson, AnIdentityErrorIsAMetersError) {
  Served s(TwoBuses());
  const gw::MeterConfig meter = TwoBuses().buses[1].meters[0];
  s.sink().OnIdentity("dtu", meter, "meter number 1 read back, 2 configured");
  s.sink().OnIdentity("dtu", meter, "");
  const json m = s.Status()["buses"][1]["meters"][0];
  EXPECT_EQ(m["errors"], json::parse(R"({"identity":1})"));
  ASSERT_EQ(m["recent_errors"].size(), 1u);
  EXPECT_EQ(m["recent_errors"][0]["error"], "identity");
  EXPECT_EQ(m["recent_errors"][0]["text"],
            "meter number 1 read back, 2 configured");
}

// "last_reading" is the latest cycle in which the meter answered: a cycle
// it did not answer (every value failed) leaves it as it was.
TEST(StatusJson, LastReadingIsNeverAFailedRead) {
  const gw::ValueReading good = Good("voltage-a", "231.4");
  const gw::ValueReading failed = Bad("voltage-a", DLT645_ETIMEOUT);
  const struct {
    const char* what;
    std::vector<gw::MeterReading> readings;
    json last_reading;
  } cases[] = {
      {"never answered",
       {Reading("main", "000000123456", {failed}, false, 1)},
       nullptr},
      {"answered, then not",
       {Reading("main", "000000123456", {good}, true, 1),
        Reading("main", "000000123456", {failed}, false, 2)},
       gw::UtcTime(gwtest::TestTime(1))},
      {"answered with a value refused",
       {Reading("main", "000000123456", {Bad("voltage-a", DLT645_EABNORMAL)},
                true, 3)},
       gw::UtcTime(gwtest::TestTime(3))},
  };
  for (const auto& c : cases) {
    gw::StatusSink sink(TwoBuses(), nullptr, DLT645_VERSION);
    for (const gw::MeterReading& r : c.readings) sink.OnReading(r);
    const json meter = json::parse(sink.Json())["buses"][0]["meters"][0];
    EXPECT_EQ(meter["last_reading"], c.last_reading) << c.what;
  }
}

// A request holds the sink's data while it writes the document (a
// head-end's takes tens of milliseconds): the engine's thread never waits
// for it. What it hands over meanwhile is all there in the next document, in
// the order it came: the latest value, every error counted.
TEST(StatusJson, BusesNeverWaitForARequestAndLoseNothing) {
  Served s(TwoBuses());
  gw::StatusSink& sink = s.sink();
  gwtest::HeldBuild held;
  sink.SetBuildHookForTest(held.Hook());
  std::string during;
  std::thread request([&] { during = sink.Json(); });
  ASSERT_TRUE(held.WaitHeld());
  constexpr int kCycles = 50;
  const gw::MeterConfig main = TwoBuses().buses[0].meters[0];
  const bool returned = held.Returns([&] {
    for (int i = 1; i <= kCycles; ++i) {
      // current-a times out in the odd cycles.
      sink.OnReading(
          Reading("main", "000000123456",
                  {Good("voltage-a", std::to_string(200 + i) + ".0"),
                   i % 2 == 1 ? Bad("current-a", DLT645_ETIMEOUT)
                              : Good("current-a", std::to_string(i) + ".000")},
                  true, i));
      sink.OnCycle("bus1", i, i % 5 == 0);
    }
    sink.OnAvailability("bus1", main, true);
    sink.OnLine("bus1", true);
    sink.OnDtu("dtu", {true, "127.0.0.1:40000", 1, 0});
  });
  request.join();
  EXPECT_TRUE(returned) << "the engine's call waited for the request";
  // The document being written when they came has none of it.
  EXPECT_EQ(json::parse(during)["buses"][0]["cycles"], 0);

  const json doc = s.Status();
  const json& bus = doc["buses"][0];
  EXPECT_EQ(bus["cycles"], kCycles);
  EXPECT_EQ(bus["overruns"], kCycles / 5);
  EXPECT_EQ(bus["last_cycle_seconds"], kCycles);
  EXPECT_EQ(bus["line_up"], true);
  EXPECT_EQ(doc["buses"][1]["dtu"]["connected"], true);
  const json& meter = bus["meters"][0];
  EXPECT_EQ(meter["online"], true);
  EXPECT_EQ(meter["last_reading"], gw::UtcTime(gwtest::TestTime(kCycles)));
  EXPECT_EQ(meter["values"][0]["value"], 200.0 + kCycles);
  EXPECT_EQ(meter["values"][5]["value"], double(kCycles));
  EXPECT_EQ(meter["values"][5]["error_at"],
            gw::UtcTime(gwtest::TestTime(kCycles - 1)));
  EXPECT_EQ(meter["errors"], json({{"timeout", kCycles / 2}}));
  const json& recent = meter["recent_errors"];
  ASSERT_EQ(recent.size(), 20u);
  for (size_t i = 0; i < recent.size(); ++i)
    EXPECT_EQ(recent[i]["at"],
              gw::UtcTime(gwtest::TestTime(kCycles - 1 - 2 * int(i))))
        << i;
}

// What the engine hands over waits for a request only while one is being
// written: with none ever asked, the sink holds no more after a thousand
// cycles than after the first few.
TEST(StatusJson, AReaderThatNeverComesCostsNoMemory) {
  gw::StatusSink sink(TwoBuses(), nullptr, DLT645_VERSION);
  const auto in_use = [] {
    const struct mallinfo2 i = mallinfo2();
    return i.uordblks + i.hblkhd;
  };
  const auto cycles = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      sink.OnReading(Reading(
          "main", "000000123456",
          {Good("voltage-a", "230.0"), Bad("current-a", DLT645_ETIMEOUT)}, true,
          i));
      sink.OnCycle("bus1", 1.5, false);
    }
  };
  cycles(0, 30);  // its recent errors full
  const size_t before = in_use();
  cycles(30, 1030);
  const size_t after = in_use();
  // A reading held as it came takes hundreds of bytes: a thousand, a
  // hundred KiB. Under sanitizers or valgrind the figures may be all 0.
  EXPECT_LT(after > before ? after - before : 0, 16u * 1024)
      << before << " bytes in use before, " << after << " after";
}

// A reload that keeps the listener (the same meters) shows the buses as
// they are now; a bus on another device starts again from nothing known.
TEST(StatusJson, ReloadKeepingTheListenerShowsTheNewBuses) {
  Served s(TwoBuses());
  // Both lines are reported up first, so that a null after the reload means the state was reset,
  // and a true that it was carried over.
  s.sink().OnLine("bus1", true);
  s.sink().OnLine("dtu", true);
  gw::Config next = TwoBuses();
  next.buses[0].device = "/dev/ttyUSB1";
  next.buses[0].interval = 30s;
  // The listener is not restarted: the same port must serve the new configuration from the next
  // request on.
  s.sink().Reconfigure(next);
  const json doc = s.Status();
  EXPECT_EQ(doc["buses"][0]["device"], "/dev/ttyUSB1");
  EXPECT_EQ(doc["buses"][0]["interval_seconds"], 30);
  EXPECT_TRUE(doc["buses"][0]["line_up"].is_null());
  EXPECT_EQ(doc["buses"][1]["line_up"], true);
}

// A gateway with every bus commented out still serves the document, and
// it names the file to edit (null where the configuration came from none).
TEST(StatusJson, NoBusNamesTheFileToEdit) {
  const struct {
    const char* path;
    json config;
  } cases[] = {{kConfigPath, kConfigPath}, {"", nullptr}};
  for (const auto& c : cases) {
    gw::Config config;
    config.path = c.path;
    Served s(config);
    const json doc = s.Status();
    EXPECT_EQ(doc["buses"], json::array()) << c.path;
    EXPECT_EQ(doc["gateway"]["config"], c.config) << c.path;
  }
}

// "started" is the process's: a sink made later (a reload makes one)
// reports the same start, and an uptime that counts from it.
TEST(StatusJson, StartedIsTheProcessesNotTheSinks) {
  const auto before = std::chrono::system_clock::now();
  const json first = Served(TwoBuses()).Status()["gateway"];
  std::this_thread::sleep_for(50ms);
  const json second = Served(TwoBuses()).Status()["gateway"];
  EXPECT_EQ(second["started"], first["started"]);
  EXPECT_GE(second["uptime_seconds"].get<double>(), 0.05);
  EXPECT_LE(first["started"].get<std::string>(), gw::UtcTime(before));
}

// A reload that adds and removes meters and buses: what is known of the
// meters that stay is kept, the new ones are not read yet and take their
// readings, the removed ones are gone.
TEST(StatusJson, ReloadWithOtherMetersKeepsTheOnesThatStay) {
  Served s(TwoBuses());
  gw::StatusSink& sink = s.sink();
  const gw::Config before = TwoBuses();
  sink.OnLine("bus1", true);
  sink.OnCycle("bus1", 1.5, false);
  sink.OnAvailability("bus1", before.buses[0].meters[0], true);
  sink.OnAvailability("bus1", before.buses[0].meters[1], false);
  sink.OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "231.4"), Bad("current-a", DLT645_ETIMEOUT)}));
  sink.OnDtu("dtu", {true, "127.0.0.1:40000", 1, 0});
  const json kept = s.Status()["buses"][0]["meters"][0];

  // bus1: "main" stays with one value less and one more, "old" goes,
  // "moved" is new, and so is "far" at another address; "dtu" goes, "bus3"
  // comes first.
  gw::Config next;
  next.path = kConfigPath;
  next.buses.push_back(
      BusOf("bus3", "/dev/ttyUSB3", 10s, kTimeoutMs,
            {gwtest::Meter("new", "000000000003", {"voltage-a"})}));
  next.buses.push_back(
      BusOf("bus1", "/dev/ttyUSB0", 10s, kTimeoutMs,
            {gwtest::Meter("moved", "000000000005", {"voltage-a"}),
             gwtest::Meter("main", "000000123456",
                           {"current-a", "voltage-a", "voltage-b"}),
             gwtest::Meter("far", "000000000008", {"voltage-a"})}));
  sink.Reconfigure(next);
  const json doc = s.Status();
  ASSERT_EQ(doc["buses"].size(), 2u) << doc;
  EXPECT_EQ(doc["buses"][0]["name"], "bus3");
  const json& bus1 = doc["buses"][1];
  EXPECT_EQ(bus1["name"], "bus1");
  EXPECT_EQ(bus1["line_up"], true);
  EXPECT_EQ(bus1["cycles"], 1);
  std::vector<std::string> names;
  for (const json& m : bus1["meters"]) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"moved", "main", "far"}));

  const json& main = bus1["meters"][1];
  for (const char* k :
       {"online", "since", "last_reading", "errors", "recent_errors"})
    EXPECT_EQ(main[k], kept[k]) << k;
  ASSERT_EQ(main["values"].size(), 3u);
  EXPECT_EQ(main["values"][0], kept["values"][5]);  // current-a
  EXPECT_EQ(main["values"][1], kept["values"][0]);  // voltage-a
  EXPECT_EQ(main["values"][2]["name"], "voltage-b");
  EXPECT_TRUE(main["values"][2]["read_at"].is_null());

  // Not read yet: the new meters, one of them of a name seen on a bus
  // removed, and every value of the new bus.
  for (const json& m :
       {bus1["meters"][0], bus1["meters"][2], doc["buses"][0]["meters"][0]}) {
    for (const char* k : {"online", "since", "last_reading"})
      EXPECT_TRUE(m[k].is_null()) << m["name"] << " " << k;
    EXPECT_EQ(m["errors"], json::object()) << m["name"];
    EXPECT_TRUE(m["values"][0]["value"].is_null()) << m["name"];
  }
  EXPECT_TRUE(doc["buses"][0]["line_up"].is_null());

  // The new meters take their readings; the removed ones' are dropped.
  sink.OnReading(Reading("moved", "000000000005", {Good("voltage-a", "230")}));
  sink.OnReading(Reading("old", "000000000099", {Good("energy", "1.00")}));
  const json after = s.Status()["buses"][1]["meters"][0];
  EXPECT_EQ(after["values"][0]["value"], 230);
  EXPECT_EQ(after["last_reading"], "2026-12-21T01:02:03.456Z");
}

// A meter whose address or edition changed under the same name is another
// meter: nothing of the one before is shown as its.
TEST(StatusJson, ReloadOfAMeterAtAnotherAddressForgetsIt) {
  const struct {
    const char* what;
    std::function<void(gw::MeterConfig*)> change;
    bool kept;
  } cases[] = {
      {"the same", [](gw::MeterConfig*) {}, true},
      {"another address",
       [](gw::MeterConfig* m) { m->address = "000000654321"; }, false},
      {"another edition",
       [](gw::MeterConfig* m) { m->edition = DLT645_EDITION_1997; }, false},
  };
  for (const auto& c : cases) {
    Served s(TwoBuses());
    s.sink().OnAvailability("bus1", TwoBuses().buses[0].meters[0], true);
    s.sink().OnReading(
        Reading("main", "000000123456", {Good("voltage-a", "231.4")}));
    gw::Config next = TwoBuses();
    c.change(&next.buses[0].meters[0]);
    s.sink().Reconfigure(next);
    const json m = s.Status()["buses"][0]["meters"][0];
    EXPECT_EQ(m["online"].is_null(), !c.kept) << c.what;
    EXPECT_EQ(m["values"][0]["value"].is_null(), !c.kept) << c.what;
  }
}

TEST(StatusJson, PageAtTheRootAndHead) {
  Served s(TwoBuses());
  const Answer page = Get(s.port(), "/");
  EXPECT_EQ(page.head.rfind("HTTP/1.1 200", 0), 0u) << page.head;
  EXPECT_NE(page.head.find("\r\nContent-Type: text/html"), std::string::npos);
  EXPECT_NE(page.head.find("\r\nContent-Security-Policy: "), std::string::npos)
      << page.head;
  EXPECT_EQ(page.body, gw::StatusPage().body);

  const Answer get = Get(s.port(), "/status.json");
  const Answer head = Get(s.port(), "/status.json", "HEAD");
  EXPECT_EQ(head.head.rfind("HTTP/1.1 200", 0), 0u) << head.head;
  EXPECT_TRUE(HasField(head.head, "Content-Type: application/json"));
  // A HEAD reply still names the length of the body it leaves out.
  EXPECT_NE(head.head.find("\r\nContent-Length: "), std::string::npos);
  EXPECT_EQ(head.body, "");
  // The metrics stay where they were.
  EXPECT_NE(gwtest::Scrape(s.port()).find("dlt645_meter_up"),
            std::string::npos);
}

// Fed by the engine: a meter that falls silent has its values' error
// "timeout" and goes offline after 3 cycles; the others read on.
TEST(StatusJson, SilencedMeterThroughTheEngine) {
  gwtest::Site site(2);
  gw::Config c;
  c.buses.push_back(BusOf("b", site.line().device(), 100ms, kTimeoutMs,
                          {gwtest::Meter(1, {"voltage-a"}),
                           gwtest::Meter(2, {"voltage-a", "current-a"})}));
  Served s(c);
  gw::Engine engine(s.sink());
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  engine.Add({c.buses[0]});
  json doc;
  ASSERT_TRUE(s.WaitFor(
      [](const json& d) {
        return d["buses"][0]["meters"][1]["online"] == true;
      },
      &doc))
      << doc;
  const json& online = doc["buses"][0];
  EXPECT_EQ(online["line_up"], true);
  EXPECT_EQ(online["meters"][1]["values"][0]["value"], 222.5);
  EXPECT_EQ(online["meters"][1]["values"][1]["value"], 2.25);
  const std::string since = online["meters"][1]["since"];

  site.meters().Silence(2, true);
  ASSERT_TRUE(s.WaitFor(
      [](const json& d) {
        return d["buses"][0]["meters"][1]["online"] == false;
      },
      &doc))
      << doc;
  engine.Stop();
  const json& m2 = doc["buses"][0]["meters"][1];
  EXPECT_GT(m2["since"].get<std::string>(), since);
  for (const json& v : m2["values"]) {
    EXPECT_EQ(v["error"], "timeout") << v;
    EXPECT_FALSE(v["value"].is_null()) << v;  // the last one read
  }
  EXPECT_GE(m2["errors"]["timeout"].get<int>(), 3 * 2);
  EXPECT_EQ(doc["buses"][0]["meters"][0]["online"], true);
  EXPECT_TRUE(doc["buses"][0]["meters"][0]["values"][0]["error"].is_null());
  EXPECT_GE(doc["buses"][0]["cycles"].get<int>(), 3);
}

TEST(StatusJson, MissingDeviceLineDown) {
  gw::Config c;
  c.buses.push_back(BusOf("gone", "/nonexistent/ttyUSB9", 100ms, kTimeoutMs,
                          {gwtest::Meter(1, {"voltage-a"})}));
  Served s(c);
  EXPECT_TRUE(s.Status()["buses"][0]["line_up"].is_null());
  gw::Engine engine(s.sink());
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  engine.Add({c.buses[0]});
  json doc;
  EXPECT_TRUE(s.WaitFor(
      [](const json& d) { return d["buses"][0]["line_up"] == false; }, &doc))
      << doc;
  engine.Stop();
  EXPECT_TRUE(doc["buses"][0]["meters"][0]["online"].is_null());
}

}  // namespace

// Whether the keys of every object in `j` come in sorted order but the
// document's own, which come as `top`.
bool KeysAsBefore(const nlohmann::ordered_json& j,
                  const std::vector<std::string>& top, std::string* where) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (j.is_object()) keys.push_back(it.key());
    if (it->is_structured() && !KeysAsBefore(*it, {}, where)) {
      *where = (j.is_object() ? it.key() : "[]") + "/" + *where;
      return false;
    }
  }
  const bool sorted =
      top.empty() ? std::is_sorted(keys.begin(), keys.end()) : keys == top;
  if (!sorted) *where = j.dump().substr(0, 200);
  return sorted;
}

// The document is written without a tree; it must read as the tree wrote
// it before: the same keys in the same order (sorted, but "buses" last),
// the same text of each number ("10.0") but the values, which keep the
// meter's digits ("0.980"), the same escapes. A tree that keeps the order
// parsed from it writes it again byte for byte, the values as doubles.
TEST(StatusJson, WrittenAsATreeOfSortedKeysWouldBe) {
  gw::MqttSnapshot c;
  c.queued = 3;
  c.dropped = 18446744073709551615u;
  gw::Config config = TwoBuses();
  const auto mqtt = WithMqtt(&config, "mqtt://127.0.0.1:1883", c);
  config.buses[0].name = "bus1";
  config.buses.push_back(
      BusOf("b\"\\\x01\xff", "listen://127.0.0.1:7001", 2500ms, kTimeoutMs,
            {gwtest::Meter("n\x7f\t\xe2\x82", "000000000008", {"voltage-a"})}));
  gw::StatusSink sink(config, mqtt, "v\"1");
  gw::MeterReading main = Reading(
      "main", "000000123456",
      {Good("voltage-a", "231"), Good("power-factor-a", "0.980"),
       Good("date", "26-12\"\x02\xc0"), Good("energy-forward", "12345678.90"),
       Good("max-demand-forward", "1.2345", "2026-12-20 13:45"),
       Good("current-a", "-1.250")});
  main.clock_offset = -0.001;
  sink.OnReading(main);
  for (int cycle = 1; cycle <= 3; ++cycle)
    sink.OnReading(Reading(
        "main", "000000123456",
        {Good("max-demand-forward", "0.5000", ""),
         Bad("current-a", DLT645_ETIMEOUT), Bad("date", DLT645_EABNORMAL)},
        true, cycle));
  gw::ValueReading energy = Good("energy-forward", "7.00");
  energy.name = "9010";  // as the 1997 meter is configured
  sink.OnReading(Reading("old", "000000000099", {energy}));
  sink.OnAvailability("bus1", config.buses[0].meters[0], true);
  sink.OnAvailability("bus1", config.buses[0].meters[1], false);
  sink.OnCycle("bus1", 1.0, false);
  sink.OnCycle("bus1", 12.345678901234567, true);
  sink.OnLine("bus1", false);
  sink.OnDtu("dtu", {true, "127.0.0.1:40000", 2, 1});
  sink.OnDtu(config.buses[2].name, {false, "", 1, 0});

  const std::string text = sink.Json();
  const auto doc = nlohmann::ordered_json::parse(text);
  // The values carry the meter's digits, the state message's very texts;
  // a tree writes them as doubles. All else it writes byte for byte.
  const std::pair<std::string, std::string> digits[] = {
      {"\"value\":0.980}", "\"value\":0.98}"},
      {"\"value\":12345678.90}", "\"value\":12345678.9}"},
      {"\"value\":0.5000}", "\"value\":0.5}"},
      {"\"value\":-1.250}", "\"value\":-1.25}"},
      {"\"value\":7.00}", "\"value\":7.0}"},
  };
  std::string as_tree = text;
  for (const auto& [meters, tree] : digits) {
    const size_t at = as_tree.find(meters);
    ASSERT_NE(at, std::string::npos) << meters << "\n" << text;
    as_tree.replace(at, meters.size(), tree);
  }
  EXPECT_EQ(doc.dump(-1, ' ', false, json::error_handler_t::replace), as_tree);
  std::string where;
  EXPECT_TRUE(KeysAsBefore(doc, {"format", "gateway", "mqtt", "buses"}, &where))
      << where;
  // What a reader that matched texts relied on.
  for (const char* piece :
       {"{\"format\":1,\"gateway\":{\"config\":", "\"interval_seconds\":10.0,",
        "\"interval_seconds\":2.5,",
        "\"last_cycle_seconds\":12.345678901234567,", "\"value\":231}",
        "\"value\":0.980}", "\"value\":12345678.90}", "\"value\":-1.250}",
        "\"value\":7.00}", "\"demand_time\":null,",
        "\"clock_offset_seconds\":-0.001,", "\"dropped\":18446744073709551615,",
        "\"version\":\"v\\\"1\"}", "\"errors\":{\"abnormal\":3,\"timeout\":3}"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

// Names and texts are data: whatever bytes they hold, the document parses
// and carries each as it was (bytes that are not UTF-8 as U+FFFD).
TEST(StatusJson, HostileTextsParseAndRoundTrip) {
  const std::string hostile[] = {
      "q\"uote\\back/slash</script>",
      std::string("nul\0bell\x07\b\f\n\r\t\x1f\x7f", 17),
      "bad \xff\xfe \xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf "
      "end\xe2",
      "fine \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
  };
  for (const std::string& h : hostile) {
    // As a tree writes and reads it back: the text it must carry.
    const auto carried_of = [](const std::string& t) {
      return json::parse(
                 json(t).dump(-1, ' ', false, json::error_handler_t::replace))
          .get<std::string>();
    };
    const std::string carried = carried_of(h);
    gw::Config c;
    c.path = "/etc/" + h;
    c.buses.push_back(BusOf(h, "listen://127.0.0.1:7000/" + h, 10s, kTimeoutMs,
                            {gwtest::Meter(h, h, {"date", "voltage-a"})}));
    const auto board = WithMqtt(&c, "mqtt://" + h);
    gw::StatusSink sink(c, board, h);
    sink.OnReading(Reading(h, h, {Good("date", h)}, true, 0, h));
    sink.OnDtu(h, {true, h, 1, 0});
    const std::string text = sink.Json();
    nlohmann::ordered_json doc;
    ASSERT_NO_THROW(doc = nlohmann::ordered_json::parse(text)) << text;
    EXPECT_EQ(doc.dump(-1, ' ', false, json::error_handler_t::replace), text);
    const auto& bus = doc["buses"][0];
    const auto& meter = bus["meters"][0];
    const struct {
      const char* what;
      nlohmann::ordered_json got;
      std::string want;
    } cases[] = {
        {"config", doc["gateway"]["config"], "/etc/" + carried},
        {"version", doc["gateway"]["version"], carried},
        {"url", doc["mqtt"]["url"], "mqtt://" + carried},
        {"bus", bus["name"], carried},
        {"device", bus["device"], "listen://127.0.0.1:7000/" + carried},
        {"peer", bus["dtu"]["peer"], carried},
        {"meter", meter["name"], carried},
        {"address", meter["address"], carried},
        // A value's text is the meter's, a C string.
        {"value", meter["values"][0]["value"], carried_of(h.c_str())},
    };
    for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  }
}

// The escapes of every string the gateway writes (the status document and
// the state messages): as the tree wrote them, for every sequence of up to
// three bytes (four from a lead of one) drawn from the bytes at the edges
// of what UTF-8 and JSON allow.
TEST(JsonString, EscapesAsTheTreeDid) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},              // cut at the end
      {"\xe2\x82z", "\"\xef\xbf\xbdz\""},            // cut before a byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
      {"\xed\xa0\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out = "x";
    gw::AppendJsonString(&out, c.text);
    EXPECT_EQ(out, "x" + c.json)
        << json(c.text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  const unsigned char edges[] = {0x00, 0x09, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80,
                                 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> texts = {""};
  for (size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts)
      if (t.size() == length - 1 &&
          (length < 4 || static_cast<unsigned char>(t[0]) >= 0xf0))
        for (const unsigned char b : edges) longer.push_back(t + char(b));
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  int wrong = 0;
  for (const std::string& t : texts) {
    std::string out;
    gw::AppendJsonString(&out, t);
    if (out != json(t).dump(-1, ' ', false, json::error_handler_t::replace) &&
        ++wrong <= 5)
      ADD_FAILURE() << json(t).dump(-1, ' ', true,
                                    json::error_handler_t::replace);
  }
  EXPECT_EQ(wrong, 0) << "of " << texts.size();
}

// A request leaves nothing of its document behind in the sink: at a
// head-end a kept copy was as large as the document (megabytes) for as
// long as the gateway ran.
TEST(StatusJson, KeepsNoCopyOfTheDocument) {
  gw::Config c;
  c.buses.push_back(BusOf("bus1", "/dev/ttyUSB0", 10s, kTimeoutMs, {}));
  for (int m = 0; m < 128; ++m)
    c.buses[0].meters.push_back(
        gwtest::Meter("m" + std::to_string(m), std::to_string(100000000000 + m),
                      {"voltage-a", "voltage-b", "voltage-c", "current-a",
                       "current-b", "current-c", "power", "energy-forward"}));
  gw::StatusSink sink(c, nullptr, DLT645_VERSION);
  const auto in_use = [] {
    const struct mallinfo2 i = mallinfo2();
    return i.uordblks + i.hblkhd;
  };
  const size_t before = in_use();
  const size_t size = sink.Json().size();
  sink.OnCycle("bus1", 1.5, false);  // as the next request finds it
  const size_t second = sink.Json().size();
  const size_t after = in_use();
  ASSERT_GT(size, 100000u);
  ASSERT_GT(second, size);
  // Under sanitizers or valgrind the figures may be all 0: nothing to see.
  EXPECT_LT(after > before ? after - before : 0, size / 4)
      << before << " bytes in use before, " << after << " after";
}

// Times of one document share the text of their second where they can:
// each still has its own, milliseconds and all, in order or not, before
// the epoch too.
TEST(StatusJson, EveryTimeItsOwnText) {
  using std::chrono::milliseconds;
  const auto epoch = std::chrono::system_clock::time_point();
  const struct {
    std::chrono::system_clock::time_point at;
    const char* text;
  } cases[] = {
      {gwtest::TestTime(), "2026-12-21T01:02:03.456Z"},
      {gwtest::TestTime() + milliseconds(7), "2026-12-21T01:02:03.463Z"},
      {gwtest::TestTime() + milliseconds(544), "2026-12-21T01:02:04.000Z"},
      {gwtest::TestTime() - milliseconds(456), "2026-12-21T01:02:03.000Z"},
      {gwtest::TestTime() + milliseconds(543), "2026-12-21T01:02:03.999Z"},
      {epoch - milliseconds(1), "1969-12-31T23:59:59.999Z"},
      {epoch, "1970-01-01T00:00:00.000Z"},
  };
  gw::Config c;
  std::vector<gw::MeterConfig> meters;
  for (size_t i = 0; i < std::size(cases); ++i)
    meters.push_back(gwtest::Meter("m" + std::to_string(i),
                                   std::to_string(100000000000 + i),
                                   {"voltage-a"}));
  c.buses.push_back(BusOf("bus1", "/dev/ttyUSB0", 10s, kTimeoutMs, meters));
  gw::StatusSink sink(c, nullptr, DLT645_VERSION);
  for (size_t i = 0; i < std::size(cases); ++i) {
    gw::MeterReading r = Reading(meters[i].name, meters[i].address,
                                 {Good("voltage-a", "230.0")});
    r.time = cases[i].at;
    sink.OnReading(r);
  }
  const json doc = json::parse(sink.Json());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& m = doc["buses"][0]["meters"][i];
    EXPECT_EQ(m["last_reading"], cases[i].text) << i;
    EXPECT_EQ(m["values"][0]["read_at"], cases[i].text) << i;
  }
}
