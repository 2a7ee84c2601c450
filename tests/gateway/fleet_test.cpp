// SPDX-License-Identifier: Apache-2.0
// The gateway on fleets as they are, run as a process against simulated
// meters: 1997 meters beside 2007 ones on one bus, DTUs that dial in, paced
// buses and retries, meter clocks and the time broadcast; and --check's
// summary of those settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "meter.h"
#include "process.h"
#include "raw_line.h"
#include "south/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::kGateway;
using gwtest::kWaitMs;
using gwtest::LineKind;
using gwtest::Site;
using gwtest::Toml;
using std::chrono::milliseconds;

// The value of the first sample of `name` whose labels hold every text of
// `labels` (meter="m1"); nothing when there is none.
std::optional<double> SampleOf(const std::string& metrics,
                               const std::string& name,
                               const std::vector<std::string>& labels = {}) {
  std::istringstream lines(metrics);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(name + "{", 0) != 0 && l.rfind(name + " ", 0) != 0) continue;
    bool all = true;
    for (const std::string& label : labels)
      all = all && l.find(label) != std::string::npos;
    if (all) return std::stod(l.substr(l.rfind(' ') + 1));
  }
  return std::nullopt;
}

bool Is(const std::optional<double>& v, double want) { return v && *v == want; }

// Whether an error of a value has been counted (the counters are there, at
// 0, from the start).
bool ErrorsCounted(const std::string& metrics) {
  std::istringstream lines(metrics);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("dlt645_read_errors_total{", 0) == 0 &&
        std::stod(l.substr(l.rfind(' ') + 1)) != 0)
      return true;
  return false;
}

dlt645sim::MeterOptions MeterAt(int n, dlt645::Edition edition) {
  dlt645sim::MeterOptions o;
  dlt645sim::ParseAddress(Address(n), &o.address);
  o.edition = edition;
  return o;
}

// The requests a simulated line was asked, each with the time it came in.
class Timed {
 public:
  explicit Timed(dlt645sim::Line::Responder responder)
      : responder_(std::move(responder)) {}
  dlt645sim::Line::Responder Responder() {
    return [this](const dlt645sim::Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({Clock::now(), r.frame});
      }
      return responder_(r);
    };
  }
  struct Seen {
    Clock::time_point at;
    dlt645sim::Bytes frame;
  };
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  dlt645sim::Line::Responder responder_;
  std::mutex mu_;
  std::vector<Seen> requests_;
};

// The fleet's buses: read every 100 ms, a meter given up after 300 ms.
constexpr const char* kBusSettings = "interval = \"100ms\"\ntimeout_ms = 300\n";
constexpr const char* kEdition1997 = "edition = \"1997\"\n";

constexpr size_t kControlAt = 8;     // of a frame from its start byte
constexpr uint8_t kRead1997 = 0x01;  // the control byte of a 1997 read

