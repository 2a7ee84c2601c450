// SPDX-License-Identifier: Apache-2.0
#include "swarm.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "frame.h"

namespace dlt645sim {

namespace {

constexpr int kBitsPerChar = 11;  // start, 8 data, even parity, stop
// A dial that gets no answer is given up after this long, as ConnectLine's.
constexpr int64_t kDialTimeoutUs = 5000000;
// What a DTU holds of incoming bytes that make no request yet; a request
// is far shorter, so anything beyond is noise.
constexpr size_t kMaxPending = 4 * dlt645::kMaxFrameLen;
constexpr size_t kReadChunk = 1024;
constexpr int kMaxEvents = 256;
constexpr uint64_t kWakeKey = ~uint64_t{0};

int64_t CharMicros(int baud) {
  return baud > 0 ? int64_t{kBitsPerChar} * 1000000 / baud : 0;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Transient(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

struct Swarm::Dtu {
  enum class State { waiting, dialling, connected };
  enum class Phase { request, reply };

  SwarmDtu options;
  Bus bus;
  int64_t char_us = 0;
  int64_t packet_us = 0;

  State state = State::waiting;
  int fd = -1;
  uint32_t watched = 0;  // the events epoll watches; 0 when not added
  Time timer = -1;       // when the DTU's timer fires; -1 for none
  Time idle_at = 0;      // when the next heartbeat is due
  Bytes in;              // received, not yet a request
  Bytes out;             // handed over, not yet taken by the socket

  // The exchange in progress: the request takes its line time, then the
  // script plays on a clock of its own, each step from the end of the one
  // before.
  bool busy = false;
  Phase phase = Phase::request;
  Request request;
  Script script;
  size_t step = 0;
  size_t sent = 0;   // of the current send step, bytes queued
  Time step_at = 0;  // when the current step began
  SwarmExchange current;

  // Under the swarm's lock.
  SwarmStats stats;
  std::vector<SwarmExchange> kept;  // a ring once full
  size_t next_kept = 0;
};

Swarm::Swarm(size_t keep_exchanges)
    : keep_(std::max<size_t>(1, keep_exchanges)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("swarm: no epoll");
  epoll_event e = {};
  e.events = EPOLLIN;
  e.data.u64 = kWakeKey;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
}

Swarm::~Swarm() {
  Stop();
  close(wake_);
  close(epoll_);
}

size_t Swarm::Add(SwarmDtu dtu) {
  if (dtu.port < 1 || dtu.port > 65535)
    throw std::runtime_error("swarm: port out of range");
  auto d = std::make_unique<Dtu>();
  d->char_us = CharMicros(dtu.baud);
  d->packet_us = int64_t{std::max(0, dtu.packet_ms)} * 1000;
  d->options = std::move(dtu);
  dtus_.push_back(std::move(d));
  return dtus_.size() - 1;
}

Bus& Swarm::bus(size_t dtu) { return dtus_.at(dtu)->bus; }

void Swarm::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Swarm::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  thread_.join();
  for (auto& d : dtus_)
    if (d->fd >= 0) {
      close(d->fd);
      d->fd = -1;
    }
  std::lock_guard<std::mutex> lock(mu_);
  connected_ = 0;
}

SwarmStats Swarm::stats(size_t dtu) {
  std::lock_guard<std::mutex> lock(mu_);
  return dtus_.at(dtu)->stats;
}

std::vector<SwarmExchange> Swarm::exchanges(size_t dtu) {
  std::lock_guard<std::mutex> lock(mu_);
  const Dtu& d = *dtus_.at(dtu);
  std::vector<SwarmExchange> x(d.kept.begin() + long(d.next_kept),
                               d.kept.end());
  x.insert(x.end(), d.kept.begin(), d.kept.begin() + long(d.next_kept));
  return x;
}

size_t Swarm::connected() {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

SwarmLateness Swarm::lateness() {
  std::lock_guard<std::mutex> lock(mu_);
  return lateness_;
}

// ---------------------------------------------------------------------------
// The swarm's thread.

void Swarm::Run() {
  const Time start = Now();
  for (size_t i = 0; i < dtus_.size(); ++i) {
    const int first_ms = dtus_[i]->options.first_dial_ms;
    if (first_ms > 0)
      Arm(i, start + int64_t{first_ms} * 1000);
    else
      Dial(i, start);
  }
  // Nanosecond waits where the kernel has them: a reply's end is due to
  // the microsecond, and a millisecond late on every exchange would be a
  // share of the line time.
  bool fine_waits = true;
  epoll_event events[kMaxEvents];
  for (;;) {
    int n;
    Time now = Now();
    const Time first = timers_.empty() ? -1 : timers_.begin()->first;
    const Time wait_us = first < 0 ? -1 : std::max<Time>(0, first - now);
    if (fine_waits) {
      timespec ts = {time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000};
      n = epoll_pwait2(epoll_, events, kMaxEvents, wait_us < 0 ? nullptr : &ts,
                       nullptr);
      if (n < 0 && errno == ENOSYS) {
        fine_waits = false;
        continue;
      }
    } else {
      n = epoll_wait(epoll_, events, kMaxEvents,
                     wait_us < 0 ? -1 : int((wait_us + 999) / 1000));
    }
    if (n < 0 && errno != EINTR) return;
    now = Now();
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == kWakeKey) return;
      const size_t i = size_t(events[k].data.u64);
      const uint32_t got = events[k].events;
      if (dtus_[i]->state == Dtu::State::dialling) {
        Dialled(i, now);
        continue;
      }
      if (dtus_[i]->state != Dtu::State::connected) continue;
      if (got & EPOLLOUT) Writable(i);
      if (got & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) Readable(i, now);
    }
    // Every timer that is due, also those armed due by the ones fired.
    int64_t late_total = 0, late_max = 0;
    uint64_t fired = 0;
    for (now = Now(); !timers_.empty() && timers_.begin()->first <= now;
         now = Now()) {
      const auto [at, i] = *timers_.begin();
      timers_.erase(timers_.begin());
      dtus_[i]->timer = -1;
      late_total += now - at;
      late_max = std::max(late_max, now - at);
      ++fired;
      Fire(i, now);
    }
    if (fired > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      lateness_.timers += fired;
      lateness_.total_us += late_total;
      lateness_.max_us = std::max(lateness_.max_us, late_max);
    }
  }
}

void Swarm::Arm(size_t i, Time at) {
  Disarm(i);
  dtus_[i]->timer = at;
  timers_.emplace(at, i);
}

void Swarm::Disarm(size_t i) {
  Dtu& d = *dtus_[i];
  if (d.timer >= 0) timers_.erase({d.timer, i});
  d.timer = -1;
}

void Swarm::Watch(size_t i, uint32_t events) {
  Dtu& d = *dtus_[i];
  if (d.watched == events) return;
  epoll_event e = {};
  e.events = events;
  e.data.u64 = i;
  epoll_ctl(epoll_, d.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, d.fd, &e);
  d.watched = events;
}

void Swarm::Fire(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  switch (d.state) {
    case Dtu::State::waiting:
      Dial(i, now);
      return;
    case Dtu::State::dialling:  // no answer: given up
      Drop(i, now);
      return;
    case Dtu::State::connected:
      break;
  }
  if (d.busy) {
    if (d.phase == Dtu::Phase::request) {
      // The request has left the wire: the meters answer.
      d.script = d.options.responder ? d.options.responder(d.request)
                                     : d.bus.Respond(d.request);
      for (const Step& s : d.script) {
        if (s.kind == Step::send) d.current.bytes += int(s.bytes.size());
        if (s.kind == Step::pause) d.current.floor_us += int64_t{s.ms} * 1000;
      }
      d.current.floor_us += int64_t(d.current.bytes) * d.char_us;
      d.phase = Dtu::Phase::reply;
      d.step = 0;
      d.sent = 0;
      d.step_at = now;
    }
    Play(i, now);
    return;
  }
  if (!d.options.dtu.heartbeat.empty()) {
    const std::string& hb = d.options.dtu.heartbeat;
    Queue(i, reinterpret_cast<const uint8_t*>(hb.data()), hb.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++d.stats.heartbeats;
    }
    d.idle_at = now + int64_t{d.options.dtu.heartbeat_ms} * 1000;
    Arm(i, d.idle_at);
  }
}

void Swarm::Dial(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  const Time redial = now + int64_t{d.options.dtu.redial_ms} * 1000;
  d.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d.fd < 0) {
    Arm(i, redial);
    return;
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(d.options.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.state = Dtu::State::dialling;
  d.watched = 0;
  if (connect(d.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    Watch(i, EPOLLOUT);
    Dialled(i, now);
  } else if (errno == EINPROGRESS) {
    Watch(i, EPOLLOUT);
    Arm(i, now + kDialTimeoutUs);
  } else {
    Drop(i, now);
  }
}

void Swarm::Dialled(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    Drop(i, now);
    return;
  }
  Disarm(i);
  // Replies go out as they are written, not gathered for a full segment.
  const int on = 1;
  setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  d.state = Dtu::State::connected;
  Watch(i, EPOLLIN | EPOLLRDHUP);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++d.stats.connections;
    ++connected_;
  }
  const std::string& reg = d.options.dtu.registration;
  Queue(i, reinterpret_cast<const uint8_t*>(reg.data()), reg.size());
  d.idle_at = now + int64_t{d.options.dtu.heartbeat_ms} * 1000;
  NextRequest(i, now);
}

// The connection is over (or never was): the DTU dials again after its
// redial time.
void Swarm::Drop(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  if (d.fd >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, d.fd, nullptr);
    close(d.fd);
  }
  if (d.state == Dtu::State::connected) {
    std::lock_guard<std::mutex> lock(mu_);
    --connected_;
  }
  d.fd = -1;
  d.watched = 0;
  d.state = Dtu::State::waiting;
  d.in.clear();
  d.out.clear();
  d.busy = false;
  d.script.clear();
  Arm(i, now + int64_t{d.options.dtu.redial_ms} * 1000);
}

void Swarm::Readable(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(d.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      d.in.insert(d.in.end(), chunk, chunk + n);
      if (d.in.size() > kMaxPending)
        d.in.erase(d.in.begin(), d.in.end() - long(kMaxPending));
      continue;
    }
    if (n < 0 && Transient(errno)) break;
    Drop(i, now);  // end of input, or the connection failed
    return;
  }
  if (!d.busy) NextRequest(i, now);
}

