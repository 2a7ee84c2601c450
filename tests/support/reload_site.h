// SPDX-License-Identifier: Apache-2.0
// reload_site.h - what the reload tests and the reload benchmark share: a
// meter whose readings can be told apart and counted at the broker, the
// two configurations a reload goes back and forth between, and the
// judgement of what arrived. Header only, free of GoogleTest.
#ifndef DLT645_TESTS_GATEWAY_RELOAD_SITE_H
#define DLT645_TESTS_GATEWAY_RELOAD_SITE_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "meter.h"

namespace gwtest {

// A meter (address 1) whose voltage counts its answers: the n-th carries
// n/10 V, so the values published say which of its readings arrived, and
// in what order. Alone on its line.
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

// The topic of the counting meter's state.
constexpr const char* kCountedTopic = "gw/counted/state";

// The counts in the state messages of `topic`, as they came.
inline std::vector<int> Counts(const std::vector<Message>& all,
                               const std::string& topic = kCountedTopic) {
  std::vector<int> out;
  for (const Message& m : all) {
    if (m.topic != topic) continue;
    const auto state = nlohmann::json::parse(m.payload, nullptr, false);
    if (!state.is_object() || !state.contains("values"))
      continue;  // a failed read: no count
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
inline Delivery Judge(const std::vector<int>& counts, int answered) {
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

// A bus "stable" with the counting meter that no reload touches (its
// readings are the ones counted), and a bus "other" of the site's meters,
// which the reloads change. `variant` picks one of two [mqtt] tables
// (another client id and queue: a new sink each time it changes) and one
// or two meters on "other"; `spool` a spool file, if any.
inline std::string ReloadConfig(Site& site, const MeterLine& stable,
                                int variant, const std::string& spool) {
  const bool odd = variant % 2 != 0;
  std::string more = "client_id = \"gwt-reload-" + std::to_string(variant % 2) +
                     "\"\nqueue = " + (odd ? "5000" : "4000") + "\n";
  if (!spool.empty()) more += "spool = \"" + spool + "\"\n";
  const std::string settings = "interval = \"100ms\"\ntimeout_ms = 1000\n";
  const std::string no_clock = "clock_check = \"0\"\n";
  return Toml()
      .Mqtt(site.broker(true).url(), more)
      .Bus("stable", stable.device(), settings)
      .Meter("counted", Address(1), {"voltage-a"}, no_clock)
      .Bus("other", site.line().device(), settings)
      .Meters(odd ? 2 : 1, {"voltage-a"}, no_clock)
      .str();
}

}  // namespace gwtest

#endif
