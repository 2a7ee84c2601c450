// SPDX-License-Identifier: Apache-2.0
// connection.h - the MQTT sink's session with the broker: the libmosquitto
// client (URL, credentials, TLS, the last will), the network thread that
// connects and reconnects by itself with a backoff, gives up an attempt
// without CONNACK, and tells another client with the same id from a broker
// that restarts. What happens on the session goes to ConnectionEvents.
//
// Its state is under the sink's lock (given), which the events are called
// with, but for Announce.
#ifndef DLT645_GATEWAY_NORTH_CONNECTION_H
#define DLT645_GATEWAY_NORTH_CONNECTION_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "model.h"

struct mosquitto;
struct mosquitto_message;

namespace gw {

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

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // With the lock held: a session began (CONNACK), or ended.
  virtual void Connected() = 0;
  virtual void Disconnected() = 0;
  // With the lock held: the PUBACK of `mid`.
  virtual void Acked(int mid) = 0;
  // With the lock held: a message on a subscription. True when it asks
  // for Announce.
  virtual bool Received(const std::string& topic, const std::string& payload,
                        bool retained) = 0;
  // Without the lock, on the network thread, after Connected or a
  // Received that asked for it: what is long to publish (the discovery)
  // goes here, and the engine's threads are not kept waiting for it.
  virtual void Announce() = 0;
};

class MqttConnection {
 public:
  MqttConnection(const MqttConfig& config, std::string will_topic,
                 std::mutex& mutex, std::condition_variable& cv,
                 ConnectionEvents& events);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // Without the lock: makes the client of the settings (false with a
  // reason in *error for those that can never work).
  bool Make(std::string* error);
  bool made() const { return mosq_ != nullptr; }
  // Starts the network thread (named "mqtt").
  void Begin();
  // With the lock held: the thread is to say DISCONNECT and end, by
  // `deadline`.
  void RequestStop(std::chrono::steady_clock::time_point deadline);
  // Without the lock, after RequestStop: waits for the thread.
  void Join();

  // QoS 1, *mid set. False when the library refuses it for good (logged);
  // true too while the connection has just gone: the library keeps it and
  // sends it after reconnecting, like one in flight.
  bool Send(const std::string& topic, const std::string& payload, bool retain,
            int* mid) const;
  // QoS 1, retained, outside the queue: the latest state, which the next
  // session publishes again anyway.
  void PublishRetained(const std::string& topic,
                       const std::string& payload) const;
  void Subscribe(const std::string& filter) const;

  // With the lock held: in a session (CONNACK received).
  bool up() const { return connected_; }
  // Takes the lock.
  bool connected() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // One attempt and its session, to their end; the library's code of the
  // end, errno in *saved_errno.
  int Attempt(bool* have_host, int* saved_errno);
  // After an attempt: logs it, and whether the broker is still there after
  // a short session (a takeover) and waits the backoff. False on stop.
  bool AfterAttempt(int rc, int saved_errno, bool* reported,
                    ReconnectBackoff* backoff);
  // After a pass of the library's loop that reported no error: whether the
  // connection is dead all the same (reset, refused, closed under a TLS
  // handshake) or its attempt has had no CONNACK for too long.
  int Stalled(Clock::time_point attempt, int* saved_errno) const;
  // With the lock held, after an attempt: counts the sessions the broker
  // ended soon after accepting them while it stayed up (`broker_up`: it
  // took a TCP connection just after), and warns once when that looks like
  // another client with this id.
  void AttemptEnded(bool broker_up);
  // With the lock held: the warning is out and the session is a short one;
  // its connection and loss are logged at debug level.
  bool Contested() const;
  bool Setup(bool tls, std::string* error);

  static void HandleConnect(mosquitto*, void* self, int rc);
  static void HandleDisconnect(mosquitto*, void* self, int rc);
  static void HandlePublish(mosquitto*, void* self, int mid);
  static void HandleMessage(mosquitto*, void* self,
                            const mosquitto_message* message);

  const MqttConfig& config_;
  const std::string will_topic_;
  std::mutex& mutex_;
  std::condition_variable& cv_;
  ConnectionEvents& events_;

  std::string host_;
  int port_ = 0;
  std::string client_id_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Of the disconnect; written before stopping_ is set.
  Clock::time_point stop_deadline_ = Clock::time_point::max();

  bool connected_ = false;
  bool session_ = false;  // connected at least once since the last attempt
  int refused_ = 0;       // the broker's last refusal, logged
  Clock::time_point session_start_{};  // its CONNACK
  // Sessions in a row the broker ended soon after accepting them, and
  // whether the warning about another client with this id is out.
  int short_sessions_ = 0;
  sockaddr_storage peer_{};  // the broker's address in the last session
  socklen_t peer_len_ = 0;
  bool takeover_warned_ = false;
};

}  // namespace gw

#endif
