// SPDX-License-Identifier: Apache-2.0
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "frame.h"

namespace dlt645sim {

namespace {

constexpr int kBitsPerChar = 11;  // start, 8 data, even parity, stop

using Clock = std::chrono::steady_clock;

int64_t CharMicros(int baud) {
  return baud > 0 ? int64_t{kBitsPerChar} * 1000000 / baud : 0;
}

bool Transient(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

std::string UtcStamp(int fraction_digits) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  if (fraction_digits > 0) {
    long fraction = tv.tv_usec;
    for (int d = fraction_digits; d < 6; ++d) fraction /= 10;
    n += size_t(snprintf(stamp + n, sizeof stamp - n, ".%0*ld", fraction_digits,
                         fraction));
  }
  snprintf(stamp + n, sizeof stamp - n, "Z");
  return stamp;
}

Line::Line(Responder responder, LineOptions options, bool is_socket)
    : responder_(std::move(responder)),
      options_(options),
      is_socket_(is_socket),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::runtime_error("eventfd failed");
}

Line::~Line() {
  stop();
  close(wake_);
}

void Line::Start(Hooks hooks) {
  hooks_ = std::move(hooks);
  thread_ = std::thread([this] { Serve(); });
}

void Line::stop() {
  stop_ = true;
  // The counter stays readable from then on; it cannot overflow from a
  // few calls.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

short Line::WaitFor(int fd, short events, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!stop_) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      wait = int(std::max<int64_t>(0, left.count()));
    }
    const int n = poll(p, 2, wait);
    if (n < 0 && errno != EINTR) return 0;
    if (n > 0 && p[1].revents != 0) return 0;
    if (n > 0 && p[0].revents != 0) return p[0].revents;
    if (n == 0 && wait >= 0) return 0;
  }
  return 0;
}

std::vector<Request> Line::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Line::request_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void Line::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Sleeps on the wake-up descriptor, so that stop() ends the sleep at once;
// false once stopping.
bool Line::Sleep(int64_t us) {
  const auto until = Clock::now() + std::chrono::microseconds(us);
  pollfd p = {wake_, POLLIN, 0};
  for (;;) {
    if (stop_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          until - Clock::now())
                          .count();
    if (left <= 0) return true;
    const timespec ts = {time_t(left / 1000000000), long(left % 1000000000)};
    if (ppoll(&p, 1, &ts, nullptr) > 0) return false;
  }
}

void Line::Log(const char* direction, const Bytes& b) {
  if (options_.log == nullptr || b.empty()) return;
  std::string line = UtcStamp(6) + " " + direction;
  char two[4];
  for (uint8_t x : b) {
    snprintf(two, sizeof two, " %02X", x);
    line += two;
  }
  fprintf(options_.log, "%s\n", line.c_str());
  fflush(options_.log);
}

// A socket whose peer has gone must not raise SIGPIPE.
ssize_t Line::Put(const uint8_t* bytes, size_t n) {
  return is_socket_ ? send(fd_, bytes, n, MSG_NOSIGNAL) : write(fd_, bytes, n);
}

// A write that failed for good: the peer of a socket is gone. A pty's
// master only fills up (the reader is slow or has closed the device).
bool Line::Broken(ssize_t n) const {
  return n < 0 && is_socket_ && !Transient(errno);
}

// Writes `b`; paced at a bit rate, each byte goes out when the one before
// it would have left the wire.
void Line::Write(const Bytes& b, bool paced) {
  Log("TX", b);
  const int64_t char_us = paced ? CharMicros(options_.baud) : 0;
  const auto start = Clock::now();
  size_t done = 0;
  while (done < b.size() && fd_ >= 0 && !stop_) {
    size_t due = b.size();
    if (char_us > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                         Clock::now() - start)
                         .count();
      // A byte reaches the reader once its last bit is on the wire.
      due = std::min(b.size(), size_t(elapsed / char_us));
      if (due <= done) {
        Sleep(int64_t(done + 1) * char_us - elapsed);
        continue;
      }
    }
    ssize_t n = Put(b.data() + done, due - done);
    if (n > 0) {
      done += size_t(n);
    } else if (Broken(n)) {
      Disconnect();
    } else if (!Sleep(1000)) {  // buffer full: the reader is slow or gone
      return;
    }
  }
}

