// SPDX-License-Identifier: Apache-2.0
#include "north/connection.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "log.h"
#include "north/topics.h"
#include "progs_net.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQos = 1;
constexpr int kKeepaliveSeconds = 60;
// Waits of the network thread: one select, a reconnection's backoff, the
// DISCONNECT on stop.
constexpr int kLoopMs = 250;
// The most between attempts (ReconnectBackoff) is the bound on how long
// the gateway takes to come back once the broker does (docs/gateway.md, the man
// page).
constexpr std::chrono::milliseconds kBackoffMax = ReconnectBackoff::kMost;
// An attempt that has had no CONNACK by then (a host that drops the SYN, a
// broker that takes the connection and says nothing) is given up.
constexpr std::chrono::seconds kConnectMax{15};
// A session that held this long counts as a good one. Shorter ones that the
// broker ends while every attempt succeeds at once are what another client
// with the same id causes: each connection takes the session over from the
// other. After kTakeoverSessions in a row, one warning.
constexpr std::chrono::seconds kSteadySession = ReconnectBackoff::kSteady;
constexpr int kTakeoverSessions = 3;
// After such a session, whether the broker is still there (a takeover) or
// going away (a restart): a TCP connection to it this long after the loss,
// given this long to be taken.
constexpr std::chrono::milliseconds kProbeAfter{200};
constexpr int kProbeMs = 1000;
constexpr std::chrono::milliseconds kDisconnectMax{1000};

const char kOffline[] = "offline";

void InitLibrary() {
  static const int init = mosquitto_lib_init();
  (void)init;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST may be [IPv6].
bool ParseUrl(const std::string& url, std::string* host, int* port, bool* tls,
              std::string* error) {
  if (url.find('@') != std::string::npos) {
    // Not echoed: it may hold a password.
    *error =
        "the MQTT URL must not hold credentials: use username and "
        "password_file";
    return false;
  }
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    *tls = false;
    *port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    *tls = true;
    *port = 8883;
  } else {
    *error = "the URL must start with mqtt:// or mqtts://: " + url;
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!progs::SplitHostPort(rest, host, port, progs::OrPort(*port))) {
    *error = "the URL must be mqtt[s]://HOST[:PORT], port 1 to 65535: " + url;
    return false;
  }
  return true;
}

// Whether something takes a TCP connection at `peer` (closed at once); true
// when the address is not known.
bool Reachable(const sockaddr_storage& peer, socklen_t len) {
  if (len == 0) return true;
  const int fd =
      socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  bool up = connect(fd, reinterpret_cast<const sockaddr*>(&peer), len) == 0;
  if (!up && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t n = sizeof error;
    up = poll(&p, 1, kProbeMs) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) == 0 && error == 0;
  }
  close(fd);
  return up;
}

std::string ErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return strerror(saved_errno);
  return mosquitto_strerror(rc);
}

// A TLS write to a connection the peer has closed raises SIGPIPE (OpenSSL
// writes without MSG_NOSIGNAL): kept pending in this thread, never
// delivered, whatever the program does with the signal.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

std::chrono::milliseconds ReconnectBackoff::After(
    std::chrono::steady_clock::duration session) {
  if (session >= kSteady) next_ = kLeast;
  const std::chrono::milliseconds ceiling = next_;
  next_ = std::min(next_ * 2, kMost);
  return ceiling;
}

MqttConnection::MqttConnection(const MqttConfig& config, std::string will_topic,
                               std::mutex& mutex, std::condition_variable& cv,
                               ConnectionEvents& events)
    : config_(config),
      will_topic_(std::move(will_topic)),
      mutex_(mutex),
      cv_(cv),
      events_(events) {}

MqttConnection::~MqttConnection() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttConnection::Make(std::string* error) {
  bool tls = false;
  if (!ParseUrl(config_.url, &host_, &port_, &tls, error)) return false;
  InitLibrary();
  client_id_ = config_.client_id.empty() ? DefaultClientId(config_.prefix)
                                         : config_.client_id;
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = std::string("cannot make an MQTT client: ") + strerror(errno);
    return false;
  }
  return Setup(tls, error);
}

