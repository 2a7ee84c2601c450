// SPDX-License-Identifier: Apache-2.0
// A bus's rules without a line or a thread: the schedule's steps answered
// by a scripted bus on clocks that move only when a step takes time (the
// wall clock with the monotonic one, from where the test puts it).
#include "south/schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using gw::Step;
using gw::StepResult;
using Clock = gw::SteadyClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the sink was told, one line per call.
class Notes : public gw::Sink {
 public:
  void OnReading(const gw::MeterReading& r) override {
    Add("reading " + r.meter + (r.answered ? " answered" : " silent"));
    stamps.push_back(r.time);
  }
  void OnAvailability(const std::string&, const gw::MeterConfig& meter,
                      bool online) override {
    Add(meter.name + (online ? " online" : " offline"));
  }
  void OnExchange(const std::string&, double) override {}
  void OnCycle(const std::string&, double, bool overrun) override {
    Add(overrun ? "cycle overrun" : "cycle");
  }
  void OnLine(const std::string&, bool open) override {
    Add(open ? "line open" : "line down");
  }
  void OnDtu(const std::string&, const gw::DtuReport& r) override {
    Add(r.connected ? "dtu connected" : "dtu none");
  }
  void OnTimeSync(const std::string&, bool sent) override {
    Add(sent ? "time sent" : "time held");
  }
  void OnIdentity(const std::string&, const gw::MeterConfig& meter,
                  const std::string& error) override {
    Add(meter.name + (error.empty() ? " proven" : " identity: " + error));
  }
  std::vector<std::string> notes;
  std::vector<gw::WallClock::time_point> stamps;  // the readings'
  int Count(const std::string& note) const {
    return int(std::count(notes.begin(), notes.end(), note));
  }

 private:
  void Add(std::string s) { notes.push_back(std::move(s)); }
};

gw::MeterConfig Meter(int n, int values = 1) {
  gw::MeterConfig m;
  m.name = "m" + std::to_string(n);
  m.address = std::string(11, '0') + std::to_string(n);
  for (int v = 0; v < values; ++v) {
    m.values.push_back("voltage-a");
    m.dis.push_back(0x02010100);
  }
  return m;
}

gw::BusConfig Bus(std::vector<gw::MeterConfig> meters,
                  const std::string& device = "/dev/ttyS9") {
  gw::BusConfig b;
  b.name = "b";
  b.device = device;
  b.interval = seconds(10);
  b.meters = std::move(meters);
  return b;
}

// Drives a schedule: each step answered by `answer` (default: every meter
// answers at once, the line stays), the clock moved by what the step
// takes. Records each step with its time.
struct BusRun {
  explicit BusRun(gw::BusConfig bus)
      : interval(bus.interval), schedule(std::move(bus), sink, {}, now) {}

  struct Seen {
    Step::Kind kind;
    std::string meter;
    Clock::time_point at;
  };
  // How long a step takes on the fake line.
  std::function<Clock::duration(const Step&)> takes = [](const Step& s) {
    return s.kind == Step::Kind::values ? Clock::duration(milliseconds(100))
                                        : Clock::duration::zero();
  };
  // What the step came to; `values` are the meter's to fill (a prove
  // step's one value). `connected` false drops the line.
  std::function<StepResult(const Step&, dlt645_value* values)> answer =
      [](const Step& s, dlt645_value* values) {
        StepResult r;
        r.connected = true;
        if (s.kind == Step::Kind::prove) {  // the meter it should be
          values[0] = {};
          const std::string& text = s.meter->meter_number.empty()
                                        ? s.meter->address
                                        : s.meter->meter_number;
          snprintf(values[0].text, sizeof values[0].text, "%s", text.c_str());
          r.rc = 1;
          r.exchanges = 1;
        }
        if (s.kind == Step::Kind::values) {
          for (size_t i = 0; i < s.meter->dis.size(); ++i) {
            values[i] = {};
            values[i].error = DLT645_OK;
          }
          r.rc = int(s.meter->dis.size());
          r.exchanges = 1;
        }
        return r;
      };