// Takes the next complete request off what has come in and lets it take
// its line time; without one, the DTU waits for its heartbeat's time.
void Swarm::NextRequest(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  if (!TakeRequest(&d.in, &d.request)) {
    if (d.options.dtu.heartbeat.empty())
      Disarm(i);
    else
      Arm(i, d.idle_at);
    return;
  }

  d.busy = true;
  d.phase = Dtu::Phase::request;
  d.current = SwarmExchange{};
  d.current.arrived_us = now;
  d.current.bytes = int(d.request.raw.size());
  for (size_t m = 0; m < d.bus.size(); ++m)
    if (d.bus.meter(m).Addressed(d.request.frame)) {
      d.current.meter = int(m);
      break;
    }
  // On a real line the request takes its time on the wire.
  Arm(i, now + int64_t(d.request.raw.size()) * d.char_us);
}

// Plays the reply's steps as far as they are due; arms the timer for the
// rest. Each step begins where the one before it ended on the wire.
void Swarm::Play(size_t i, Time now) {
  Dtu& d = *dtus_[i];
  while (d.step < d.script.size()) {
    const Step& s = d.script[d.step];
    switch (s.kind) {
      case Step::send: {
        const size_t size = s.bytes.size();
        // A byte reaches the DTU once its last bit is on the wire; the DTU
        // forwards it with the next packet.
        const Time last = d.step_at + int64_t(size) * d.char_us;
        size_t due = size;
        if (d.char_us > 0 && now < last)
          due = d.packet_us > 0
                    ? size_t(std::max<Time>(0, now - d.step_at) / d.char_us)
                    : 0;
        if (due > d.sent) {
          Queue(i, s.bytes.data() + d.sent, due - d.sent);
          d.sent = due;
        }
        if (d.state != Dtu::State::connected) return;
        if (d.sent < size) {
          const Time next = d.step_at + int64_t(d.sent + 1) * d.char_us;
          Arm(i, d.packet_us > 0
                     ? std::min(last, std::max(next, now + d.packet_us))
                     : last);
          return;
        }
        d.step_at += int64_t(size) * d.char_us;
        break;
      }
      case Step::pause: {
        const Time end = d.step_at + int64_t{s.ms} * 1000;
        if (now < end) {
          Arm(i, end);
          return;
        }
        d.step_at = end;
        break;
      }
      case Step::hang_up:
        Drop(i, now);
        return;
      case Step::stream:  // a line that never falls silent: not a DTU's
        break;
    }
    ++d.step;
    d.sent = 0;
  }
  d.current.done_us = now;
  d.busy = false;
  d.script.clear();
  d.idle_at = now + int64_t{d.options.dtu.heartbeat_ms} * 1000;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++d.stats.exchanges;
    if (d.kept.size() < keep_) {
      d.kept.push_back(d.current);
    } else {
      d.kept[d.next_kept] = d.current;
      d.next_kept = (d.next_kept + 1) % keep_;
    }
  }
  NextRequest(i, now);
}

void Swarm::Queue(size_t i, const uint8_t* bytes, size_t n) {
  Dtu& d = *dtus_[i];
  if (n == 0 || d.fd < 0) return;
  d.out.insert(d.out.end(), bytes, bytes + n);
  Flush(i);
}

// Sends what the socket takes; the rest when it is writable again. A
// connection that fails is shut down, and its end read as a drop.
void Swarm::Flush(size_t i) {
  Dtu& d = *dtus_[i];
  size_t done = 0;
  while (done < d.out.size()) {
    const ssize_t n = send(d.fd, d.out.data() + done, d.out.size() - done,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && Transient(errno)) break;
    shutdown(d.fd, SHUT_RDWR);
    d.out.clear();
    return;
  }
  d.out.erase(d.out.begin(), d.out.begin() + long(done));
  Watch(i,
        d.out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP | EPOLLOUT);
}

void Swarm::Writable(size_t i) { Flush(i); }

}  // namespace dlt645sim
