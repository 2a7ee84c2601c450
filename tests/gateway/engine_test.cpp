// SPDX-License-Identifier: Apache-2.0
// The engine in this process: buses on simulated lines, seen through a sink
// that counts what it is handed.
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
using gwtest::Meter;
using gwtest::Site;
using std::chrono::milliseconds;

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
