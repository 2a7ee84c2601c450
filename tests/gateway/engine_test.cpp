// SPDX-License-Identifier: Apache-2.0
// The engine in this process: buses on simulated meters on pty lines, TCP
// serial servers and DTUs that dial in, seen through sinks that record or
// count what they are handed.
#include "south/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connect_line.h"
#include "fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::BusOf;
using gwtest::kWaitMs;
using gwtest::LineKind;
using gwtest::Meter;
using gwtest::Site;
using std::chrono::milliseconds;

// What the engine handed over, in order, each with the time it came.
struct Event {
  enum Kind { reading, availability, exchange, cycle, line } kind;
  std::string bus;
  std::string meter;  // reading, availability
  bool flag = false;  // availability: online; cycle: overrun; line: open;
                      // reading: answered
  double seconds = 0;
  Clock::time_point at;
  gw::MeterReading value;  // reading
};

class Recorder : public gw::Sink {
 public:
  void OnReading(const gw::MeterReading& r) override {
    Add({Event::reading, r.bus, r.meter, r.answered, 0, {}, r});
  }
  void OnAvailability(const std::string& bus, const gw::MeterConfig& meter,
                      bool online) override {
    Add({Event::availability, bus, meter.name, online, 0, {}, {}});
  }
  void OnExchange(const std::string& bus, double seconds) override {
    Add({Event::exchange, bus, "", false, seconds, {}, {}});
  }
  void OnCycle(const std::string& bus, double seconds, bool overrun) override {
    Add({Event::cycle, bus, "", overrun, seconds, {}, {}});
  }
  void OnLine(const std::string& bus, bool open) override {
    Add({Event::line, bus, "", open, 0, {}, {}});
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until `done` holds for the events so far; false after kWaitMs,
  // which only catches a hang.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done) {
    const auto until = Clock::now() + milliseconds(kWaitMs);
    while (Clock::now() < until) {
      if (done(events())) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return done(events());
  }

 private:
  void Add(Event e) {
    e.at = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

size_t Count(const std::vector<Event>& events, Event::Kind kind,
             const std::string& bus = "", const std::string& meter = "") {
  size_t n = 0;
  for (const Event& e : events)
    n += e.kind == kind && (bus.empty() || e.bus == bus) &&
         (meter.empty() || e.meter == meter);
  return n;
}

std::vector<Event> Only(const std::vector<Event>& events, Event::Kind kind,
                        const std::string& bus = "",
                        const std::string& meter = "") {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.kind == kind && (bus.empty() || e.bus == bus) &&
        (meter.empty() || e.meter == meter))
      out.push_back(e);
  return out;
}

// Reconnects quickly, so that the tests of lost lines do not wait long.
gw::EngineOptions FastReopen() {
  gw::EngineOptions o;
  o.schedule.reopen_min = milliseconds(50);
  o.schedule.reopen_max = milliseconds(400);
  return o;
}

const dlt645_value* Value(const gw::MeterReading& r, const std::string& name) {
  for (const gw::ValueReading& v : r.values)
    if (v.name == name) return &v.value;
  return nullptr;
}

// An engine of its own reading `buses` into `sink` until it is stopped (or
// goes out of scope).
struct Running {
  Running(gw::Sink& sink, std::vector<gw::BusConfig> buses,
          gw::EngineOptions options = {})
      : engine(sink, options) {
    std::string error;
    started = engine.Start(&error);
    EXPECT_TRUE(started) << error;
    engine.Add(std::move(buses));
  }
  void Stop() { engine.Stop(); }
  gw::Engine engine;
  bool started = false;
};

TEST(EngineLines, ReadsEveryMeterOnPtyAndTcpLines) {
  Site pty(3), tcp(2, LineKind::tcp);
  const std::vector<std::string> values = {"voltage-a", "voltage-b",
                                           "current-a", "energy"};
  Recorder sink;
  Running run(
      sink, {BusOf("pty", pty.line().device(), milliseconds(100), 500,
                   {Meter(1, values), Meter(2, values), Meter(3, {"energy"})}),
             BusOf("tcp", tcp.line().device(), milliseconds(100), 500,
                   {Meter(1, {"current-a"}), Meter(2, values)})});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::cycle, "pty") >= 3 &&
           Count(e, Event::cycle, "tcp") >= 3;
  }));
  run.Stop();
  const std::vector<Event> events = sink.events();

  for (const char* bus : {"pty", "tcp"}) {
    const auto lines = Only(events, Event::line, bus);
    ASSERT_EQ(lines.size(), 1u) << bus;
    EXPECT_TRUE(lines[0].flag);
    for (const Event& c : Only(events, Event::cycle, bus))
      EXPECT_FALSE(c.flag) << bus << ": overrun";
  }
  // Each meter: online once, then a reading in every cycle, with the
  // simulator's values in the configuration's order.
  const struct {
    const char* bus;
    int meter;
    std::vector<std::string> values;
    dlt645sim::Meter* sim;
  } expected[] = {{"pty", 1, values, &pty.meters().meter(1)},
                  {"pty", 2, values, &pty.meters().meter(2)},
                  {"pty", 3, {"energy"}, &pty.meters().meter(3)},
                  {"tcp", 1, {"current-a"}, &tcp.meters().meter(1)},
                  {"tcp", 2, values, &tcp.meters().meter(2)}};
  for (const auto& x : expected) {
    const std::string name = "m" + std::to_string(x.meter);
    SCOPED_TRACE(std::string(x.bus) + "/" + name);
    const auto avail = Only(events, Event::availability, x.bus, name);
    ASSERT_EQ(avail.size(), 1u);
    EXPECT_TRUE(avail[0].flag);
    const auto readings = Only(events, Event::reading, x.bus, name);
    EXPECT_GE(readings.size(), 3u);
    for (const Event& e : readings) {
      const gw::MeterReading& r = e.value;
      EXPECT_TRUE(r.answered);
      EXPECT_EQ(r.address, Address(x.meter));
      ASSERT_EQ(r.values.size(), x.values.size());
      for (size_t i = 0; i < x.values.size(); ++i) {
        EXPECT_EQ(r.values[i].name, x.values[i]);
        EXPECT_EQ(r.values[i].value.error, DLT645_OK) << x.values[i];
        EXPECT_EQ(r.values[i].value.text, x.sim->Value(x.values[i]))
            << x.values[i];
      }
    }
  }
  const gw::MeterReading first =
      Only(events, Event::reading, "pty", "m2")[0].value;
  const dlt645_value* v = Value(first, "voltage-a");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->text, "222.5");
  EXPECT_STREQ(v->unit, "V");
  // Every request on the line is one exchange reported; the voltages come
  // in one block, so a meter with all four values takes three.
  EXPECT_EQ(Count(events, Event::exchange, "pty"), pty.line().request_count());
  EXPECT_EQ(Count(events, Event::exchange, "tcp"), tcp.line().request_count());
  EXPECT_EQ(tcp.line().request_count(),
            Count(events, Event::reading, "tcp", "m1") +
                3 * Count(events, Event::reading, "tcp", "m2"));
  for (const Event& e : Only(events, Event::exchange)) {
    EXPECT_GT(e.seconds, 0);
    EXPECT_LT(e.seconds, 3.5);
  }
}

