// SPDX-License-Identifier: Apache-2.0
#include "north/discovery.h"

#include <algorithm>
#include <utility>

namespace gw {

void Discovery::Load(std::shared_ptr<const Config> whole) {
  whole_.reset();
  topics_.clear();
  // clear() keeps the capacity, so without this a reload to fewer meters would hold on to the old
  // block.
  topics_.shrink_to_fit();
  if (!mqtt_.homeassistant) return;
  whole_ = std::move(whole);
  // Needs whole_ set above: ForEach yields nothing while it is null.
  ForEach(
      [this](DiscoveryMessage&& d) { topics_.push_back(TopicHash(d.topic)); });
  // Own searches by bisection, which needs this order.
  std::sort(topics_.begin(), topics_.end());
}

void Discovery::ForEach(
    const std::function<void(DiscoveryMessage&&)>& take) const {
  if (mqtt_.homeassistant && whole_) ForEachDiscovery(mqtt_, *whole_, take);
}

std::map<std::string, std::string> Discovery::Payloads() const {
  std::map<std::string, std::string> all;
  ForEach([&all](DiscoveryMessage&& d) {
    all.emplace(std::move(d.topic), std::move(d.payload));
  });
  return all;
}

void Discovery::Changes(
    const std::map<std::string, std::string>& before,
    const std::function<void(const std::string&, const std::string&)>& emit)
    const {
  // topics_ already describes the new configuration here, so a topic of `before` that Own denies
  // is one that went away.
  for (const auto& [topic, payload] : before)
    if (!Own(topic)) emit(topic, "");
  ForEach([&](DiscoveryMessage&& d) {
    const auto old = before.find(d.topic);
    if (old == before.end() || old->second != d.payload)
      emit(d.topic, d.payload);
  });
}

bool Discovery::Stale(const std::string& topic,
                      const std::string& payload) const {
  // With Home Assistant off topics_ is empty and Own denies everything, hence the first test.
  return mqtt_.homeassistant && IsOwnSensorDiscovery(mqtt_, topic, payload) &&
         !Own(topic);
}

uint64_t Discovery::TopicHash(const std::string& topic) {
  uint64_t h = 14695981039346656037u;  // FNV-1a, 64 bits on every target
  for (const char c : topic) {
    // Where char is signed, byte 0xC3 would otherwise widen to 0xFFFFFFFFFFFFFFC3 and change the
    // upper bits too.
    h ^= uint8_t(c);
    h *= 1099511628211u;
  }
  return h;
}

bool Discovery::Own(const std::string& topic) const {
  return std::binary_search(topics_.begin(), topics_.end(), TopicHash(topic));
}

}  // namespace gw
