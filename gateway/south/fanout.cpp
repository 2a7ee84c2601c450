// SPDX-License-Identifier: Apache-2.0
#include "south/fanout.h"

#include <mutex>

namespace gw {

void FanOut::Set(std::vector<Sink*> sinks) {
  // The exclusive lock waits for calls in progress, which hold the shared one, and keeps new ones
  // out until the list is changed. The old sinks are only pointed to, never deleted here.
  std::unique_lock<std::shared_mutex> lock(mu_);
  sinks_ = std::move(sinks);
}
// The engine's thread calls while a reload may Set; a sink never blocks for
// long.
void FanOut::OnReading(const MeterReading& r) {
  // Held until the last sink has returned, not just while the list is read: this is what Set waits
  // for. A sink must therefore not call Set from here, which would lock mu_ against itself.
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnReading(r);
}
void FanOut::OnAvailability(const std::string& bus, const MeterConfig& meter,
                            bool online) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnAvailability(bus, meter, online);
}
void FanOut::OnExchange(const std::string& bus, double seconds) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnExchange(bus, seconds);
}
void FanOut::OnCycle(const std::string& bus, double seconds, bool overrun) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnCycle(bus, seconds, overrun);
}
void FanOut::OnLine(const std::string& bus, bool open) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnLine(bus, open);
}
void FanOut::OnDtu(const std::string& bus, const DtuReport& report) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnDtu(bus, report);
}
void FanOut::OnIdentity(const std::string& bus, const MeterConfig& meter,
                        const std::string& error) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnIdentity(bus, meter, error);
}
void FanOut::OnTimeSync(const std::string& bus, bool sent) {
  // With an empty list the event is dropped; nothing is kept for sinks set later.
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnTimeSync(bus, sent);
}

}  // namespace gw
