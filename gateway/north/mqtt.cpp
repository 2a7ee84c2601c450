// SPDX-License-Identifier: Apache-2.0
#include "north/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "log.h"
#include "north/homeassistant.h"
#include "progs_net.h"
#include "value_json.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQos = 1;
constexpr int kKeepaliveSeconds = 60;
// Messages handed to the library at a time (it allows 20 in flight).
constexpr size_t kWindow = 10;
// Waits of the network thread: one select, a reconnection's backoff, the
// DISCONNECT on stop.
constexpr int kLoopMs = 250;
// The most between attempts (ReconnectBackoff) is the bound on how long
// the gateway takes to come back once the broker does (README, man page).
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
constexpr std::chrono::milliseconds kFlushMax{1500};
constexpr std::chrono::milliseconds kDisconnectMax{1000};
// The spool: messages read from it into the queue at a time (again once
// half are acknowledged); removals written alone, without a cycle to go
// with, once this many are due or the oldest is this old; a failed write
// tried again after a pause that doubles up to the most (a disk that stays
// full is not hammered with syncs); a fault that goes on logged again at
// most this often, with its count.
constexpr size_t kSpoolFeed = 100;
constexpr size_t kSpoolRemoveBatch = 1000;
constexpr std::chrono::seconds kSpoolRemoveAge{60};
constexpr std::chrono::milliseconds kSpoolRetry{1000};
constexpr std::chrono::milliseconds kSpoolRetryMax{30000};
constexpr std::chrono::seconds kSpoolReport{60};
// What a stop by a deadline leaves the disconnect, at least.
constexpr std::chrono::milliseconds kDisconnectShare{300};
// A sink replaced on a reload waits this share of its time for the
// acknowledgements of what it has sent (what is still unacknowledged then
// goes to its successor, and may reach the broker twice).
constexpr int kAcksShare = 3;

const char kOnline[] = "online";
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

// The caller's `whole` as a sink holds it: copied where the discovery keeps
// it, borrowed (read while loading only) otherwise.
std::shared_ptr<const Config> Held(const MqttConfig& config,
                                   const Config& whole) {
  if (config.homeassistant) return std::make_shared<const Config>(whole);
  return std::shared_ptr<const Config>(std::shared_ptr<const Config>(), &whole);
}

}  // namespace

std::chrono::milliseconds ReconnectBackoff::After(
    std::chrono::steady_clock::duration session) {
  if (session >= kSteady) next_ = kLeast;
  const std::chrono::milliseconds ceiling = next_;
  next_ = std::min(next_ * 2, kMost);
  return ceiling;
}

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

MqttSink::MqttSink(const MqttConfig& config, const Config& whole)
    : MqttSink(config, Held(config, whole)) {}

MqttSink::MqttSink(const MqttConfig& config,
                   std::shared_ptr<const Config> whole)
    : config_(config),
      status_topic_(StatusTopic(config.prefix)),
      limit_(std::max<size_t>(1, config.queue)),
      window_(std::max<size_t>(1, std::min(kWindow, limit_ / 2))) {
  std::lock_guard<std::mutex> lock(mutex_);
  Load(std::move(whole));
}

void MqttSink::Load(std::shared_ptr<const Config> shared) {
  const Config& whole = *shared;
  meters_.clear();
  availability_topics_.clear();
  for (const BusConfig& bus : whole.buses) {
    for (const MeterConfig& meter : bus.meters) {
      meters_.push_back(meter.name);
      availability_topics_.insert(
          MeterTopic(config_.prefix, meter.name, "availability"));
    }
  }
  discovery_config_.reset();
  discovery_topics_.clear();
  discovery_topics_.shrink_to_fit();
  if (config_.homeassistant) {
    discovery_config_ = std::move(shared);
    Discovery([this](DiscoveryMessage&& d) {
      discovery_topics_.push_back(TopicHash(d.topic));
    });
    std::sort(discovery_topics_.begin(), discovery_topics_.end());
  }
}

