// SPDX-License-Identifier: Apache-2.0
// mqtt.h - the gateway's MQTT side: each meter's reading as a JSON state
// message, the meters' availability, the gateway's status with a last will,
// and Home Assistant discovery (homeassistant.h).
//
// Topics (PREFIX from the configuration, METER a meter's name):
//   PREFIX/status              online / offline, retained; offline is also
//                              the last will
//   PREFIX/METER/state         one JSON object per meter and cycle
//   PREFIX/METER/availability  online / offline, retained
//
// Messages go out with QoS 1 through a bounded queue of the sink's own: while
// the broker is away the oldest are dropped (and counted) once it is full,
// and the rest are delivered in order after reconnection.
//
// With a spool (MqttConfig::spool, spool.h) the state messages go through a
// file instead, so that a crash or a restart loses none. A meter's reading
// is taken when its bus's cycle ends (Sink::OnCycle): the spool's thread
// then writes the cycle's messages in one transaction (synced; the engine
// does not wait for it) and only then hands them to the client; each is
// removed once the broker has acknowledged it. At start the
// spooled ones go first, oldest first. Delivery is at least once: a message
// that was sent but not yet acknowledged (or whose removal was not yet
// written) when the gateway died is sent again after the restart. A cycle in
// progress when the process is killed is lost; its readings were not taken.
// The spool's bound drops the oldest, as the queue does. Availability and
// status (retained, the latest counts) stay in the memory queue.
//
// A spool that cannot be written (a full disk, a file system gone read-only,
// failing writes) never holds delivery up: the cycles go out from the
// memory queue (bounded by `queue`) unstored, counted and logged when it
// starts and then once a minute, and the spool is tried again, 1 s after the
// failure and then twice as long each time, up to 30 s. Once it takes a
// write again the cycles go through it again; those sent from memory are
// not in it, so they are never sent again. A spooled message that fails its
// checksum (spool.h) is not sent: counted, logged, and removed.
//
// The parts (each its own file): queue.h the bounded memory queue and its
// counts; connection.h the session with the broker, its reconnection, TLS
// and last will; spool_feeder.h what moves between the spool and the
// queue; discovery.h Home Assistant's discovery. MqttSink is the Sink that
// maps readings and availability to topics and wires the parts together:
// one lock (the sink's) guards the state of all of them, and the
// connection's callbacks come back to it (ConnectionEvents). Its counters
// go, as a copy, to an MqttBoard when given one, whenever one changes.
//
// Build: mqtt.cpp, queue.cpp, connection.cpp, spool_feeder.cpp,
// discovery.cpp, topics.cpp, homeassistant.cpp and value_json.cpp;
// libmosquitto (pkg-config libmosquitto), nlohmann-json (header only),
// Threads, dlt645api, dlt645progs.
#ifndef DLT645_GATEWAY_MQTT_H
#define DLT645_GATEWAY_MQTT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model.h"
#include "north/connection.h"
#include "north/discovery.h"
#include "north/queue.h"
#include "north/spool.h"
#include "north/spool_feeder.h"
#include "north/topics.h"

namespace gw {

// The JSON of a meter's state message:
//   {"time":"2026-12-21T01:02:03.456Z","meter":"main",
//    "address":"000000123456","clock_offset":-2.5,
//    "values":{"voltage-a":231.4,...},"errors":{"current-a":"timeout"}}
// Keys as the configuration names the values. Numbers carry exactly the
// meter's digits ("0.980"); dates, times and digit strings are JSON strings
// (a 1997 demand's time "12-21 18:45" too); a 2007 demand is
// {"value":1.2345,"time":"2026-12-21 01:02"}, a 1997 one a number. A value
// that failed is under "errors" with its error name. "values" and "errors"
// are left out when empty; "clock_offset" (seconds, the meter's clock less
// the gateway's) is there in the cycle its clock was read.
std::string StateJson(const MeterReading& reading);

class MqttSink : public Sink, private ConnectionEvents {
 public:
  // `whole` names the meters (availability on stop, discovery). `board`,
  // when given, receives the counters (MqttSnapshot) from Start on, each
  // time one changes (until then it is the replaced sink's, on a reload).
  MqttSink(const MqttConfig& config, const Config& whole,
           std::shared_ptr<MqttBoard> board = nullptr);
  // The same, `whole` shared rather than copied for the discovery: the
  // gateway holds its configuration anyway, kilobytes a meter.
  MqttSink(const MqttConfig& config, std::shared_ptr<const Config> whole,
           std::shared_ptr<MqttBoard> board = nullptr);
  ~MqttSink() override;  // stops
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;

