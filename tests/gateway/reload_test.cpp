// SPDX-License-Identifier: Apache-2.0
// Reloads under way while the meters are read: what the program took
// reaches the broker once, in order, whatever the reload replaced, and a
// stop after a reload keeps its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reload_site.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::CountingMeter;
using gwtest::Delivery;
using gwtest::LineKind;
using gwtest::MeterLine;
using gwtest::Site;
using std::chrono::milliseconds;

struct Case {
  const char* name;
  bool spool;
};
const Case kCases[] = {{"memory queue", false}, {"spool", true}};

// Waits until reading `after` has arrived, stops the program and judges
// every counted reading that arrived (into *got) against those answered.
Delivery Delivered(gwtest::Subscriber& subscriber, GatewayProcess& gateway,
                   const CountingMeter& counted, int after,
                   std::vector<int>* got) {
  EXPECT_TRUE(subscriber.WaitUntil([&](const auto& all) {
    const std::vector<int> counts = gwtest::Counts(all);
    return !counts.empty() && counts.back() >= after;
  })) << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  EXPECT_TRUE(subscriber.Sync());
  *got = gwtest::Counts(subscriber.Messages());
  return gwtest::Judge(*got, counted.answered());
}

// How many messages the replaced sessions said they handed on before the
// broker acknowledged them (each may arrive twice).
size_t HandedOnUnacknowledged(const std::string& log) {
  size_t total = 0;
  const std::string what = " messages not acknowledged in time";
  for (size_t at = log.find(what); at != std::string::npos;
       at = log.find(what, at + 1)) {
    const size_t begin = log.rfind("mqtt: ", at);
    if (begin != std::string::npos)
      total += std::stoul(log.substr(begin + 6, at - begin - 6));
  }
  return total;
}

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
    gwtest::Subscriber subscriber(site.broker(true).port(),
                                  {gwtest::kCountedTopic});
    GatewayProcess& gateway =
        site.Start(gwtest::ReloadConfig(site, stable, 0, spool));
    ASSERT_TRUE(subscriber.WaitCount(gwtest::kCountedTopic, 3))
        << gateway.err();
    for (int i = 1; i <= 20; ++i) {
      site.Reload(gwtest::ReloadConfig(site, stable, i, spool));
      std::this_thread::sleep_for(milliseconds(300));
    }
    // Readings taken after the last reload arrive too.
    std::vector<int> got;
    const Delivery d =
        Delivered(subscriber, gateway, counted, counted.answered() + 5, &got);
    EXPECT_EQ(d.missing, 0)
        << counted.answered() << " answered, " << got.size() << " arrived\n"
        << gateway.err();
    // Again only what a replaced session handed on unacknowledged (its
    // broker's acknowledgement late on a loaded machine), as it says.
    EXPECT_LE(d.extra.size(), HandedOnUnacknowledged(gateway.err()))
        << gateway.err();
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
    gwtest::Subscriber subscriber(broker.port(), {gwtest::kCountedTopic},
                                  std::string("gwtest-reload-") +
                                      (c.spool ? "s-" : "m-") +
                                      std::to_string(getpid()));
    GatewayProcess& gateway =
        site.Start(gwtest::ReloadConfig(site, stable, 0, spool));
    ASSERT_TRUE(subscriber.WaitCount(gwtest::kCountedTopic, 3))
        << gateway.err();
    ASSERT_TRUE(subscriber.Sync());
    broker.Stop();
    const int away_from = counted.answered();
    ASSERT_TRUE(stable.WaitRequests(size_t(away_from) + 3)) << gateway.err();
    const size_t seen = gateway.err().size();
    site.Reload(gwtest::ReloadConfig(site, stable, 1, spool));
    ASSERT_TRUE(gateway.WaitForLog("reloaded ", seen)) << gateway.err();
    ASSERT_TRUE(stable.WaitRequests(size_t(counted.answered()) + 3))
        << gateway.err();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    std::vector<int> got;
    const Delivery d =
        Delivered(subscriber, gateway, counted, counted.answered() + 3, &got);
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
// status 0. docs/gateway.md promises 2 s; the bound here only catches a hang
// (the precise figure: dlt645_reload_bench --stops N).
TEST(GatewayReload, AStopRightAfterReloadsEnds) {
  for (const int reloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(reloads) + " reloads");
    Site site(2, LineKind::tcp);
    CountingMeter counted;
    MeterLine stable(LineKind::tcp, counted.Responder());
    gwtest::Broker& broker = site.broker(true);
    GatewayProcess& gateway =
        site.Start(gwtest::ReloadConfig(site, stable, 0, ""));
    ASSERT_TRUE(gateway.WaitForLog("mqtt: connected")) << gateway.err();
    broker.Stop();
    ASSERT_TRUE(stable.WaitRequests(size_t(counted.answered()) + 3));
    for (int i = 1; i <= reloads; ++i) {
      site.Reload(gwtest::ReloadConfig(site, stable, i, ""));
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