// A meter that falls silent: offline after its third cycle without an
// answer, while the others keep their schedule; online again once it
// answers.
TEST(EngineLines, SilentMeterGoesOfflineAfterThreeCycles) {
  Site site(3);
  Recorder sink;
  Running run(sink, {BusOf("b", site.line().device(), milliseconds(250), 100,
                           {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"}),
                            Meter(3, {"current-a"})})});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability) == 3;
  }));
  site.meters().Silence(2, true);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability, "b", "m2") == 2;
  }));
  const size_t offline_at = sink.events().size();
  site.meters().Silence(2, false);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability, "b", "m2") == 3;
  }));
  run.Stop();
  const std::vector<Event> events = sink.events();

  const auto m2 = Only(events, Event::availability, "b", "m2");
  EXPECT_TRUE(m2[0].flag);
  EXPECT_FALSE(m2[1].flag);
  EXPECT_TRUE(m2[2].flag);
  // Exactly three unanswered readings before it went offline.
  int unanswered = 0;
  for (size_t i = 0; i < offline_at; ++i) {
    const Event& e = events[i];
    if (e.kind == Event::reading && e.meter == "m2" && !e.flag) ++unanswered;
  }
  EXPECT_EQ(unanswered, 3);
  // The other meters: read in every cycle (the last one may have been cut
  // short by the stop), no change of availability.
  const size_t cycles = Count(events, Event::cycle);
  for (const char* m : {"m1", "m3"}) {
    EXPECT_GE(Count(events, Event::reading, "b", m), cycles) << m;
    EXPECT_LE(Count(events, Event::reading, "b", m), cycles + 1) << m;
  }
  EXPECT_EQ(Count(events, Event::availability, "b", "m1"), 1u);
  EXPECT_EQ(Count(events, Event::availability, "b", "m3"), 1u);
  for (const Event& c : Only(events, Event::cycle)) EXPECT_FALSE(c.flag);
  // The silent meter's readings hold why each value failed.
  for (const Event& e : Only(events, Event::reading, "b", "m2"))
    if (!e.flag) {
      EXPECT_EQ(e.value.values[0].value.error, DLT645_ETIMEOUT);
    }
}

