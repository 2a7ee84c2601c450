// SPDX-License-Identifier: Apache-2.0
// The metrics sink, scraped over HTTP on a port of 127.0.0.1 from a server
// of the test's own, as the program serves it from its own.
#include "web/metrics.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "broker.h"
#include "config/config.h"
#include "fixture.h"
#include "held_build.h"
#include "raw_line.h"
#include "scrape.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Bad;
using gwtest::Good;
using gwtest::Reading;

using gwtest::Scrape;

// getline drops the newline, so callers compare lines without it. A last line that lacks one is
// still returned, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The whole line has to be equal, so an expected value of 1 is not met by 12, and the way a number
// is written (1.25, not 1.250) is checked along with its size.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// Whether a sample of `series` (name and labels, as written) is there.
bool HasSeries(const std::string& text, const std::string& series) {
  // The space after the series ends the match, so a name that only begins another name, or a name
  // given without the labels it is written with, is not taken for it.
  for (const std::string& l : Lines(text))
    if (l.rfind(series + " ", 0) == 0) return true;
  return false;
}

// The labels come without their braces so that Series can put more behind them. The order meter,
// address, bus is part of the expected text, because samples are compared as written.
const std::string kMainLabels =
    R"(meter="main",address="000000123456",bus="bus1")";

// An extra label has to bring its own leading comma: `,phase="a"` gives
// {meter="main",address="000000123456",bus="bus1",phase="a"}.
std::string Series(const std::string& name, const std::string& extra = "") {
  return name + "{" + kMainLabels + extra + "}";
}

// What a Prometheus server would refuse in a text exposition: a sample
// whose family has no TYPE before it, a family typed or described twice or
// split by another, a series twice, a value that is not a number, a label
// value with an unescaped quote, a histogram series without its +Inf
// bucket or whose count is not that bucket's; "" when there is none.
std::string ExpositionFault(const std::string& text) {
  std::map<std::string, std::string> types;
  // A name enters the ended set when the samples of another family follow it; if it turns up again
  // after that, the family was split.
  std::set<std::string> series, helps, ended;
  std::string current;  // the family whose samples come now
  std::map<std::string, std::string> inf, count;  // histogram series: value
  for (const std::string& l : Lines(text)) {
    if (l.rfind("# HELP ", 0) == 0) {
      // The name starts after the seven characters of "# HELP " and runs to the next space: for
      // dlt645_meter_up that space is at 22, so 15 characters are taken. Without a description the
      // rest of the line is the name.
      const std::string name = l.substr(7, l.find(' ', 7) - 7);
      if (!helps.insert(name).second) return "described twice: " + l;
      continue;
    }
    if (l.rfind("# TYPE ", 0) == 0) {
      std::istringstream in(l.substr(7));
      std::string name, type;
      in >> name >> type;
      if (!types.emplace(name, type).second) return "typed twice: " + l;
      continue;
    }
    if (l.empty() || l[0] == '#') continue;
    // The value follows the last space, not the first, because label values may contain spaces
    // themselves. Samples are therefore expected without a timestamp behind the value.
    const size_t space = l.rfind(' ');
    const std::string key = l.substr(0, space);
    std::string name = key.substr(0, key.find('{'));
    std::string suffix;
    // A histogram's samples carry a suffix that its TYPE line lacks, so the suffix is cut to find
    // the family: dlt645_exchange_duration_seconds_bucket loses its last 7 characters. A name that
    // has a TYPE of its own is left whole, so a counter that merely ends in _count or _sum is not
    // cut.
    for (const char* s : {"_bucket", "_sum", "_count"}) {
      const std::string x = s;
      if (name.size() > x.size() && types.count(name) == 0 &&
          name.compare(name.size() - x.size(), x.size(), x) == 0) {
        name.resize(name.size() - x.size());
        suffix = x;
      }
    }
    if (types.count(name) == 0) return "no TYPE before: " + l;
    // Samples of one family must stand together. For families in the order A, B, A, the step to B
    // files A as ended, and the second A is then found there and reported. The empty name from
    // before the first sample is filed too, but is not a fault.
    if (name != current) {
      if (!ended.insert(current).second && !current.empty())
        return "split: " + l;
      if (ended.count(name) > 0) return "split: " + l;
      current = name;
    }
    // The key is the name with its labels as written, so two samples that differ only in their
    // value count as the same series.
    if (!series.insert(key).second) return "twice: " + l;
    // Label values: every quote is escaped or opens or closes one.
    for (size_t i = key.find('{'); i != std::string::npos && i < key.size();) {
      const size_t open = key.find("=\"", i);
      if (open == std::string::npos) break;
      // A backslash takes the next character with it, so the quote in a\"b does not end the value,
      // while the one in a"b does. The closing quote must then be followed by a comma or the
      // brace; a stray quote leaves some other character there, or runs to the end of the key.
      size_t j = open + 2;
      while (j < key.size() && key[j] != '"') j += key[j] == '\\' ? 2 : 1;
      if (j + 1 >= key.size() || (key[j + 1] != ',' && key[j + 1] != '}'))
        return "label value: " + l;
      // The search goes on behind the closing quote, so an equals sign and quote inside a label
      // value are not mistaken for the start of another label.
      i = j + 1;
    }
    char* end = nullptr;
    const std::string value = l.substr(space + 1);
    // strtod also accepts +Inf and NaN, which the format allows as values. Whatever it leaves
    // unread, such as a unit, makes the sample a fault.
    std::strtod(value.c_str(), &end);
    if (space == std::string::npos || *end != '\0') return "no value: " + l;
    if (types[name] == "histogram") {
      std::string labels = key.substr(name.size() + suffix.size());
      if (suffix == "_bucket") {
        // Cutting the le label off gives the bucket the same key as its _count sample:
        // `{bus="bus1",le="+Inf"}` becomes `{bus="bus1"}`. This relies on le being the last label
        // with at least one before it. Buckets with a finite bound are not looked at further.
        const size_t le = labels.find(",le=\"+Inf\"}");
        if (le != std::string::npos)
          inf[name + labels.substr(0, le) + "}"] = value;
      } else if (suffix == "_count") {
        count[name + labels] = value;
      }
    }
  }
  for (const auto& [s, v] : count) {
    const auto it = inf.find(s);
    if (it == inf.end()) return "no +Inf bucket: " + s;
    // Both values are compared as text, so the count has to be written in the same way as the
    // bucket, not only be equal as a number.
    if (it->second != v) return "+Inf bucket is not the count: " + s;
  }
  // By now each count has found its +Inf bucket under the same key, so a difference in size can
  // only be a bucket series left over with no count.
  if (inf.size() != count.size()) return "a histogram without its count";
  return "";
}