  // Runs until the clock reaches `until`.
  void Until(Clock::time_point until) {
    while (now < until) {
      gw::Clocks clocks;
      clocks.steady = now;
      clocks.wall = wall_start + (now - start);
      clocks.synchronised = synchronised;
      const Step s = schedule.Next(clocks);
      seen.push_back({s.kind, s.meter ? s.meter->name : "", now});
      StepResult r = answer(s, s.kind == Step::Kind::prove ? schedule.proof()
                                                           : schedule.values());
      // The line is up from a good open to a close, or to a step whose
      // answer drops it (connected false).
      if (s.kind == Step::Kind::open)
        up = r.rc == DLT645_OK;
      else if (s.kind == Step::Kind::close || !r.connected)
        up = false;
      r.connected = up;
      // A wait ends at its time unless the answer came (and moved the
      // clock to when it came).
      if (s.kind == Step::Kind::sleep ||
          (s.kind == Step::Kind::wait_dtu && r.rc != DLT645_OK))
        now = std::max(now, s.until);
      now += takes(s);
      clocks.steady = now;
      clocks.wall = wall_start + (now - start);
      schedule.Done(r, clocks);
      ASSERT_LT(seen.size(), 100000u) << "the schedule does not move on";
    }
  }
  void For(Clock::duration d) { Until(now + d); }

  // The cycles in which `meter` was read, counted from 1 on the interval
  // from the start.
  std::vector<int> CyclesRead(const std::string& meter) const {
    std::vector<int> cycles;
    for (const Seen& s : seen)
      if (s.kind == Step::Kind::values && s.meter == meter)
        cycles.push_back(int((s.at - start) / interval) + 1);
    return cycles;
  }
  int Steps(Step::Kind kind) const {
    return int(std::count_if(seen.begin(), seen.end(),
                             [kind](const Seen& s) { return s.kind == kind; }));
  }

  Notes sink;
  const Clock::time_point start = Clock::time_point(std::chrono::hours(100));
  Clock::time_point now = start;
  // The wall clock at `start`, and whether it is synchronised.
  gw::WallClock::time_point wall_start =
      gw::WallClock::time_point(seconds(1800000000));
  bool synchronised = true;
  const Clock::duration interval;
  gw::Schedule schedule;
  std::vector<Seen> seen;
  bool up = false;
};

TEST(Schedule, OpensThenReadsEveryMeterEachInterval) {
  BusRun run(Bus({Meter(1), Meter(2, 3)}));
  const auto start = run.now;
  run.For(seconds(35));
  ASSERT_GE(run.seen.size(), 3u);
  EXPECT_EQ(run.seen[0].kind, Step::Kind::open);
  EXPECT_EQ(run.CyclesRead("m2"), (std::vector<int>{1, 2, 3, 4}));
  // Cycles start on the interval, not after the last one's end.
  std::vector<Clock::duration> starts;
  for (const auto& s : run.seen)
    if (s.kind == Step::Kind::values && s.meter == "m1")
      starts.push_back(s.at - start);
  EXPECT_EQ(starts, (std::vector<Clock::duration>{seconds(0), seconds(10),
                                                  seconds(20), seconds(30)}));
  EXPECT_EQ(run.sink.Count("m1 online"), 1);
  EXPECT_EQ(run.sink.Count("m2 online"), 1);
  EXPECT_EQ(run.sink.Count("cycle"), 4);
  EXPECT_EQ(run.sink.Count("line open"), 1);
}

TEST(Schedule, ADeadMeterGoesOfflineAndIsTriedLessAndLessOften) {
  BusRun run(Bus({Meter(1), Meter(2)}));
  const auto answer = run.answer;
  run.answer = [answer](const Step& s, dlt645_value* values) {
    StepResult r = answer(s, values);
    if (s.kind == Step::Kind::values && s.meter->name == "m2")
      values[0].error = DLT645_ETIMEOUT;
    return r;
  };
  run.For(seconds(10 * 40 - 5));
  // Every cycle until 3 failures, then after 1, 2, 4, 8, 16 cycles passed.
  EXPECT_EQ(run.CyclesRead("m2"),
            (std::vector<int>{1, 2, 3, 5, 8, 13, 22, 39}));
  EXPECT_EQ(run.sink.Count("m2 offline"), 1);
  EXPECT_EQ(run.sink.Count("m2 online"), 0);
  EXPECT_EQ(run.sink.Count("m1 offline"), 0);
}