// A meter that lacks one of its values and says nothing at all when asked
// for it (nor for the block holding it): the others are read and
// published, the meter stays online, and the silent value costs no
// timeout in the cycles after the first two.
TEST(EngineLines, AMeterSilentOnOneValueStaysOnline) {
  dlt645sim::Bus bus;
  dlt645sim::MeterOptions o;
  dlt645sim::ParseAddress(Address(1), &o.address);
  o.silent = {0x02010100, 0x0201FF00};  // voltage A and the voltage block
  bus.Add(o);
  Site site(bus.Responder(), LineKind::pty);
  Recorder sink;
  Running run(sink,
              {BusOf("b", site.line().device(), milliseconds(100), 100,
                     {Meter(1, {"voltage-a", "frequency", "voltage-b"})})});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::reading, "b", "m1") >= 5;
  }));
  run.Stop();
  const std::vector<Event> events = sink.events();
  const auto readings = Only(events, Event::reading, "b", "m1");
  for (size_t i = 0; i < readings.size(); ++i) {
    const auto& values = readings[i].value.values;
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(readings[i].flag) << i;
    EXPECT_EQ(values[0].value.error, i < 2 ? DLT645_ETIMEOUT : DLT645_ESILENT)
        << i;
    EXPECT_EQ(values[1].value.error, DLT645_OK) << i;
    EXPECT_EQ(values[1].value.number, 50.0) << i;
    EXPECT_EQ(values[2].value.error, DLT645_OK) << i;
  }
  const auto availability = Only(events, Event::availability, "b", "m1");
  ASSERT_EQ(availability.size(), 1u);
  EXPECT_TRUE(availability[0].flag);
  // The block and voltage A were asked in the first two cycles only, each
  // time with its retry.
  std::map<uint32_t, int> asked;
  for (const dlt645sim::Request& r : site.line().requests()) {
    uint32_t di = 0;
    for (int i = 13; i >= 10; --i) di = di << 8 | uint8_t(r.frame[i] - 0x33);
    ++asked[di];
  }
  EXPECT_EQ(asked[0x0201FF00], 2 * 2);
  EXPECT_EQ(asked[0x02010100], 2 * 2);
  EXPECT_GE(asked[0x02800002], int(readings.size()));
}