uint64_t MqttSink::TopicHash(const std::string& topic) {
  uint64_t h = 14695981039346656037u;  // FNV-1a, 64 bits on every target
  for (const char c : topic) {
    h ^= uint8_t(c);
    h *= 1099511628211u;
  }
  return h;
}

bool MqttSink::OwnDiscoveryTopic(const std::string& topic) const {
  return std::binary_search(discovery_topics_.begin(), discovery_topics_.end(),
                            TopicHash(topic));
}

void MqttSink::Discovery(
    const std::function<void(DiscoveryMessage&&)>& take) const {
  if (config_.homeassistant && discovery_config_)
    ForEachDiscovery(config_, *discovery_config_, take);
}

void MqttSink::Reconfigure(const Config& whole) {
  Reconfigure(Held(config_, whole));
}

void MqttSink::Reconfigure(std::shared_ptr<const Config> shared) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  const std::vector<std::string> old_meters = std::move(meters_);
  std::map<std::string, std::string> old_discovery;
  Discovery([&old_discovery](DiscoveryMessage&& d) {
    old_discovery.emplace(std::move(d.topic), std::move(d.payload));
  });
  Load(std::move(shared));
  // Through the queue, in order with what is there already, and kept while
  // the broker is away (the next session's subscriptions would clear them
  // too). Cleared configs go before new ones, so that Home Assistant has
  // freed an entity id before a new entity may ask for it.
  for (const std::string& meter : old_meters) {
    const std::string topic = MeterTopic(config_.prefix, meter, "availability");
    if (availability_topics_.count(topic) != 0) continue;
    availability_.erase(meter);
    Enqueue(topic, "", true);
  }
  for (const auto& [topic, payload] : old_discovery)
    if (!OwnDiscoveryTopic(topic)) Enqueue(topic, "", true);
  Discovery([&](DiscoveryMessage&& d) {
    const auto old = old_discovery.find(d.topic);
    if (old == old_discovery.end() || old->second != d.payload)
      Enqueue(d.topic, d.payload, true);
  });
  Pump();
}

MqttSink::~MqttSink() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttSink::Start(std::string* error) {
  if (mosq_ != nullptr) {
    *error = "the MQTT sink is started already";
    return false;
  }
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
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, HandleConnect);
  mosquitto_disconnect_callback_set(mosq_, HandleDisconnect);
  mosquitto_publish_callback_set(mosq_, HandlePublish);
  mosquitto_message_callback_set(mosq_, HandleMessage);
  int rc = mosquitto_will_set(mosq_, status_topic_.c_str(),
                              int(sizeof kOffline - 1), kOffline, kQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "bad MQTT prefix for the status topic " + status_topic_ + ": " +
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
  if (tls) {
    if (config_.ca_file.empty()) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr,
                             nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr,
                                  nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "cannot set up TLS with CA file '" + config_.ca_file +
               "': " + ErrorText(rc, errno);
      return false;
    }
  }
  if (!config_.spool.empty()) {
    // The bound is the files' (database and log): what a partition must
    // have room for.
    SpoolBounds bounds;
    bounds.file_bytes = config_.spool_max_mb << 20;
    spool_ = Spool::Open(config_.spool, bounds, error);
    if (!spool_) return false;
    spool_count_ = spool_->count();
    spool_bytes_ = spool_->bytes();
    spool_last_ = spool_->last_id();
    if (spool_count_ > 0)
      Log(Level::notice,
          "mqtt: spool %s holds %llu messages from before; they go first",
          config_.spool.c_str(), static_cast<unsigned long long>(spool_count_));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  thread_ = std::thread(&MqttSink::Run, this);
  if (spool_) spool_thread_ = std::thread(&MqttSink::SpoolRun, this);
  return true;
}