// A board with `snapshot` on it, as the MQTT sink would leave it.
std::shared_ptr<gw::MqttBoard> Board(const gw::MqttSnapshot& snapshot) {
  auto board = std::make_shared<gw::MqttBoard>();
  board->Publish(snapshot);
  return board;
}

gw::MqttSnapshot Queue(size_t queued, uint64_t dropped) {
  gw::MqttSnapshot s;
  s.queued = queued;
  s.dropped = dropped;
  return s;
}

// Holds one sink and one server for a test. Start does for most tests what Make and Serve do
// apart; a test calls those two itself when it has to set up the sink before the first request, or
// to serve other paths beside /metrics.
class MetricsSinkTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<const gw::MqttBoard> mqtt = nullptr,
             const std::vector<gw::BusConfig>& buses = {}) {
    Make(std::move(mqtt), buses);
    Serve();
  }
  // The sink alone, not yet served.
  void Make(std::shared_ptr<const gw::MqttBoard> mqtt = nullptr,
            const std::vector<gw::BusConfig>& buses = {}) {
    // The server goes before the sink is replaced, because its handler came from the old sink.
    // This matters when a test calls Start more than once, as the spool test does.
    server_.reset();
    sink_ = std::make_unique<gw::MetricsSink>(std::move(mqtt), buses,
                                              DLT645_VERSION);
  }
  // /metrics on a server of 127.0.0.1, with `more` paths beside it.
  void Serve(const std::map<std::string, gw::HttpHandler>& more = {}) {
    server_ = std::make_unique<gw::HttpServer>();
    server_->Handle("/metrics", sink_->Handler());
    for (const auto& [path, handler] : more) server_->Handle(path, handler);
    std::string error;
    // Port 0 lets the system choose a free port, so tests can run side by side; port() gives the
    // one chosen. A failed ASSERT here leaves only Serve, not the test that called it.
    ASSERT_TRUE(server_->Start("127.0.0.1:0", &error)) << error;
    ASSERT_GT(server_->port(), 0);
  }
  int port() const { return server_->port(); }
  // The global qualifier is needed: inside the class the plain name would find this member again,
  // which takes no port.
  std::string Scrape() { return ::Scrape(port()); }

  std::unique_ptr<gw::MetricsSink> sink_;
  std::unique_ptr<gw::HttpServer> server_;  // after the sink: goes first
};

TEST_F(MetricsSinkTest, ServesTheLatestValuesInBaseUnits) {
  Start();
  struct Case {
    gw::ValueReading value;
    std::string line;
  };
  // Meters count in kilowatts and kilowatt-hours, the metrics in watts and joules. -1.1270 becomes
  // -1127 by a factor of 1000, and 12345.67 becomes 44444412000 by 3600000. Trailing zeros go:
  // 1.250 is written 1.25.
  const Case cases[] = {
      {Good("voltage-a", "231.4"),
       Series("dlt645_voltage_volts", R"(,phase="a")") + " 231.4"},
      {Good("current-neutral", "1.250"),
       Series("dlt645_neutral_current_amperes") + " 1.25"},
      {Good("power-total", "-1.1270"), Series("dlt645_power_watts") + " -1127"},
      {Good("power-a", "0.5000"),
       Series("dlt645_phase_power_watts", R"(,phase="a")") + " 500"},
      {Good("reactive-power-b", "0.2289"),
       Series("dlt645_phase_reactive_power_vars", R"(,phase="b")") + " 228.9"},
      {Good("apparent-power-c", "1.0000"),
       Series("dlt645_phase_apparent_power_volt_amperes", R"(,phase="c")") +
           " 1000"},
      {Good("power-factor-a", "0.980"),
       Series("dlt645_phase_power_factor_ratio", R"(,phase="a")") + " 0.98"},
      {Good("phase-angle-b", "120.0"),
       Series("dlt645_phase_angle_degrees", R"(,phase="b")") + " 120"},
      {Good("frequency", "50.02"), Series("dlt645_frequency_hertz") + " 50.02"},
      {Good("max-demand-forward", "1.2345", "2026-12-20 13:45"),
       Series("dlt645_max_demand_forward_watts") + " 1234.5"},
      {Good("energy-forward", "12345.67"),
       Series("dlt645_energy_forward_joules_total", R"(,period="current")") +
           " 44444412000"},
      {Good("energy-forward-t2-prev1", "100.00"),
       Series("dlt645_tariff_energy_forward_joules_total",
              R"(,tariff="2",period="prev1")") +
           " 360000000"},
      {Good("energy-reverse", "0.01"),
       Series("dlt645_energy_reverse_joules_total", R"(,period="current")") +
           " 36000"},
      {Good("energy-combined", "-5.00"),
       Series("dlt645_energy_combined_joules", R"(,period="current")") +
           " -18000000"},
      {Good("energy-reactive1-t1", "10.00"),
       Series("dlt645_tariff_energy_reactive_combined1_var_seconds",
              R"(,tariff="1",period="current")") +
           " 36000000"},
  };
  // The values go in as one reading, so that the exposition holds their families together and the
  // check for split or repeated ones has something to work on.
  std::vector<gw::ValueReading> values;
  for (const Case& c : cases) values.push_back(c.value);
  values.push_back(Bad("current-a", DLT645_ETIMEOUT));
  values.push_back(Good("date", "2026-12-21"));
  sink_->OnReading(Reading("main", "000000123456", values));

  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  for (const Case& c : cases) EXPECT_TRUE(HasLine(text, c.line)) << c.line;
  for (const char* type : {"# TYPE dlt645_voltage_volts gauge",
                           "# TYPE dlt645_energy_forward_joules_total counter",
                           "# TYPE dlt645_energy_combined_joules gauge",
                           "# TYPE dlt645_read_errors_total counter"})
    EXPECT_TRUE(HasLine(text, type)) << type;
  EXPECT_TRUE(HasLine(text, Series("dlt645_meter_up") + " 1"));
  EXPECT_TRUE(HasLine(
      text, Series("dlt645_read_errors_total", R"(,kind="timeout")") + " 1"));
  // A failed value is absent, not zero; a text has no metric.
  EXPECT_FALSE(
      HasSeries(text, Series("dlt645_current_amperes", R"(,phase="a")")));
  // The date must leave no trace, in the samples or in the HELP and TYPE lines. The error kind
  // bad-date is the one place where the word may stand, so its lines are passed over.
  for (const std::string& l : Lines(text)) {
    if (l.find(R"(kind="bad-date")") == std::string::npos) {
      EXPECT_EQ(l.find("date"), std::string::npos) << l;
    }
  }
  // Start was given no board here, so no MQTT figures may be served, not even as zeros.
  EXPECT_EQ(text.find("mqtt"), std::string::npos);

  // The next cycle replaces the values and adds up the errors.
  sink_->OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "229.0"), Bad("current-a", DLT645_ETIMEOUT),
               Bad("power-total", DLT645_EABNORMAL)}));
  const std::string next = Scrape();
  EXPECT_TRUE(
      HasLine(next, Series("dlt645_voltage_volts", R"(,phase="a")") + " 229"));
  // power-total failed and frequency was not asked for this time; both must be gone instead of
  // keeping the value of the cycle before. The timeouts, by contrast, go from 1 to 2.
  EXPECT_FALSE(HasSeries(next, Series("dlt645_power_watts")));
  EXPECT_FALSE(HasSeries(next, Series("dlt645_frequency_hertz")));
  EXPECT_TRUE(HasLine(
      next, Series("dlt645_read_errors_total", R"(,kind="timeout")") + " 2"));
  EXPECT_TRUE(HasLine(
      next, Series("dlt645_read_errors_total", R"(,kind="abnormal")") + " 1"));
}