void Line::Play(const Script& script) {
  for (const Step& s : script) {
    if (stop_ || fd_ < 0) return;
    switch (s.kind) {
      case Step::send:
        Write(s.bytes, true);
        break;
      case Step::pause:
        Sleep(int64_t{s.ms} * 1000);
        break;
      case Step::hang_up:
        Disconnect();
        return;
      case Step::stream: {
        if (s.bytes.empty()) break;
        const auto until = Clock::now() + std::chrono::milliseconds(s.ms);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        size_t pos = 0;  // a partial write goes on where it stopped
        while (!stop_ && fd_ >= 0 && Clock::now() < until) {
          ssize_t n = Put(s.bytes.data() + pos, s.bytes.size() - pos);
          if (n > 0) pos = (pos + size_t(n)) % s.bytes.size();
          if (Broken(n)) Disconnect();
          if (pos == 0 || n <= 0) Sleep(1000);  // well inside any silence limit
        }
        if (fd_ >= 0) fcntl(fd_, F_SETFL, 0);
        break;
      }
    }
  }
}

void Line::Serve() {
  Bytes raw;
  const bool idles = hooks_.idle && hooks_.idle_ms > 0;
  const auto idle_ms = std::chrono::milliseconds(hooks_.idle_ms);
  auto idle_at = Clock::now() + idle_ms;
  while (!stop_) {
    if (fd_ < 0) {
      raw.clear();
      if (!hooks_.connect || !hooks_.connect()) return;
      idle_at = Clock::now() + idle_ms;
      continue;
    }
    // A pty's master never hangs up while the slave is held open; a socket
    // reports its peer's close as readable with end of input.
    const short ready = is_socket_ ? POLLIN | POLLHUP | POLLERR : POLLIN;
    int timeout_ms = -1;
    if (idles) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(idle_at - Clock::now());
      timeout_ms = int(std::max<int64_t>(0, left.count()));
    }
    const short got = WaitFor(fd_, POLLIN, timeout_ms);
    if (idles && !stop_ && Clock::now() >= idle_at) {
      hooks_.idle();
      idle_at = Clock::now() + idle_ms;
    }
    if (!(got & ready)) continue;
    uint8_t chunk[256];
    ssize_t n = hooks_.read ? hooks_.read(chunk, sizeof chunk)
                            : read(fd_, chunk, sizeof chunk);
    if (is_socket_ && (n == 0 || (n < 0 && !Transient(errno)))) {
      Disconnect();
      continue;
    }
    if (n <= 0) continue;
    raw.insert(raw.end(), chunk, chunk + n);

    // Every request that is complete, one after the other: two may come in
    // one read.
    while (!stop_) {
      Request req;
      if (!TakeRequest(&raw, &req)) break;
      if (hooks_.arrived) hooks_.arrived(&req);
      Log("RX", req.raw);
      if (options_.record) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      // On a real line the request takes its time on the wire; its echo has
      // come back by the time it has left.
      Sleep(int64_t(req.raw.size()) * CharMicros(options_.baud));
      if (options_.echo) Write(req.raw, false);
      Play(responder_(req));
      idle_at = Clock::now() + idle_ms;
    }
  }
}

bool TakeRequest(Bytes* raw_in, Request* req) {
  using dlt645::kFrameDataAt;
  using dlt645::kFrameLengthAt;
  using dlt645::kFrameOverhead;
  using dlt645::kFrameSecondStartAt;
  using dlt645::kFrameStart;
  Bytes& raw = *raw_in;
  // A request is complete once its end code is in: 0x68, 6 address bytes,
  // 0x68, control, length L, L data bytes, check sum, end code. Anything
  // before a start byte that is followed by a second one is preamble or
  // noise.
  size_t start = 0;
  for (;;) {
    while (start < raw.size() && raw[start] != kFrameStart) ++start;
    if (raw.size() < start + kFrameDataAt ||
        raw[start + kFrameSecondStartAt] == kFrameStart)
      break;
    ++start;
  }
  if (start == raw.size()) raw.clear();
  if (raw.size() < start + kFrameDataAt) return false;
  const size_t total = kFrameOverhead + raw[start + kFrameLengthAt];
  if (raw.size() < start + total) return false;
  *req = Request{};
  req->raw.assign(raw.begin(), raw.begin() + long(start + total));
  req->frame.assign(raw.begin() + long(start),
                    raw.begin() + long(start + total));
  raw.erase(raw.begin(), raw.begin() + long(start + total));
  return true;
}

}  // namespace dlt645sim