void MqttSink::Run() {
  pthread_setname_np(pthread_self(), "mqtt");
  // A TLS write to a connection the peer has closed raises SIGPIPE (OpenSSL
  // writes without MSG_NOSIGNAL): kept pending in this thread, never
  // delivered, whatever the program does with the signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::minstd_rand random(std::random_device{}());
  ReconnectBackoff backoff;
  bool have_host = false;
  bool reported = false;  // the current run of failures is in the log
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session_ = false;
    }
    const Clock::time_point attempt = Clock::now();
    int rc = have_host ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, host_.c_str(), port_,
                                                 kKeepaliveSeconds);
    int saved_errno = errno;
    // The host is kept unless the arguments were refused.
    if (rc != MOSQ_ERR_INVAL) have_host = true;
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
      saved_errno = errno;
      if (rc == MOSQ_ERR_SUCCESS && !disconnecting)
        rc = Stalled(attempt, &saved_errno);
    }
    if (stopping_) break;
    std::unique_lock<std::mutex> lock(mutex_);
    if (connected_) {
      // Given up here, not by the library: no disconnect callback came.
      Log(Contested() ? Level::debug : Level::warning,
          "mqtt: connection to %s lost (%s)", config_.url.c_str(),
          ErrorText(rc, saved_errno).c_str());
      connected_ = false;
      cv_.notify_all();
    }
    bool up = true;
    if (session_ && Clock::now() - session_start_ < kSteadySession) {
      cv_.wait_for(lock, kProbeAfter, [this] { return stopping_.load(); });
      if (stopping_) break;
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
      reported = false;  // the loss is in the log already
    } else if (!reported) {
      Log(Level::warning,
          "mqtt: no connection to %s (%s); trying again, at most %llds apart",
          config_.url.c_str(), ErrorText(rc, saved_errno).c_str(),
          static_cast<long long>(kBackoffMax.count() / 1000));
      reported = true;
    } else {
      Log(Level::debug, "mqtt: connecting to %s failed (%s)",
          config_.url.c_str(), ErrorText(rc, saved_errno).c_str());
    }
    const std::chrono::milliseconds most = backoff.After(held);
    std::uniform_int_distribution<long long> draw(most.count() / 2,
                                                  most.count());
    const std::chrono::milliseconds wait(draw(random));
    Log(Level::debug, "mqtt: next attempt in %lld ms",
        static_cast<long long>(wait.count()));
    cv_.wait_for(lock, wait, [this] { return stopping_.load(); });
  }
}

int MqttSink::Stalled(Clock::time_point attempt, int* saved_errno) const {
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

bool MqttSink::Contested() const {
  return takeover_warned_ && Clock::now() - session_start_ < kSteadySession;
}

void MqttSink::AttemptEnded(bool broker_up) {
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
      Pump();
      const auto now = Clock::now();
      cv_.wait_until(lock, now + (deadline - now) / kAcksShare,
                     [this] { return inflight_ == 0 || !connected_; });
      Release(backlog);
    } else {
      // The pollers have stopped: what they read is taken.
      for (auto& [bus, cycle] : cycles_) {
        for (SpoolEntry& e : cycle) unwritten_.push_back(std::move(e));
        cycle.clear();
      }
    }
    for (const std::string& meter : meters_) {
      availability_[meter] = false;
      Enqueue(MeterTopic(config_.prefix, meter, "availability"), kOffline,
              true);
    }
    Enqueue(status_topic_, kOffline, true);
    spool_cv_.notify_all();
    Pump();
    const auto flush_until =
        std::min(Clock::now() + kFlushMax, deadline - kDisconnectShare);
    cv_.wait_until(lock, flush_until, [this, backlog] {
      // Handing over, only the goodbye is left, and only for a broker
      // that is there.
      if (backlog != nullptr) return queue_.empty() || !connected_;
      return queue_.empty() && unwritten_.empty() && fed_ >= spool_last_;
    });
    if (spool_) {
      const uint64_t left =
          spool_count_ - std::min<uint64_t>(spool_count_, unremoved_);
      if (left > 0 && backlog == nullptr)
        Log(Level::notice,
            "mqtt: stopping with %llu messages in the spool, to be sent "
            "after the next start",
            static_cast<unsigned long long>(left));
      const size_t unsent = queue_.size() - spooled_queued_;
      if (spool_failing_ && unsent > 0 && backlog == nullptr)
        Log(Level::warning,
            "mqtt: stopping with %zu messages undelivered that the spool "
            "could not store",
            unsent);
    } else if (!queue_.empty() && backlog == nullptr) {
      Log(Level::warning, "mqtt: stopping with %zu messages undelivered",
          queue_.size());
    }
    stop_deadline_ = deadline;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (spool_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      spool_stop_ = true;
    }
    spool_cv_.notify_all();
    spool_thread_.join();
  }
}

