// SPDX-License-Identifier: Apache-2.0
#include "north/mqtt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log.h"
#include "value_json.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFlushMax{1500};
// What a stop by a deadline leaves the disconnect, at least.
constexpr std::chrono::milliseconds kDisconnectShare{300};
// A sink replaced on a reload waits this share of its time for the
// acknowledgements of what it has sent (what is still unacknowledged then
// goes to its successor, and may reach the broker twice).
constexpr int kAcksShare = 3;

const char kOnline[] = "online";
const char kOffline[] = "offline";

// The caller's `whole` as a sink holds it: copied where the discovery keeps
// it, borrowed (read while loading only) otherwise.
std::shared_ptr<const Config> Held(const MqttConfig& config,
                                   const Config& whole) {
  if (config.homeassistant) return std::make_shared<const Config>(whole);
  return std::shared_ptr<const Config>(std::shared_ptr<const Config>(), &whole);
}

bool Same(const MqttSnapshot& a, const MqttSnapshot& b) {
  return a.queued == b.queued && a.dropped == b.dropped &&
         a.connected == b.connected && a.spool == b.spool &&
         a.spooled == b.spooled && a.spooled_bytes == b.spooled_bytes &&
         a.spool_unstored == b.spool_unstored &&
         a.spool_corrupt == b.spool_corrupt;
}

SpoolEntry EntryOf(OutMessage&& m) {
  SpoolEntry e;
  e.topic = std::move(m.topic);
  e.payload = std::move(m.payload);
  return e;
}

OutMessage MessageOf(SpoolEntry&& e) {
  OutMessage m;
  m.topic = std::move(e.topic);
  m.payload = std::move(e.payload);
  return m;
}

}  // namespace

std::string StateJson(const MeterReading& r) {
  std::string out = "{\"time\":\"" + UtcTime(r.time) + "\",\"meter\":";
  AppendJsonString(&out, r.meter);
  out += ",\"address\":";
  AppendJsonString(&out, r.address);
  if (r.clock_offset) {
    char text[32];
    snprintf(text, sizeof text, ",\"clock_offset\":%.1f", *r.clock_offset);
    out += text;
  }
  for (const bool errors : {false, true}) {
    bool first = true;
    for (const ValueReading& v : r.values) {
      if ((v.value.error != DLT645_OK) != errors) continue;
      out += first ? (errors ? ",\"errors\":{" : ",\"values\":{") : ",";
      first = false;
      AppendJsonString(&out, v.name);
      out += ':';
      if (errors)
        AppendJsonString(&out, dlt645_error_name(v.value.error));
      else
        AppendValueJson(&out, v.value);
    }
    if (!first) out += '}';
  }
  out += '}';
  return out;
}

MqttSink::MqttSink(const MqttConfig& config, const Config& whole,
                   std::shared_ptr<MqttBoard> board)
    : MqttSink(config, Held(config, whole), std::move(board)) {}

MqttSink::MqttSink(const MqttConfig& config,
                   std::shared_ptr<const Config> whole,
                   std::shared_ptr<MqttBoard> board)
    : config_(config),
      status_topic_(StatusTopic(config.prefix)),
      board_(std::move(board)),
      queue_(config.queue, [this](const OutMessage& m) { feeder_.Removed(m); }),
      feeder_(config_.spool, config_.spool_max_mb, mutex_, queue_,
              [this] {
                Flush();
                cv_.notify_all();
              }),
      discovery_(config_),
      connection_(config_, status_topic_, mutex_, cv_, *this) {
  std::lock_guard<std::mutex> announcing(discovery_.mutex());
  std::lock_guard<std::mutex> lock(mutex_);
  Load(std::move(whole));
}

void MqttSink::Load(std::shared_ptr<const Config> shared) {
  meters_.clear();
  availability_topics_.clear();
  for (const BusConfig& bus : shared->buses) {
    for (const MeterConfig& meter : bus.meters) {
      meters_.push_back(meter.name);
      availability_topics_.insert(
          MeterTopic(config_.prefix, meter.name, "availability"));
    }
  }
  discovery_.Load(std::move(shared));
}

void MqttSink::Reconfigure(const Config& whole) {
  Reconfigure(Held(config_, whole));
}

void MqttSink::Reconfigure(std::shared_ptr<const Config> shared) {
  // Before the sink's lock: the engine does not wait for the configs made.
  std::lock_guard<std::mutex> announcing(discovery_.mutex());
  const std::map<std::string, std::string> before = discovery_.Payloads();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  const std::vector<std::string> old_meters = std::move(meters_);
  Load(std::move(shared));
  // Through the queue, in order with what is there already, and kept while
  // the broker is away (the next session's subscriptions would clear them
  // too).
  for (const std::string& meter : old_meters) {
    const std::string topic = MeterTopic(config_.prefix, meter, "availability");
    if (availability_topics_.count(topic) != 0) continue;
    availability_.erase(meter);
    queue_.Push(topic, "", true);
  }
  discovery_.Changes(
      before, [this](const std::string& topic, const std::string& payload) {
        queue_.Push(topic, payload, true);
      });
  Flush();
}