TEST(FleetCheck, PrintsTheSettingsOfEveryBusAndMeter) {
  TempDir dir;
  const std::string file = dir.Write("gateway.toml", R"(timezone = "CST-8"
[metrics]
[[bus]]
name = "old"
device = "/dev/ttyUSB0"
parity = "O"
rs485 = true
rs485_delay_before_ms = 3
preamble = 2
pause_ms = 250
retries = 3
clock_check = "30m"
time_sync = "24h"
[[bus.meter]]
name = "a"
address = "000000000001"
edition = "1997"
values = ["voltage-a", "B621"]
[[bus.meter]]
name = "b"
address = "000000000002"
clock_check = "0"
values = ["voltage-a"]
[[bus]]
name = "dtu"
device = "listen://0.0.0.0:9000"
registration = "DTU-0042"
heartbeat = "hb"
interval = "1m"
time_sync = "12h"
time_sync_force = true
[[bus.meter]]
name = "c"
address = "000000000003"
values = ["voltage-a"]
[[bus]]
name = "annex"
device = "tcp://127.0.0.1:4001"
byte_timeout_ms = 100
exchange_timeout_ms = 2000
connect_timeout_ms = 1500
[[bus.meter]]
name = "d"
address = "000000000004"
values = ["voltage-a"]
)");
  const RunResult r = RunTool({kGateway, "--check", "-c", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file + ": ok\n" +
                       "timezone CST-8\n"
                       "bus old: /dev/ttyUSB0, 2400 bit/s, parity O, rs485 "
                       "(delays 3 ms before, 0 ms after sending), every 10s, "
                       "timeout 500 ms, byte timeout 500 ms, exchange timeout "
                       "3000 ms, preamble 2, pause 250 ms, retries 3, time "
                       "sync every 24h\n"
                       "  meter a (000000000001): 1997 edition, 2 values, "
                       "clock check every 30m\n"
                       "  meter b (000000000002): 2007 edition, 1 value, "
                       "clock check off\n"
                       "bus dtu: listen://0.0.0.0:9000, registration "
                       "\"DTU-0042\", heartbeat \"hb\", every 1m, timeout 500 "
                       "ms, byte timeout 500 ms, exchange timeout 3000 ms, "
                       "preamble 4, pause auto, retries 1, time sync every 12h "
                       "(forced)\n"
                       "  meter c (000000000003): 2007 edition, 1 value, "
                       "clock check every 1h\n"
                       "bus annex: tcp://127.0.0.1:4001, every 10s, timeout "
                       "500 ms, byte timeout 100 ms, exchange timeout 2000 ms, "
                       "connect timeout 1500 ms, preamble 4, pause auto, "
                       "retries 1, time sync off\n"
                       "  meter d (000000000004): 2007 edition, 1 value, "
                       "clock check every 1h\n");
}

// A 1997 meter and a 2007 one on one bus: each read in its edition (the
// 1997 one with the library's pause before its requests), and north the
// same topics, state keys, metrics and Home Assistant entities for the
// same quantity, named or by identifier.
TEST(FleetEditions, MixedBusIsReadInEachEditionAndLooksTheSameNorth) {
  dlt645sim::Bus bus;
  dlt645sim::Meter& new_meter = bus.Add(MeterAt(1, dlt645::Edition::e2007));
  dlt645sim::Meter& old_meter = bus.Add(MeterAt(2, dlt645::Edition::e1997));
  ASSERT_TRUE(new_meter.Set("voltage-a", "231.4"));
  ASSERT_TRUE(new_meter.Set("current-a", "1.250"));
  ASSERT_TRUE(old_meter.Set("voltage-a", "229"));
  ASSERT_TRUE(old_meter.Set("current-a", "3.75"));
  ASSERT_TRUE(old_meter.Set("max-demand-forward", "1.2345"));
  ASSERT_TRUE(old_meter.Set("max-demand-forward-time", "12-21 18:45"));
  Timed timed(bus.Responder());
  Site site(timed.Responder(), LineKind::tcp);
  gwtest::Subscriber subscriber(site.broker().port(),
                                {"gw/#", "homeassistant/#"});
  GatewayProcess& gateway =
      site.Start(Toml()
                     .Mqtt(site.broker().url(), "homeassistant = true\n")
                     .Metrics(site.metrics_port())
                     .Bus("b", site.line().device(), kBusSettings)
                     .Meter("m1", Address(1), {"voltage-a", "02020100"})
                     .Meter("m2", Address(2),
                            {"voltage-a", "B621", "max-demand-forward",
                             "max-demand-forward-time"},
                            kEdition1997));
  ASSERT_TRUE(subscriber.WaitUntil([](const std::vector<gwtest::Message>& m) {
    size_t states = 0;
    for (const gwtest::Message& x : m)
      states += x.topic == "gw/m1/state" || x.topic == "gw/m2/state";
    return states >= 4;
  })) << gateway.err();

  using nlohmann::json;
  const json s1 = json::parse(subscriber.Payloads("gw/m1/state").back());
  const json s2 = json::parse(subscriber.Payloads("gw/m2/state").back());
  EXPECT_EQ(s1["values"]["voltage-a"], 231.4) << s1;
  EXPECT_EQ(s1["values"]["02020100"], 1.25) << s1;
  EXPECT_EQ(s2["values"]["voltage-a"], 229) << s2;
  EXPECT_EQ(s2["values"]["B621"], 3.75) << s2;
  EXPECT_EQ(s2["values"]["max-demand-forward"], 1.2345) << s2;
  EXPECT_EQ(s2["values"]["max-demand-forward-time"], "12-21 18:45") << s2;
  EXPECT_FALSE(s2.contains("errors")) << s2;

  // Metrics: one name and label set for a quantity, whichever edition.
  std::string metrics;
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    return SampleOf(m, "dlt645_voltage_volts", {"meter=\"m2\""}) &&
           SampleOf(m, "dlt645_voltage_volts", {"meter=\"m1\""});
  })) << metrics;
  const struct {
    const char* meter;
    const char* name;
    const char* phase;
    double value;
  } samples[] = {
      {"m1", "dlt645_voltage_volts", "a", 231.4},
      {"m1", "dlt645_current_amperes", "a", 1.25},
      {"m2", "dlt645_voltage_volts", "a", 229},
      {"m2", "dlt645_current_amperes", "a", 3.75},
      {"m2", "dlt645_max_demand_forward_watts", nullptr, 1234.5},
  };
  for (const auto& s : samples) {
    std::vector<std::string> labels = {std::string("meter=\"") + s.meter +
                                       "\""};
    if (s.phase) labels.push_back(std::string("phase=\"") + s.phase + "\"");
    EXPECT_TRUE(Is(SampleOf(metrics, s.name, labels), s.value))
        << s.meter << " " << s.name << "\n"
        << metrics;
  }
  // The demand's time is text: no metric, no error.
  EXPECT_EQ(metrics.find("max_demand_forward_time"), std::string::npos);
  EXPECT_FALSE(ErrorsCounted(metrics));

  // Home Assistant: the same entity kinds, and the time a plain sensor.
  const auto discovery = [&](const std::string& id) {
    const auto p =
        subscriber.Payloads("homeassistant/sensor/" + id + "/config");
    return p.empty() ? json() : json::parse(p.back());
  };
  for (const char* meter : {"m1", "m2"}) {
    const json v = discovery(std::string("gw_") + meter + "_02010100");
    const json i = discovery(std::string("gw_") + meter + "_02020100");
    EXPECT_EQ(v["device_class"], "voltage") << meter << v;
    EXPECT_EQ(v["unit_of_measurement"], "V") << meter << v;
    EXPECT_EQ(i["device_class"], "current") << meter << i;
  }
  const json demand = discovery("gw_m2_01010000");
  EXPECT_EQ(demand["device_class"], "power") << demand;
  EXPECT_EQ(demand["value_template"].get<std::string>().find("['value']"),
            std::string::npos)
      << demand;  // a number, not 2007's value and time
  const json when = discovery("gw_m2_B010");
  ASSERT_TRUE(when.is_object());
  EXPECT_FALSE(when.contains("device_class")) << when;
  EXPECT_FALSE(when.contains("state_class")) << when;
  EXPECT_FALSE(when.contains("unit_of_measurement")) << when;

  // The 1997 meter's requests, and only those, waited the automatic pause.
  const auto requests = timed.requests();
  size_t old_requests = 0, new_requests = 0;
  for (size_t i = 1; i < requests.size(); ++i) {
    const uint8_t control = requests[i].frame.at(kControlAt);
    if (control == kRead1997) {
      ++old_requests;
      EXPECT_GE(requests[i].at - requests[i - 1].at, milliseconds(80)) << i;
    } else {
      ++new_requests;
    }
  }
  EXPECT_GT(old_requests, 0u);
  EXPECT_GT(new_requests, 0u);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// A bus with a pause of its own and retries, to a meter that drops some
