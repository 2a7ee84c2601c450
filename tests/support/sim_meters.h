// SPDX-License-Identifier: Apache-2.0
// Simulated meters for the gateway's tests: meters 1..n on one line, each
// with values of its own, that the test can silence, slow down or use to
// hang the line up.
#ifndef DLT645_TESTS_GATEWAY_SIM_METERS_H
#define DLT645_TESTS_GATEWAY_SIM_METERS_H

#include <atomic>
#include <cstdio>
#include <string>

#include "meter.h"

// Meter n's address: 000000000001 for 1.
inline std::string Address(int n) {
  char text[13];
  snprintf(text, sizeof text, "%012d", n);
  return text;
}

// Meters 1..n (addresses 000000000001 ...) sharing a line; each can be
// silenced, and the next reply can be delayed or replaced by a hang-up.
class Meters {
 public:
  explicit Meters(int n) {
    for (int i = 1; i <= n; ++i) {
      dlt645sim::MeterOptions o;
      dlt645sim::ParseAddress(Address(i), &o.address);
      dlt645sim::Meter& m = bus_.Add(o);
      // Values that tell the meters apart.
      m.Set("voltage-a", std::to_string(220 + i) + ".5");
      m.Set("current-a", std::to_string(i) + ".250");
    }
  }
  int count() const { return int(bus_.size()); }
  dlt645sim::Meter& meter(int n) { return bus_.meter(size_t(n - 1)); }
  void Silence(int n, bool on) { silent_[n - 1] = on; }
  void PauseNext(int ms) { pause_next_ms_ = ms; }
  void PauseEvery(int ms) { pause_every_ms_ = ms; }
  void HangUpNext() { hang_up_next_ = true; }

  dlt645sim::Line::Responder Responder() {
    return [this](const dlt645sim::Request& r) { return Respond(r); };
  }

 private:
  dlt645sim::Script Respond(const dlt645sim::Request& r) {
    for (size_t i = 0; i < bus_.size(); ++i) {
      if (!bus_.meter(i).Addressed(r.frame)) continue;
      if (silent_[i]) return {};
      if (hang_up_next_.exchange(false)) return {dlt645sim::HangUp()};
      dlt645sim::Script s = bus_.meter(i).Respond(r);
      const int pause = pause_next_ms_.exchange(0) + pause_every_ms_;
      if (pause > 0) s.insert(s.begin(), dlt645sim::Pause(pause));
      return s;
    }
    return {};
  }

  dlt645sim::Bus bus_;
  std::atomic<bool> silent_[8] = {};
  std::atomic<int> pause_next_ms_{0};
  std::atomic<int> pause_every_ms_{0};
  std::atomic<bool> hang_up_next_{false};
};

#endif