// A meter that keeps failing is tried in ever fewer cycles: after three
// failures it is left out for 1, 2, 4, 8, then 16 cycles between
// attempts; an answer puts it back in every cycle.
TEST(EngineLines, DeadMeterIsTriedLessAndLessOften) {
  Site site(2);
  site.meters().Silence(2, true);
  Recorder sink;
  Running run(sink,
              {BusOf("b", site.line().device(), milliseconds(40), 20,
                     {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"})})});
  ASSERT_TRUE(run.started);
  // Cycles (1-based) in which it is tried: 1, 2, 3, then 5, 8, 13, 22, 39.
  auto attempts = [](const std::vector<Event>& events) {
    std::vector<int> at;
    int cycle = 1;
    for (const Event& e : events) {
      if (e.kind == Event::cycle) ++cycle;
      if (e.kind == Event::reading && e.meter == "m2") at.push_back(cycle);
    }
    return at;
  };
  ASSERT_TRUE(sink.WaitFor(
      [&](const std::vector<Event>& e) { return attempts(e).size() >= 7; }));
  EXPECT_EQ(attempts(sink.events()), (std::vector<int>{1, 2, 3, 5, 8, 13, 22}));
  // Back: answered at its next attempt (cycle 39), then read every cycle.
  site.meters().Silence(2, false);
  ASSERT_TRUE(sink.WaitFor(
      [&](const std::vector<Event>& e) { return attempts(e).size() >= 11; }));
  run.Stop();
  const std::vector<Event> events = sink.events();
  const std::vector<int> at = attempts(events);
  EXPECT_EQ(std::vector<int>(at.begin() + 7, at.begin() + 11),
            (std::vector<int>{39, 40, 41, 42}));
  const auto avail = Only(events, Event::availability, "b", "m2");
  ASSERT_EQ(avail.size(), 2u);
  EXPECT_FALSE(avail[0].flag);
  EXPECT_TRUE(avail[1].flag);
  // The live meter was read in every cycle all along.
  EXPECT_GE(Count(events, Event::reading, "b", "m1"),
            Count(events, Event::cycle));
  EXPECT_LE(Count(events, Event::reading, "b", "m1"),
            Count(events, Event::cycle) + 1);
}

// A cycle that takes longer than the interval is counted, and the next
// starts at once; the one after that keeps the interval again instead of
// catching up on the cycles missed.
TEST(EngineLines, OverrunIsCountedWithoutPileUp) {
  Site site(1);
  Recorder sink;
  Running run(sink, {BusOf("b", site.line().device(), milliseconds(300), 3000,
                           {Meter(1, {"voltage-a"})})});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor(
      [](const std::vector<Event>& e) { return Count(e, Event::cycle) >= 2; }));
  site.meters().PauseNext(1200);  // four intervals
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    const auto c = Only(e, Event::cycle);
    for (size_t i = 0; i + 3 < c.size(); ++i)
      if (c[i].flag) return true;
    return false;
  }));
  run.Stop();
  const auto cycles = Only(sink.events(), Event::cycle);
  size_t slow = 0;
  while (!cycles[slow].flag) ++slow;
  EXPECT_GE(cycles[slow].seconds, 1.1);
  for (size_t i = 0; i < cycles.size(); ++i)
    if (i != slow) {
      EXPECT_FALSE(cycles[i].flag) << "cycle " << i;
    }
  auto gap = [&](size_t i) {
    return std::chrono::duration<double>(cycles[i].at - cycles[i - 1].at)
        .count();
  };
  // At once after the overrun (its own read is quick), then the interval.
  EXPECT_LT(gap(slow + 1), 0.2);
  EXPECT_GT(gap(slow + 2), 0.2);
  EXPECT_GT(gap(slow + 3), 0.2);
}