// requests: every request comes after the pause, a dropped one is sent
// again, and the values are read in the bus's single cycle.
TEST(FleetPacing, PausedRequestsAndARetryThatRecovers) {
  dlt645sim::MeterOptions o = MeterAt(1, dlt645::Edition::e2007);
  o.faults = {dlt645sim::Fault::silence};
  o.fault_rate = 0.5;
  // Drops some requests two or three times in a row (one retry, the
  // library's default, is not enough), never four in this cycle.
  o.seed = 5;
  dlt645sim::Meter meter(o);
  ASSERT_TRUE(meter.Set("voltage-a", "221.5"));
  ASSERT_TRUE(meter.Set("current-a", "1.250"));
  ASSERT_TRUE(meter.Set("frequency", "50.02"));
  Timed timed(meter.Responder());
  Site site(timed.Responder(), LineKind::tcp);
  GatewayProcess& gateway = site.Start(
      site.Config({"voltage-a", "current-a", "frequency"},
                  "interval = \"1h\"\ntimeout_ms = 200\npause_ms = 300\n"
                  "retries = 3\n",
                  "clock_check = \"0\"\n", 1)
          .Metrics(site.metrics_port()));
  std::string metrics;
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    return Is(SampleOf(m, "dlt645_meter_up", {"meter=\"m1\""}), 1);
  })) << gateway.err();
  EXPECT_TRUE(
      Is(SampleOf(metrics, "dlt645_voltage_volts", {"phase=\"a\""}), 221.5))
      << metrics;
  EXPECT_TRUE(
      Is(SampleOf(metrics, "dlt645_current_amperes", {"phase=\"a\""}), 1.25))
      << metrics;
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_frequency_hertz"), 50.02))
      << metrics;
  EXPECT_FALSE(ErrorsCounted(metrics)) << metrics;

  const auto requests = timed.requests();
  ASSERT_GT(requests.size(), 3u);  // three values, and retries
  size_t again = 0;
  for (size_t i = 1; i < requests.size(); ++i) {
    again += requests[i].frame == requests[i - 1].frame;
    EXPECT_GE(requests[i].at - requests[i - 1].at, milliseconds(250)) << i;
  }
  EXPECT_GT(again, 0u);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// The meters' clocks in the configured zone: a meter 30 s ahead reads so
