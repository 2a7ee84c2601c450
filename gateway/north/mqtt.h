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
// then writes the cycle's messages in one transaction (synced; the poller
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
// Build: mqtt.cpp, topics.cpp, homeassistant.cpp and value_json.cpp;
// libmosquitto (pkg-config libmosquitto), nlohmann-json (header only),
// Threads, dlt645api, dlt645progs.
#ifndef DLT645_GATEWAY_MQTT_H
#define DLT645_GATEWAY_MQTT_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "north/spool.h"
#include "north/topics.h"

struct mosquitto;
struct mosquitto_message;

namespace gw {

struct DiscoveryMessage;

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

// The waits between connection attempts, as pure logic: the most the
// next wait may be (the wait is drawn between half and all of it), after
// an attempt whose session held `session` (zero: none was made). It starts
// at kLeast and doubles up to kMost; a session that held kSteady starts it
// again from kLeast, while shorter ones (a broker that closes each new
// session at once) keep it growing.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kLeast{1000};
  static constexpr std::chrono::milliseconds kMost{10000};
  static constexpr std::chrono::seconds kSteady{30};

  std::chrono::milliseconds After(std::chrono::steady_clock::duration session);

 private:
  std::chrono::milliseconds next_ = kLeast;
};

class MqttSink : public Sink {
 public:
  // `whole` names the meters (availability on stop, discovery).
  MqttSink(const MqttConfig& config, const Config& whole);
  // The same, `whole` shared rather than copied for the discovery: the
  // gateway holds its configuration anyway, kilobytes a meter.
  MqttSink(const MqttConfig& config, std::shared_ptr<const Config> whole);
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
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    int mid = 0;           // set once handed to the library
    int64_t spool_id = 0;  // in the spool; 0: not spooled
  };

  // What a sink replaced on a reload hands its successor (TakeOver).
  struct Backlog {
    std::vector<Message> messages;  // state messages, oldest first
    std::map<std::string, std::vector<SpoolEntry>> cycles;
    std::vector<SpoolEntry> unwritten;
    uint64_t dropped = 0;
  };
  // Stop, with what was not delivered moved to *backlog when given.
  void Finish(std::chrono::steady_clock::time_point deadline, Backlog* backlog);
  // With mutex_ held: the state messages, cycles and unwritten ones out
  // of this sink into *backlog.
  void Release(Backlog* backlog);
  void Run();
  // After a pass of the library's loop that reported no error: whether the
  // connection is dead all the same (reset, refused, closed under a TLS
  // handshake) or its attempt has had no CONNACK for too long; the reason
  // as the library's code, errno in *saved_errno.
  int Stalled(std::chrono::steady_clock::time_point attempt,
              int* saved_errno) const;
  // With mutex_ held, after an attempt: counts the sessions the broker
  // ended soon after accepting them while it stayed up (`broker_up`: it
  // took a TCP connection just after), and warns once when that looks like
  // another client with this id.
  void AttemptEnded(bool broker_up);
  // With mutex_ held: the warning is out and the session is a short one;
  // its connection and loss are logged at debug level.
  bool Contested() const;
  // With mutex_ held:
  void Enqueue(std::string topic, std::string payload, bool retain);
  void SetAvailability(const std::string& meter, bool online);
  void Pump();
  void PublishDirect(const std::string& topic, const std::string& payload);
  // With mutex_ held: the meters and discovery of `whole` (kept for the
  // discovery only).
  void Load(std::shared_ptr<const Config> whole);
  // With mutex_ held, for a retained message found on subscribing: a
  // meter's availability or a sensor config of this gateway's that is no
  // longer configured (a meter or value removed while the gateway was
  // away or before a reload) is cleared.
  void ClearStale(const std::string& topic, const std::string& payload);
  // Takes the message off the queue; a spooled one is to be removed from
  // the spool.
  void Done(size_t index);
  // The spool's thread: writes the cycles, the removals and the bound, and
  // reads the oldest messages into the queue.
  void SpoolRun();
  // Drops the oldest cycles waiting to be written beyond `queue` messages.
  void BoundUnwritten();
  // With mutex_ held, while the spool refuses: `entries` (in order) into the
  // memory queue, counted as unstored.
  void SendUnstored(std::vector<SpoolEntry>* entries);
  // With mutex_ held: a spooled message that failed its checksum, counted,
  // logged and to be removed.
  void Discard(const SpoolEntry& e);

  // The discovery configs to `take` one at a time, made each time they are
  // sent (every connection, Home Assistant's start, a reload) and never
  // kept: a kilobyte a value, they were most of a head-end's memory.
  // Under mutex_.
  void Discovery(const std::function<void(DiscoveryMessage&&)>& take) const;
  static void HandleConnect(mosquitto*, void* self, int rc);
  static void HandleDisconnect(mosquitto*, void* self, int rc);
  static void HandlePublish(mosquitto*, void* self, int mid);
  static void HandleMessage(mosquitto*, void* self,
                            const mosquitto_message* message);

  const MqttConfig config_;
  // Under mutex_ once started (Reconfigure): every configured meter's
  // name and availability topic, the meters that Home Assistant's
  // discovery configs are made of, and those configs' topics.
  std::vector<std::string> meters_;
  std::set<std::string> availability_topics_;
  // Its buses; null without Home Assistant.
  std::shared_ptr<const Config> discovery_config_;
  // The configs' topics by their hash, sorted: a head-end has hundreds of
  // thousands, and a stale config taken for one of these by a collision
  // (one in 2^64) would only stay announced.
  std::vector<uint64_t> discovery_topics_;
  static uint64_t TopicHash(const std::string& topic);
  bool OwnDiscoveryTopic(const std::string& topic) const;
  std::string status_topic_;
  std::string host_;
  int port_ = 0;
  std::string client_id_;
  size_t limit_;   // queue bound
  size_t window_;  // messages handed to the library at a time

  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Of the disconnect; written before stopping_ is set.
  std::chrono::steady_clock::time_point stop_deadline_ =
      std::chrono::steady_clock::time_point::max();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // The queue: the first inflight_ messages are with the library (sent or
  // to be sent, waiting for PUBACK), the others wait for their turn.
  std::deque<Message> queue_;
  size_t inflight_ = 0;
  // After a reconnection the library sends the messages that were in flight
  // again; new ones wait until those are acknowledged, to keep the order.
  bool resending_ = false;
  bool connected_ = false;
  bool session_ = false;  // connected at least once since the last attempt
  bool started_ = false;
  bool stopped_ = false;
  bool dropping_ = false;  // a drop was logged since the queue last drained
  int refused_ = 0;        // the broker's last refusal, logged
  std::chrono::steady_clock::time_point session_start_{};  // its CONNACK
  // Sessions in a row the broker ended soon after accepting them, and
  // whether the warning about another client with this id is out.
  int short_sessions_ = 0;
  sockaddr_storage peer_{};  // the broker's address in the last session
  socklen_t peer_len_ = 0;
  bool takeover_warned_ = false;
  uint64_t dropped_ = 0;
  std::map<std::string, bool> availability_;  // as last published

  // With a spool (all under mutex_ but the file, which only the spool's
  // thread uses once started):
  std::unique_ptr<Spool> spool_;
  std::thread spool_thread_;
  std::condition_variable spool_cv_;
  bool spool_stop_ = false;
  bool spool_failing_ = false;  // the last write failed
  // Each bus's cycle in progress; complete cycles waiting to be written.
  std::map<std::string, std::vector<SpoolEntry>> cycles_;
  std::vector<SpoolEntry> unwritten_;
  // Acknowledged, to be removed (with the next write), since `acked_since_`.
  std::vector<int64_t> acked_;
  std::chrono::steady_clock::time_point acked_since_;
  // Acknowledged and still in the file (in acked_ or being removed), and
  // their bytes: not waiting any more, so not what spooled() counts.
  uint64_t unremoved_ = 0;
  uint64_t unremoved_bytes_ = 0;
  size_t spooled_queued_ = 0;  // spooled messages in queue_
  int64_t fed_ = 0;            // the newest spooled message put into queue_
  int64_t spool_last_ = 0;     // the newest in the spool
  uint64_t spool_count_ = 0;
  uint64_t spool_bytes_ = 0;
  uint64_t unstored_ = 0;
  uint64_t corrupt_ = 0;
  // Of the latest log line about each (repeated at most once a minute),
  // and the unstored count then.
  std::chrono::steady_clock::time_point unstored_logged_{}, corrupt_logged_{};
  uint64_t unstored_at_log_ = 0;
};

}  // namespace gw

#endif