bool MqttConnection::Setup(bool tls, std::string* error) {
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, HandleConnect);
  mosquitto_disconnect_callback_set(mosq_, HandleDisconnect);
  mosquitto_publish_callback_set(mosq_, HandlePublish);
  mosquitto_message_callback_set(mosq_, HandleMessage);
  int rc = mosquitto_will_set(mosq_, will_topic_.c_str(),
                              int(sizeof kOffline - 1), kOffline, kQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "bad MQTT prefix for the status topic " + will_topic_ + ": " +
             mosquitto_strerror(rc);
    return false;
  }
  if (!config_.username.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, config_.username.c_str(),
        config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("bad MQTT user name: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!tls) return true;
  if (config_.ca_file.empty())
    rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  else
    rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr,
                           nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr,
                                nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot set up TLS with CA file '" + config_.ca_file +
             "': " + ErrorText(rc, errno);
    return false;
  }
  return true;
}

void MqttConnection::Begin() {
  thread_ = std::thread(&MqttConnection::Run, this);
}

void MqttConnection::RequestStop(Clock::time_point deadline) {
  stop_deadline_ = deadline;
  stopping_ = true;
}

void MqttConnection::Join() {
  if (thread_.joinable()) thread_.join();
}

bool MqttConnection::Send(const std::string& topic, const std::string& payload,
                          bool retain, int* mid) const {
  const int rc =
      mosquitto_publish(mosq_, mid, topic.c_str(), int(payload.size()),
                        payload.data(), kQos, retain);
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return true;
  Log(Level::error, "mqtt: cannot publish to %s: %s", topic.c_str(),
      mosquitto_strerror(rc));
  return false;
}

void MqttConnection::PublishRetained(const std::string& topic,
                                     const std::string& payload) const {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()),
                    payload.data(), kQos, true);
}

void MqttConnection::Subscribe(const std::string& filter) const {
  mosquitto_subscribe(mosq_, nullptr, filter.c_str(), kQos);
}

bool MqttConnection::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void MqttConnection::Run() {
  pthread_setname_np(pthread_self(), "mqtt");
  BlockSigpipe();
  ReconnectBackoff backoff;
  bool have_host = false;
  bool reported = false;  // the current run of failures is in the log
  while (!stopping_) {
    int saved_errno = 0;
    const int rc = Attempt(&have_host, &saved_errno);
    if (stopping_) break;
    if (!AfterAttempt(rc, saved_errno, &reported, &backoff)) break;
  }
}

int MqttConnection::Attempt(bool* have_host, int* saved_errno) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = false;
  }
  const Clock::time_point attempt = Clock::now();
  int rc = *have_host ? mosquitto_reconnect_async(mosq_)
                      : mosquitto_connect_async(mosq_, host_.c_str(), port_,
                                                kKeepaliveSeconds);
  *saved_errno = errno;
  // The host is kept unless the arguments were refused.
  if (rc != MOSQ_ERR_INVAL) *have_host = true;
  bool disconnecting = false;
  Clock::time_point deadline{};
  while (rc == MOSQ_ERR_SUCCESS) {
    if (stopping_) {
      const bool live = connected();
      if (live && !disconnecting) {
        mosquitto_disconnect(mosq_);
        disconnecting = true;
        deadline = std::min(Clock::now() + kDisconnectMax, stop_deadline_);
      } else if (!live || Clock::now() > deadline) {
        break;
      }
    }
    rc = mosquitto_loop(mosq_, kLoopMs, 1);
    *saved_errno = errno;
    if (rc == MOSQ_ERR_SUCCESS && !disconnecting)
      rc = Stalled(attempt, saved_errno);
  }
  return rc;
}

bool MqttConnection::AfterAttempt(int rc, int saved_errno, bool* reported,
                                  ReconnectBackoff* backoff) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (connected_) {
    // Given up here, not by the library: no disconnect callback came.
    Log(Contested() ? Level::debug : Level::warning,
        "mqtt: connection to %s lost (%s)", config_.url.c_str(),
        ErrorText(rc, saved_errno).c_str());
    connected_ = false;
    events_.Disconnected();
    cv_.notify_all();
  }
  bool up = true;
  if (session_ && Clock::now() - session_start_ < kSteadySession) {
    cv_.wait_for(lock, kProbeAfter, [this] { return stopping_.load(); });
    if (stopping_) return false;
    const sockaddr_storage peer = peer_;
    const socklen_t len = peer_len_;
    lock.unlock();
    up = Reachable(peer, len);
    lock.lock();
  }
  const Clock::duration held =
      session_ ? Clock::now() - session_start_ : Clock::duration::zero();
  AttemptEnded(up);
  if (session_) {
    *reported = false;  // the loss is in the log already
  } else if (!*reported) {
    Log(Level::warning,
        "mqtt: no connection to %s (%s); trying again, at most %llds apart",
        config_.url.c_str(), ErrorText(rc, saved_errno).c_str(),
        static_cast<long long>(kBackoffMax.count() / 1000));
    *reported = true;
  } else {
    Log(Level::debug, "mqtt: connecting to %s failed (%s)", config_.url.c_str(),
        ErrorText(rc, saved_errno).c_str());
  }
  static thread_local std::minstd_rand random(std::random_device{}());
  const std::chrono::milliseconds most = backoff->After(held);
  std::uniform_int_distribution<long long> draw(most.count() / 2, most.count());
  const std::chrono::milliseconds wait(draw(random));
  Log(Level::debug, "mqtt: next attempt in %lld ms",
      static_cast<long long>(wait.count()));
  cv_.wait_for(lock, wait, [this] { return stopping_.load(); });
  return true;
}