TEST(Schedule, ALostLineIsClosedAndReopenedWithBackoff) {
  BusRun run(Bus({Meter(1), Meter(2)}));
  const auto answer = run.answer;
  int opens = 0;
  run.answer = [&opens, answer](const Step& s, dlt645_value* values) {
    StepResult r = answer(s, values);
    if (s.kind == Step::Kind::open && ++opens > 1 && opens < 6) {
      r.rc = DLT645_EIO;  // the device is away for four attempts
      r.connected = false;
    }
    if (s.kind == Step::Kind::values && opens == 1 && s.meter->name == "m1") {
      values[0].error = DLT645_EHANGUP;
      r.connected = false;
    }
    return r;
  };
  run.For(seconds(30));
  std::vector<Clock::duration> gaps;
  Clock::time_point last{};
  for (const auto& s : run.seen) {
    if (s.kind == Step::Kind::close) last = s.at;
    if (s.kind == Step::Kind::open && last != Clock::time_point{}) {
      gaps.push_back(s.at - last);
      last = s.at;
    }
  }
  EXPECT_EQ(gaps,
            (std::vector<Clock::duration>{milliseconds(500), seconds(1),
                                          seconds(2), seconds(4), seconds(8)}));
  EXPECT_EQ(run.Steps(Step::Kind::close), 1);
  EXPECT_EQ(run.sink.Count("line down"), 1);
  EXPECT_EQ(run.sink.Count("line open"), 2);
  // m2 had no chance in the cycle that lost the line: a miss, no read.
  EXPECT_EQ(run.CyclesRead("m2").front(), 2);
}

TEST(Schedule, AnOverrunStartsTheNextCycleAtOnce) {
  gw::BusConfig bus = Bus({Meter(1)});
  bus.interval = milliseconds(300);
  BusRun run(bus);
  run.takes = [](const Step& s) {
    return s.kind == Step::Kind::values ? Clock::duration(milliseconds(500))
                                        : Clock::duration::zero();
  };
  run.For(seconds(3));
  EXPECT_EQ(run.Steps(Step::Kind::sleep), 0);
  EXPECT_GE(run.sink.Count("cycle overrun"), 5);
  EXPECT_EQ(run.sink.Count("cycle"), 0);
}

TEST(Schedule, AListenBusWaitsForItsDtuAndReadsAtOnceWhenItComes) {
  BusRun run(Bus({Meter(1)}, "listen://127.0.0.1:9000"));
  const auto start = run.now;
  bool dtu = false;
  const auto answer = run.answer;
  run.answer = [&](const Step& s, dlt645_value* values) {
    StepResult r = answer(s, values);
    // The DTU dials in 45 s after the start, while the bus waits for it.
    const auto comes = start + seconds(45);
    if (!dtu && s.kind == Step::Kind::wait_dtu && s.until >= comes) {
      dtu = true;
      run.now = std::max(run.now, comes);
    }
    if (s.kind == Step::Kind::wait_dtu && !dtu) r.rc = DLT645_ETIMEOUT;
    dlt645_peer_info peer = {};
    peer.connected = dtu;
    peer.accepted = dtu ? 1 : 0;
    r.peer = peer;
    return r;
  };
  run.For(seconds(44));
  EXPECT_EQ(run.Steps(Step::Kind::values), 0);
  EXPECT_EQ(run.sink.Count("m1 offline"), 1);
  EXPECT_EQ(run.Steps(Step::Kind::sleep), 0);  // waits for the DTU instead
  run.For(seconds(2));
  ASSERT_EQ(run.Steps(Step::Kind::values), 1);
  for (const auto& s : run.seen) {
    if (s.kind != Step::Kind::values) continue;
    EXPECT_LT(s.at - start, seconds(46)) << "not at once";
  }
  EXPECT_EQ(run.sink.Count("dtu connected"), 1);
  EXPECT_EQ(run.sink.Count("m1 online"), 1);
}

TEST(Schedule, ClockReadAtMostOncePerCheckAndTimeBroadcastOnItsPeriod) {
  gw::BusConfig bus = Bus({Meter(1), Meter(2)});
  bus.meters[0].clock_check = std::chrono::minutes(1);
  bus.time_sync = std::chrono::minutes(2);
  bus.time_sync_force = true;
  BusRun run(bus);
  run.For(seconds(5 * 60 - 5));
  int clocks = 0;
  for (const auto& s : run.seen) {
    if (s.kind != Step::Kind::clock) continue;
    ++clocks;
    EXPECT_EQ(s.meter, "m1");
  }
  EXPECT_EQ(clocks, 5);  // at 0, 1, 2, 3 and 4 minutes
  EXPECT_EQ(run.Steps(Step::Kind::broadcast), 3);  // at 0, 2 and 4 minutes
  EXPECT_EQ(run.sink.Count("time sent"), 3);
  // Each broadcast waits for the start of a second first.
  for (size_t i = 0; i < run.seen.size(); ++i)
    if (run.seen[i].kind == Step::Kind::broadcast) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(run.seen[i - 1].kind, Step::Kind::sleep);
    }
}