// in its state message and its metric, once per clock check; one 10
// minutes behind is a warning in the log.
TEST(FleetClocks, OffsetInTheConfiguredZoneInStateAndMetrics) {
  // The simulated meters keep this process's local time plus their
  // offset; the gateway reads their clocks as UTC+8.
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  const double to_cst = 8 * 3600 - double(local.tm_gmtoff);
  dlt645sim::Bus bus;
  dlt645sim::MeterOptions ahead = MeterAt(1, dlt645::Edition::e2007);
  ahead.clock_offset_s = to_cst + 30;
  dlt645sim::MeterOptions behind = MeterAt(2, dlt645::Edition::e1997);
  behind.clock_offset_s = to_cst - 600;
  bus.Add(ahead);
  bus.Add(behind);
  Site site(bus.Responder(), LineKind::tcp);
  gwtest::Subscriber subscriber(site.broker().port(), {"gw/#"});
  GatewayProcess& gateway =
      site.Start(Toml()
                     .Top("timezone = \"CST-8\"\n")
                     .Mqtt(site.broker().url())
                     .Metrics(site.metrics_port())
                     .Bus("b", site.line().device(), kBusSettings)
                     .Meter("m1", Address(1), {"voltage-a"})
                     .Meter("m2", Address(2), {"voltage-a"}, kEdition1997));
  ASSERT_TRUE(subscriber.WaitCount("gw/m1/state", 3, milliseconds(kWaitMs)))
      << gateway.err();
  using nlohmann::json;
  const auto states = subscriber.Payloads("gw/m1/state");
  const json first = json::parse(states[0]);
  ASSERT_TRUE(first.contains("clock_offset")) << first;
  EXPECT_NEAR(first["clock_offset"].get<double>(), 30, 2) << first;
  // Read once per clock check (1h by default), not every cycle.
  for (size_t i = 1; i < states.size(); ++i)
    EXPECT_FALSE(json::parse(states[i]).contains("clock_offset")) << states[i];

  std::string metrics;
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    return SampleOf(m, "dlt645_meter_clock_offset_seconds", {"meter=\"m2\""})
        .has_value();
  })) << metrics;
  const auto m1 =
      SampleOf(metrics, "dlt645_meter_clock_offset_seconds", {"meter=\"m1\""});
  const auto m2 =
      SampleOf(metrics, "dlt645_meter_clock_offset_seconds", {"meter=\"m2\""});
  ASSERT_TRUE(m1 && m2) << metrics;
  EXPECT_NEAR(*m1, 30, 2);
  EXPECT_NEAR(*m2, -600, 2);
  EXPECT_TRUE(gateway.WaitForLog("b: meter m2: its clock is ", 0, kWaitMs))
      << gateway.err();
  EXPECT_NE(gateway.err().find("s behind the gateway's"), std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.err().find("meter m1: its clock is"), std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// time_sync with time_sync_force: the broadcast goes out at start and every
// meter of the bus, of either edition, takes it; counted in the metrics.
TEST(FleetClocks, TimeBroadcastReachesEveryMeterOfTheBus) {
  dlt645sim::Bus bus;
  for (int n = 1; n <= 3; ++n) {
    dlt645sim::MeterOptions o =
        MeterAt(n, n == 2 ? dlt645::Edition::e1997 : dlt645::Edition::e2007);
    o.clock_offset_s = 100 * n;  // all wrong before the broadcast
    bus.Add(o);
  }
  Site site(bus.Responder(), LineKind::tcp);
  Toml text;
  text.Metrics(site.metrics_port())
      .Bus("b", site.line().device(),
           std::string(kBusSettings) +
               "time_sync = \"1h\"\ntime_sync_force = true\n");
  for (int n = 1; n <= 3; ++n)
    text.Meter("m" + std::to_string(n), Address(n), {"voltage-a"},
               n == 2 ? kEdition1997 : "");
  GatewayProcess& gateway = site.Start(text);
  std::string metrics;
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    return Is(SampleOf(m, "dlt645_gateway_time_broadcasts_total",
                       {"bus=\"b\""}),
              1) &&
           Is(SampleOf(m, "dlt645_meter_up", {"meter=\"m3\""}), 1);
  })) << metrics
      << gateway.err();
  for (size_t i = 0; i < bus.size(); ++i) {
    EXPECT_EQ(bus.meter(i).broadcasts(), 1) << i;
    EXPECT_LT(std::fabs(bus.meter(i).clock_offset()), 2) << i;
  }
  EXPECT_FALSE(
      SampleOf(metrics, "dlt645_gateway_time_sync_skipped_total", {"bus=\"b\""})
          .value_or(0) > 0);
  EXPECT_NE(gateway.err().find("b: time broadcast: "), std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// A DTU that dials in with its registration and sends heartbeats between
// exchanges: its meters are read through it, go offline when it drops and
// come back by themselves when it dials again; a DTU with the wrong
// registration is refused; the line listens throughout.
TEST(FleetDtu, DialsInDropsAndDialsAgain) {
  Site site(2, LineKind::dtu);
  GatewayProcess& gateway = site.Start(
      site.Config({"voltage-a"}, std::string("registration = \"DTU-0042\"\n"
                                             "heartbeat = \"hb\"\n") +
                                     kBusSettings)
          .Metrics(site.metrics_port()));
  ASSERT_TRUE(gateway.WaitForLog("b: listening on", 0, kWaitMs))
      << gateway.err();
  // No DTU yet: its meters are offline.
  std::string metrics;
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    return Is(SampleOf(m, "dlt645_meter_up", {"meter=\"m2\""}), 0) &&
           Is(SampleOf(m, "dlt645_gateway_dtu_connected", {"bus=\"b\""}), 0);
  })) << metrics
      << gateway.err();
  EXPECT_FALSE(SampleOf(metrics, "dlt645_gateway_dtu_info"));
  // Scrapes until both meters are up (1) or down (0).
  const auto both_up = [&](double up) {
    return site.ScrapeUntil([&](const std::string& m) {
      metrics = m;
      return Is(SampleOf(m, "dlt645_meter_up", {"meter=\"m1\""}), up) &&
             Is(SampleOf(m, "dlt645_meter_up", {"meter=\"m2\""}), up);
    });
  };

  dlt645sim::DtuOptions dtu;
  dtu.registration = "DTU-0042";
  dtu.heartbeat = "hb";
  dtu.heartbeat_ms = 20;  // several between the exchanges of a cycle
  dtu.redial_ms = 1500;   // gone long enough for the meters to go offline
  gwtest::MeterLine& line = site.line();
  line.Dial(dtu);
  EXPECT_TRUE(both_up(1)) << metrics << gateway.err();
  EXPECT_TRUE(
      Is(SampleOf(metrics, "dlt645_voltage_volts", {"meter=\"m2\""}), 222.5))
      << metrics;
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_gateway_dtu_connected"), 1));
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_gateway_dtu_info",
                          {"bus=\"b\"", "peer=\"127.0.0.1\""}),
                 1))
      << metrics;
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_gateway_dtu_connections_total"), 1));

  // It drops in the middle of an exchange, and dials again a while later.
  const size_t mark = gateway.err().size();
  site.meters().HangUpNext();
  EXPECT_TRUE(both_up(0)) << metrics << gateway.err();
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_gateway_dtu_connected"), 0));
  EXPECT_FALSE(SampleOf(metrics, "dlt645_gateway_dtu_info")) << metrics;
  EXPECT_TRUE(both_up(1)) << metrics << gateway.err();
  EXPECT_TRUE(Is(SampleOf(metrics, "dlt645_gateway_dtu_connections_total"), 2));
  EXPECT_EQ(line.connections(), 2);
  line.Drop();

  // One with the wrong registration is refused.
  dtu.registration = "DTU-9999";
  line.Dial(dtu);
  EXPECT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    return SampleOf(m, "dlt645_gateway_dtu_refused_total").value_or(0) >= 1;
  })) << gateway.err();
  line.Drop();

  const std::string log = gateway.err();
  EXPECT_NE(log.find("b: DTU 127.0.0.1:", mark), std::string::npos) << log;
  EXPECT_NE(log.find(" gone\n", mark), std::string::npos) << log;
  EXPECT_NE(log.find(" connected\n", mark), std::string::npos) << log;
  EXPECT_NE(log.find("b: DTU connection from 127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("refused: registration wrong or missing"),
            std::string::npos)
      << log;
  // The line listened throughout: never closed and opened again.
  EXPECT_EQ(log.find("line listen://"), std::string::npos) << log;
  EXPECT_EQ(log.find("b: listening on"), log.rfind("b: listening on")) << log;
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// A "DTU" that registers, then sends frame-like junk as fast as the
// connection takes it: a 0x68, eight bytes, 0x68 0x91 0x08, ten bytes,
// 0x16, over and over; every start a false one. It stops when it goes.
class Babbler {
 public:
  Babbler(int port, const std::string& registration) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("the babbler cannot connect");
    thread_ = std::thread([this, registration] {
      Send(reinterpret_cast<const uint8_t*>(registration.data()),
           registration.size());
      const uint8_t junk[] = {0x68, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x68, 0x91, 0x08, 0x33, 0x34, 0x35, 0x36,
                              0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x16};
      uint8_t chunk[sizeof junk * 64];
      for (size_t i = 0; i < sizeof chunk; ++i)
        chunk[i] = junk[i % sizeof junk];
      while (!stop_ && Send(chunk, sizeof chunk)) sent_ += sizeof chunk;
    });
  }
  ~Babbler() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  size_t sent() const { return sent_; }

 private:
  bool Send(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const ssize_t k = send(fd_, bytes, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      bytes += k;
      n -= size_t(k);
    }
    return true;
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The port of a listen://127.0.0.1:PORT device.
int PortOf(const std::string& device) {
  return std::stoi(device.substr(device.rfind(':') + 1));
}

TEST(FleetDtu, ABabblingLineLeavesTheOtherBusesEveryReading) {
  // A serial bus, a serial server and a DTU that answer, beside a DTU that
  // babbles. The others' timeouts are long enough for a loaded machine and
  // far shorter than the babbling bus's exchanges.
  Site site(1, LineKind::pty);
  Meters tcp_meters(1), dtu_meters(1);
  gwtest::MeterLine tcp(LineKind::tcp, tcp_meters.Responder());
  gwtest::MeterLine dtu(LineKind::dtu, dtu_meters.Responder());
  gwtest::MeterLine babbling(LineKind::dtu, Meters(0).Responder());
  const std::string answering = "interval = \"100ms\"\ntimeout_ms = 1000\n";
  const std::string listening = "registration = \"DTU-0042\"\n";
  GatewayProcess& gateway =
      site.Start(Toml()
                     .Metrics(site.metrics_port())
                     .Bus("serial", site.line().device(), answering)
                     .Meter("serial-m", Address(1), {"voltage-a"})
                     .Bus("tcp", tcp.device(), answering)
                     .Meter("tcp-m", Address(1), {"voltage-a"})
                     .Bus("dtu", dtu.device(), answering + listening)
                     .Meter("dtu-m", Address(1), {"voltage-a"})
                     .Bus("babble", babbling.device(),
                          listening + "interval = \"100ms\"\ntimeout_ms = 500\n"
                                      "exchange_timeout_ms = 1000\n")
                     .Meter("babble-m", Address(1), {"voltage-a"}));
  ASSERT_TRUE(gateway.WaitForLog("babble: listening on", 0, kWaitMs))
      << gateway.err();
  dlt645sim::DtuOptions options;
  options.registration = "DTU-0042";
  dtu.Dial(options);

  const std::vector<std::string> buses = {"serial", "tcp", "dtu"};
  // Values asked and values that failed on the answering buses.
  const auto counts = [&](const std::string& m, double* reads, double* errors) {
    *reads = *errors = 0;
    std::istringstream lines(m);
    for (std::string l; std::getline(lines, l);) {
      const bool read = l.rfind("dlt645_meter_reads_total{", 0) == 0;
      const bool error = l.rfind("dlt645_read_errors_total{", 0) == 0;
      if (!read && !error) continue;
      if (l.find("bus=\"babble\"") != std::string::npos) continue;
      (read ? *reads : *errors) += std::stod(l.substr(l.rfind(' ') + 1));
    }
  };
  std::string metrics;
  ASSERT_TRUE(site.ScrapeUntil([&](const std::string& m) {
    metrics = m;
    for (const std::string& b : buses)
      if (!Is(SampleOf(m, "dlt645_meter_up", {"bus=\"" + b + "\""}), 1))
        return false;
    return true;
  })) << metrics
      << gateway.err();

  double reads_before = 0, errors_before = 0;
  counts(site.Scrape(), &reads_before, &errors_before);
  {
    Babbler babbler(PortOf(babbling.device()), "DTU-0042");
    // Until the babbler has been taken, has said a good deal and has had
    // its bus's reads fail for it, and the others have gone on for many
    // cycles meanwhile.
    const auto start = Clock::now();
    ASSERT_TRUE(site.ScrapeUntil([&](const std::string& m) {
      metrics = m;
      return Is(SampleOf(m, "dlt645_gateway_dtu_connected", {"bus=\"babble\""}),
                1) &&
             babbler.sent() > 4u << 20 &&
             Clock::now() - start > milliseconds(3000) &&
             SampleOf(m, "dlt645_read_errors_total",
                      {"bus=\"babble\"", "kind=\"babbling\""})
                     .value_or(0) > 0;
    })) << metrics
        << gateway.err();
    double reads = 0, errors = 0;
    counts(site.Scrape(), &reads, &errors);
    EXPECT_EQ(errors, errors_before) << site.Scrape() << gateway.err();
    // Each bus went on reading: ten cycles a second, a few at least.
    EXPECT_GE(reads - reads_before, 3 * 10) << site.Scrape();
    // The babbling is shown on the status document too.
    const std::string status =
        gwtest::Request(site.metrics_port(),
                        "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(status.find("\"babbling\":"), std::string::npos) << status;
  }
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

TEST(FleetWiring, AMeterAnsweringInAnothersPlaceIsNamedWhenItGoesOffline) {
  // After a wiring change meter 2 hears every request for meter 1 and
  // answers it with its own address.
  Site site(
      [](const dlt645sim::Request& r) {
        dlt645sim::Bytes f = {0x68, 0x02, 0, 0, 0, 0, 0, 0x68, 0x91, 0x06};
        f.insert(f.end(), r.frame.begin() + 10, r.frame.begin() + 14);
        f.push_back(0x00 + 0x33);
        f.push_back(0x23 + 0x33);
        uint8_t sum = 0;
        for (uint8_t b : f) sum = uint8_t(sum + b);
        f.push_back(sum);
        f.push_back(0x16);
        return dlt645sim::Script{dlt645sim::Send(f)};
      },
      LineKind::tcp);
  GatewayProcess& gateway =
      site.Start(Toml()
                     .Metrics(site.metrics_port())
                     .Bus("b", site.line().device(), kBusSettings)
                     .Meters(1, {"voltage-a"}));
  EXPECT_TRUE(gateway.WaitForLog("m1 (000000000001) offline", 0, kWaitMs))
      << gateway.err();
  EXPECT_NE(gateway.err().find("meter 000000000002 answered instead"),
            std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// The decision behind time_sync: ntp_adjtime's state and status flags.
TEST(FleetClocks, SystemClockIsSynchronisedOnlyWhenTheKernelSaysSo) {
  const struct {
    int state;
    int status;
    bool synchronised;
  } cases[] = {
      {TIME_OK, 0, true},
      {TIME_OK, STA_PLL, true},
      {TIME_INS, STA_PLL | STA_INS, true},  // a leap second announced
      {TIME_OK, STA_UNSYNC, false},
      {TIME_ERROR, 0, false},
      {TIME_ERROR, STA_UNSYNC, false},
      {-1, 0, false},  // the call failed
  };
  for (const auto& c : cases)
    EXPECT_EQ(gw::ClockSynchronised(c.state, c.status), c.synchronised)
        << c.state << " " << c.status;
}

}  // namespace