// The device disappears (the adapter unplugged: its link removed and the
// line hung up) and comes back under the same name.
TEST(EngineLines, DeviceThatDisappearsAndReturnsIsReopened) {
  Meters meters(2);
  TempDir dir;
  const std::string link = dir.path() + "/ttyMeters";
  auto line = std::make_unique<dlt645sim::PtyLine>(meters.Responder());
  ASSERT_EQ(symlink(line->path(), link.c_str()), 0);
  Recorder sink;
  Running run(
      sink,
      {BusOf("b", link, milliseconds(100), 100,
             {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a", "current-a"})})},
      FastReopen());
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability) == 2;
  }));
  line.reset();
  unlink(link.c_str());
  // Gone long enough for the meters to be offline and several attempts to
  // open it again to fail.
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability) == 4;
  }));
  std::this_thread::sleep_for(milliseconds(500));
  line = std::make_unique<dlt645sim::PtyLine>(meters.Responder());
  ASSERT_EQ(symlink(line->path(), link.c_str()), 0);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability) == 6;
  }));
  run.Stop();
  const std::vector<Event> events = sink.events();

  // Open, lost, open again: once each, however many attempts failed.
  const auto lines = Only(events, Event::line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].flag);
  EXPECT_FALSE(lines[1].flag);
  EXPECT_TRUE(lines[2].flag);
  for (const char* m : {"m1", "m2"}) {
    const auto avail = Only(events, Event::availability, "b", m);
    ASSERT_EQ(avail.size(), 3u) << m;
    EXPECT_TRUE(avail[0].flag);
    EXPECT_FALSE(avail[1].flag);
    EXPECT_TRUE(avail[2].flag);
  }
  const auto after = Only(events, Event::reading, "b", "m2").back();
  EXPECT_TRUE(after.flag);
  EXPECT_STREQ(Value(after.value, "current-a")->text, "2.250");
}

// A serial server drops the connection: the engine connects again and the
// readings go on.
TEST(EngineLines, SerialServerThatDropsTheConnectionIsReconnected) {
  Site site(2, LineKind::tcp);
  Recorder sink;
  Running run(sink,
              {BusOf("b", site.line().device(), milliseconds(100), 500,
                     {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"})})},
              FastReopen());
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::availability) == 2;
  }));
  site.meters().HangUpNext();
  ASSERT_TRUE(sink.WaitFor(
      [](const std::vector<Event>& e) { return Count(e, Event::line) == 3; }));
  const size_t reopened = sink.events().size();
  ASSERT_TRUE(sink.WaitFor([&](const std::vector<Event>& e) {
    size_t answered = 0;
    for (size_t i = reopened; i < e.size(); ++i)
      answered += e[i].kind == Event::reading && e[i].flag;
    return answered >= 4;
  }));
  run.Stop();
  EXPECT_EQ(site.line().connections(), 2);
  const auto lines = Only(sink.events(), Event::line);
  EXPECT_TRUE(lines[0].flag);
  EXPECT_FALSE(lines[1].flag);
  EXPECT_TRUE(lines[2].flag);
  // A short drop is no reason to call the meters offline.
  EXPECT_EQ(Count(sink.events(), Event::availability), 2u);
}

// Stop abandons the exchange in progress (a meter that takes 30 s to
// answer, within a timeout of a minute), and ends without waiting for the
// next cycle or the next attempt to open a line. The bounds only catch a
// stop that waits for the line: each is far below what it would wait.
TEST(EngineLines, StopAbandonsTheExchangeAndEndsQuickly) {
  Site site(1);
  site.meters().PauseEvery(30000);
  Recorder sink;
  // Beside a line that does not open: it waits 30 s between attempts.
  gw::EngineOptions slow_reopen;
  slow_reopen.schedule.reopen_min = milliseconds(30000);
  Running run(sink,
              {BusOf("busy", site.line().device(), milliseconds(60000), 3000,
                     {Meter(1, {"voltage-a"})}),
               BusOf("absent", "/nonexistent/ttyUSB9", milliseconds(100), 100,
                     {Meter(1, {"voltage-a"})})},
              slow_reopen);
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(site.line().WaitRequests(0));
  ASSERT_EQ(site.line().request_count(), 1u);
  const auto asked = Clock::now();
  run.Stop();
  const double took =
      std::chrono::duration<double>(Clock::now() - asked).count();
  // Well before the reply: nothing is said of the meter (a stop is not
  // its fault), nothing more was asked.
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(Only(sink.events(), Event::reading, "busy").empty());
  EXPECT_TRUE(Only(sink.events(), Event::availability, "busy").empty());
  EXPECT_EQ(site.line().request_count(), 1u);

  // Waiting for its next cycle, an engine stops at once.
  // (On a line of its own: the first still plays its pause.)
  site.meters().PauseEvery(0);
  dlt645sim::PtyLine idle_line(site.meters().Responder());
  Running idle(sink, {BusOf("idle", idle_line.path(), milliseconds(3600 * 1000),
                            500, {Meter(1, {"voltage-a"})})});
  ASSERT_TRUE(idle.started);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::cycle, "idle") == 1;
  }));
  const auto start = Clock::now();
  idle.Stop();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