TEST_F(MetricsSinkTest, ServesBusesMetersAndTheMqttQueue) {
  Start(Board(Queue(7, 3)));
  // These three are exact in binary, so the sum is written as 0.875 without rounding noise.
  // Buckets are cumulative: none up to 0.1, the two of 0.125 up to 0.2 and still two up to 0.5,
  // then 0.625 makes three from 0.75 on.
  for (double s : {0.125, 0.125, 0.625}) sink_->OnExchange("bus1", s);
  // The cycle of 1.5 s is the one within le="2", and the one of 12 s joins it by le="20". The last
  // argument marks an overrun; bus2 has none and must still show a 0.
  sink_->OnCycle("bus1", 1.5, false);
  sink_->OnCycle("bus1", 12, true);
  sink_->OnCycle("bus2", 0.25, false);
  sink_->OnLine("bus1", true);
  sink_->OnLine("bus2", false);
  gw::MeterConfig meter;
  meter.name = "main";
  meter.address = "000000123456";
  sink_->OnAvailability("bus1", meter, false);

  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  const char* lines[] = {
      "# TYPE dlt645_exchange_duration_seconds histogram",
      R"(dlt645_exchange_duration_seconds_count{bus="bus1"} 3)",
      R"(dlt645_exchange_duration_seconds_sum{bus="bus1"} 0.875)",
      R"(dlt645_exchange_duration_seconds_bucket{bus="bus1",le="0.1"} 0)",
      R"(dlt645_exchange_duration_seconds_bucket{bus="bus1",le="0.2"} 2)",
      R"(dlt645_exchange_duration_seconds_bucket{bus="bus1",le="0.5"} 2)",
      R"(dlt645_exchange_duration_seconds_bucket{bus="bus1",le="0.75"} 3)",
      R"(dlt645_exchange_duration_seconds_bucket{bus="bus1",le="+Inf"} 3)",
      R"(dlt645_cycle_duration_seconds_count{bus="bus1"} 2)",
      R"(dlt645_cycle_duration_seconds_bucket{bus="bus1",le="2"} 1)",
      R"(dlt645_cycle_duration_seconds_bucket{bus="bus1",le="20"} 2)",
      R"(dlt645_cycle_overruns_total{bus="bus1"} 1)",
      R"(dlt645_cycle_overruns_total{bus="bus2"} 0)",
      R"(dlt645_bus_line_up{bus="bus1"} 1)",
      R"(dlt645_bus_line_up{bus="bus2"} 0)",
      R"(dlt645_meter_up{meter="main",address="000000123456",bus="bus1"} 0)",
      "# TYPE dlt645_mqtt_queued gauge",
      "dlt645_mqtt_queued 7",
      "# TYPE dlt645_mqtt_dropped_total counter",
      "dlt645_mqtt_dropped_total 3",
  };
  for (const char* line : lines) EXPECT_TRUE(HasLine(text, line)) << line;
}

TEST_F(MetricsSinkTest, ServesTheSpoolOnlyWhereThereIsOne) {
  // The figures are the same in both rounds and only the flag differs, so each comparison with it
  // shows that the flag alone decides whether the spool's lines are there. The queue's line is
  // expected either way.
  for (const bool spool : {false, true}) {
    gw::MqttSnapshot c;
    c.queued = 2;
    c.spool = spool;
    c.spooled = 40;
    c.spooled_bytes = 28000;
    c.spool_unstored = 12;
    c.spool_corrupt = 3;
    Start(Board(c));
    const std::string text = Scrape();
    EXPECT_TRUE(HasLine(text, "dlt645_mqtt_queued 2")) << text;
    EXPECT_EQ(HasLine(text, "dlt645_mqtt_spooled 40"), spool) << text;
    EXPECT_EQ(HasLine(text, "dlt645_mqtt_spooled_bytes 28000"), spool) << text;
    EXPECT_EQ(HasLine(text, "dlt645_mqtt_spool_unstored_total 12"), spool)
        << text;
    EXPECT_EQ(HasLine(text, "dlt645_mqtt_spool_corrupt_total 3"), spool)
        << text;
  }
}