MqttSink::~MqttSink() { Stop(); }

bool MqttSink::Start(std::string* error) {
  if (connection_.made()) {
    *error = "the MQTT sink is started already";
    return false;
  }
  if (!connection_.Make(error)) return false;
  if (!config_.spool.empty() && !feeder_.Open(error)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    Report();
  }
  connection_.Begin();
  if (!config_.spool.empty()) feeder_.Begin();
  return true;
}

void MqttSink::Stop(Clock::time_point deadline) { Finish(deadline, nullptr); }

void MqttSink::Finish(Clock::time_point deadline, Backlog* backlog) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) {
      if (backlog != nullptr) Release(backlog);
      return;
    }
    if (backlog != nullptr) {
      // What the broker has been handed is its own once acknowledged: not
      // the successor's to send again.
      Flush();
      const auto now = Clock::now();
      cv_.wait_until(lock, now + (deadline - now) / kAcksShare, [this] {
        return queue_.inflight() == 0 || !connection_.up();
      });
      // Said, so that a reading that arrives twice is accounted for.
      if (queue_.inflight() > 0)
        Log(Level::info,
            "mqtt: %zu messages not acknowledged in time go to the new "
            "session: they may arrive twice",
            queue_.inflight());
      Release(backlog);
    } else {
      // The engine has stopped: what it read is taken.
      feeder_.EndCycles(nullptr);
    }
    SayOffline();
    const auto flush_until =
        std::min(Clock::now() + kFlushMax, deadline - kDisconnectShare);
    cv_.wait_until(lock, flush_until, [this, backlog] {
      // Handing over, only the goodbye is left, and only for a broker
      // that is there.
      if (backlog != nullptr) return queue_.empty() || !connection_.up();
      return queue_.empty() && feeder_.drained();
    });
    if (backlog == nullptr) LogLeft();
    connection_.RequestStop(deadline);
  }
  cv_.notify_all();
  connection_.Join();
  feeder_.End();
}

void MqttSink::SayOffline() {
  for (const std::string& meter : meters_) {
    availability_[meter] = false;
    queue_.Push(MeterTopic(config_.prefix, meter, "availability"), kOffline,
                true);
  }
  queue_.Push(status_topic_, kOffline, true);
  Flush();
}

void MqttSink::LogLeft() const {
  if (config_.spool.empty()) {
    if (!queue_.empty())
      Log(Level::warning, "mqtt: stopping with %zu messages undelivered",
          queue_.size());
    return;
  }
  if (feeder_.spooled() > 0)
    Log(Level::notice,
        "mqtt: stopping with %llu messages in the spool, to be sent after "
        "the next start",
        static_cast<unsigned long long>(feeder_.spooled()));
  const size_t unsent = queue_.size() - queue_.spooled();
  if (feeder_.failing() && unsent > 0)
    Log(Level::warning,
        "mqtt: stopping with %zu messages undelivered that the spool could "
        "not store",
        unsent);
}

void MqttSink::Release(Backlog* backlog) {
  queue_.Release(&backlog->messages);
  feeder_.StopFeeding();
  feeder_.Release(&backlog->cycles, &backlog->unwritten);
  backlog->dropped = queue_.dropped();
  Report();
}

void MqttSink::TakeOver(MqttSink& previous, Clock::time_point deadline) {
  Backlog b;
  previous.Finish(deadline, &b);
  const std::string old_spool = previous.config_.spool;
  const uint64_t old_spooled = previous.spooled();
  previous.feeder_.Close();  // the file free for Start
  if (!old_spool.empty() && old_spool != config_.spool && old_spooled > 0)
    Log(Level::notice,
        "mqtt: spool %s keeps %llu messages; they are sent once it is the "
        "spool again",
        old_spool.c_str(), static_cast<unsigned long long>(old_spooled));
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.AddDropped(b.dropped);
  // A cycle the previous sink took part of has gone on here (and may have
  // ended here): its part goes in front, after what it had not written.
  if (!config_.spool.empty()) {
    std::vector<SpoolEntry> front;
    for (OutMessage& m : b.messages) front.push_back(EntryOf(std::move(m)));
    for (SpoolEntry& e : b.unwritten) front.push_back(std::move(e));
    for (auto& [bus, entries] : b.cycles)
      for (SpoolEntry& e : entries) front.push_back(std::move(e));
    feeder_.PutFront(std::move(front));
  } else {
    // No spool of its own: the previous one's cycles are messages like the
    // others, in front of what came since.
    std::vector<OutMessage> front = std::move(b.messages);
    for (SpoolEntry& e : b.unwritten) front.push_back(MessageOf(std::move(e)));
    for (auto& [bus, entries] : b.cycles)
      for (SpoolEntry& e : entries) front.push_back(MessageOf(std::move(e)));
    queue_.PushFront(std::move(front));
  }
  Report();
}

void MqttSink::EndCycles(const std::vector<std::string>& running) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  feeder_.EndCycles(&running);
  Report();
}