// The watchdog's question: the engine is alive while its bus waits for
// the next cycle and while a meter takes its time to answer (within the
// step's bound). The grace only absorbs a loaded machine's late timers.
TEST(EngineLines, AliveWhileWaitingAndWorking) {
  Site site(1);
  Recorder sink;
  Running run(sink, {BusOf("b", site.line().device(), milliseconds(300), 3000,
                           {Meter(1, {"energy"})})});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(sink.WaitFor(
      [](const std::vector<Event>& e) { return Count(e, Event::cycle) >= 3; }));
  std::string stuck;
  EXPECT_TRUE(run.engine.Alive(milliseconds(1000), &stuck)) << stuck;
  // Working: a reply 1.5 s late, well within the exchange's bound.
  const size_t asked = site.line().request_count();
  site.meters().PauseNext(1500);
  ASSERT_TRUE(site.line().WaitRequests(asked));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(run.engine.Alive(milliseconds(1000), &stuck)) << stuck;
  run.Stop();
}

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

// The buses share the gateway's configuration; a bus kept across a
// reload moves to the new one, so that the old one is freed (else each
// reload that kept a bus kept a whole configuration), and reads on.
TEST(Engine, AKeptBusLetsTheOldConfigurationGo) {
  Site site(2);
  Counts sink(site.line());
  gw::Engine engine(sink);
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  auto old_config = std::make_shared<gw::Config>();
  old_config->buses.push_back(
      BusOf("b", site.line().device(), milliseconds(20), 500,
            {Meter(1, {"voltage-a"}), Meter(2, {"current-a"})}));
  const auto reloaded = std::make_shared<const gw::Config>(*old_config);
  engine.Add({std::shared_ptr<const gw::BusConfig>(old_config,
                                                   &old_config->buses[0])});
  ASSERT_TRUE(sink.WaitCycles(2));
  engine.Keep([&reloaded](const gw::BusConfig&)
                  -> std::shared_ptr<const gw::BusConfig> {
    return {reloaded, &reloaded->buses[0]};
  });
  const std::weak_ptr<gw::Config> old = old_config;
  old_config.reset();
  // Bounded by kWaitMs, which only catches a hang: a step out when the
  // reload came lets it go once done.
  const auto until = Clock::now() + milliseconds(kWaitMs);
  while (!old.expired() && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(old.expired());
  const int cycles = sink.cycles;
  EXPECT_TRUE(sink.WaitCycles(cycles + 4));
  engine.Stop();
  EXPECT_EQ(sink.cycles_off, 0) << "of " << sink.cycles;
}

// What a listen:// bus handed over: its readings' voltages, identity
// errors and the DTU's counters.
class DtuNotes : public gw::Sink {
 public:
  void OnReading(const gw::MeterReading& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const gw::ValueReading& v : r.values)
      if (v.value.error == DLT645_OK) good_.push_back(v.value.number);
  }
  void OnAvailability(const std::string&, const gw::MeterConfig&,
                      bool) override {}
  void OnExchange(const std::string&, double) override {}
  void OnCycle(const std::string&, double, bool) override {}
  void OnLine(const std::string&, bool) override {}
  void OnDtu(const std::string&, const gw::DtuReport& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    total_.connections += r.connections;
    total_.not_allowed += r.not_allowed;
    total_.held_off += r.held_off;
    total_.takeovers += r.takeovers;
  }
  void OnIdentity(const std::string&, const gw::MeterConfig&,
                  const std::string& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    identity_errors_ += !error.empty();
  }

  std::vector<double> good() {
    std::lock_guard<std::mutex> lock(mu_);
    return good_;
  }
  int identity_errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return identity_errors_;
  }
  gw::DtuReport total() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  // Bounded by kWaitMs, which only catches a hang.
  bool WaitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + milliseconds(kWaitMs);
    while (!done() && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    return done();
  }

 private:
  std::mutex mu_;
  std::vector<double> good_;
  int identity_errors_ = 0;
  gw::DtuReport total_;
};

