// SPDX-License-Identifier: Apache-2.0
// The bus pollers against simulated meters on pty lines and a TCP serial
// server, seen through a sink that records what it is handed.
#include "south/poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::BusOf;
using gwtest::kWaitMs;
using gwtest::LineKind;
using gwtest::Meter;
using gwtest::Site;
using std::chrono::milliseconds;

// What the pollers handed over, in order, each with the time it came.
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
  // Waits until `done` holds for the events so far; false after kWaitMs.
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
gw::PollerOptions FastReopen() {
  gw::PollerOptions o;
  o.reopen_min = milliseconds(50);
  o.reopen_max = milliseconds(400);
  return o;
}

const dlt645_value* Value(const gw::MeterReading& r, const std::string& name) {
  for (const gw::ValueReading& v : r.values)
    if (v.name == name) return &v.value;
  return nullptr;
}

TEST(Poller, ReadsEveryMeterOnPtyAndTcpLines) {
  Site pty(3), tcp(2, LineKind::tcp);
  const std::vector<std::string> values = {"voltage-a", "voltage-b",
                                           "current-a", "energy"};
  Recorder sink;
  gw::Poller a(
      BusOf("pty", pty.line().device(), milliseconds(100), 500,
            {Meter(1, values), Meter(2, values), Meter(3, {"energy"})}),
      sink);
  gw::Poller b(BusOf("tcp", tcp.line().device(), milliseconds(100), 500,
                     {Meter(1, {"current-a"}), Meter(2, values)}),
               sink);
  a.Start();
  b.Start();
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::cycle, "pty") >= 3 &&
           Count(e, Event::cycle, "tcp") >= 3;
  }));
  a.Stop();
  b.Stop();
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
TEST(Poller, SilentMeterGoesOfflineAfterThreeCycles) {
  Site site(3);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(250), 100,
                          {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"}),
                           Meter(3, {"current-a"})}),
                    sink);
  poller.Start();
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
  poller.Stop();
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
TEST(Poller, AMeterSilentOnOneValueStaysOnline) {
  dlt645sim::Bus bus;
  dlt645sim::MeterOptions o;
  dlt645sim::ParseAddress(Address(1), &o.address);
  o.silent = {0x02010100, 0x0201FF00};  // voltage A and the voltage block
  bus.Add(o);
  Site site(bus.Responder(), LineKind::pty);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(100), 100,
                          {Meter(1, {"voltage-a", "frequency", "voltage-b"})}),
                    sink);
  poller.Start();
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::reading, "b", "m1") >= 5;
  }));
  poller.Stop();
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
TEST(Poller, DeadMeterIsTriedLessAndLessOften) {
  Site site(2);
  site.meters().Silence(2, true);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(40), 20,
                          {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"})}),
                    sink);
  poller.Start();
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
  poller.Stop();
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
TEST(Poller, OverrunIsCountedWithoutPileUp) {
  Site site(1);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(300), 3000,
                          {Meter(1, {"voltage-a"})}),
                    sink);
  poller.Start();
  ASSERT_TRUE(sink.WaitFor(
      [](const std::vector<Event>& e) { return Count(e, Event::cycle) >= 2; }));
  site.meters().PauseNext(1200);  // four intervals
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    const auto c = Only(e, Event::cycle);
    for (size_t i = 0; i + 3 < c.size(); ++i)
      if (c[i].flag) return true;
    return false;
  }));
  poller.Stop();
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
TEST(Poller, DeviceThatDisappearsAndReturnsIsReopened) {
  Meters meters(2);
  TempDir dir;
  const std::string link = dir.path() + "/ttyMeters";
  auto line = std::make_unique<dlt645sim::PtyLine>(meters.Responder());
  ASSERT_EQ(symlink(line->path(), link.c_str()), 0);
  Recorder sink;
  gw::Poller poller(
      BusOf("b", link, milliseconds(100), 100,
            {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a", "current-a"})}),
      sink, FastReopen());
  poller.Start();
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
  poller.Stop();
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

// A serial server drops the connection: the poller connects again and the
// readings go on.
TEST(Poller, SerialServerThatDropsTheConnectionIsReconnected) {
  Site site(2, LineKind::tcp);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(100), 500,
                          {Meter(1, {"voltage-a"}), Meter(2, {"voltage-a"})}),
                    sink, FastReopen());
  poller.Start();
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
  poller.Stop();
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
// next cycle or the next attempt to open a line.
TEST(Poller, StopAbandonsTheExchangeAndEndsQuickly) {
  Site site(1);
  site.meters().PauseEvery(30000);
  Recorder sink;
  gw::Poller busy(BusOf("busy", site.line().device(), milliseconds(60000), 3000,
                        {Meter(1, {"voltage-a"})}),
                  sink);
  // A line that does not open: the poller waits 30 s between attempts.
  gw::Poller absent(BusOf("absent", "/nonexistent/ttyUSB9", milliseconds(100),
                          100, {Meter(1, {"voltage-a"})}),
                    sink);
  busy.Start();
  absent.Start();
  ASSERT_TRUE(site.line().WaitRequests(0));
  ASSERT_EQ(site.line().request_count(), 1u);
  const auto asked = Clock::now();
  busy.RequestStop();
  absent.RequestStop();
  busy.Join();
  absent.Join();
  const double took =
      std::chrono::duration<double>(Clock::now() - asked).count();
  // Well before the reply: nothing is said of the meter (a stop is not
  // its fault), nothing more was asked.
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(Only(sink.events(), Event::reading, "busy").empty());
  EXPECT_TRUE(Only(sink.events(), Event::availability, "busy").empty());
  EXPECT_EQ(site.line().request_count(), 1u);

  // Waiting for its next cycle, a poller stops at once.
  // (On a line of its own: the first still plays its pause.)
  site.meters().PauseEvery(0);
  dlt645sim::PtyLine idle_line(site.meters().Responder());
  gw::Poller idle(BusOf("idle", idle_line.path(), milliseconds(3600 * 1000),
                        500, {Meter(1, {"voltage-a"})}),
                  sink);
  idle.Start();
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return Count(e, Event::cycle, "idle") == 1;
  }));
  const auto start = Clock::now();
  idle.Stop();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

TEST(Poller, AliveWhileWaitingAndWorking) {
  Site site(1);
  Recorder sink;
  gw::Poller poller(BusOf("b", site.line().device(), milliseconds(100), 500,
                          {Meter(1, {"energy"})}),
                    sink);
  poller.Start();
  ASSERT_TRUE(sink.WaitFor(
      [](const std::vector<Event>& e) { return Count(e, Event::cycle) >= 3; }));
  EXPECT_TRUE(poller.Alive(milliseconds(0)));
  poller.Stop();
}

}  // namespace
