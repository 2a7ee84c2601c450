/*
 * Plays a meter on a pseudo-terminal. A thread started by the constructor collects bytes from the
 * master side until a whole request is in, records it with the line settings then in force, and
 * plays the script that the responder returns for it. Reading and playing share that one thread,
 * so a request sent during a script waits until the script ends. The recorded requests are shared
 * with the test under mu_, and stop_ ends the loops so that the destructor can join.
 */
#include "pty_meter.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

const Bytes kMeterAddr = {0x01, 0, 0, 0, 0, 0};
char kMeterAddrText[] = "000000000001";

// `item` runs from 1 to 7 and is used as an index without a check.
Bytes ItemDi(int item) {
  static const Bytes kDi[] = {
      {0x00, 0x00, 0x00, 0x00}, {0x00, 0x01, 0x02, 0x02},
      {0x00, 0x01, 0x01, 0x02}, {0x00, 0x01, 0x03, 0x02},
      {0x00, 0x01, 0x06, 0x02}, {0x02, 0x00, 0x80, 0x02},
      {0x00, 0x01, 0x04, 0x02}};
  return kDi[item - 1];
}

// With the identifier of item 3 and the value 00 23, the length is 6, the value goes out as 33 56
// and the check sum is 0xC1, the low byte of 0x2C1.
Bytes Frame(const Reply& r) {
  Bytes f(r.preamble, 0xFE);
  size_t start = f.size();
  f.push_back(0x68);
  f.insert(f.end(), r.addr.begin(), r.addr.end());
  f.push_back(0x68);
  f.push_back(r.control);
  // A given length changes only this byte, not the data, which makes frames whose length is wrong.
  int length = r.length >= 0 ? r.length : int(r.di.size() + r.value.size());
  f.push_back(uint8_t(length));
  for (uint8_t b : r.di) f.push_back(uint8_t(b + 0x33));
  for (uint8_t b : r.value) f.push_back(uint8_t(b + 0x33));
  unsigned sum = 0;
  // The sum starts at the first 0x68; the 0xFE preamble is left out.
  for (size_t i = start; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum + r.sum_delta));
  f.push_back(r.end);
  return f;
}

PtyMeter::PtyMeter(Responder responder, bool clear_inpck)
    : responder_(std::move(responder)), clear_inpck_(clear_inpck) {
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The master side is raw: what the library writes arrives byte for byte.
  termios t;
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  path_ = name;
  // Started last, because Serve uses both descriptors at once.
  thread_ = std::thread([this] { Serve(); });
}

PtyMeter::~PtyMeter() {
  // The thread is joined before the descriptors it uses are closed.
  stop_ = true;
  thread_.join();
  if (master_ >= 0) close(master_);
  close(slave_);
}

std::vector<Request> PtyMeter::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  // The caller gets a copy, which the meter's thread cannot change.
  return requests_;
}

size_t PtyMeter::request_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Sleeps in steps of 1 ms so that a stop cuts a long pause short; false means stopped.
bool PtyMeter::Sleep(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !stop_;
}

void PtyMeter::Write(const Bytes& b) {
  size_t done = 0;
  while (done < b.size() && master_ >= 0 && !stop_) {
    ssize_t n = write(master_, b.data() + done, b.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else {
      Sleep(1);  // pty buffer full: the reader has gone or is slow
    }
  }
}

void PtyMeter::Play(const Script& script) {
  for (const Step& s : script) {
    if (stop_) return;
    switch (s.kind) {
      case Step::send:
        Write(s.bytes);
        break;
      case Step::pause:
        Sleep(s.ms);
        break;
      case Step::hang_up:
        close(master_);
        // The -1 ends Serve's loop and keeps the destructor from closing the descriptor again.
        master_ = -1;
        return;
      case Step::stream: {
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(s.ms);
        // A blocking write to a full pty could outlast the deadline, so the stream writes without
        // blocking.
        fcntl(master_, F_SETFL, O_NONBLOCK);
        size_t pos = 0;  // a partial write goes on where it stopped
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          ssize_t n =
              write(master_, s.bytes.data() + pos, s.bytes.size() - pos);
          if (n > 0) pos = (pos + size_t(n)) % s.bytes.size();
          if (pos == 0 || n <= 0) Sleep(1);  // well inside the silence limit
        }
        fcntl(master_, F_SETFL, 0);
        break;
      }
    }
  }
}

void PtyMeter::Serve() {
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
    size_t start = 0;
    while (start < raw.size() && raw[start] != 0x68) ++start;
    // The length byte is the tenth byte of the frame, so ten must be in before it is read.
    if (raw.size() < start + 10) continue;
    // The 12 are ten bytes up to the length, the check sum and the end code; L = 4 makes 16.
    size_t total = 12 + raw[start + 9];
    if (raw.size() < start + total) continue;

    Request req;
    req.raw = raw;
    req.frame.assign(raw.begin() + start, raw.begin() + start + total);
    // Read before INPCK is cleared, so the record shows what the port had set.
    tcgetattr(slave_, &req.line);
    if (clear_inpck_) {
      termios t = req.line;
      t.c_iflag &= ~INPCK;
      tcsetattr(slave_, TCSANOW, &t);
    }
    // Drops bytes behind the frame too, so each request starts afresh.
    raw.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    // The request is already recorded, so a caller that has the answer finds it counted. The lock
    // is free again, so the responder may call request_count().
    Play(responder_(req));
  }
}