TEST_F(MetricsSinkTest, ScrapesWhileBusesReport) {
  Start(Board(Queue(0, 0)));
  std::vector<std::thread> buses;
  for (int bus = 0; bus < 3; ++bus) {
    // The bus number is captured by value, since the loop changes it while the threads already
    // run. Each thread reports for a bus and a meter of its own, so what it leaves behind does not
    // depend on how the threads interleave.
    buses.emplace_back([&, bus] {
      const std::string name = "bus" + std::to_string(bus);
      for (int i = 0; i < 2000; ++i) {
        sink_->OnReading(Reading("m" + std::to_string(bus), "000000000001",
                                 {Good("voltage-a", std::to_string(i) + ".0")},
                                 true, 0, name));
        sink_->OnExchange(name, 0.1);
        sink_->OnCycle(name, 0.1, i % 2 == 0);
      }
    });
  }
  // While the buses report, the values are still moving, so these scrapes only have to be
  // answered. Exact numbers are checked after the join.
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(Scrape().find("# TYPE"), std::string::npos);
  for (std::thread& t : buses) t.join();
  const std::string text = Scrape();
  // Each thread's last value is that of i = 1999, written without its ".0", and the count is that
  // of its 2000 exchanges: none may be lost to a scrape that ran beside them.
  for (int bus = 0; bus < 3; ++bus) {
    const std::string b = std::to_string(bus);
    EXPECT_TRUE(HasLine(text, "dlt645_voltage_volts{meter=\"m" + b +
                                  "\",address=\"000000000001\",bus=\"bus" + b +
                                  "\",phase=\"a\"} 1999"))
        << text;
    EXPECT_TRUE(HasLine(
        text,
        "dlt645_exchange_duration_seconds_count{bus=\"bus" + b + "\"} 2000"));
  }
}

// A scrape holds the sink's data while it writes the exposition (a
// head-end's takes tens of milliseconds): its callers never wait for it.
// What they hand over meanwhile is all in the next scrape, in the order it
// came: the latest value, every read, error and exchange counted.
TEST_F(MetricsSinkTest, BusesNeverWaitForAScrapeAndLoseNothing) {
  Make();
  gwtest::HeldBuild held;
  // The hook has to be in place before the server runs, so that the first scrape is already one
  // that is held.
  sink_->SetBuildHookForTest(held.Hook());
  Serve();
  std::string during;
  // The scrape needs a thread of its own, because the test goes on to call the sink while that
  // scrape is still being built.
  std::thread scrape([&] { during = Scrape(); });
  ASSERT_TRUE(held.WaitHeld());
  constexpr int kCycles = 50;
  gw::MeterConfig main;
  main.name = "main";
  main.address = "000000123456";
  const bool returned = held.Returns([&] {
    for (int i = 1; i <= kCycles; ++i) {
      // current-a times out in the odd cycles.
      sink_->OnReading(
          Reading("main", "000000123456",
                  {Good("voltage-a", std::to_string(200 + i) + ".0"),
                   i % 2 == 1 ? Bad("current-a", DLT645_ETIMEOUT)
                              : Good("current-a", "1.000")},
                  true, i));
      sink_->OnExchange("bus1", 0.1);
      sink_->OnCycle("bus1", 1.5, i % 5 == 0);
    }
    sink_->OnAvailability("bus1", main, true);
    sink_->OnLine("bus1", true);
    sink_->OnTimeSync("bus1", true);
  });
  // The text of the held scrape is written by the other thread, so it may be read only after this
  // join.
  scrape.join();
  EXPECT_TRUE(returned) << "a bus's call waited for the scrape";
  // The exposition being written when they came has none of it.
  EXPECT_FALSE(HasSeries(during, Series("dlt645_meter_up"))) << during;

  const std::string text = Scrape();
  // Of 50 cycles with two values each come 100 reads, 25 timeouts from the odd cycles, 10 overruns
  // from the multiples of 5, and 250 as the last voltage. The number of cycles must stay even, or
  // the last one would time out and current-a would have no series; it must also divide by 5.
  const std::string lines[] = {
      {Series("dlt645_voltage_volts", ",phase=\"a\"") + " " +
       std::to_string(200 + kCycles)},
      {Series("dlt645_current_amperes", ",phase=\"a\"") + " 1"},
      {Series("dlt645_meter_reads_total") + " " + std::to_string(2 * kCycles)},
      {Series("dlt645_read_errors_total", ",kind=\"timeout\"") + " " +
       std::to_string(kCycles / 2)},
      {Series("dlt645_meter_up") + " 1"},
      {"dlt645_exchange_duration_seconds_count{bus=\"bus1\"} " +
       std::to_string(kCycles)},
      {"dlt645_cycle_duration_seconds_count{bus=\"bus1\"} " +
       std::to_string(kCycles)},
      {"dlt645_cycle_overruns_total{bus=\"bus1\"} " +
       std::to_string(kCycles / 5)},
      {"dlt645_bus_line_up{bus=\"bus1\"} 1"},
      {"dlt645_gateway_time_broadcasts_total{bus=\"bus1\"} 1"},
  };
  for (const std::string& line : lines)
    EXPECT_TRUE(HasLine(text, line)) << line;
}

// What the buses hand over waits for a scrape only while one is being
// written: with none ever asked, the sink holds no more after a thousand
// cycles than after the first few.
TEST_F(MetricsSinkTest, AScraperThatNeverComesCostsNoMemory) {
  Start();
  const auto in_use = [] {
    // The sum takes in both the ordinary blocks in use and the large ones the allocator maps
    // separately; counting only the first would miss a big buffer.
    const struct mallinfo2 i = mallinfo2();
    return i.uordblks + i.hblkhd;
  };
  const auto cycles = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      sink_->OnReading(Reading(
          "main", "000000123456",
          {Good("voltage-a", "230.0"), Bad("current-a", DLT645_ETIMEOUT)}, true,
          i));
      sink_->OnExchange("bus1", 0.1);
      sink_->OnCycle("bus1", 1.5, false);
    }
  };
  // The first cycles let the sink allocate what it keeps once per meter, bus and error kind.
  // Measuring after them leaves only growth from cycle to cycle in the difference.
  cycles(0, 30);
  const size_t before = in_use();
  cycles(30, 1030);
  const size_t after = in_use();
  // A reading held as it came takes a hundred bytes and more: a thousand,
  // a hundred KiB. Under sanitizers or valgrind the figures may be all 0.
  EXPECT_LT(after > before ? after - before : 0, 16u * 1024)
      << before << " bytes in use before, " << after << " after";
}