TEST(Schedule, AStepCutShortSaysNothingOfTheMeter) {
  BusRun run(Bus({Meter(1)}));
  const auto answer = run.answer;
  run.answer = [answer](const Step& s, dlt645_value* values) {
    StepResult r = answer(s, values);
    if (s.kind == Step::Kind::values) values[0].error = DLT645_ECANCELED;
    return r;
  };
  run.For(seconds(35));
  EXPECT_EQ(run.sink.Count("reading m1 silent"), 0);
  EXPECT_EQ(run.sink.Count("m1 offline"), 0);
}

// The wall clock comes in with each call: a time broadcast waits while the
// given clock is not synchronised and goes out in the first cycle after it
// is; the local time it sends is the given clock's, once it has reached
// the start of its next second.
TEST(ScheduleWallClock, TimeBroadcastWaitsForTheGivenClockToBeSynchronised) {
  gw::BusConfig bus = Bus({Meter(1)});
  bus.time_sync = std::chrono::minutes(2);
  BusRun run(bus);
  run.wall_start += milliseconds(300);  // 0.3 s into a second
  run.synchronised = false;
  Clock::duration slept{};               // the sleep last given
  std::vector<Clock::duration> aligned;  // the sleep before each send
  std::vector<std::pair<std::tm, Clock::time_point>> sent;
  const auto answer = run.answer;
  run.answer = [&](const Step& s, dlt645_value* values) {
    if (s.kind == Step::Kind::sleep) slept = s.until - run.now;
    if (s.kind == Step::Kind::broadcast) {
      sent.push_back({s.when, run.now});
      aligned.push_back(slept);
    }
    return answer(s, values);
  };
  run.For(seconds(5 * 60));
  EXPECT_EQ(run.Steps(Step::Kind::broadcast), 0);
  EXPECT_GE(run.sink.Count("time held"), 1);
  EXPECT_EQ(run.sink.Count("time sent"), 0);

  run.synchronised = true;
  const Clock::time_point from = run.now;
  run.For(seconds(15));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(run.sink.Count("time sent"), 1);
  // In the first cycle once synchronised, aligned to the given clock.
  EXPECT_LT(sent[0].second - from, seconds(11));
  EXPECT_EQ(aligned, (std::vector<Clock::duration>{milliseconds(700)}));
  const time_t expected =
      gw::WallClock::to_time_t(run.wall_start + (sent[0].second - run.start));
  std::tm local{};
  localtime_r(&expected, &local);
  EXPECT_EQ(std::mktime(&sent[0].first), std::mktime(&local));
  EXPECT_EQ(sent[0].first.tm_sec, local.tm_sec);
}

// Each reading is stamped with the wall clock given when its read began,
// not with the time of the machine running the test.
TEST(ScheduleWallClock, AReadingIsStampedWithTheGivenWallClock) {
  const gw::WallClock::time_point walls[] = {
      gw::WallClock::time_point(seconds(1800000000)),
      gw::WallClock::time_point(seconds(0)),  // a clock not yet set
  };
  for (const auto wall : walls) {
    BusRun run(Bus({Meter(1), Meter(2)}));
    run.wall_start = wall;
    run.For(seconds(25));
    // m1 at each cycle's start, m2 after m1's 100 ms read.
    const std::vector<gw::WallClock::time_point> expected = {
        wall,
        wall + milliseconds(100),
        wall + seconds(10),
        wall + seconds(10) + milliseconds(100),
        wall + seconds(20),
        wall + seconds(20) + milliseconds(100),
    };
    EXPECT_EQ(run.sink.stamps, expected);
  }
}

}  // namespace

