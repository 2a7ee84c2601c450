// SPDX-License-Identifier: Apache-2.0
// Reloads under way while the meters are read: what the program took
// reaches the broker once, in order, whatever the reload replaced, and a
// stop after a reload keeps its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::LineKind;
using gwtest::MeterLine;
using gwtest::Site;
using gwtest::Toml;
using std::chrono::milliseconds;

// A meter whose voltage counts its answers: the n-th carries n/10 V, so
// the values published say which of its readings arrived, and in what
// order. Alone on its line.
class CountingMeter {
 public:
  CountingMeter() {
    dlt645sim::MeterOptions o;
    dlt645sim::ParseAddress(Address(1), &o.address);
    meter_ = std::make_unique<dlt645sim::Meter>(o);
  }
  dlt645sim::Line::Responder Responder() {
    return [this](const dlt645sim::Request& r) -> dlt645sim::Script {
      if (!meter_->Addressed(r.frame)) return {};
      const int n = ++answered_;
      char text[16];
      snprintf(text, sizeof text, "%d.%d", n / 10, n % 10);
      meter_->Set("voltage-a", text);
      return meter_->Respond(r);
    };
  }
  int answered() const { return answered_; }

 private:
  std::unique_ptr<dlt645sim::Meter> meter_;
  std::atomic<int> answered_{0};
};

// The counts in the state messages of `topic`, as they came.
std::vector<int> Counts(const std::vector<gwtest::Message>& all,
                        const std::string& topic) {
  std::vector<int> out;
  for (const gwtest::Message& m : all) {
    if (m.topic != topic) continue;
    const auto state = nlohmann::json::parse(m.payload, nullptr, false);
    if (!state.contains("values")) continue;  // a failed read: no count
    out.push_back(
        int(std::lround(state["values"]["voltage-a"].get<double>() * 10)));
  }
  return out;
}

// What of 1..answered did not arrive exactly once, in order: the count of
// readings missing, and those that came again or out of turn. The last
// answer may be the one a stop abandoned.
struct Delivery {
  int missing = 0;
  std::vector<int> extra;
};
Delivery Judge(const std::vector<int>& counts, int answered) {
  Delivery d;
  int next = 1;
  for (int c : counts) {
    if (c < next) {
      d.extra.push_back(c);
      continue;
    }
    d.missing += c - next;
    next = c + 1;
  }
  d.missing += std::max(0, answered - 1 - (next - 1));
  return d;
}

constexpr const char* kStable = "gw/counted/state";

// A bus "stable" with the counting meter that no reload touches (its
// readings are the ones counted), and a bus "other" whose meters the
// reloads change. `variant` picks one of two [mqtt] tables (another client
// id and queue: a new sink each time it changes) and one or two meters on
// "other".
std::string Config(Site& site, const MeterLine& stable, int variant,
                   const std::string& spool) {
  const bool odd = variant % 2 != 0;
  std::string more = "client_id = \"gwt-reload-" + std::to_string(variant % 2) +
                     "\"\nqueue = " + (odd ? "5000" : "4000") + "\n";
  if (!spool.empty()) more += "spool = \"" + spool + "\"\n";
  const std::string settings = "interval = \"100ms\"\ntimeout_ms = 1000\n";
  return Toml()
      .Mqtt(site.broker(true).url(), more)
      .Bus("stable", stable.device(), settings)
      .Meter("counted", Address(1), {"voltage-a"}, "clock_check = \"0\"\n")
      .Bus("other", site.line().device(), settings)
      .Meters(odd ? 2 : 1, {"voltage-a"}, "clock_check = \"0\"\n")
      .str();
}

struct Case {
  const char* name;
  bool spool;
};
const Case kCases[] = {{"memory queue", false}, {"spool", true}};