gw::BusConfig Bus(const std::string& name,
                  std::vector<std::pair<std::string, std::string>> meters) {
  gw::BusConfig bus;
  bus.name = name;
  for (const auto& [meter, address] : meters) {
    gw::MeterConfig m;
    m.name = meter;
    m.address = address;
    bus.meters.push_back(m);
  }
  return bus;
}

TEST_F(MetricsSinkTest, ConfiguredMetersHaveTheirSeriesFromTheStart) {
  Start({}, {Bus("bus1", {{"main", "000000123456"}, {"sub", "000000000002"}}),
             Bus("bus2", {{"pump", "000000000003"}})});
  // Every error kind a read can leave on a value, at zero per meter.
  const char* const kinds[] = {
      "timeout", "gap",    "bound",   "check-sum",     "bad-frame", "abnormal",
      "hang-up", "io",     "not-bcd", "not-connected", "bad-date",  "not-ours",
      "absent",  "silent", "no-peer", "babbling"};
  const std::string meters[] = {
      kMainLabels, R"(meter="sub",address="000000000002",bus="bus1")",
      R"(meter="pump",address="000000000003",bus="bus2")"};
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  EXPECT_TRUE(HasLine(text, "# TYPE dlt645_gateway_build_info gauge"));
  EXPECT_TRUE(
      HasLine(text, std::string("dlt645_gateway_build_info{version=\"") +
                        DLT645_VERSION + "\"} 1"));
  for (const std::string& m : meters) {
    EXPECT_TRUE(HasLine(text, "dlt645_meter_up{" + m + "} 0")) << m;
    for (const char* kind : kinds)
      EXPECT_TRUE(HasLine(
          text, "dlt645_read_errors_total{" + m + ",kind=\"" + kind + "\"} 0"))
          << m << " " << kind;
  }

  // A reading counts on top of the zeros.
  sink_->OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "230.0"), Bad("current-a", DLT645_ETIMEOUT)}));
  const std::string next = Scrape();
  EXPECT_EQ(ExpositionFault(next), "");
  EXPECT_TRUE(HasLine(next, Series("dlt645_meter_up") + " 1"));
  EXPECT_TRUE(HasLine(
      next, Series("dlt645_read_errors_total", R"(,kind="timeout")") + " 1"));
  // The reading may raise only its own kind on its own meter: gap stays at 0 for main, and pump,
  // which was not read, stays down.
  EXPECT_TRUE(HasLine(
      next, Series("dlt645_read_errors_total", R"(,kind="gap")") + " 0"));
  EXPECT_TRUE(HasLine(next, "dlt645_meter_up{" + meters[2] + "} 0"));
}

TEST_F(MetricsSinkTest, AReloadWithOtherMetersChangesOnlyTheirSeries) {
  Start({}, {Bus("bus1", {{"main", "000000123456"}, {"sub", "000000000002"}}),
             Bus("bus2", {{"pump", "000000000003"}})});
  sink_->OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "230.0"), Bad("current-a", DLT645_ETIMEOUT)}));
  // Without a cycle bus2 would have only its meter's series; this gives it figures of its own,
  // which the reload has to take away as well.
  sink_->OnCycle("bus2", 0.5, false);
  const std::string sub = R"(meter="sub",address="000000000002",bus="bus1")";
  const std::string pump = R"(meter="pump",address="000000000003",bus="bus2")";
  // The old sub and its address must be there before the reload, or their absence afterwards would
  // prove nothing.
  ASSERT_TRUE(HasLine(Scrape(), "dlt645_meter_up{" + sub + "} 0"));

  // main stays; sub moves to another address; pump and its bus go; barn
  // comes.
  sink_->Reconfigure({Bus("bus1", {{"main", "000000123456"},
                                   {"sub", "000000000009"},
                                   {"barn", "000000000007"}})});
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  // main is in both configurations, so its state, its counters and its last value carry over: 2
  // reads and 1 timeout, not 0. A counter that started again would look like a restart to whoever
  // scrapes it.
  EXPECT_TRUE(HasLine(text, Series("dlt645_meter_up") + " 1"));
  EXPECT_TRUE(HasLine(
      text, Series("dlt645_read_errors_total", R"(,kind="timeout")") + " 1"));
  EXPECT_TRUE(HasLine(text, Series("dlt645_meter_reads_total") + " 2"));
  EXPECT_TRUE(HasSeries(text, Series("dlt645_voltage_volts", R"(,phase="a")")));
  // A meter is told apart by its address as well as its name, so sub at a new address starts as a
  // new series at 0, just as barn does.
  EXPECT_TRUE(HasLine(
      text,
      R"(dlt645_meter_up{meter="sub",address="000000000009",bus="bus1"} 0)"));
  EXPECT_TRUE(HasLine(
      text,
      R"(dlt645_meter_up{meter="barn",address="000000000007",bus="bus1"} 0)"));
  for (const std::string& gone : {sub, pump})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  // This covers the series of the bus itself, such as its cycle durations, which carry no meter
  // label and so escape the search for the old meters.
  EXPECT_EQ(text.find("bus=\"bus2\""), std::string::npos);
}