void MqttSink::Release(Backlog* backlog) {
  // Retained messages are the latest state, which the successor publishes
  // of its own; spooled ones stay in the spool. What is in flight and
  // unacknowledged goes too: sent twice rather than lost.
  for (Message& m : queue_)
    if (m.spool_id == 0 && !m.retain) backlog->messages.push_back(std::move(m));
  queue_.clear();
  inflight_ = 0;
  resending_ = false;
  spooled_queued_ = 0;
  // Nothing more read from the spool for this session.
  spool_stop_ = true;
  spool_cv_.notify_all();
  backlog->cycles.swap(cycles_);
  backlog->unwritten.swap(unwritten_);
  backlog->dropped = dropped_;
}

void MqttSink::TakeOver(MqttSink& previous, Clock::time_point deadline) {
  Backlog b;
  previous.Finish(deadline, &b);
  const std::string old_spool = previous.config_.spool;
  const uint64_t old_spooled = previous.spooled();
  previous.spool_.reset();  // the file free for Start
  if (!old_spool.empty() && old_spool != config_.spool && old_spooled > 0)
    Log(Level::notice,
        "mqtt: spool %s keeps %llu messages; they are sent once it is the "
        "spool again",
        old_spool.c_str(), static_cast<unsigned long long>(old_spooled));
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ += b.dropped;
  if (!config_.spool.empty()) {
    std::vector<SpoolEntry> front;
    for (Message& m : b.messages) {
      SpoolEntry e;
      e.topic = std::move(m.topic);
      e.payload = std::move(m.payload);
      front.push_back(std::move(e));
    }
    for (SpoolEntry& e : b.unwritten) front.push_back(std::move(e));
    // A cycle the previous sink took part of has gone on here (and may
    // have ended here): its part is written now, in front.
    for (auto& [bus, entries] : b.cycles)
      for (SpoolEntry& e : entries) front.push_back(std::move(e));
    for (SpoolEntry& e : unwritten_) front.push_back(std::move(e));
    unwritten_.swap(front);
    return;
  }
  // No spool of its own: the previous one's cycles are messages like the
  // others, in front of what came since.
  std::deque<Message> front;
  auto add = [&front](SpoolEntry& e) {
    Message m;
    m.topic = std::move(e.topic);
    m.payload = std::move(e.payload);
    front.push_back(std::move(m));
  };
  for (Message& m : b.messages) front.push_back(std::move(m));
  for (SpoolEntry& e : b.unwritten) add(e);
  for (auto& [bus, entries] : b.cycles)
    for (SpoolEntry& e : entries) add(e);
  for (Message& m : queue_) front.push_back(std::move(m));
  queue_.swap(front);
  if (queue_.size() > limit_) {
    const size_t excess = queue_.size() - limit_;
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(excess));
    dropped_ += excess;
    Log(Level::warning, "mqtt: queue full (%zu messages), dropping the oldest",
        limit_);
    dropping_ = true;
  }
}

