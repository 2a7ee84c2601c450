// A serial line on a pseudo-terminal, as a meter sees it: the device to
// connect to is the slave side, the meter works on the master. For every
// request frame that arrives, a responder returns a script (bytes to send,
// pauses, a hang-up) that the line plays back, optionally paced at a real
// bit rate.
#ifndef DLT645_SIM_PTY_LINE_H
#define DLT645_SIM_PTY_LINE_H

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dlt645sim {

using Bytes = std::vector<uint8_t>;

struct Step {
  enum Kind { send, pause, hang_up, stream } kind;
  Bytes bytes;  // send, stream: what goes on the line
  int ms = 0;   // pause: how long; stream: for how long to repeat `bytes`
};
using Script = std::vector<Step>;

inline Step Send(Bytes b) { return {Step::send, std::move(b), 0}; }
inline Step Pause(int ms) { return {Step::pause, {}, ms}; }
// Closes the master side: the reader sees end of input, the device is gone.
inline Step HangUp() { return {Step::hang_up, {}, 0}; }
// Repeats `b` every millisecond for `ms` milliseconds (or until the line
// stops): a line that never falls silent.
inline Step Stream(Bytes b, int ms) { return {Step::stream, std::move(b), ms}; }

// What the line saw of one request.
struct Request {
  Bytes frame;        // from its start byte 0x68 to the end code
  Bytes raw;          // everything read for it, preamble included
  termios line = {};  // the line settings at the moment it arrived
};

struct LineOptions {
  // After each request, clear INPCK on the line so that the next opening
  // changes a flag: a pty drops PARENB, and re-applying the very same 8E1
  // settings is then refused.
  bool clear_inpck = true;
  // Pace what is sent at this many bit/s with 11-bit characters (start, 8
  // data, parity, stop), and let the request take its time on the wire
  // too; 0 sends at once.
  int baud = 0;
  // Keep every request for requests(); a long run turns this off.
  bool record = true;
  // Log every request (RX) and every piece sent (TX), in hex with a UTC
  // time stamp, from the meter's point of view.
  FILE* log = nullptr;
};

// The current UTC time as 2026-01-31T12:00:00.123Z, with that many digits
// (0 to 6) after the seconds.
std::string UtcStamp(int fraction_digits);

class PtyLine {
 public:
  using Responder = std::function<Script(const Request&)>;

  explicit PtyLine(Responder responder, LineOptions options = {});
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // The device path to open (the slave side).
  char* path() { return &path_[0]; }
  std::vector<Request> requests();
  size_t request_count();
  // Stops serving and waits for the line's thread; also done on destruction.
  void stop();

 private:
  void Serve();
  void Play(const Script& script);
  void WritePaced(const Bytes& b);
  bool Sleep(int64_t us);
  void Log(const char* direction, const Bytes& b);

  Responder responder_;
  LineOptions options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the pty stays alive between openings
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace dlt645sim

#endif