MqttSnapshot MqttSink::Snapshot() const {
  MqttSnapshot s;
  s.queued = queue_.size() + feeder_.unwritten();
  s.dropped = queue_.dropped();
  s.connected = connection_.up();
  s.spool = !config_.spool.empty();
  s.spooled = feeder_.spooled();
  s.spooled_bytes = feeder_.spooled_bytes();
  s.spool_unstored = feeder_.unstored();
  s.spool_corrupt = feeder_.corrupt();
  return s;
}

void MqttSink::Report() {
  // Nothing before Start: until then the metrics and the page made with
  // this sink are not served yet, and the sink it replaces still runs.
  if (!board_ || !started_) return;
  const MqttSnapshot now = Snapshot();
  if (reported_ && Same(now, *reported_)) return;
  board_->Publish(now);
  reported_ = now;
}

void MqttSink::Flush() {
  queue_.Pump(connection_.up() && !announcing_, [this](OutMessage& m) {
    return connection_.Send(m.topic, m.payload, m.retain, &m.mid);
  });
  Report();
}

size_t MqttSink::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Snapshot().queued;
}

uint64_t MqttSink::spooled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feeder_.spooled();
}

uint64_t MqttSink::spooled_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feeder_.spooled_bytes();
}

uint64_t MqttSink::unstored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feeder_.unstored();
}

uint64_t MqttSink::spool_corrupt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feeder_.corrupt();
}

uint64_t MqttSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.dropped();
}

bool MqttSink::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.up();
}

void MqttSink::OnReading(const MeterReading& reading) {
  std::string payload = StateJson(reading);
  std::string topic = MeterTopic(config_.prefix, reading.meter, "state");
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  // The spool's setting, not the spool: a successor takes readings before
  // its Start opens the file (TakeOver).
  if (!config_.spool.empty()) {
    // Written when the bus's cycle ends.
    SpoolEntry e;
    e.topic = std::move(topic);
    e.payload = std::move(payload);
    feeder_.Take(reading.bus, std::move(e));
  } else {
    queue_.Push(std::move(topic), std::move(payload), false);
  }
  if (reading.answered) SetAvailability(reading.meter, true);
  Flush();
}

void MqttSink::OnCycle(const std::string& bus, double, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.spool.empty() || stopped_) return;
  feeder_.EndCycle(bus);
  Report();
}

void MqttSink::OnAvailability(const std::string&, const MeterConfig& meter,
                              bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  SetAvailability(meter.name, online);
  Flush();
}

void MqttSink::SetAvailability(const std::string& meter, bool online) {
  auto known = availability_.find(meter);
  if (known != availability_.end() && known->second == online) return;
  availability_[meter] = online;
  queue_.Push(MeterTopic(config_.prefix, meter, "availability"),
              online ? kOnline : kOffline, true);
}

void MqttSink::Connected() {
  // Retained state, again: the broker may have lost it.
  connection_.PublishRetained(status_topic_, kOnline);
  for (const auto& [meter, online] : availability_)
    connection_.PublishRetained(
        MeterTopic(config_.prefix, meter, "availability"),
        online ? kOnline : kOffline);
  // The retained availability of meters no longer configured comes back
  // on this (see ClearStale).
  connection_.Subscribe(MeterTopicFilter(config_.prefix, "availability"));
  if (config_.homeassistant) {
    connection_.Subscribe(kHomeAssistantStatusTopic);
    connection_.Subscribe(kSensorDiscoveryFilter);
    announcing_ = true;
  }
  queue_.Reconnected();
  Flush();
}

void MqttSink::Announce() {
  if (!config_.homeassistant) return;
  {
    // Only a reload waits for it; the engine's readings go into the queue
    // meanwhile.
    std::lock_guard<std::mutex> announcing(discovery_.mutex());
    discovery_.ForEach([this](DiscoveryMessage&& d) {
      connection_.PublishRetained(d.topic, d.payload);
    });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  announcing_ = false;
  Flush();
}

void MqttSink::Disconnected() { Report(); }

void MqttSink::Acked(int mid) {
  queue_.Acked(mid);
  Flush();
}

bool MqttSink::Received(const std::string& topic, const std::string& payload,
                        bool retained) {
  if (retained) {
    ClearStale(topic, payload);
    return false;
  }
  // Home Assistant announces its start; a retained announcement is an old
  // one, answered by the discovery sent on connecting. The meters'
  // availability comes back here too, and is no news.
  if (topic != kHomeAssistantStatusTopic || payload != kOnline) return false;
  Log(Level::info, "mqtt: Home Assistant started; discovery sent again");
  return true;
}

// The current ones stay, and so do other gateways': another prefix's
// topics never match (a prefix of one's own per gateway: docs/gateway.md,
// "Many gateways, one broker").
void MqttSink::ClearStale(const std::string& topic,
                          const std::string& payload) {
  if (payload.empty()) return;
  std::string meter;
  if (MeterOfTopic(config_.prefix, topic, "availability", &meter)) {
    if (availability_topics_.count(topic) != 0) return;
  } else if (!discovery_.Stale(topic, payload)) {
    return;
  }
  Log(Level::info, "mqtt: clearing %s (no longer configured)", topic.c_str());
  connection_.PublishRetained(topic, "");
}

}  // namespace gw
