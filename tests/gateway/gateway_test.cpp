// SPDX-License-Identifier: Apache-2.0
// The program end to end: its command line, a bad file, signals and
// reloading, run as a process against simulated meters.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "fixture.h"
#include "process.h"
#include "raw_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::kGateway;
using gwtest::kWaitMs;
using gwtest::LineKind;
using gwtest::Site;
using gwtest::Toml;
using std::chrono::milliseconds;

const std::string kExample = DLT645_GATEWAY_EXAMPLE;

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Whether `metrics` has a sample of `name` with the label `label`
// (meter="m1") and the value `value`, as written.
bool HasSample(const std::string& metrics, const std::string& name,
               const std::string& label, const std::string& value) {
  std::istringstream lines(metrics);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(name + "{", 0) == 0 && l.find(label) != std::string::npos &&
        l.size() > value.size() &&
        l.compare(l.size() - value.size() - 1, std::string::npos,
                  " " + value) == 0)
      return true;
  }
  return false;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(GatewayCommand, ExitStatusAndOutput) {
  TempDir dir;
  const std::string bad = dir.Write(
      "bad.toml", Toml()
                      .Metrics(gwtest::FreeLoopbackPort())
                      .Bus("b", "/dev/ttyS1")
                      .Meters(2, gwtest::DefaultValues(), "colour = \"red\"\n")
                      .Append("speed = 9600\n"));
  // A DTU's port open to every host, and nothing asked of who dials in.
  const std::string open =
      dir.Write("open.toml", Toml()
                                 .Metrics(gwtest::FreeLoopbackPort())
                                 .Bus("b", "listen://0.0.0.0:9000")
                                 .Meters(1, gwtest::DefaultValues()));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;          // standard output, whole ("*": anything)
    std::string err;          // a part of standard error
    bool out_begins = false;  // standard output only begins with `out`
  } cases[] = {
      // The summary of the settings follows (fleet_test.cpp).
      // The shipped file reads nothing, and says what to do about it.
      {{"--check", "-c", kExample},
       0,
       kExample + ": ok\nno bus configured: edit " + kExample +
           " (dlt645-gateway.toml(5)) and reload; nothing is read until a "
           "bus is added\n",
       "",
       true},
      {{"-c", kExample, "--check"}, 0, kExample + ": ok\n", "", true},
      {{"--check", "-c", bad},
       2,
       "",
       bad + ":14: bus[0].meter[0].colour: unknown key\n" + bad +
           ":20: bus[0].meter[1].speed: unknown key\n"},
      {{"--check", "-c", open},
       0,
       open + ": ok\n",
       "bus[0].device: listen://0.0.0.0:9000 listens beyond this host with "
       "neither registration nor allow_from",
       true},
      {{"--check", "-c", dir.path() + "/absent.toml"},
       2,
       "",
       dir.path() + "/absent.toml: cannot read: No such file or directory\n"},
      {{"--check"}, 2, "", "-c FILE is needed"},
      {{"-c", kExample, "extra"}, 2, "", "unexpected argument"},
      {{"--frobnicate"}, 2, "", "usage: dlt645-gateway -c FILE"},
      {{"--help"}, 0, "*", ""},
      {{"--version"},
       0,
       std::string("dlt645-gateway ") + DLT645_VERSION + "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kGateway};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunTool(argv);
    std::string what;
    for (const std::string& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out_begins) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find("usage: dlt645-gateway -c FILE"), std::string::npos);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A bad file: one error a line, nothing else.
  const RunResult r = RunTool({kGateway, "--check", "-c", bad});
  EXPECT_EQ(Lines(r.err), 2u) << r.err;
}

