// SPDX-License-Identifier: Apache-2.0
// discovery.h - Home Assistant discovery as the MQTT sink sends it: the
// configs of the meters it is given (homeassistant.h makes them), made each
// time they are sent (every connection, Home Assistant's start, a reload)
// and never kept: a kilobyte a value, they were most of a head-end's
// memory. What it keeps is their topics' hashes, to tell a retained config
// of this gateway's that is no longer configured.
//
// Two locks guard it: its own, which sending holds for as long as it takes
// (seconds at tens of thousands of meters), and the sink's; Load takes both
// (its own first), so that either is enough to read.
#ifndef DLT645_GATEWAY_NORTH_DISCOVERY_H
#define DLT645_GATEWAY_NORTH_DISCOVERY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"
#include "north/homeassistant.h"

namespace gw {

class Discovery {
 public:
  explicit Discovery(const MqttConfig& mqtt) : mqtt_(mqtt) {}

  std::mutex& mutex() { return mutex_; }
  // With both locks: the meters of `whole` (nothing without Home
  // Assistant).
  void Load(std::shared_ptr<const Config> whole);
  // With either lock: every config, one at a time.
  void ForEach(const std::function<void(DiscoveryMessage&&)>& take) const;
  // With either lock: every config's payload by its topic.
  std::map<std::string, std::string> Payloads() const;
  // With either lock, after a Load: what tells Home Assistant the change
  // from `before` (Payloads then): empty payloads for the configs gone
  // first, so that an entity id is free before a new entity may ask for
  // it, then the added and changed ones.
  void Changes(
      const std::map<std::string, std::string>& before,
      const std::function<void(const std::string& topic,
                               const std::string& payload)>& emit) const;
  // With either lock: a retained config (`topic`, `payload`) of this
  // gateway's sensors that is no longer configured.
  bool Stale(const std::string& topic, const std::string& payload) const;

 private:
  static uint64_t TopicHash(const std::string& topic);
  bool Own(const std::string& topic) const;

  const MqttConfig& mqtt_;
  std::mutex mutex_;
  // Its buses; null without Home Assistant.
  std::shared_ptr<const Config> whole_;
  // The configs' topics by their hash, sorted: a head-end has hundreds of
  // thousands, and a stale config taken for one of these by a collision
  // (one in 2^64) would only stay announced.
  std::vector<uint64_t> topics_;
};

}  // namespace gw

#endif