void MqttSink::EndCycles(const std::vector<std::string>& running) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  for (auto& [bus, cycle] : cycles_) {
    if (cycle.empty() ||
        std::find(running.begin(), running.end(), bus) != running.end())
      continue;
    for (SpoolEntry& e : cycle) unwritten_.push_back(std::move(e));
    cycle.clear();
  }
  spool_cv_.notify_all();
}

size_t MqttSink::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + unwritten_.size();
}

uint64_t MqttSink::spooled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spool_count_ - std::min(spool_count_, unremoved_);
}

uint64_t MqttSink::spooled_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spool_bytes_ - std::min(spool_bytes_, unremoved_bytes_);
}

uint64_t MqttSink::unstored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unstored_;
}

uint64_t MqttSink::spool_corrupt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return corrupt_;
}

uint64_t MqttSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool MqttSink::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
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
    cycles_[reading.bus].push_back(std::move(e));
  } else {
    Enqueue(std::move(topic), std::move(payload), false);
  }
  if (reading.answered) SetAvailability(reading.meter, true);
  Pump();
}

void MqttSink::OnCycle(const std::string& bus, double, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.spool.empty() || stopped_) return;
  auto it = cycles_.find(bus);
  if (it == cycles_.end() || it->second.empty()) return;
  for (SpoolEntry& e : it->second) unwritten_.push_back(std::move(e));
  it->second.clear();
  if (spool_failing_) BoundUnwritten();
  spool_cv_.notify_all();
}

void MqttSink::BoundUnwritten() {
  // While the spool cannot be written, as many as the queue holds.
  if (unwritten_.size() <= limit_) return;
  const size_t excess = unwritten_.size() - limit_;
  unwritten_.erase(unwritten_.begin(),
                   unwritten_.begin() + std::ptrdiff_t(excess));
  dropped_ += excess;
}

void MqttSink::OnAvailability(const std::string&, const MeterConfig& meter,
                              bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  SetAvailability(meter.name, online);
  Pump();
}

void MqttSink::SetAvailability(const std::string& meter, bool online) {
  auto known = availability_.find(meter);
  if (known != availability_.end() && known->second == online) return;
  availability_[meter] = online;
  Enqueue(MeterTopic(config_.prefix, meter, "availability"),
          online ? kOnline : kOffline, true);
}

void MqttSink::Enqueue(std::string topic, std::string payload, bool retain) {
  // Spooled messages do not count: the spool bounds them.
  if (queue_.size() - spooled_queued_ >= limit_) {
    ++dropped_;
    if (!dropping_) {
      Log(Level::warning,
          "mqtt: queue full (%zu messages), dropping the oldest",
          queue_.size() - spooled_queued_);
      dropping_ = true;
    }
    // The oldest not yet handed over; when all are, the new one.
    size_t i = inflight_;
    while (i < queue_.size() && queue_[i].spool_id != 0) ++i;
    if (i == queue_.size()) return;
    queue_.erase(queue_.begin() + std::ptrdiff_t(i));
  }
  Message m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.retain = retain;
  queue_.push_back(std::move(m));
}

void MqttSink::Pump() {
  while (connected_ && !resending_ && inflight_ < window_ &&
         inflight_ < queue_.size()) {
    Message& m = queue_[inflight_];
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, m.topic.c_str(), int(m.payload.size()),
                          m.payload.data(), kQos, m.retain);
    // MOSQ_ERR_NO_CONN: the connection has just gone; the library keeps the
    // message and sends it after reconnecting, like one in flight.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
      m.mid = mid;
      ++inflight_;
      continue;
    }
    Log(Level::error, "mqtt: cannot publish to %s: %s", m.topic.c_str(),
        mosquitto_strerror(rc));
    Done(inflight_);
    ++dropped_;
  }
}