TEST_F(MetricsSinkTest, AnswersHeadAndRefusesOtherMethodsAndPaths) {
  Make();
  // A path beside /metrics whose body stays the same from one request to
  // the next (the process's figures in /metrics change).
  Serve({{"/same", [](const gw::HttpRequest&) {
            gw::HttpResponse r;
            r.body = "the same body\n";
            return r;
          }}});
  const auto request = [this](const std::string& line) {
    return gwtest::Request(port(), line +
                                       "\r\nHost: 127.0.0.1\r\nConnection: "
                                       "close\r\n\r\n");
  };
  // A reply without the blank line is returned whole. The checks for an empty body then fail on it
  // instead of passing for lack of a body.
  const auto body_of = [](const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
  };
  const std::string get = request("GET /metrics HTTP/1.1");
  const std::string head = request("HEAD /metrics HTTP/1.1");
  ASSERT_NE(get.find("\r\n\r\n"), std::string::npos) << get;
  EXPECT_NE(body_of(get).find("dlt645_gateway_build_info"), std::string::npos);
  // HEAD: the headers of the GET, no body.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; "
                      "charset=utf-8\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");
  const std::string same = body_of(request("GET /same HTTP/1.1"));
  EXPECT_EQ(same, "the same body\n");
  const std::string same_head = request("HEAD /same HTTP/1.1");
  // The length announced for HEAD must be that of the body GET sends, 14 bytes here, although HEAD
  // sends none of it.
  EXPECT_NE(
      same_head.find("Content-Length: " + std::to_string(same.size()) + "\r\n"),
      std::string::npos)
      << same_head;
  EXPECT_EQ(body_of(same_head), "");
  // A known path with a method it does not serve gets 405, an unknown path 404, so the two
  // refusals can be told apart.
  EXPECT_EQ(request("POST /metrics HTTP/1.1").rfind("HTTP/1.1 405 ", 0), 0u);
  EXPECT_EQ(request("GET /other HTTP/1.1").rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST_F(MetricsSinkTest, ScrapedWhileFiftyClientsTrickleTheirRequests) {
  // A configured meter has its line from the start, so the scrape at the end has a known line to
  // look for without any reading.
  Start({}, {Bus("bus1", {{"main", "000000123456"}})});
  std::vector<std::unique_ptr<raw_line::TcpClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<raw_line::TcpClient>(port()));
    ASSERT_TRUE(slow.back()->connected);
  }
  // Each sends a header a byte at a time and never ends it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    // After the fixed part each client gets an endless run of the letter a, so its header line
    // never ends and the server never has a complete request from it.
    for (size_t i = 0; !stop; ++i) {
      const char c = i < head.size() ? head[i] : 'a';
      // Without MSG_NOSIGNAL a send to a client the server has already closed would raise SIGPIPE
      // and end the test program. The result is ignored for the same reason: being cut off is
      // allowed.
      for (auto& s : slow) send(s->fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  // At one byte every 100 ms, this gives each slow client a few bytes on the wire before the
  // scrape competes with them.
  std::this_thread::sleep_for(300ms);
  // Bounded by Scrape's wait for each byte: only to catch the stall.
  const std::string text = Scrape();
  stop = true;
  trickle.join();
  EXPECT_TRUE(HasLine(text, Series("dlt645_meter_up") + " 0")) << text;
}

// The server the program makes of its [metrics] table serves the host
// names of the table beside its own.
TEST(MetricsSink, TheServerOfTheTableServesItsHostNames) {
  gw::MetricsConfig config;
  config.hosts = {"gw.example.net"};
  gw::MetricsSink sink(nullptr);
  gw::HttpServer server(gw::HttpOptionsOf(config));
  server.Handle("/metrics", sink.Handler());
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1:0", &error)) << error;
  struct Case {
    const char* host;
    const char* status;
  };
  // The first host carries a port the server was not asked to listen on, and must be served by its
  // name all the same. The address itself works without being listed, and a name in neither place
  // gets 421.
  const Case cases[] = {{"gw.example.net:9645", "HTTP/1.1 200 "},
                        {"127.0.0.1", "HTTP/1.1 200 "},
                        {"other.example.net", "HTTP/1.1 421 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string reply = gwtest::Request(
        server.port(),
        std::string("GET /metrics HTTP/1.0\r\nHost: ") + c.host + "\r\n\r\n");
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 100);
  }
}

// The sink is no server: it renders with none, and the MQTT figures are
// the board's at each rendering, not those it was made with.
TEST(MetricsSink, RendersWithoutAServerFromTheBoardAsItIsThen) {
  auto board = std::make_shared<gw::MqttBoard>();
  gw::MetricsSink sink(board, {}, DLT645_VERSION);
  sink.OnReading(Reading("main", "000000123456", {Good("voltage-a", "230.0")}));
  const std::string before = sink.Text();
  EXPECT_EQ(ExpositionFault(before), "");
  EXPECT_TRUE(
      HasLine(before, Series("dlt645_voltage_volts", R"(,phase="a")") + " 230"))
      << before;
  // Nothing was published on the board yet, and the figures are there already: a board that exists
  // is enough for a 0, while a sink without one has no such lines.
  EXPECT_TRUE(HasLine(before, "dlt645_mqtt_connected 0")) << before;
  gw::MqttSnapshot s;
  s.connected = true;
  s.queued = 5;
  s.dropped = 9;
  board->Publish(s);
  const std::string after = sink.Text();
  for (const char* line : {"dlt645_mqtt_connected 1", "dlt645_mqtt_queued 5",
                           "dlt645_mqtt_dropped_total 9"})
    EXPECT_TRUE(HasLine(after, line)) << line << "\n" << after;
  // No board: no MQTT at all.
  EXPECT_EQ(gw::MetricsSink(nullptr).Text().find("dlt645_mqtt_"),
            std::string::npos);
}

// One answer off a kept-alive connection, its head and its body by
// Content-Length; "" when none came.
std::string ReadAnswer(int fd) {
  std::string got;
  pollfd p = {fd, POLLIN, 0};
  char chunk[4096];
  for (size_t end = std::string::npos;;) {
    end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = got.find("\r\nContent-Length: ");
      // A match behind the blank line lies in the body and is no header. With no length to go by,
      // what has come so far is returned.
      if (at == std::string::npos || at > end) return got;
      // The 18 characters skipped are the line break, the header's name, the colon and the space.
      // The answer is complete once the 4 characters of the blank line and that many bytes of body
      // follow the head, however many reads they take.
      const size_t length = std::stoul(got.substr(at + 18));
      if (got.size() >= end + 4 + length) return got;
    }
    // The limit applies to each wait, not to the whole answer, so a slow but steady answer still
    // arrives. A timeout, an error or a closed connection gives an empty text, and with it a
    // failed search in the caller.
    if (poll(&p, 1, gwtest::kWaitMs) <= 0) return "";
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    got.append(chunk, size_t(n));
  }
}

