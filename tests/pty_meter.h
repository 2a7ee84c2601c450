// A scripted meter on a pseudo-terminal: the library opens the slave side by
// its path, the meter works on the master. For every request it reads, the
// meter asks its responder for a script and plays it.
#ifndef DLT645_TESTS_PTY_METER_H
#define DLT645_TESTS_PTY_METER_H

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Step {
  enum Kind { send, pause, hang_up, stream } kind;
  Bytes bytes;  // send, stream: what goes on the line
  int ms = 0;   // pause: how long; stream: for how long to repeat `bytes`
};
using Script = std::vector<Step>;

inline Step Send(Bytes b) { return {Step::send, std::move(b), 0}; }
inline Step Pause(int ms) { return {Step::pause, {}, ms}; }
inline Step HangUp() { return {Step::hang_up, {}, 0}; }
// Repeats `b` every millisecond for `ms` milliseconds (or until the meter
// stops): a line that never falls silent.
inline Step Stream(Bytes b, int ms) { return {Step::stream, std::move(b), ms}; }

// What the meter saw of one request.
struct Request {
  Bytes frame;        // from the first 0x68 to the end code
  Bytes raw;          // everything read, preamble included
  termios line = {};  // the line settings at the moment it arrived
};

class PtyMeter {
 public:
  using Responder = std::function<Script(const Request&)>;

  // `clear_inpck`: after each request, clear INPCK so that the next opening
  // of the same pty changes a flag (a pty drops PARENB, and re-applying the
  // same 8E1 settings then fails).
  explicit PtyMeter(Responder responder, bool clear_inpck = true);
  explicit PtyMeter(Script fixed) : PtyMeter(Fixed(std::move(fixed))) {}
  ~PtyMeter();
  PtyMeter(const PtyMeter&) = delete;
  PtyMeter& operator=(const PtyMeter&) = delete;

  char* path() { return &path_[0]; }
  std::vector<Request> requests();
  size_t request_count();

  static Responder Fixed(Script s) {
    return [s](const Request&) { return s; };
  }

 private:
  void Serve();
  void Play(const Script& script);
  void Write(const Bytes& b);
  bool Sleep(int ms);

  Responder responder_;
  bool clear_inpck_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the pty stays alive between openings
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A reply frame as a meter sends it: `value` is the value bytes before the
// 0x33 offset, least significant first.
struct Reply {
  Bytes addr = {0x01, 0, 0, 0, 0, 0};
  Bytes di = {0, 0, 0, 0};  // DI0..DI3
  Bytes value;
  uint8_t control = 0x91;
  int preamble = 4;
  int sum_delta = 0;  // added to the correct check sum
  uint8_t end = 0x16;
  int length = -1;  // data length byte; -1: 4 + value size
};
Bytes Frame(const Reply& r);

// DI0..DI3 of each item, and the address text 000000000001 in line order.
Bytes ItemDi(int item);
extern const Bytes kMeterAddr;
extern char kMeterAddrText[];

#endif