  // Checks the settings (URL, TLS files), opens the spool, if any, and
  // starts the network thread (named "mqtt"; the spool has a thread of its
  // own), which connects and reconnects by itself: attempts 1 s
  // apart at first, then 2, 4, 8 s, never more than 10 s (each wait drawn
  // between half and all of that, so that gateways that lost one broker
  // come back spread out). An attempt without CONNACK is given up after
  // 15 s. False with a reason in *error for settings that can never work
  // and a spool that cannot be used; a broker that is away is not an
  // error. Called once.
  bool Start(std::string* error);
  // Publishes offline for every meter and the gateway, waits up to 1.5 s
  // for the queue to drain, disconnects and ends the network thread; all
  // by `deadline` (the drain leaves the disconnect its share). The spool
  // keeps what was not acknowledged, cycles in progress included.
  void Stop(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());
  // A reload that replaces the sink: before Start, ends `previous` (the
  // sink of the configuration before) by `deadline` and takes over what it
  // had not delivered, in front of what this sink took meanwhile and in
  // order: its queue's state messages (with the topics they were made
  // with; retained ones are this sink's to publish), its cycles in
  // progress and those not yet written to its spool. A spool of the same
  // path goes on as this sink's once started; one of another path keeps
  // its messages for when it is the spool again. `previous` first waits
  // a little for the broker's acknowledgements of what it has sent, so
  // that little is sent twice, then says offline and leaves its session,
  // as Stop does. Readings handed to this sink before Start wait for it.
  void TakeOver(MqttSink& previous,
                std::chrono::steady_clock::time_point deadline);
  // The buses no longer running after a reload (all but `running`): what
  // they took of a cycle they will not end is taken, as Stop does.
  void EndCycles(const std::vector<std::string>& running);
  // Takes other meters (a reload; the MQTT settings are the same) without
  // leaving the session: a meter no longer in `whole` has its retained
  // availability and discovery configs cleared (empty retained messages),
  // an added or changed one its discovery sent; the gateway's status and
  // the availability of the meters that stay are left as they are.
  void Reconfigure(const Config& whole);
  void Reconfigure(std::shared_ptr<const Config> whole);

  // Messages kept in memory, handed to the broker or not yet; at most
  // `queue` (with a spool: besides the few read from it to be sent, and
  // cycles waiting to be written).
  size_t queued() const;
  // Messages dropped from the full queue or spool since the start.
  uint64_t dropped() const;
  // The spool's messages not yet acknowledged and their bytes; 0 without
  // one.
  uint64_t spooled() const;
  uint64_t spooled_bytes() const;
  // Since the start: state messages the spool could not store (sent from
  // memory instead), and spooled ones not sent for a failed checksum.
  uint64_t unstored() const;
  uint64_t spool_corrupt() const;
  const MqttConfig& config() const { return config_; }
  // In a session with the broker (CONNACK received).
  bool connected() const;

  void OnReading(const MeterReading& reading) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string&, double) override {}
  void OnCycle(const std::string& bus, double, bool) override;
  void OnLine(const std::string&, bool) override {}

 private:
  // What a sink replaced on a reload hands its successor (TakeOver).
  struct Backlog {
    std::vector<OutMessage> messages;  // state messages, oldest first
    std::map<std::string, std::vector<SpoolEntry>> cycles;
    std::vector<SpoolEntry> unwritten;
    uint64_t dropped = 0;
  };
  // Stop, with what was not delivered moved to *backlog when given.
  void Finish(std::chrono::steady_clock::time_point deadline, Backlog* backlog);
  // With mutex_ held: the goodbye (offline for every meter and the
  // gateway) queued; how it ended logged.
  void SayOffline();
  void LogLeft() const;
  // With mutex_ held: the state messages, cycles and unwritten ones out
  // of this sink into *backlog.
  void Release(Backlog* backlog);
  // With mutex_ held: the meters of `whole`, and its discovery.
  void Load(std::shared_ptr<const Config> whole);
  void SetAvailability(const std::string& meter, bool online);
  // With mutex_ held: what may go is handed to the library, and the
  // counters to the board.
  void Flush();
  MqttSnapshot Snapshot() const;
  void Report();
  // With mutex_ held, for a retained message found on subscribing: a
  // meter's availability or a sensor config of this gateway's that is no
  // longer configured (a meter or value removed while the gateway was
  // away or before a reload) is cleared.
  void ClearStale(const std::string& topic, const std::string& payload);

  // ConnectionEvents:
  void Connected() override;
  void Disconnected() override;
  void Acked(int mid) override;
  bool Received(const std::string& topic, const std::string& payload,
                bool retained) override;
  void Announce() override;

  const MqttConfig config_;
  const std::string status_topic_;
  const std::shared_ptr<MqttBoard> board_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  MessageQueue queue_;
  SpoolFeeder feeder_;
  Discovery discovery_;
  MqttConnection connection_;

  // Under mutex_ once started (Reconfigure): every configured meter's
  // name and availability topic.
  std::vector<std::string> meters_;
  std::set<std::string> availability_topics_;
  std::map<std::string, bool> availability_;  // as last published
  bool started_ = false;
  bool stopped_ = false;
  // The discovery goes out after CONNACK, the queue waiting meanwhile so
  // that Home Assistant knows a sensor before its state.
  bool announcing_ = false;
  std::optional<MqttSnapshot> reported_;  // as last given to board_
};

}  // namespace gw

#endif
