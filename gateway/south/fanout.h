// SPDX-License-Identifier: Apache-2.0
// fanout.h - the buses' one sink: the engine hands it what the buses
// report, and it hands that on to the gateway's sinks (MQTT, metrics,
// status), whose list main.cpp swaps on a reload.
#ifndef DLT645_GATEWAY_FANOUT_H
#define DLT645_GATEWAY_FANOUT_H

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace gw {

// Hands everything on to several sinks, in order. The list may be swapped
// (from main's thread) while the engine's thread calls: Set returns once no
// call is in a sink of the old list, which may then be stopped.
class FanOut : public Sink {
 public:
  FanOut() = default;
  explicit FanOut(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}
  void Set(std::vector<Sink*> sinks);
  void OnReading(const MeterReading& r) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;
  void OnDtu(const std::string& bus, const DtuReport& report) override;
  void OnIdentity(const std::string& bus, const MeterConfig& meter,
                  const std::string& error) override;
  void OnTimeSync(const std::string& bus, bool sent) override;

 private:
  std::shared_mutex mu_;
  std::vector<Sink*> sinks_;  // under mu_
};

}  // namespace gw

#endif
