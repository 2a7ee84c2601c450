// SPDX-License-Identifier: Apache-2.0
// broker.h - for the tests of the north side: a mosquitto broker of the
// test's own on a free port of 127.0.0.1, stopped and started again at
// will; a client that subscribes and collects what arrives; and readings as
// the engine hands them to the sinks. Header only.
//
// The broker keeps its files (configuration, log, persistence) in a
// directory of its own. Started as root, mosquitto would change to its own
// user; `user root` keeps it as root there and is ignored otherwise, so the
// directory is writable in both cases.
#ifndef DLT645_TESTS_GATEWAY_BROKER_H
#define DLT645_TESTS_GATEWAY_BROKER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dlt645api.h"
#include "gateway_process.h"
#include "model.h"
#include "temp_dir.h"

extern char** environ;

namespace gwtest {

using namespace std::chrono_literals;

// Waits (to catch a hang) until `done` holds.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A socket listening on a free port of 127.0.0.1, that port in *port;
// throws when there is none.
inline int ListenLoopback(int* port) {
  constexpr int kBacklog = 8;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
  int port = 0;
  close(ListenLoopback(&port));
  return port;
}

// A port of 127.0.0.1 held for a broker that comes and goes: a socket
// bound to it with SO_REUSEADDR that never listens, its port in *port.
// While the broker is away nobody else's bind or outgoing connection is
// given the port (a test running beside took it now and then, and the
// broker could not come back on it); mosquitto, which binds with
// SO_REUSEADDR too, may listen on it, and a client finds nothing there
// while it does not. Throws when there is no port.
inline int ReserveLoopbackPort(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind on 127.0.0.1");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program of the build machine (openssl, mosquitto_passwd: never
// under the emulator of a cross build) to its end; its exit status, with
// standard output and error in *output.
inline int RunHost(const std::vector<std::string>& words, std::string* output) {
  char name[] = "/tmp/dlt645-run.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  *output = ReadFile(name);
  unlink(name);
  if (rc != 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void InitMosquitto() {
  static const int init = mosquitto_lib_init();
  (void)init;
}

class Broker {
 public:
  Broker() { reserved_ = ReserveLoopbackPort(&port_); }
  ~Broker() {
    Stop();
    close(reserved_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Settings for the next Start: anonymous clients (or a password_file
  // line of Config), persistence of sessions and messages over a restart,
  // and lines for the listener (TLS files) or the broker.
  void Anonymous(bool allow) { anonymous_ = allow; }
  void Persistent(bool on) { persistent_ = on; }
  void Config(const std::string& line) { extra_ += line + "\n"; }

  const std::string& dir() const { return dir_.path(); }
  int port() const { return port_; }
  std::string url(const char* scheme = "mqtt") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Writes NAME in the broker's directory; returns its path.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    return dir_.Write(name, text, mode);
  }
  std::string Log() const { return ReadFile(dir() + "/broker.log"); }

  // Starts the broker (again: on the same port) and waits until it takes
  // connections. False when it does not; Log() says why.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Launch()) return true;
      // Only a first start may move to another port (the one picked was
      // taken in the meantime).
      if (started_once_) return false;
      close(reserved_);
      reserved_ = ReserveLoopbackPort(&port_);
    }
    return false;
  }

  // SIGTERM, and waits for the end (persistence is written then).
  void Stop() {
    if (pid_ <= 0) return;
    StopChild(pid_, SIGTERM, kStopMs);
    pid_ = -1;
  }

 private:
  bool Launch() {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    conf += extra_;
    conf += anonymous_ ? "allow_anonymous true\n" : "allow_anonymous false\n";
    if (persistent_) {
      conf += "persistence true\npersistence_location " + dir() + "/\n";
    } else {
      conf += "persistence false\n";
    }
    conf += "user root\nlog_dest file " + dir() + "/broker.log\n";
    const std::string file = Write("mosquitto.conf", conf);
    std::string binary = "mosquitto";
    for (const char* candidate :
         {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"}) {
      if (access(candidate, X_OK) == 0) {
        binary = candidate;
        break;
      }
    }
    const std::string out = dir() + "/broker.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words = {binary, "-c", file};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, binary.c_str(), &actions, nullptr,
                                argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + binary);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (CanConnect(port_)) {
        started_once_ = true;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    Stop();
    return false;
  }

  // A bound on the wait for the broker's end (a hang).
  static constexpr int kStopMs = 20000;

  TempDir dir_;
  int port_ = 0;
  int reserved_ = -1;  // holds port_ for the broker's whole life
  pid_t pid_ = -1;
  bool started_once_ = false;
  bool anonymous_ = true;
  bool persistent_ = false;
  std::string extra_;
};

// A TCP relay from a free port of 127.0.0.1 to `target` (the broker's
// port), which can hold what it relays and cut its connections with a reset,
// as a broken network would: the client's last bytes never reach the
// broker, and no DISCONNECT either.
class Relay {
 public:
  explicit Relay(int target)
      : target_(target), listen_(ListenLoopback(&port_)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (const auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string url() const {
    return "mqtt://127.0.0.1:" + std::to_string(port_);
  }
  // Holding, bytes stay where they are (connections are still accepted).
  // Returns once the relay has taken it in: from then on, nothing more goes
  // through until Hold(false).
  void Hold(bool on) {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = on;
    Wake();
    cv_.wait(lock, [&] { return seen_hold_ == on; });
  }
  // Resets every connection; returns once they are closed.
  void Cut() {
    std::unique_lock<std::mutex> lock(mutex_);
    cut_ = true;
    Wake();
    cv_.wait(lock, [this] { return !cut_; });
  }

 private:
  void Wake() {
    const char c = 0;
    if (write(wake_[1], &c, 1) != 1) throw std::runtime_error("relay: wake");
  }
  static void Reset(int fd) {
    const linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  void Run() {
    for (;;) {
      bool hold;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (cut_) {
          for (const auto& [a, b] : pairs_) {
            Reset(a);
            Reset(b);
          }
          pairs_.clear();
          cut_ = false;
          cv_.notify_all();
        }
        hold = seen_hold_ = hold_;
        cv_.notify_all();
      }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& [a, b] : pairs_) {
        fds.push_back({a, short(hold ? 0 : POLLIN), 0});
        fds.push_back({b, short(hold ? 0 : POLLIN), 0});
      }
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) {
        char buf[64];
        if (read(wake_[0], buf, sizeof buf) < 0) return;
      }
      {
        // Held meanwhile: nothing more through.
        std::lock_guard<std::mutex> lock(mutex_);
        if (hold_ != hold) continue;
      }
      if (fds[1].revents) {
        const int a = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(target_));
        if (a >= 0 &&
            connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs_.emplace_back(a, b);
        } else {
          if (a >= 0) Reset(a);
          close(b);
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto& pair = pairs_[(i - 2) / 2];
        if (pair.first < 0) continue;  // closed just now
        const int from = fds[i].fd;
        const int to = from == pair.first ? pair.second : pair.first;
        char buf[16384];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n > 0 && write(to, buf, size_t(n)) == n) continue;
        // One side ended: so does the other.
        close(pair.first);
        close(pair.second);
        pair = {-1, -1};
      }
      pairs_.erase(std::remove(pairs_.begin(), pairs_.end(),
                               std::pair<int, int>(-1, -1)),
                   pairs_.end());
    }
  }

  const int target_;
  int port_ = 0;
  const int listen_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false, seen_hold_ = false, cut_ = false, stop_ = false;
  std::vector<std::pair<int, int>> pairs_;  // client side, broker side
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A client of the broker on 127.0.0.1:port that subscribes to `topics`
// (QoS 1) and keeps every message that arrives. With a `session` name its
// session outlives a broker restart (on a persistent broker), so that
// nothing sent meanwhile is missed; without, it is a clean one.
class Subscriber {
 public:
  Subscriber(int port, std::vector<std::string> topics,
             const std::string& session = "", const std::string& user = "",
             const std::string& password = "")
      : id_(Id(session)),
        topics_(With(std::move(topics), "gwtest-sync/" + id_)),
        sync_topic_(topics_.back()) {
    InitMosquitto();
    m_ = mosquitto_new(id_.c_str(), session.empty(), this);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    if (!user.empty())
      mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      for (const std::string& t : static_cast<Subscriber*>(self)->topics_)
        mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) {
          Subscriber* s = static_cast<Subscriber*>(self);
          std::lock_guard<std::mutex> lock(s->mutex_);
          ++s->subscribed_;
          s->cv_.notify_all();
        });
    mosquitto_message_callback_set(
        m_, [](mosquitto*, void* self, const mosquitto_message* m) {
          Subscriber* s = static_cast<Subscriber*>(self);
          Message message;
          message.topic = m->topic;
          message.payload.assign(static_cast<const char*>(m->payload),
                                 size_t(m->payloadlen));
          message.retain = m->retain;
          std::lock_guard<std::mutex> lock(s->mutex_);
          s->messages_.push_back(std::move(message));
          s->cv_.notify_all();
        });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("subscriber: cannot connect");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 30s,
                      [this] { return subscribed_ >= topics_.size(); }))
      throw std::runtime_error("subscriber: no SUBACK");
  }
  ~Subscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Payloads that came on `topic`, in order.
  std::vector<std::string> Payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const Message& m : Messages())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  // Waits (to catch a hang) until `done` holds for the messages so far.
  bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds limit = 60s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(messages_); });
  }
  // Waits until `n` messages came on `topic`.
  bool WaitCount(const std::string& topic, size_t n,
                 std::chrono::milliseconds limit = 60s) const {
    return WaitUntil(
        [&](const std::vector<Message>& all) {
          size_t k = 0;
          for (const Message& m : all) k += m.topic == topic;
          return k >= n;
        },
        limit);
  }
  void Publish(const std::string& topic, const std::string& payload,
               bool retain) {
    mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()),
                      payload.data(), 1, retain);
  }
  // A round trip through the broker: once it is back, the broker has
  // handled everything this client sent before (acknowledgements too).
  bool Sync() {
    const size_t n = Payloads(sync_topic_).size();
    Publish(sync_topic_, "sync", false);
    return WaitCount(sync_topic_, n + 1);
  }

 private:
  static std::string Id(const std::string& session) {
    static std::atomic<int> count{0};
    if (!session.empty()) return session;
    return "gwtest-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  }
  static std::vector<std::string> With(std::vector<std::string> v,
                                       std::string more) {
    v.push_back(std::move(more));
    return v;
  }

  const std::string id_;
  const std::vector<std::string> topics_;
  const std::string sync_topic_;
  mosquitto* m_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  size_t subscribed_ = 0;
  std::vector<Message> messages_;
};