// The reopen backoff starts again from its first wait once the line has
// answered; a line that came back without an answer keeps its backoff.
TEST(Schedule, ReopenBackoffResetsOnlyAfterTheLineAnswered) {
  const struct {
    const char* name;
    int error_after_reopen;  // the meter's, in the cycle after the reopen
    Clock::duration next_gap;
  } cases[] = {
      {"answered", DLT645_OK, milliseconds(500)},
      {"silent", DLT645_ETIMEOUT, seconds(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusRun run(Bus({Meter(1)}));
    const auto answer = run.answer;
    int opens = 0;
    int reads_since_reopen = 0;
    run.answer = [&](const Step& s, dlt645_value* values) {
      StepResult r = answer(s, values);
      if (s.kind == Step::Kind::open && ++opens > 1 && opens < 5) {
        r.rc = DLT645_EIO;  // away for three attempts: backoff at 8 s
        r.connected = false;
      }
      if (s.kind != Step::Kind::values) return r;
      const bool reopened = opens >= 5;
      const int read = reopened ? ++reads_since_reopen : 0;
      if (read == 1) values[0].error = c.error_after_reopen;
      if (opens == 1 || read == 2) {  // the line lost
        values[0].error = DLT645_EHANGUP;
        r.connected = false;
      }
      return r;
    };
    run.For(seconds(60));
    std::vector<Clock::duration> gaps;  // from each close to the next open
    Clock::time_point closed{};
    for (const auto& s : run.seen) {
      if (s.kind == Step::Kind::close) closed = s.at;
      if (s.kind == Step::Kind::open && closed != Clock::time_point{}) {
        gaps.push_back(s.at - closed);
        closed = {};
      }
    }
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0], milliseconds(500));
    EXPECT_EQ(gaps[1], c.next_gap);
  }
}

