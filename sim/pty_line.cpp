#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace dlt645sim {

namespace {

constexpr uint8_t kFrameStart = 0x68;
constexpr int kBitsPerChar = 11;  // start, 8 data, even parity, stop
// Start, address, start, control and length come before the data field;
// the check sum and end code after it.
constexpr size_t kHeadLen = 10;
constexpr size_t kFrameOverhead = 12;

using Clock = std::chrono::steady_clock;

int64_t CharMicros(int baud) {
  return baud > 0 ? int64_t{kBitsPerChar} * 1000000 / baud : 0;
}

}  // namespace

PtyLine::PtyLine(Responder responder, LineOptions options)
    : responder_(std::move(responder)), options_(options) {
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The master side is raw: what the reader writes arrives byte for byte.
  termios t;
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  path_ = name;
  thread_ = std::thread([this] { Serve(); });
}

PtyLine::~PtyLine() {
  stop();
  if (master_ >= 0) close(master_);
  close(slave_);
}

void PtyLine::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<Request> PtyLine::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t PtyLine::request_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Sleeps in slices so that stop() is never kept waiting long.
bool PtyLine::Sleep(int64_t us) {
  auto until = Clock::now() + std::chrono::microseconds(us);
  for (;;) {
    if (stop_) return false;
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
  }
}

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

void PtyLine::Log(const char* direction, const Bytes& b) {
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

// Writes `b`; with a bit rate set, each byte goes out when the one before it
// would have left the wire.
void PtyLine::WritePaced(const Bytes& b) {
  Log("TX", b);
  const int64_t char_us = CharMicros(options_.baud);
  const auto start = Clock::now();
  size_t done = 0;
  while (done < b.size() && master_ >= 0 && !stop_) {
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
    ssize_t n = write(master_, b.data() + done, due - done);
    if (n > 0) {
      done += size_t(n);
    } else if (!Sleep(1000)) {  // pty buffer full: the reader is slow or gone
      return;
    }
  }
}

void PtyLine::Play(const Script& script) {
  for (const Step& s : script) {
    if (stop_ || master_ < 0) return;
    switch (s.kind) {
      case Step::send:
        WritePaced(s.bytes);
        break;
      case Step::pause:
        Sleep(int64_t{s.ms} * 1000);
        break;
      case Step::hang_up:
        close(master_);
        master_ = -1;
        return;
      case Step::stream: {
        if (s.bytes.empty()) break;
        const auto until = Clock::now() + std::chrono::milliseconds(s.ms);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        size_t pos = 0;  // a partial write goes on where it stopped
        while (!stop_ && Clock::now() < until) {
          ssize_t n =
              write(master_, s.bytes.data() + pos, s.bytes.size() - pos);
          if (n > 0) pos = (pos + size_t(n)) % s.bytes.size();
          if (pos == 0 || n <= 0) Sleep(1000);  // well inside any silence limit
        }
        fcntl(master_, F_SETFL, 0);
        break;
      }
    }
  }
}

void PtyLine::Serve() {
  Bytes raw;
  while (!stop_ && master_ >= 0) {
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
    uint8_t chunk[256];
    ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) continue;
    raw.insert(raw.end(), chunk, chunk + n);

    // A request is complete once its end code is in: 0x68, 6 address
    // bytes, 0x68, control, length L, L data bytes, check sum, end code.
    // Anything before a start byte that is followed by a second one is
    // preamble or noise.
    size_t start = 0;
    for (;;) {
      while (start < raw.size() && raw[start] != kFrameStart) ++start;
      if (raw.size() < start + kHeadLen || raw[start + 7] == kFrameStart) break;
      ++start;
    }
    if (start == raw.size()) raw.clear();
    if (raw.size() < start + kHeadLen) continue;
    const size_t total = kFrameOverhead + raw[start + 9];
    if (raw.size() < start + total) continue;

    Request req;
    req.raw.assign(raw.begin(), raw.begin() + start + total);
    req.frame.assign(raw.begin() + start, raw.begin() + start + total);
    raw.erase(raw.begin(), raw.begin() + start + total);
    tcgetattr(slave_, &req.line);
    if (options_.clear_inpck) {
      termios t = req.line;
      t.c_iflag &= ~INPCK;
      tcsetattr(slave_, TCSANOW, &t);
    }
    Log("RX", req.raw);
    if (options_.record) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    // On a real line the request takes its time on the wire.
    Sleep(int64_t(req.raw.size()) * CharMicros(options_.baud));
    Play(responder_(req));
  }
}

}  // namespace dlt645sim