// 20 reloads 0.3 s apart, each changing [mqtt] and the meters of the
// other bus: every reading of the stable bus arrives once, in order.
TEST(GatewayReload, EveryReadingArrivesOnceAcrossReloads) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site(2, LineKind::tcp);
    CountingMeter counted;
    MeterLine stable(LineKind::tcp, counted.Responder());
    const std::string spool =
        c.spool ? site.dir().path() + "/spool.db" : std::string();
    gwtest::Subscriber subscriber(site.broker(true).port(), {"gw/+/state"});
    GatewayProcess& gateway = site.Start(Config(site, stable, 0, spool));
    ASSERT_TRUE(subscriber.WaitCount(kStable, 3)) << gateway.err();
    for (int i = 1; i <= 20; ++i) {
      site.Reload(Config(site, stable, i, spool));
      std::this_thread::sleep_for(milliseconds(300));
    }
    // Readings taken after the last reload arrive too.
    const int after = counted.answered() + 5;
    ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
      const std::vector<int> got = Counts(all, kStable);
      return !got.empty() && got.back() >= after;
    })) << gateway.err();
    EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
    ASSERT_TRUE(subscriber.Sync());
    const std::vector<int> got = Counts(subscriber.Messages(), kStable);
    const Delivery d = Judge(got, counted.answered());
    EXPECT_EQ(d.missing, 0)
        << counted.answered() << " answered, " << got.size() << " arrived\n"
        << gateway.err();
    EXPECT_EQ(d.extra, std::vector<int>{});
    EXPECT_EQ(gwtest::Occurrences(gateway.err(), "undelivered"), 0)
        << gateway.err();
  }
}

// The broker away across a reload that replaces the MQTT sink: what was
// queued meanwhile is delivered once it is back.
TEST(GatewayReload, TheQueueOfABrokerAwayCarriesOver) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site(2, LineKind::tcp);
    CountingMeter counted;
    MeterLine stable(LineKind::tcp, counted.Responder());
    const std::string spool =
        c.spool ? site.dir().path() + "/spool.db" : std::string();
    gwtest::Broker& broker = site.broker(true);
    // A session that outlives the broker's restart.
    gwtest::Subscriber subscriber(broker.port(), {"gw/+/state"},
                                  std::string("gwtest-reload-") +
                                      (c.spool ? "s-" : "m-") +
                                      std::to_string(getpid()));
    GatewayProcess& gateway = site.Start(Config(site, stable, 0, spool));
    ASSERT_TRUE(subscriber.WaitCount(kStable, 3)) << gateway.err();
    ASSERT_TRUE(subscriber.Sync());
    broker.Stop();
    const int away_from = counted.answered();
    ASSERT_TRUE(stable.WaitRequests(size_t(away_from) + 3)) << gateway.err();
    const size_t seen = gateway.err().size();
    site.Reload(Config(site, stable, 1, spool));
    ASSERT_TRUE(gateway.WaitForLog("reloaded ", seen)) << gateway.err();
    ASSERT_TRUE(stable.WaitRequests(size_t(counted.answered()) + 3))
        << gateway.err();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const int after = counted.answered() + 3;
    ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
      const std::vector<int> got = Counts(all, kStable);
      return !got.empty() && got.back() >= after;
    })) << gateway.err();
    EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
    ASSERT_TRUE(subscriber.Sync());
    const std::vector<int> got = Counts(subscriber.Messages(), kStable);
    const Delivery d = Judge(got, counted.answered());
    EXPECT_EQ(d.missing, 0)
        << "away from reading " << away_from << "; " << counted.answered()
        << " answered, " << got.size() << " arrived\n"
        << gateway.err();
    // Sent again (at least once): only what was in flight when the broker
    // went.
    for (int c : d.extra) EXPECT_LE(c, away_from);
  }
}

// SIGHUP and at once SIGTERM, with the broker away (the old sink's queue
// cannot drain) and with several reloads waiting: the program ends with
// status 0. README promises 2 s; the bound here only catches a hang (the
// precise figure: dlt645_gateway_bench --only reload).
TEST(GatewayReload, AStopRightAfterReloadsEnds) {
  for (const int reloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(reloads) + " reloads");
    Site site(2, LineKind::tcp);
    CountingMeter counted;
    MeterLine stable(LineKind::tcp, counted.Responder());
    gwtest::Broker& broker = site.broker(true);
    GatewayProcess& gateway = site.Start(Config(site, stable, 0, ""));
    ASSERT_TRUE(gateway.WaitForLog("mqtt: connected")) << gateway.err();
    broker.Stop();
    ASSERT_TRUE(stable.WaitRequests(size_t(counted.answered()) + 3));
    for (int i = 1; i <= reloads; ++i) {
      site.Reload(Config(site, stable, i, ""));
      std::this_thread::sleep_for(milliseconds(20));
    }
    const auto start = Clock::now();
    EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
    const double took =
        std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(took, 2.0 + 6.0) << gateway.err();
    EXPECT_NE(gateway.err().find("notice: stopped\n"), std::string::npos)
        << gateway.err();
  }
}

}  // namespace