// A meter's clock is asked only of a meter that answered its values.
TEST(Schedule, NoClockReadForAMeterThatDidNotAnswer) {
  const struct {
    int error;
    int clock_reads;
  } cases[] = {
      {DLT645_OK, 1},
      {DLT645_EABNORMAL, 1},  // a refusal is an answer
      {DLT645_ETIMEOUT, 0},
      {DLT645_ENOTOURS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    gw::BusConfig bus = Bus({Meter(1)});
    bus.meters[0].clock_check = std::chrono::minutes(1);
    BusRun run(bus);
    const auto answer = run.answer;
    run.answer = [&](const Step& s, dlt645_value* values) {
      StepResult r = answer(s, values);
      if (s.kind == Step::Kind::values) values[0].error = c.error;
      return r;
    };
    run.For(seconds(5));
    EXPECT_EQ(run.Steps(Step::Kind::values), 1);
    EXPECT_EQ(run.Steps(Step::Kind::clock), c.clock_reads);
  }
}

// A listen:// bus whose DTU is connection `accepted` (1, 2, ...) from the
// start: each step reports it.
struct DtuRun : BusRun {
  explicit DtuRun(gw::BusConfig bus) : BusRun(std::move(bus)) {
    const auto inner = answer;
    answer = [this, inner](const Step& s, dlt645_value* values) {
      StepResult r = inner(s, values);
      if (s.kind == Step::Kind::prove) {
        ++proofs;
        if (proof) proof(s, values, &r);
      }
      if (s.kind == Step::Kind::values && after_values) after_values();
      dlt645_peer_info peer = {};
      peer.connected = 1;
      peer.accepted = accepted;
      peer.since = 1000.0 + double(accepted);
      r.peer = peer;
      return r;
    };
  }
  unsigned long accepted = 1;
  int proofs = 0;
  // What the prove step reads instead of the meter's own, when set.
  std::function<void(const Step&, dlt645_value*, StepResult*)> proof;
  std::function<void()> after_values;
};

gw::BusConfig DtuBus(std::vector<gw::MeterConfig> meters) {
  return Bus(std::move(meters), "listen://0.0.0.0:9000");
}

// What a meter reads back decides whether its values are read: the
// configured meter number, or else its address; anything else is an
// identity error and no value of it is read or published.
TEST(Schedule, EachMeterProvesWhoItIsBeforeItsValuesAreRead) {
  const struct {
    const char* what;
    const char* meter_number;  // configured; "" for none
    int edition;
    uint32_t di;  // what is read back; 0: nothing
    int error;    // the read's
    const char* text;
    bool proven;
    const char* address = "000000000001";  // configured
  } cases[] = {
      {"its address", "", DLT645_EDITION_2007, 0x04000401, DLT645_OK,
       "000000000001", true},
      {"another address", "", DLT645_EDITION_2007, 0x04000401, DLT645_OK,
       "000000000002", false},
      {"its number", "123456789012", DLT645_EDITION_2007, 0x04000402, DLT645_OK,
       "123456789012", true},
      {"its address where a number is configured", "123456789012",
       DLT645_EDITION_2007, 0x04000402, DLT645_OK, "000000000001", false},
      {"a number in 1997", "123456789012", DLT645_EDITION_1997, 0xC032,
       DLT645_OK, "123456789012", true},
      {"not decimal", "", DLT645_EDITION_2007, 0x04000401, DLT645_ENOTBCD, "",
       false},
      {"the number refused", "123456789012", DLT645_EDITION_2007, 0x04000402,
       DLT645_EABNORMAL, "", false},
      // Its reply came from the configured address, all it has to show.
      {"the address refused", "", DLT645_EDITION_2007, 0x04000401,
       DLT645_EABNORMAL, "", true},
      // Nothing to read back: the replies' address is checked instead.
      {"1997 without a number", "", DLT645_EDITION_1997, 0, DLT645_OK, "",
       true},
      // A wildcard configured: whichever meter ends in 01.
      {"its address against a wildcard", "", DLT645_EDITION_2007, 0x04000401,
       DLT645_OK, "123456789001", true, "AAAAAAAAAA01"},
      {"another address against a wildcard", "", DLT645_EDITION_2007,
       0x04000401, DLT645_OK, "123456789002", false, "AAAAAAAAAA01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw::BusConfig bus = DtuBus({Meter(1)});
    bus.meters[0].meter_number = c.meter_number;
    bus.meters[0].edition = c.edition;
    bus.meters[0].address = c.address;
    DtuRun run(bus);
    uint32_t asked = 0;
    run.proof = [&](const Step& s, dlt645_value* v, StepResult* r) {
      asked = s.di;
      v[0].error = c.error;
      snprintf(v[0].text, sizeof v[0].text, "%s", c.text);
      r->rc = c.error == DLT645_OK ? 1 : 0;
    };
    run.For(seconds(25));  // three cycles
    EXPECT_EQ(asked, c.di);
    if (c.proven) {
      EXPECT_EQ(run.proofs, c.di != 0 ? 1 : 0) << "once per connection";
      EXPECT_EQ(run.Steps(Step::Kind::values), 3);
      EXPECT_EQ(run.sink.Count("reading m1 answered"), 3);
      EXPECT_EQ(run.sink.Count("m1 online"), 1);
      continue;
    }
    EXPECT_EQ(run.proofs, 3) << "asked again each cycle";
    EXPECT_EQ(run.Steps(Step::Kind::values), 0);
    EXPECT_EQ(run.sink.Count("reading m1 answered"), 0);
    EXPECT_EQ(run.sink.Count("m1 online"), 0);
    EXPECT_EQ(run.sink.Count("m1 offline"), 1);
    ASSERT_FALSE(run.sink.notes.empty());
    int errors = 0;
    for (const std::string& n : run.sink.notes)
      errors += n.rfind("m1 identity: ", 0) == 0;
    EXPECT_EQ(errors, 3);
  }
}

// Each new connection is proved again; a read that ends on another
// connection than the one proven is not published.
TEST(Schedule, ANewConnectionIsProvedAgainAndAReadAcrossOneIsNotPublished) {
  DtuRun run(DtuBus({Meter(1), Meter(2)}));
  run.For(seconds(15));  // two cycles on connection 1
  EXPECT_EQ(run.proofs, 2);
  EXPECT_EQ(run.sink.Count("reading m1 answered"), 2);
  run.accepted = 2;  // a new connection before the third cycle
  run.For(seconds(10));
  EXPECT_EQ(run.proofs, 4);
  EXPECT_EQ(run.sink.Count("reading m1 answered"), 3);
  // The DTU dials again in the middle of m1's read: that read is not
  // published, and m2 proves itself on the new connection first.
  run.after_values = [&] { run.accepted = 3; };
  run.For(milliseconds(100));
  run.after_values = nullptr;
  run.For(milliseconds(9900));
  EXPECT_EQ(run.sink.Count("reading m1 answered"), 3);
  EXPECT_EQ(run.sink.Count("reading m2 answered"), 4);
  EXPECT_EQ(run.proofs, 5);
  run.For(seconds(10));  // m1 proves itself on it next cycle
  EXPECT_EQ(run.proofs, 6);
  EXPECT_EQ(run.sink.Count("reading m1 answered"), 4);
}