void MqttSink::Done(size_t index) {
  const int64_t id = queue_[index].spool_id;
  const size_t bytes =
      queue_[index].topic.size() + queue_[index].payload.size();
  queue_.erase(queue_.begin() + std::ptrdiff_t(index));
  if (id == 0) return;
  ++unremoved_;
  unremoved_bytes_ += bytes;
  if (acked_.empty()) acked_since_ = Clock::now();
  acked_.push_back(id);
  --spooled_queued_;
  if (spooled_queued_ <= kSpoolFeed / 2 || acked_.size() >= kSpoolRemoveBatch)
    spool_cv_.notify_all();
}

void MqttSink::SendUnstored(std::vector<SpoolEntry>* entries) {
  for (SpoolEntry& e : *entries)
    Enqueue(std::move(e.topic), std::move(e.payload), false);
  unstored_ += entries->size();
  entries->clear();
  const Clock::time_point now = Clock::now();
  if (now - unstored_logged_ >= kSpoolReport && unstored_ > unstored_at_log_) {
    Log(Level::error,
        "mqtt: the spool %s still cannot be written: %llu more messages sent "
        "from memory, unstored (%llu since the start)",
        config_.spool.c_str(),
        static_cast<unsigned long long>(unstored_ - unstored_at_log_),
        static_cast<unsigned long long>(unstored_));
    unstored_logged_ = now;
    unstored_at_log_ = unstored_;
  }
  Pump();
  cv_.notify_all();
}

void MqttSink::Discard(const SpoolEntry& e) {
  ++corrupt_;
  const Clock::time_point now = Clock::now();
  if (corrupt_ == 1 || now - corrupt_logged_ >= kSpoolReport) {
    Log(Level::error,
        "mqtt: spooled message %lld for %s fails its checksum (the file %s "
        "was changed or is damaged): not sent; %llu such messages since the "
        "start",
        static_cast<long long>(e.id), e.topic.c_str(), config_.spool.c_str(),
        static_cast<unsigned long long>(corrupt_));
    corrupt_logged_ = now;
  }
  // Removed with the next write, as if acknowledged.
  ++unremoved_;
  unremoved_bytes_ += e.topic.size() + e.payload.size();
  if (acked_.empty()) acked_since_ = now;
  acked_.push_back(e.id);
}