// The program owns the HTTP server: a reload that replaces the metrics
// and the status sinks (another MQTT session, another meter) while the
// listener stays keeps the server, and a connection kept alive across it
// is answered from the new sinks.
TEST(MetricsSink, AReloadThatKeepsTheListenerKeepsTheServer) {
  gwtest::Site site(2);
  // Both arguments change between the two calls, so that one reload brings a new MQTT session and
  // a second meter at once, while the metrics port stays as it was.
  const auto config = [&](int meters, const char* client) {
    return site.Config(meters)
        .Metrics(site.metrics_port())
        .Mqtt(site.broker().url(),
              std::string("client_id = \"") + client + "\"\n")
        .str();
  };
  GatewayProcess& gateway = site.Start(config(1, "gwt-web-a"));
  ASSERT_TRUE(gateway.WaitForLog("b: meter m1 (000000000001) online"))
      << gateway.err();
  raw_line::TcpClient kept(site.metrics_port());
  ASSERT_TRUE(kept.connected);
  const auto get = [&kept](const std::string& path) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out the Connection header
    // is what lets the later requests use the same socket.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(kept.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
      return std::string();
    return ReadAnswer(kept.fd);
  };
  // A request before the reload shows that the connection was already accepted and in use, not
  // merely waiting to be taken up by whichever server came after.
  ASSERT_NE(get("/metrics").find("meter=\"m1\""), std::string::npos);
  // The log's length marks where the reload begins. The wait and the search below start there, so
  // lines from the first start cannot satisfy the one or break the other.
  const size_t seen = gateway.err().size();
  site.Reload(config(2, "gwt-web-b"));
  ASSERT_TRUE(gateway.WaitForLog("reloaded " + site.file(), seen))
      << gateway.err();
  // The line that announces the listener must not come a second time: that would mean that the
  // server was made anew.
  EXPECT_EQ(gateway.err().find("serving GET /metrics", seen), std::string::npos)
      << gateway.err();
  const std::string metrics = get("/metrics");
  EXPECT_NE(metrics.find("meter=\"m2\""), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("dlt645_mqtt_queued "), std::string::npos) << metrics;
  // The status page is asked for over the same connection, and m2 exists only in the new
  // configuration, so both answers must come from sinks made or updated by the reload.
  const std::string status = get("/status.json");
  EXPECT_NE(status.find("\"name\":\"m2\""), std::string::npos) << status;
  EXPECT_NE(get("/").find("<html"), std::string::npos);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

}  // namespace