// A meter of the configuration with its values resolved in 2007.
inline gw::MeterConfig Meter(const std::string& name,
                             const std::string& address,
                             std::vector<std::string> values) {
  gw::MeterConfig m;
  m.name = name;
  m.address = address;
  for (const std::string& v : values) {
    dlt645_item item;
    if (dlt645_lookup(v.c_str(), &item) == DLT645_OK) m.dis.push_back(item.di);
  }
  m.values = std::move(values);
  return m;
}

// A value read well: a number with the meter's digits ("0.980"), a text
// ("2026-12-21"), or a demand with the time it was reached.
inline gw::ValueReading Good(const std::string& name, const std::string& text,
                             const std::string& when = "") {
  dlt645_item item;
  if (dlt645_lookup(name.c_str(), &item) != DLT645_OK)
    throw std::runtime_error("not in the dictionary: " + name);
  gw::ValueReading r;
  r.name = name;
  dlt645_value& v = r.value;
  v = dlt645_value{};
  v.di = item.di;
  v.name = item.name;
  v.unit = item.unit;
  v.decimals = item.decimals;
  v.kind = item.kind;
  v.error = DLT645_OK;
  const std::string& shown = item.kind == DLT645_DEMAND ? when : text;
  snprintf(v.text, sizeof v.text, "%s", shown.c_str());
  if (item.kind != DLT645_TEXT) v.number = strtod(text.c_str(), nullptr);
  return r;
}

// A value that failed with `error`.
inline gw::ValueReading Bad(const std::string& name, int error) {
  gw::ValueReading r = Good(name, "0");
  r.value.error = error;
  r.value.number = 0;
  r.value.text[0] = '\0';
  return r;
}

// 2026-12-21T01:02:03.456Z and `seconds` later.
inline std::chrono::system_clock::time_point TestTime(int seconds = 0) {
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 21;
  t.tm_hour = 1;
  t.tm_min = 2;
  t.tm_sec = 3;
  return std::chrono::system_clock::from_time_t(timegm(&t)) +
         std::chrono::milliseconds(456) + std::chrono::seconds(seconds);
}

inline gw::MeterReading Reading(const std::string& meter,
                                const std::string& address,
                                std::vector<gw::ValueReading> values,
                                bool answered = true, int seconds = 0,
                                const std::string& bus = "bus1") {
  gw::MeterReading r;
  r.bus = bus;
  r.meter = meter;
  r.address = address;
  r.time = TestTime(seconds);
  r.values = std::move(values);
  r.answered = answered;
  return r;
}

}  // namespace gwtest

#endif