// Without --check a bad file is refused the same way, before any line is
// opened or any port bound.
TEST(GatewayCommand, BadFileExitsBeforeOpeningAnything) {
  Site site(1, LineKind::tcp);
  const std::string file = site.Write(
      site.Config().Metrics(site.metrics_port()).Append("colour = \"red\"\n"));
  const auto start = Clock::now();
  const RunResult r = RunTool({kGateway, "-c", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, file + ":14: bus[0].meter[0].colour: unknown key\n");
  EXPECT_LT(Since(start), 10.0);
  EXPECT_EQ(site.line().connections(), 0);
  EXPECT_EQ(site.line().request_count(), 0u);
}

// A gateway without a bus (the shipped file) starts, says in its log what
// to edit, and dials no broker until a reload brings a bus: a listener on
// the broker's port sees no connection until then, and one after.
TEST(GatewayNoBus, StartsQuietlyAndDialsTheBrokerOnceABusIsAdded) {
  TempDir dir;
  int port = 0;
  const int listener = raw_line::ListenLoopback(4, &port);
  ASSERT_GE(listener, 0);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  const auto config = [&] {
    return Toml().Mqtt(url).Metrics(gwtest::FreeLoopbackPort());
  };
  const std::string file = dir.Write("gateway.toml", config());
  GatewayProcess gateway({kGateway, "-c", file});
  ASSERT_TRUE(gateway.WaitForLog("no bus configured: edit " + file +
                                 " (dlt645-gateway.toml(5)) and reload"))
      << gateway.err();
  EXPECT_TRUE(gateway.WaitForLog("mqtt: no connection to " + url +
                                 " while no bus is configured"))
      << gateway.err();
  // Its own listener serves: the gateway is up, not stuck before it.
  ASSERT_TRUE(gateway.WaitForLog("metrics: serving")) << gateway.err();
  // A reload of the same file is a point by which a sink started at
  // start would have been told to connect long since.
  size_t seen = gateway.err().size();
  gateway.Signal(SIGHUP);
  ASSERT_TRUE(gateway.WaitForLog("reloaded " + file, seen)) << gateway.err();
  pollfd p = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0) << "a connection while no bus is configured";

  // A bus whose device is not there yet: nothing opened, but a bus.
  dir.Write("gateway.toml", config()
                                .Bus("b", dir.path() + "/ttyUSB9")
                                .Meters(1, gwtest::DefaultValues()));
  seen = gateway.err().size();
  gateway.Signal(SIGHUP);
  ASSERT_TRUE(gateway.WaitForLog("reloaded " + file, seen)) << gateway.err();
  EXPECT_EQ(poll(&p, 1, kWaitMs), 1) << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  close(listener);
}

