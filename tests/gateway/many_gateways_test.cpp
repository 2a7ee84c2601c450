// SPDX-License-Identifier: Apache-2.0
// Several gateways feeding one broker, as a site runs them: each its own
// prefix and so its own default client id, consumers sharing the state
// messages through a shared subscription; and two that were given the same
// client id, which the log says once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using gwtest::Broker;
using gwtest::Message;
using gwtest::Occurrences;
using gwtest::Subscriber;

// A gateway of the site: two meters on a serial server of its own, read
// every 100 ms, published to `broker` under `prefix` (and `client_id` when
// given).
std::unique_ptr<gwtest::Site> Gateway(const Broker& broker,
                                      const std::string& prefix,
                                      const std::string& client_id) {
  auto site = std::make_unique<gwtest::Site>(2, gwtest::LineKind::tcp);
  site->Start(
      site->Config({"voltage-a"})
          .Mqtt(broker.url(),
                client_id.empty() ? "" : "client_id = \"" + client_id + "\"\n",
                prefix));
  return site;
}

std::vector<std::string> Keys(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages)
    if (m.topic.size() > 6 && m.topic.rfind("/state") == m.topic.size() - 6)
      out.push_back(m.topic + " " + m.payload);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManyGateways, ShareOneBrokerAndConsumersShareTheStates) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Two consumers in one group: each state goes to one of them.
  Subscriber first(broker.port(), {"$share/consumers/site/+/+/state"});
  Subscriber second(broker.port(), {"$share/consumers/site/+/+/state"});
  Subscriber everything(broker.port(), {"site/+/+/state"});
  const std::vector<std::string> prefixes = {"site/gw1", "site/gw2",
                                             "site/gw3"};
  std::vector<std::unique_ptr<gwtest::Site>> sites;
  for (const std::string& prefix : prefixes)
    sites.push_back(Gateway(broker, prefix, ""));
  // A few cycles of every meter of every gateway.
  ASSERT_TRUE(everything.WaitUntil([&](const std::vector<Message>& all) {
    for (const std::string& prefix : prefixes)
      for (const char* meter : {"/m1/state", "/m2/state"})
        if (std::count_if(all.begin(), all.end(), [&](const Message& m) {
              return m.topic == prefix + meter;
            }) < 5)
          return false;
    return true;
  })) << broker.Log();
  for (auto& s : sites) EXPECT_EQ(s->gateway().Stop(SIGTERM), 0);
  ASSERT_TRUE(everything.Sync());
  ASSERT_TRUE(first.Sync());
  ASSERT_TRUE(second.Sync());

  const std::vector<std::string> all = Keys(everything.Messages());
  std::vector<std::string> consumed = Keys(first.Messages());
  const std::vector<std::string> more = Keys(second.Messages());
  EXPECT_FALSE(consumed.empty());
  EXPECT_FALSE(more.empty());
  consumed.insert(consumed.end(), more.begin(), more.end());
  std::sort(consumed.begin(), consumed.end());
  EXPECT_EQ(consumed, all);  // each once: none lost, none twice
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());

  // Each gateway under the default id of its prefix, none taking another's
  // session over.
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string log = broker.Log();
  for (const char* id : {"site_gw1", "site_gw2", "site_gw3"})
    EXPECT_NE(
        log.find(std::string(" as dlt645-gateway-") + host + "-" + id + " "),
        std::string::npos)
        << id << "\n"
        << log;
  EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
  for (auto& s : sites)
    EXPECT_EQ(s->gateway().err().find("another client"), std::string::npos)
        << s->gateway().err();
}

TEST(ManyGateways, TheSameClientIdTwiceIsReportedOnce) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string warning = "another client with client id concentrator-7";
  std::vector<std::unique_ptr<gwtest::Site>> sites;
  for (const char* prefix : {"site/a", "site/b"})
    sites.push_back(Gateway(broker, prefix, "concentrator-7"));
  for (auto& s : sites)
    ASSERT_TRUE(s->gateway().WaitForLog(warning, 0, 120000))
        << s->gateway().err() << broker.Log();
  // The broker goes on closing one or the other; the log says it no more.
  const std::string taken = "Client concentrator-7 already connected";
  const long so_far = Occurrences(broker.Log(), taken);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (Occurrences(broker.Log(), taken) < so_far + 3 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  for (auto& s : sites) {
    EXPECT_EQ(s->gateway().Stop(SIGTERM), 0);
    const std::string err = s->gateway().err();
    EXPECT_EQ(Occurrences(err, warning), 1) << err;
    // Its connections and losses no longer at notice or warning level.
    EXPECT_LT(Occurrences(err, "mqtt: connected to"), 5) << err;
  }
}

}  // namespace