constexpr char kRegistration[] = "DTU#7";
constexpr char kNumber[] = "123456789012";

// One listen:// bus on 127.0.0.1 with meter 1 (its meter number kNumber)
// read for voltage A, in an engine of its own.
struct DtuBus {
  explicit DtuBus(const std::string& allow_from = "") {
    port = gwtest::FreeLoopbackPort();
    gw::BusConfig bus =
        BusOf("dtu", "listen://127.0.0.1:" + std::to_string(port),
              milliseconds(100), 300, {Meter(1, {"voltage-a"})});
    bus.registration = kRegistration;
    bus.allow_from = allow_from;
    bus.meters[0].meter_number = kNumber;
    std::string error;
    started = engine.Start(&error);
    EXPECT_TRUE(started) << error;
    engine.Add({bus});
  }
  ~DtuBus() { engine.Stop(); }
  // A DTU of the test dialling the bus from `source`.
  std::unique_ptr<dlt645sim::ConnectLine> Dial(
      dlt645sim::Line::Responder responder, const std::string& source) {
    dlt645sim::DtuOptions o;
    o.registration = kRegistration;
    o.redial_ms = 100;
    o.source = source;
    dlt645sim::LineOptions quiet;
    quiet.log = nullptr;
    return std::make_unique<dlt645sim::ConnectLine>(std::move(responder), quiet,
                                                    "127.0.0.1", port, o);
  }
  DtuNotes sink;
  gw::Engine engine{sink};
  int port = 0;
  bool started = false;
};

dlt645sim::MeterOptions At(int n) {
  dlt645sim::MeterOptions o;
  dlt645sim::ParseAddress(Address(n), &o.address);
  return o;
}

// The configured meter: address 1, its number, 230.0 V.
struct RealMeter {
  RealMeter() : meter(At(1)) {
    meter.Set("voltage-a", "230.0");
    meter.Set("meter-number", kNumber);
  }
  dlt645sim::Line::Responder Responder() {
    return [this](const dlt645sim::Request& r) { return meter.Respond(r); };
  }
  dlt645sim::Meter meter;
};

