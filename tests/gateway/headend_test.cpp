// SPDX-License-Identifier: Apache-2.0
// The gateway as a head-end: the real program with a listen:// bus for each
// of 100 DTUs that dial in from the swarm (one thread of this process),
// each DTU with 4 meters at 9600 bit/s. Every bus completes its cycles
// without an overrun or a read error, and every meter's values arrive as
// its meter holds them (in /status.json).
#include "headend.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gateway_process.h"
#include "proc_of.h"
#include "scrape.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kGateway = DLT645_GATEWAY_PATH;
constexpr int kDtus = 100;
constexpr int kMeters = 4;
constexpr int kCycles = 2;
// Bounds against a hang, also under the sanitizers' slowdown.
constexpr int kListenMs = 60000;
constexpr auto kCyclesBound = std::chrono::seconds(120);
// The gateway's threads, whatever the number of buses: main, the engine's
// (every bus), the signal thread, the HTTP server's, the watchdog's, and
// room for the MQTT side's; a thread per bus would be a hundred more.
constexpr int kMostThreads = 10;

// Values that tell every meter apart: DTU d (from 0), meter m (from 1).
double Voltage(int d, int m) { return 100 + d + m / 10.0; }
double Current(int d, int m) { return d + m / 1000.0; }

// A value's number; NaN when it is none (never read).
double Number(const nlohmann::json& v) {
  return v.is_number() ? v.get<double>() : std::nan("");
}

nlohmann::json Status(int port) {
  const std::string reply = gwtest::Request(
      port, "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
    return nullptr;
  return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
}

// The fewest cycles any bus has completed; -1 without a document.
int FewestCycles(const nlohmann::json& status) {
  if (!status.is_object()) return -1;
  int fewest = -1;
  for (const auto& bus : status["buses"]) {
    const int cycles = bus["cycles"].is_number() ? bus["cycles"].get<int>() : 0;
    fewest = fewest < 0 ? cycles : std::min(fewest, cycles);
  }
  return fewest;
}

TEST(HeadEnd, HundredDtusDialInAndEveryBusKeepsItsCycles) {
  gwtest::HeadEndOptions options;
  options.dtus = kDtus;
  options.meters = kMeters;
  options.values = {"voltage-a", "current-a", "frequency"};
  options.interval = "3s";
  gwtest::HeadEnd head(options);
  for (int d = 0; d < kDtus; ++d)
    for (int m = 1; m <= kMeters; ++m) {
      char text[16];
      snprintf(text, sizeof text, "%.1f", Voltage(d, m));
      ASSERT_TRUE(head.meter(d, m).Set("voltage-a", text));
      snprintf(text, sizeof text, "%.3f", Current(d, m));
      ASSERT_TRUE(head.meter(d, m).Set("current-a", text));
    }
  TempDir dir;
  GatewayProcess gateway(
      {kGateway, "-c", dir.Write("gateway.toml", head.Config())});
  // Every line listens before the DTUs dial: none of their connections can
  // take a port a bus is still to listen on.
  const auto listen_until = Clock::now() + std::chrono::milliseconds(kListenMs);
  while (gwtest::ListeningBuses(gateway.err()) < kDtus &&
         Clock::now() < listen_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(gwtest::ListeningBuses(gateway.err()), kDtus) << gateway.err();
  head.swarm().Start();

  nlohmann::json status;
  const auto until = Clock::now() + kCyclesBound;
  while ((status = Status(head.metrics_port()), FewestCycles(status)) <
             kCycles &&
         Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_GE(FewestCycles(status), kCycles) << status.dump() << gateway.err();

  ASSERT_EQ(status["buses"].size(), size_t(kDtus));
  const int threads = gwtest::Threads(gateway.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, kMostThreads) << "threads grow with the buses";
  for (int d = 0; d < kDtus; ++d) {
    const nlohmann::json& bus = status["buses"][size_t(d)];
    SCOPED_TRACE(gwtest::DtuName(d));
    EXPECT_EQ(bus["name"], gwtest::DtuName(d));
    EXPECT_EQ(bus["overruns"], 0);
    EXPECT_EQ(bus["dtu"]["connected"], true);
    EXPECT_EQ(bus["dtu"]["connections"], 1);
    EXPECT_EQ(bus["dtu"]["refused"], 0);
    EXPECT_EQ(head.swarm().stats(size_t(d)).connections, 1);
    ASSERT_EQ(bus["meters"].size(), size_t(kMeters));
    for (int m = 1; m <= kMeters; ++m) {
      const nlohmann::json& meter = bus["meters"][size_t(m - 1)];
      EXPECT_EQ(meter["online"], true) << m;
      EXPECT_TRUE(meter["errors"].empty()) << m << " " << meter["errors"];
      const nlohmann::json& v = meter["values"];
      ASSERT_EQ(v.size(), 3u);
      EXPECT_NEAR(Number(v[0]["value"]), Voltage(d, m), 1e-9) << m;
      EXPECT_NEAR(Number(v[1]["value"]), Current(d, m), 1e-9) << m;
      EXPECT_NEAR(Number(v[2]["value"]), 50.0, 0.01) << m;
    }
  }
  EXPECT_EQ(head.swarm().connected(), size_t(kDtus));
  head.swarm().Stop();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

}  // namespace