void MqttSink::SpoolRun() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool& failing = spool_failing_;  // the last write failed, logged
  Clock::time_point retry{}, feed_retry{};
  std::chrono::milliseconds backoff = kSpoolRetry;
  uint64_t unstored_before = 0;  // when the spool began to fail
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool may_write = !failing || now >= retry || spool_stop_;
    // Between attempts the cycles go out from memory at once: the broker
    // is not kept waiting for a disk.
    if (!may_write && !unwritten_.empty()) {
      SendUnstored(&unwritten_);
      continue;
    }
    const bool remove_due =
        !acked_.empty() && (acked_.size() >= kSpoolRemoveBatch ||
                            now - acked_since_ >= kSpoolRemoveAge);
    const bool write = (!unwritten_.empty() || remove_due ||
                        (spool_stop_ && !acked_.empty())) &&
                       may_write;
    const bool feed_wanted =
        !spool_stop_ && fed_ < spool_last_ && spooled_queued_ <= kSpoolFeed / 2;
    const bool feed = feed_wanted && now >= feed_retry;
    if (!write && !feed) {
      if (spool_stop_) break;
      Clock::time_point until = now + std::chrono::hours(1);
      if (!acked_.empty()) until = acked_since_ + kSpoolRemoveAge;
      // Nothing is written before the next attempt, and after it only
      // what comes (a cycle wakes this thread): a time gone by is no wait.
      if (failing) until = std::max(until, retry);
      if (feed_wanted) until = std::min(until, feed_retry);
      spool_cv_.wait_until(lock, until);
      continue;
    }
    if (write) {
      std::vector<SpoolEntry> batch;
      batch.swap(unwritten_);
      std::vector<int64_t> done;
      done.swap(acked_);
      // No other removal is under way: every acknowledged one is in done.
      const uint64_t done_bytes = unremoved_bytes_;
      const int64_t keep_after = fed_;
      lock.unlock();
      uint64_t dropped = 0;
      std::string error;
      const bool ok =
          spool_->Commit(&batch, done, keep_after, &dropped, &error);
      lock.lock();
      if (ok) {
        if (failing)
          Log(Level::notice,
              "mqtt: spool %s written again; %llu messages went out "
              "unstored meanwhile",
              config_.spool.c_str(),
              static_cast<unsigned long long>(unstored_ - unstored_before));
        failing = false;
        backoff = kSpoolRetry;
        unremoved_ -= std::min<uint64_t>(unremoved_, done.size());
        unremoved_bytes_ -= std::min(unremoved_bytes_, done_bytes);
        spool_count_ = spool_->count();
        spool_bytes_ = spool_->bytes();
        spool_last_ = spool_->last_id();
        if (dropped > 0) {
          dropped_ += dropped;
          if (!dropping_)
            Log(Level::warning,
                "mqtt: spool full (%llu MiB), dropping the oldest",
                static_cast<unsigned long long>(config_.spool_max_mb));
          dropping_ = true;
        }
      } else {
        if (!failing) {
          Log(Level::error,
              "mqtt: %s; sending from memory, unstored, and trying again",
              error.c_str());
          unstored_before = unstored_;
          unstored_logged_ = Clock::now();
          unstored_at_log_ = unstored_ + batch.size();
        }
        failing = true;
        retry = Clock::now() + backoff;
        backoff = std::min(backoff * 2, kSpoolRetryMax);
        done.insert(done.end(), acked_.begin(), acked_.end());
        acked_.swap(done);
        if (spool_stop_) {
          // The network thread has ended: nothing can take them now.
          Log(Level::error, "mqtt: %zu messages not written to the spool",
              batch.size() + unwritten_.size());
          break;
        }
        // Before what came meanwhile, in order.
        SendUnstored(&batch);
        SendUnstored(&unwritten_);
      }
      cv_.notify_all();
      continue;  // then the feed, with the counts as they are now
    }
    // Feed: the oldest not yet in the queue.
    const size_t n = kSpoolFeed - spooled_queued_;
    const int64_t after = fed_, last = spool_last_;
    lock.unlock();
    std::vector<SpoolEntry> got;
    std::string error;
    const bool ok = spool_->Oldest(n, after, &got, &error);
    lock.lock();
    if (!ok) {
      Log(Level::error, "mqtt: %s; trying again", error.c_str());
      feed_retry = Clock::now() + kSpoolRetry;
      continue;
    }
    for (SpoolEntry& e : got) {
      fed_ = e.id;
      if (e.damaged) {
        Discard(e);
        continue;
      }
      Message m;
      m.topic = std::move(e.topic);
      m.payload = std::move(e.payload);
      m.spool_id = e.id;
      queue_.push_back(std::move(m));
      ++spooled_queued_;
    }
    if (got.size() < n) fed_ = std::max(fed_, last);
    Pump();
    cv_.notify_all();
  }
}

void MqttSink::PublishDirect(const std::string& topic,
                             const std::string& payload) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()),
                    payload.data(), kQos, true);
}