// A DTU that dials in with the registration and says 999.9 V: as another
// meter, as meter 1 with its own number, or as whatever meter is asked.
TEST(EngineDtu, AFakeDtuWithTheRegistrationHasNothingPublishedAsGood) {
  const struct {
    const char* what;
    bool identity_error;  // the meter number it reads back is wrong
    std::function<dlt645sim::Script(const dlt645sim::Request&)> respond;
  } cases[] = {
      {"another meter", false,
       [](const dlt645sim::Request& r) {
         dlt645sim::Meter m(At(2));
         m.Set("voltage-a", "999.9");
         return m.Respond(r);
       }},
      {"meter 1 with another number", true,
       [](const dlt645sim::Request& r) {
         dlt645sim::Meter m(At(1));
         m.Set("voltage-a", "999.9");
         return m.Respond(r);
       }},
      {"any meter asked", true,
       [](const dlt645sim::Request& r) {
         dlt645sim::MeterOptions o;
         o.address.assign(r.frame.begin() + 1, r.frame.begin() + 7);
         dlt645sim::Meter m(o);
         m.Set("voltage-a", "999.9");
         return m.Respond(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DtuBus bus;
    ASSERT_TRUE(bus.started);
    auto fake = bus.Dial(c.respond, "127.0.0.2");
    ASSERT_TRUE(bus.sink.WaitFor([&] { return fake->request_count() >= 6; }));
    if (c.identity_error) {
      EXPECT_GE(bus.sink.identity_errors(), 1);
    }
    fake.reset();
    // The configured meter's DTU: its values are published.
    RealMeter real;
    auto dtu = bus.Dial(real.Responder(), "127.0.0.1");
    ASSERT_TRUE(bus.sink.WaitFor([&] { return bus.sink.good().size() >= 3; }));
    for (double v : bus.sink.good()) EXPECT_EQ(v, 230.0);
  }
}

// A peer outside allow_from is closed at accept, never asked anything,
// however right it is otherwise; the DTU of an allowed address is read.
TEST(EngineDtu, AllowFromRefusesAPeerItDoesNotName) {
  DtuBus bus("127.0.0.1");
  ASSERT_TRUE(bus.started);
  RealMeter perfect;  // even one that answers as the meter would
  auto stranger = bus.Dial(perfect.Responder(), "127.0.0.2");
  ASSERT_TRUE(bus.sink.WaitFor([&] { return stranger->connections() >= 3; }));
  ASSERT_TRUE(bus.sink.WaitFor([&] { return bus.sink.total().not_allowed; }));
  EXPECT_EQ(stranger->request_count(), 0u);
  EXPECT_EQ(bus.sink.total().connections, 0u);
  stranger.reset();
  RealMeter real;
  auto dtu = bus.Dial(real.Responder(), "127.0.0.1");
  ASSERT_TRUE(bus.sink.WaitFor([&] { return bus.sink.good().size() >= 3; }));
}

// A connection from 127.0.0.2 with the registration every few
// milliseconds, each replacing the one before, until stopped.
class Redialler {
 public:
  explicit Redialler(int port) : thread_([this, port] { Run(port); }) {}
  ~Redialler() {
    stop_ = true;
    thread_.join();
  }
  int attempts() const { return attempts_; }

 private:
  void Run(int port) {
    int fd = -1;
    while (!stop_) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from = {}, to = {};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      to.sin_port = htons(uint16_t(port));
      if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          send(s, kRegistration, strlen(kRegistration), MSG_NOSIGNAL) > 0)
        ++attempts_;
      if (fd >= 0) close(fd);
      fd = s;
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (fd >= 0) close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

// A peer that redials in a loop takes the line from the DTU once at most
// (a takeover, counted), then is held off while the DTU is read on.
TEST(EngineDtu, ARediallingPeerDoesNotStarveTheRealDtu) {
  DtuBus bus;
  ASSERT_TRUE(bus.started);
  RealMeter real;
  auto dtu = bus.Dial(real.Responder(), "127.0.0.1");
  ASSERT_TRUE(bus.sink.WaitFor([&] { return bus.sink.good().size() >= 1; }));
  size_t before = bus.sink.good().size();
  Redialler fake(bus.port);
  ASSERT_TRUE(bus.sink.WaitFor([&] {
    return fake.attempts() >= 40 && bus.sink.good().size() >= before + 10;
  }));
  // Pushed off once at most (while the peer still had no record), the
  // DTU dialled back once: the peer replacing its own line meanwhile is
  // its own business.
  const gw::DtuReport total = bus.sink.total();
  EXPECT_LE(dtu->connections(), 2) << fake.attempts() << " attempts";
  EXPECT_LE(total.takeovers, 1u);
  EXPECT_GE(total.held_off, 20u);
  for (double v : bus.sink.good()) EXPECT_EQ(v, 230.0);
}

}  // namespace