// The parity the reader had set when the last request on `line` came, as
// a pty shows it: it drops PARENB but keeps PARODD and the input check
// (INPCK) that the library sets with a parity. Waits for `want` within the
// tests' wide bound; the parity seen last.
char LastRequestParity(gwtest::MeterLine& line, char want) {
  const auto until = Clock::now() + milliseconds(kWaitMs);
  for (char seen = '?';; std::this_thread::sleep_for(milliseconds(5))) {
    const auto requests = line.requests();
    if (!requests.empty()) {
      const termios& t = requests.back().line;
      seen = !(t.c_iflag & INPCK) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    if (seen == want || Clock::now() > until) return seen;
  }
}

// A bus's parity reaches its line: the meters on a pty are read with the
// port set to it; a reload that changes it restarts that bus alone, which
// reads on at the new parity.
TEST(GatewayLine, ParityReachesTheLineAndAChangeRestartsThatBusOnly) {
  Site site(1);
  Meters meters2(1);
  gwtest::MeterLine line2(LineKind::pty, meters2.Responder());
  gwtest::MeterLine& line1 = site.line();
  const std::string no_clock = "clock_check = \"0\"\n";
  auto config = [&](const std::string& parity2) {
    return Toml()
        .Metrics(site.metrics_port())
        .Bus("p1", line1.device())
        .Meter("p1m", Address(1), {"voltage-a"}, no_clock)
        .Bus("p2", line2.device(),
             std::string(Toml::kFast) + "parity = \"" + parity2 + "\"\n")
        .Meter("p2m", Address(1), {"voltage-a"}, no_clock);
  };
  GatewayProcess& gateway = site.Start(config("O"));
  const std::string& file = site.file();
  ASSERT_TRUE(gateway.WaitForLog("p1: meter p1m (000000000001) online"))
      << gateway.err();
  ASSERT_TRUE(gateway.WaitForLog("p2: meter p2m (000000000001) online"))
      << gateway.err();
  EXPECT_EQ(LastRequestParity(line1, 'E'), 'E');  // the default
  EXPECT_EQ(LastRequestParity(line2, 'O'), 'O');

  const size_t seen = gateway.err().size();
  site.Reload(config("N"));
  ASSERT_TRUE(gateway.WaitForLog("reloaded " + file, seen)) << gateway.err();
  EXPECT_NE(
      gateway.err().find("buses unchanged, their lines kept open: p1\n", seen),
      std::string::npos)
      << gateway.err();
  EXPECT_EQ(LastRequestParity(line2, 'N'), 'N');
  ASSERT_TRUE(line1.WaitRequests(line1.request_count()));
  EXPECT_EQ(LastRequestParity(line1, 'E'), 'E');
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// SIGTERM and SIGINT: the engine abandons the exchange (here a slow one)
// and the program ends with status 0 within 2 s.
TEST(GatewaySignals, TermAndIntStopQuickly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Site site(2);
    GatewayProcess& gateway =
        site.Start(site.Config().Metrics(site.metrics_port()));
    ASSERT_TRUE(gateway.WaitForLog("b: meter m2 (000000000002) online"))
        << gateway.err();
    site.meters().PauseEvery(400);
    ASSERT_TRUE(site.line().WaitRequests(site.line().request_count()));
    const auto start = Clock::now();
    EXPECT_EQ(gateway.Stop(sig), 0) << gateway.err();
    EXPECT_LT(Since(start), 2.0 + 0.4 + 2.0);  // margin for slow builds
    EXPECT_NE(gateway.err().find("stopping"), std::string::npos);
    EXPECT_NE(gateway.err().find("notice: stopped\n"), std::string::npos)
        << gateway.err();
    EXPECT_NE(gateway.err().find("b: line " + site.line().device() +
                                 " open at 2400 bit/s\n"),
              std::string::npos)
        << gateway.err();
  }
}

// SIGTERM while the engine waits out a minute for a meter that never
// answers: the exchange is abandoned, the meters and the gateway are
// published offline and the endpoint goes, all within 2 s (5 s here, a
// margin for slow builds, against the minute and its retry).
TEST(GatewaySignals, TermAbandonsAnExchangeOfAMinute) {
  Site site(0, LineKind::tcp);  // nobody answers
  gwtest::Subscriber subscriber(site.broker().port(), {"gw/#"});
  gwtest::MeterLine& line = site.line();
  GatewayProcess& gateway =
      site.Start(site.Config({"voltage-a"}, "timeout_ms = 60000\n", "", 1)
                     .Mqtt(site.broker().url())
                     .Metrics(site.metrics_port()));
  ASSERT_TRUE(subscriber.WaitUntil([](const std::vector<gwtest::Message>& m) {
    return std::any_of(m.begin(), m.end(), [](const gwtest::Message& x) {
      return x.topic == "gw/status" && x.payload == "online";
    });
  })) << gateway.err();
  ASSERT_TRUE(line.WaitRequests(0));
  ASSERT_EQ(line.request_count(), 1u) << gateway.err();
  std::this_thread::sleep_for(milliseconds(100));  // well into the wait
  const auto start = Clock::now();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  const double took = Since(start);
  EXPECT_LT(took, 5.0) << gateway.err();
  RecordProperty("stop_ms", int(took * 1000));
  EXPECT_EQ(line.request_count(), 1u);  // abandoned, not retried
  EXPECT_NE(gateway.err().find("notice: stopped\n"), std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.err().find("m1 offline"), std::string::npos)
      << "a stop is not the meter's fault: " << gateway.err();
  ASSERT_TRUE(subscriber.Sync());
  for (const char* topic : {"gw/m1/availability", "gw/status"}) {
    const auto p = subscriber.Payloads(topic);
    ASSERT_FALSE(p.empty()) << topic;
    EXPECT_EQ(p.back(), "offline") << topic;
  }
  EXPECT_EQ(site.Scrape(), "");
}

// A reload that changes one bus restarts that bus alone: the
// other keeps its line (its serial server sees no new connection) and is
// read on, and the new metrics sink (the meters changed) hears of its meter.
TEST(GatewaySignals, ReloadRestartsOnlyTheBusThatChanged) {
  Site site(1, LineKind::tcp);
  Meters meters2(1);
  gwtest::MeterLine line2(LineKind::tcp, meters2.Responder());
  gwtest::MeterLine& line1 = site.line();
  // No clock reads: they are not what this test is about, and mktime()
  // takes a lock inside the C library that ThreadSanitizer cannot see.
  const std::string no_clock = "clock_check = \"0\"\n";
  auto config = [&](const std::vector<std::string>& values2) {
    return Toml()
        .Metrics(site.metrics_port())
        .Bus("b1", line1.device())
        .Meter("b1m", Address(1), {"voltage-a"}, no_clock)
        .Bus("b2", line2.device())
        .Meter("b2m", Address(1), values2, no_clock);
  };
  GatewayProcess& gateway = site.Start(config({"voltage-a"}));
  const std::string& file = site.file();
  ASSERT_TRUE(gateway.WaitForLog("b1: meter b1m (000000000001) online"))
      << gateway.err();
  ASSERT_TRUE(gateway.WaitForLog("b2: meter b2m (000000000001) online"))
      << gateway.err();
  const size_t seen = gateway.err().size();
  site.Reload(config({"voltage-a", "current-a"}));
  ASSERT_TRUE(gateway.WaitForLog("reloaded " + file, seen)) << gateway.err();
  EXPECT_NE(
      gateway.err().find("buses unchanged, their lines kept open: b1\n", seen),
      std::string::npos)
      << gateway.err();
  // b2 is opened again and read with its new values; b1 reads on.
  ASSERT_TRUE(site.ScrapeUntil([](const std::string& m) {
    return HasSample(m, "dlt645_current_amperes", "meter=\"b2m\"", "1.25") &&
           HasSample(m, "dlt645_meter_up", "meter=\"b1m\"", "1") &&
           HasSample(m, "dlt645_bus_line_up", "bus=\"b1\"", "1") &&
           HasSample(m, "dlt645_voltage_volts", "meter=\"b1m\"", "221.5");
  })) << site.Scrape();
  EXPECT_TRUE(line1.WaitRequests(line1.request_count()));
  EXPECT_EQ(line1.connections(), 1);
  EXPECT_EQ(line2.connections(), 2);
  EXPECT_EQ(gateway.err().find("b1: line", seen), std::string::npos)
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// SIGHUP with a good file: the new meter is read.
TEST(GatewaySignals, HangUpWithAGoodFileTakesIt) {
  Site site(2);
  GatewayProcess& gateway =
      site.Start(site.Config(1).Metrics(site.metrics_port()));
  const std::string& file = site.file();
  ASSERT_TRUE(gateway.WaitForLog("b: meter m1 (000000000001) online"))
      << gateway.err();
  EXPECT_EQ(gateway.err().find("m2"), std::string::npos);
  ASSERT_TRUE(site.ScrapeUntil([](const std::string& m) {
    return HasSample(m, "dlt645_voltage_volts", "meter=\"m1\"", "221.5");
  })) << site.Scrape();
  EXPECT_EQ(site.Scrape().find("meter=\"m2\""), std::string::npos);
  site.Reload(site.Config(2).Metrics(site.metrics_port()));
  // The new bus is started before the reload is logged as done: its meter
  // may well be online first.
  ASSERT_TRUE(gateway.WaitForLog("b: meter m2 (000000000002) online"))
      << gateway.err();
  EXPECT_TRUE(gateway.WaitForLog("reloaded " + file + ": 1 buses, 2 meters"))
      << gateway.err();
  // The endpoint serves the new meter, on the same port.
  EXPECT_TRUE(site.ScrapeUntil([](const std::string& m) {
    return HasSample(m, "dlt645_current_amperes", "meter=\"m2\"", "2.25");
  })) << site.Scrape();
  // The same meters again: the endpoint stays as it is.
  const size_t seen = gateway.err().size();
  gateway.Signal(SIGHUP);
  EXPECT_TRUE(gateway.WaitForLog("kept the running sinks: metrics\n", seen))
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

// SIGHUP with a bad file: its errors are logged and the running
// configuration goes on reading.
TEST(GatewaySignals, HangUpWithABadFileKeepsTheRunningOne) {
  Site site(1);
  GatewayProcess& gateway =
      site.Start(site.Config().Metrics(site.metrics_port()));
  const std::string& file = site.file();
  ASSERT_TRUE(gateway.WaitForLog("b: meter m1 (000000000001) online"))
      << gateway.err();
  site.Reload(
      site.Config(gwtest::DefaultValues(), Toml::kFast, "colour = \"red\"\n")
          .Metrics(site.metrics_port())
          .Append("[[bus]]\nname = \"b\"\n"));
  ASSERT_TRUE(gateway.WaitForLog("reload refused")) << gateway.err();
  const std::string err = gateway.err();
  EXPECT_NE(err.find("error: " + file +
                     ":14: bus[0].meter[0].colour: "
                     "unknown key\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error: " + file +
                     ":16: bus[1].name: \"b\" is already "
                     "the name of bus[0]\n"),
            std::string::npos)
      << err;
  // Still reading, on the line it had open.
  const size_t before = site.line().request_count();
  EXPECT_TRUE(site.line().WaitRequests(before + 4));
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  EXPECT_EQ(gateway.err().find("lost"), std::string::npos) << gateway.err();
}

#ifdef DLT645_GATEWAY_SYSTEMD
// The notifications a systemd service of Type=notify sends, read from a
// socket of the test's own as NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "cannot bind " << path;
  }
  ~NotifySocket() { close(fd_); }
  // The next message, "" after kWaitMs.
  std::string Next() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return "";
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  // Messages until one equal to `text` (included).
  std::vector<std::string> Until(const std::string& text) {
    std::vector<std::string> got;
    for (std::string m; (m = Next()) != "";) {
      got.push_back(m);
      if (m == text) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

size_t CountOf(const std::vector<std::string>& v, const std::string& text) {
  return size_t(std::count(v.begin(), v.end(), text));
}

// Ready once started, the watchdog fed at half its interval, reloading
// around SIGHUP, stopping at the end.
TEST(GatewaySystemd, NotifiesReadinessWatchdogReloadAndStop) {
  Site site(1);
  const std::string socket = site.dir().path() + "/notify";
  NotifySocket notify(socket);
  GatewayProcess& gateway =
      site.Start(site.Config().Metrics(site.metrics_port()), {},
                 {"NOTIFY_SOCKET=" + socket, "WATCHDOG_USEC=400000"});
  EXPECT_EQ(notify.Next(), "READY=1") << gateway.err();
  const auto fed = Clock::now();
  std::vector<std::string> got = notify.Until("WATCHDOG=1");
  EXPECT_EQ(got, std::vector<std::string>{"WATCHDOG=1"});
  got = notify.Until("WATCHDOG=1");
  EXPECT_EQ(got, std::vector<std::string>{"WATCHDOG=1"});
  EXPECT_GT(Since(fed), 0.3);  // two times 200 ms, not at once

  gateway.Signal(SIGHUP);
  got = notify.Until("RELOADING=1");
  EXPECT_EQ(got.back(), "RELOADING=1");
  EXPECT_EQ(CountOf(got, "READY=1"), 0u);
  got = notify.Until("READY=1");
  EXPECT_EQ(got.back(), "READY=1") << gateway.err();

  gateway.Signal(SIGTERM);
  got = notify.Until("STOPPING=1");
  EXPECT_EQ(got.back(), "STOPPING=1");
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}
#endif

// A good file whose sink cannot start (its port is taken): the previous
// configuration is put back and keeps running.
TEST(GatewaySignals, ReloadThatCannotStartPutsThePreviousBack) {
  Site site(2);
  GatewayProcess& gateway =
      site.Start(site.Config(1).Metrics(site.metrics_port()));
  ASSERT_TRUE(gateway.WaitForLog("b: meter m1 (000000000001) online"))
      << gateway.err();
  // Another program holds the new port.
  int other = 0;
  const int taken = gwtest::ListenLoopback(&other);
  site.Reload(site.Config(2).Metrics(other));
  ASSERT_TRUE(
      gateway.WaitForLog("reload failed; the previous configuration "
                         "runs"))
      << gateway.err();
  EXPECT_NE(gateway.err().find("error: metrics: cannot serve on 127.0.0.1:" +
                               std::to_string(other)),
            std::string::npos)
      << gateway.err();
  EXPECT_TRUE(site.ScrapeUntil([](const std::string& m) {
    return HasSample(m, "dlt645_voltage_volts", "meter=\"m1\"", "221.5");
  })) << site.Scrape();
  EXPECT_EQ(gateway.err().find("m2"), std::string::npos);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  close(taken);
}

// --verbose: every frame on the line, in hex, with the bus's name.
TEST(GatewayCommand, VerboseTracesFrames) {
  Site site(1);
  GatewayProcess& gateway =
      site.Start(site.Config().Metrics(site.metrics_port()), {"--verbose"});
  // A read of voltage A (02 01 01 00) of meter 1 and the meter's reply.
  ASSERT_TRUE(
      gateway.WaitForLog("debug: b: TX FE FE FE FE 68 01 00 00 00 00 00 68 11 "
                         "04 33 34 34 35"))
      << gateway.err();
  ASSERT_TRUE(gateway.WaitForLog("debug: b: RX 68 01 00 00 00 00 00 68 91"))
      << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0);
}

// The whole way north: readings to MQTT and to /metrics; on SIGTERM the
// meters and the gateway are published offline before the program ends.
TEST(GatewayNorth, PublishesServesAndSaysOfflineOnStop) {
  Site site(2, LineKind::tcp);
  gwtest::Subscriber subscriber(site.broker().port(), {"gw/#"});
  GatewayProcess& gateway = site.Start(
      site.Config().Mqtt(site.broker().url()).Metrics(site.metrics_port()));
  ASSERT_TRUE(subscriber.WaitUntil([](const std::vector<gwtest::Message>& m) {
    size_t online = 0, states = 0;
    for (const gwtest::Message& x : m) {
      online += x.payload == "online" && (x.topic == "gw/m1/availability" ||
                                          x.topic == "gw/m2/availability");
      states += x.topic == "gw/m2/state";
    }
    return online >= 2 && states >= 1;
  })) << gateway.err();
  const std::string state = subscriber.Payloads("gw/m2/state").back();
  EXPECT_NE(state.find("\"voltage-a\":222.5"), std::string::npos) << state;
  EXPECT_NE(state.find("\"current-a\":2.250"), std::string::npos) << state;
  EXPECT_TRUE(site.ScrapeUntil([](const std::string& m) {
    return HasSample(m, "dlt645_voltage_volts", "meter=\"m2\"", "222.5");
  })) << site.Scrape();

  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  // The serial server, not the gateway, has the line's speed.
  EXPECT_NE(gateway.err().find("b: line " + site.line().device() + " open\n"),
            std::string::npos)
      << gateway.err();
  ASSERT_TRUE(subscriber.Sync());
  for (const char* topic :
       {"gw/m1/availability", "gw/m2/availability", "gw/status"}) {
    const auto p = subscriber.Payloads(topic);
    ASSERT_FALSE(p.empty()) << topic;
    EXPECT_EQ(p.back(), "offline") << topic;
  }
  EXPECT_EQ(site.Scrape(), "");  // no longer served
}

}  // namespace