void MqttSink::HandleConnect(mosquitto*, void* self, int rc) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  std::lock_guard<std::mutex> lock(sink->mutex_);
  if (rc != 0) {
    // Once at error level until it changes or a connection succeeds.
    Log(rc == sink->refused_ ? Level::debug : Level::error,
        "mqtt: %s refused the connection: %s", sink->config_.url.c_str(),
        mosquitto_connack_string(rc));
    sink->refused_ = rc;
    return;
  }
  sink->refused_ = 0;
  Log(sink->takeover_warned_ ? Level::debug : Level::notice,
      "mqtt: connected to %s as %s", sink->config_.url.c_str(),
      sink->client_id_.c_str());
  sink->connected_ = true;
  sink->session_ = true;
  sink->session_start_ = Clock::now();
  sink->peer_len_ = sizeof sink->peer_;
  if (getpeername(mosquitto_socket(sink->mosq_),
                  reinterpret_cast<sockaddr*>(&sink->peer_),
                  &sink->peer_len_) != 0)
    sink->peer_len_ = 0;
  // Retained state, again: the broker may have lost it.
  sink->PublishDirect(sink->status_topic_, kOnline);
  for (const auto& [meter, online] : sink->availability_) {
    sink->PublishDirect(MeterTopic(sink->config_.prefix, meter, "availability"),
                        online ? kOnline : kOffline);
  }
  // The retained availability of meters no longer configured comes back
  // on this (see ClearStale).
  mosquitto_subscribe(
      sink->mosq_, nullptr,
      MeterTopicFilter(sink->config_.prefix, "availability").c_str(), kQos);
  if (sink->config_.homeassistant) {
    mosquitto_subscribe(sink->mosq_, nullptr, kHomeAssistantStatusTopic, kQos);
    mosquitto_subscribe(sink->mosq_, nullptr, kSensorDiscoveryFilter, kQos);
    sink->Discovery([sink](DiscoveryMessage&& d) {
      sink->PublishDirect(d.topic, d.payload);
    });
  }
  sink->resending_ = sink->inflight_ > 0;
  sink->Pump();
}

void MqttSink::HandleDisconnect(mosquitto*, void* self, int rc) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    if (rc != 0 && sink->connected_) {
      Log(sink->Contested() ? Level::debug : Level::warning,
          "mqtt: connection to %s lost (%s)", sink->config_.url.c_str(),
          mosquitto_strerror(rc));
    }
    sink->connected_ = false;
  }
  sink->cv_.notify_all();
}

void MqttSink::HandlePublish(mosquitto*, void* self, int mid) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    for (size_t i = 0; i < sink->inflight_; ++i) {
      if (sink->queue_[i].mid != mid) continue;
      sink->Done(i);
      --sink->inflight_;
      break;
    }
    if (sink->inflight_ == 0) sink->resending_ = false;
    if (sink->queue_.empty()) sink->dropping_ = false;
    sink->Pump();
  }
  sink->cv_.notify_all();
}

void MqttSink::HandleMessage(mosquitto*, void* self,
                             const mosquitto_message* message) {
  MqttSink* sink = static_cast<MqttSink*>(self);
  if (message->topic == nullptr) return;
  const std::string payload(static_cast<const char*>(message->payload),
                            size_t(message->payloadlen));
  std::lock_guard<std::mutex> lock(sink->mutex_);
  if (message->retain) {
    sink->ClearStale(message->topic, payload);
    return;
  }
  // Home Assistant announces its start; a retained announcement is an old
  // one, answered by the discovery sent on connecting. The meters'
  // availability comes back here too, and is no news.
  if (strcmp(message->topic, kHomeAssistantStatusTopic) != 0) return;
  if (payload != kOnline) return;
  Log(Level::info, "mqtt: Home Assistant started; discovery sent again");
  sink->Discovery([sink](DiscoveryMessage&& d) {
    sink->PublishDirect(d.topic, d.payload);
  });
}

// The current ones stay, and so do other gateways': another prefix's
// topics never match (a prefix of one's own per gateway: README, "Many
// gateways, one broker").
void MqttSink::ClearStale(const std::string& topic,
                          const std::string& payload) {
  if (payload.empty()) return;
  std::string meter;
  if (MeterOfTopic(config_.prefix, topic, "availability", &meter)) {
    if (availability_topics_.count(topic) != 0) return;
  } else if (!config_.homeassistant ||
             !IsOwnSensorDiscovery(config_, topic, payload) ||
             OwnDiscoveryTopic(topic)) {
    return;
  }
  Log(Level::info, "mqtt: clearing %s (no longer configured)", topic.c_str());
  PublishDirect(topic, "");
}

}  // namespace gw