int MqttConnection::Stalled(Clock::time_point attempt, int* saved_errno) const {
  const int fd = mosquitto_socket(mosq_);
  if (fd >= 0) {
    pollfd p = {fd, POLLIN, 0};
    // An error or hang-up the library's pass has left as it was: with TLS,
    // a handshake written to a socket whose connect was refused fails with
    // EPIPE and is tried again at once, as long as the socket is there.
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) return MOSQ_ERR_CONN_LOST;
      *saved_errno = error;
      return MOSQ_ERR_ERRNO;
    }
  }
  if (!connected() && Clock::now() - attempt > kConnectMax) {
    *saved_errno = ETIMEDOUT;
    return MOSQ_ERR_ERRNO;
  }
  return MOSQ_ERR_SUCCESS;
}

bool MqttConnection::Contested() const {
  return takeover_warned_ && Clock::now() - session_start_ < kSteadySession;
}

void MqttConnection::AttemptEnded(bool broker_up) {
  if (!session_ || !broker_up) {
    // Refused or away: not another client taking the session over.
    short_sessions_ = 0;
    return;
  }
  if (Clock::now() - session_start_ >= kSteadySession) {
    short_sessions_ = 0;
    takeover_warned_ = false;
    return;
  }
  if (++short_sessions_ >= kTakeoverSessions && !takeover_warned_) {
    Log(Level::warning,
        "mqtt: %s closed the connection soon after accepting it %d times in "
        "a row: likely another client with client id %s is connected, "
        "and each takes the session over from the other; give each gateway "
        "a client_id of its own",
        config_.url.c_str(), short_sessions_, client_id_.c_str());
    takeover_warned_ = true;
  }
}

void MqttConnection::HandleConnect(mosquitto*, void* self, int rc) {
  MqttConnection* c = static_cast<MqttConnection*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (rc != 0) {
      // Once at error level until it changes or a connection succeeds.
      Log(rc == c->refused_ ? Level::debug : Level::error,
          "mqtt: %s refused the connection: %s", c->config_.url.c_str(),
          mosquitto_connack_string(rc));
      c->refused_ = rc;
      return;
    }
    c->refused_ = 0;
    Log(c->takeover_warned_ ? Level::debug : Level::notice,
        "mqtt: connected to %s as %s", c->config_.url.c_str(),
        c->client_id_.c_str());
    c->connected_ = true;
    c->session_ = true;
    c->session_start_ = Clock::now();
    c->peer_len_ = sizeof c->peer_;
    if (getpeername(mosquitto_socket(c->mosq_),
                    reinterpret_cast<sockaddr*>(&c->peer_), &c->peer_len_) != 0)
      c->peer_len_ = 0;
    c->events_.Connected();
  }
  c->events_.Announce();
}

void MqttConnection::HandleDisconnect(mosquitto*, void* self, int rc) {
  MqttConnection* c = static_cast<MqttConnection*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (rc != 0 && c->connected_) {
      Log(c->Contested() ? Level::debug : Level::warning,
          "mqtt: connection to %s lost (%s)", c->config_.url.c_str(),
          mosquitto_strerror(rc));
    }
    c->connected_ = false;
    c->events_.Disconnected();
  }
  c->cv_.notify_all();
}

void MqttConnection::HandlePublish(mosquitto*, void* self, int mid) {
  MqttConnection* c = static_cast<MqttConnection*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->events_.Acked(mid);
  }
  c->cv_.notify_all();
}

void MqttConnection::HandleMessage(mosquitto*, void* self,
                                   const mosquitto_message* message) {
  MqttConnection* c = static_cast<MqttConnection*>(self);
  if (message->topic == nullptr) return;
  const std::string payload(static_cast<const char*>(message->payload),
                            size_t(message->payloadlen));
  bool announce = false;
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    announce = c->events_.Received(message->topic, payload, message->retain);
  }
  if (announce) c->events_.Announce();
}

}  // namespace gw