namespace {

// The value of the sample `series` (name and labels, as written), if any.
std::optional<double> ValueOf(const std::string& text,
                              const std::string& series) {
  // An empty result means that the series is not there, which a caller must be able to tell from a
  // value of 0. The number is read from just behind the space that ends the series.
  for (const std::string& l : Lines(text))
    if (l.rfind(series + " ", 0) == 0)
      return std::strtod(l.c_str() + series.size() + 1, nullptr);
  return std::nullopt;
}

TEST_F(MetricsSinkTest, ServesWhatAUserGraphsFirst) {
  gw::MqttSnapshot connected;
  connected.connected = true;
  Start(Board(connected));
  // Three values asked for, one lost: a third of them.
  sink_->OnReading(
      Reading("main", "000000123456",
              {Good("voltage-a", "230.0"), Bad("current-a", DLT645_ETIMEOUT),
               Good("frequency", "50.00")},
              true, 0));
  // A later cycle in which nothing was read leaves the time of the last
  // success as it was.
  sink_->OnReading(Reading(
      "main", "000000123456",
      {Bad("voltage-a", DLT645_ETIMEOUT), Bad("current-a", DLT645_ETIMEOUT),
       Bad("frequency", DLT645_ETIMEOUT)},
      false, 60));
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  // Taken after the scrape, so the start time may not lie beyond it; the extra second in the check
  // leaves room for rounding.
  const double now = double(time(nullptr));
  struct Case {
    std::string series;
    std::function<bool(double)> holds;
    const char* what;
  };
  // Two cycles of three values make 6 reads, and 1 + 3 of them timed out. The time of the last
  // success is compared exactly, so it has to be written with its milliseconds; fewer digits would
  // give another number.
  const Case cases[] = {
      {Series("dlt645_meter_reads_total"), [](double v) { return v == 6; },
       "6 values asked"},
      {Series("dlt645_read_errors_total", R"(,kind="timeout")"),
       [](double v) { return v == 4; }, "4 of them lost"},
      {Series("dlt645_meter_last_success_timestamp_seconds"),
       [](double v) { return v == 1797814923.456; },
       "the first reading's time (2026-12-21T01:02:03.456Z)"},
      {"dlt645_mqtt_connected", [](double v) { return v == 1; }, "1"},
      {"process_cpu_seconds_total", [](double v) { return v > 0; }, "> 0"},
      {"process_resident_memory_bytes", [](double v) { return v > 1 << 20; },
       "> 1 MiB"},
      {"process_virtual_memory_bytes", [](double v) { return v > 1 << 20; },
       "> 1 MiB"},
      {"process_open_fds", [](double v) { return v >= 3; },
       ">= 3 (at least the listener and stdio)"},
      {"process_max_fds", [](double v) { return v >= 64; }, ">= 64"},
      {"process_start_time_seconds",
       [now](double v) { return v > now - 86400 && v <= now + 1; },
       "within the last day"},
  };
  for (const Case& c : cases) {
    const std::optional<double> v = ValueOf(text, c.series);
    // The search must have found something before the value is used, so a missing series ends the
    // test here and prints the exposition.
    ASSERT_TRUE(v) << c.series << "\n" << text;
    EXPECT_TRUE(c.holds(*v)) << c.series << " = " << *v << ", not " << c.what;
  }
  const std::string name = "dlt645_mqtt_connected";
  EXPECT_TRUE(HasLine(text, "# TYPE " + name + " gauge"));
  EXPECT_TRUE(HasLine(text, "# TYPE process_cpu_seconds_total counter"));
}

// A meter that reads every number of both dictionaries, 2007 and 1997.
gw::MeterReading EveryValue() {
  std::vector<gw::ValueReading> values;
  for (const int edition : {DLT645_EDITION_2007, DLT645_EDITION_1997})
    for (size_t i = 0; i < dlt645_edition_dictionary_size(edition); ++i) {
      dlt645_item item;
      // Items that are not numbers, such as dates, have no sample to add, and an entry that the
      // library does not give out is left aside in the same way.
      if (dlt645_edition_dictionary_item(edition, i, &item) != DLT645_OK ||
          item.kind != DLT645_NUMBER)
        continue;
      gw::ValueReading r;
      r.name = item.name;
      r.value = dlt645_value{};
      r.value.di = item.di;
      r.value.decimals = item.decimals;
      r.value.kind = item.kind;
      // The size of the number plays no part here; the test that uses this reading looks only at
      // which families and labels appear.
      r.value.number = 1;
      r.north = gw::NorthIdOf(edition, item.di);
      // Once each: a 1997 quantity 2007 has too is filed as 2007's.
      if (edition != r.north->edition) continue;
      values.push_back(r);
    }
  return Reading("main", "000000123456", values);
}

TEST_F(MetricsSinkTest, ASumOverAFamilyNeverCountsAWholeBesideItsParts) {
  Start();
  sink_->OnReading(EveryValue());
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  // The label values that stand for the meter's whole, or for the phases'
  // imbalance: beside the parts in one family, sum() counts twice.
  std::map<std::string, int> series;  // per family
  for (const std::string& l : Lines(text)) {
    if (l.empty() || l[0] == '#') continue;
    // The name ends at the brace or, for a sample without labels such as the process's figures, at
    // the space before its value.
    const std::string family = l.substr(0, l.find_first_of("{ "));
    ++series[family];
    for (const char* whole : {R"(="total")", R"(="neutral")"})
      EXPECT_EQ(l.find(whole), std::string::npos) << l;
  }
  // The fixture reaches the families that have parts.
  for (const char* family :
       {"dlt645_power_watts", "dlt645_phase_power_watts",
        "dlt645_neutral_current_amperes", "dlt645_energy_forward_joules_total",
        "dlt645_tariff_energy_forward_joules_total",
        "dlt645_energy_reactive_forward_var_seconds_total",
        "dlt645_tariff_energy_reactive_forward_var_seconds_total"})
    EXPECT_GT(series[family], 0) << family << "\n" << text;
}

TEST_F(MetricsSinkTest, TheDtusInfoIsByHostSoThatDialingAgainIsOneSeries) {
  Start();
  struct Case {
    std::string bus, peer, host;
  };
  // The host is what remains without the port and, for IPv6, without the brackets. The last case
  // is an IPv6 address with no port, whose final colon must not be taken for the start of one.
  const Case cases[] = {
      {"v4", "192.0.2.7:40112", "192.0.2.7"},
      {"v6", "[2001:db8::1]:5000", "2001:db8::1"},
      {"bare", "2001:db8::2", "2001:db8::2"},
  };
  for (const Case& c : cases) {
    gw::DtuReport r;
    r.connected = true;
    r.peer = c.peer;
    r.connections = 1;
    sink_->OnDtu(c.bus, r);
    // Lost, then dialled again from another port.
    sink_->OnDtu(c.bus, gw::DtuReport{});
    // Changing the last digit changes only the port, 40112 to 40119 and 5000 to 5009. In the bare
    // address the last digit belongs to the host, so that one dials again unchanged.
    r.peer = c.peer.substr(0, c.peer.size() - 1) + "9";
    if (c.bus == "bare") r.peer = c.peer;
    sink_->OnDtu(c.bus, r);
  }
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  size_t info = 0;
  for (const std::string& l : Lines(text))
    info += l.rfind("dlt645_gateway_dtu_info{", 0) == 0;
  // Exactly one line per bus: neither the lost connection nor the new port may leave a second one.
  // The connections still count to 2, one for each time it dialled.
  EXPECT_EQ(info, std::size(cases)) << text;
  for (const Case& c : cases) {
    EXPECT_TRUE(HasLine(text, "dlt645_gateway_dtu_info{bus=\"" + c.bus +
                                  "\",peer=\"" + c.host + "\"} 1"))
        << c.peer << "\n"
        << text;
    EXPECT_TRUE(HasLine(
        text, "dlt645_gateway_dtu_connections_total{bus=\"" + c.bus + "\"} 2"));
  }
}

// Each of a DTU's counters sums its reports, per bus.
TEST_F(MetricsSinkTest, TheDtusCountersSumTheirReports) {
  Start();
  gw::DtuReport a;
  a.connected = true;
  a.peer = "192.0.2.7:40112";
  a.connections = 1;
  a.refused = 2;
  a.not_allowed = 3;
  a.held_off = 4;
  a.takeovers = 1;
  sink_->OnDtu("d", a);
  // The second report differs from the first in its numbers, so a counter that kept the latest
  // report would be found out: held_off must be 4 + 11 = 15, and refused stays at 2 after a report
  // of 0.
  gw::DtuReport b = a;
  b.connections = 2;
  b.refused = 0;
  b.not_allowed = 7;
  b.held_off = 11;
  b.takeovers = 2;
  sink_->OnDtu("d", b);
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  const struct {
    const char* series;
    int value;
  } cases[] = {
      {"dlt645_gateway_dtu_connections_total", 3},
      {"dlt645_gateway_dtu_refused_total", 2},
      {"dlt645_gateway_dtu_not_allowed_total", 10},
      {"dlt645_gateway_dtu_held_off_total", 15},
      {"dlt645_gateway_dtu_takeovers_total", 3},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(HasLine(
        text, std::string(c.series) + "{bus=\"d\"} " + std::to_string(c.value)))
        << c.series << "\n"
        << text;
    EXPECT_TRUE(HasLine(text, std::string("# TYPE ") + c.series + " counter"))
        << c.series;
  }
}

TEST_F(MetricsSinkTest, LabelValuesAreEscaped) {
  Start();
  // The name holds the three characters the text format escapes: the quote, the backslash and the
  // newline. Written as it is, the newline would cut the sample into two lines, and the quote
  // would end the label early.
  sink_->OnReading(Reading("a\"b\\c\nd", "000000000001",
                           {Good("voltage-a", "230.0")}, true, 0, "bus1"));
  const std::string text = Scrape();
  EXPECT_EQ(ExpositionFault(text), "");
  EXPECT_TRUE(HasLine(text,
                      R"(dlt645_voltage_volts{meter="a\"b\\c\nd",)"
                      R"(address="000000000001",bus="bus1",phase="a"} 230)"))
      << text;
}

}  // namespace
