// SPDX-License-Identifier: Apache-2.0
// A line to the simulated meters, as a meter sees it: request frames come
// in on a connected descriptor (a pty's master side, a TCP connection), and
// for every one a responder returns a script (bytes to send, pauses, a
// hang-up) that the line plays back, optionally paced at a real bit rate.
// PtyLine, TcpLine and ConnectLine say where the descriptor comes from;
// the framing and the playing are the same on all.
#ifndef DLT645_SIM_LINE_H
#define DLT645_SIM_LINE_H

#include <sys/types.h>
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
// Closes the line's side: the reader sees end of input. A pty is gone for
// good; a TCP line drops the connection and takes the next one; a DTU's
// line (ConnectLine) drops it and dials again.
inline Step HangUp() { return {Step::hang_up, {}, 0}; }
// Repeats `b` every millisecond for `ms` milliseconds (or until the line
// stops): a line that never falls silent.
inline Step Stream(Bytes b, int ms) { return {Step::stream, std::move(b), ms}; }

// What the line saw of one request.
struct Request {
  Bytes frame;        // from its start byte 0x68 to the end code
  Bytes raw;          // everything read for it, preamble included
  termios line = {};  // a pty's: the settings the reader last applied
};

struct LineOptions {
  // Pty only: keep the line ready for the next opening. A pty drops
  // PARENB, and the C library refuses to apply 8E1 settings that change
  // nothing, so an opening that applies exactly what the pty holds fails.
  // The line keeps a mark in the settings (EXTPROC) that every reader's
  // settings clear, and puts it back each time, whether a request follows
  // or not. Off, the line never touches the settings.
  bool clear_inpck = true;
  // Pace what is sent at this many bit/s with 11-bit characters (start, 8
  // data, parity, stop), and let the request take its time on the wire
  // too; 0 sends at once.
  int baud = 0;
  // Hand every request back before its reply, as a two-wire RS-485
  // adapter without echo suppression does.
  bool echo = false;
  // Keep every request for requests(); a long run turns this off.
  bool record = true;
  // Log every request (RX) and every piece sent (TX), in hex with a UTC
  // time stamp, from the meter's point of view.
  FILE* log = nullptr;
};

// Takes the next complete request off `raw`, the bytes come in so far:
// true with it (`raw` of the request: everything up to its end code;
// `frame`: from its start byte), false while none is complete (bytes that
// can begin none are dropped).
bool TakeRequest(Bytes* raw, Request* req);

// The current UTC time as 2026-01-31T12:00:00.123Z, with that many digits
// (0 to 6) after the seconds.
std::string UtcStamp(int fraction_digits);

class Line {
 public:
  using Responder = std::function<Script(const Request&)>;

  virtual ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  std::vector<Request> requests();
  size_t request_count();
  // Stops serving and waits for the line's thread; also done on destruction.
  void stop();

 protected:
  Line(Responder responder, LineOptions options, bool is_socket);

  // What a kind of line does on the line's thread. Plain functions rather
  // than virtual ones: the thread runs while a class derived further (a
  // test's line) is still being constructed or destroyed.
  struct Hooks {
    // Called while there is no descriptor: takes the next one into fd_
    // (or none yet) and returns true, or returns false when the line is
    // over.
    std::function<bool()> connect;
    // Called for each request before it is answered; may be empty.
    std::function<void(Request*)> arrived;
    // Reads what has come in on fd_ into `buf` as read() does; 0 for
    // nothing but a change of state that the hook has dealt with. Empty:
    // read() itself.
    std::function<ssize_t(uint8_t* buf, size_t n)> read;
    // Called once the connected line has been idle for idle_ms (no request
    // answered, no connection made), and again after each idle_ms more;
    // may be empty. The line's thread sleeps until then.
    std::function<void()> idle = {};
    int idle_ms = 0;
  };
  // Starts serving; the last step of a derived constructor.
  void Start(Hooks hooks);
  // Waits until `fd` has one of `events` (or an error), the line stops or
  // timeout_ms pass (-1: no timeout); returns its revents, 0 once stopping
  // or timed out.
  short WaitFor(int fd, short events, int timeout_ms = -1);
  // Closes fd_.
  void Disconnect();
  // Writes `b` on fd_ (and logs it), at once or paced at the line's rate;
  // a socket whose peer has gone is closed.
  void Write(const Bytes& b, bool paced);
  // Sleeps, or less when the line stops; false once stopping.
  bool Sleep(int64_t us);
  bool stopping() const { return stop_; }

  int fd_ = -1;  // the connected descriptor, used by the line's thread

 private:
  void Serve();
  void Play(const Script& script);
  ssize_t Put(const uint8_t* bytes, size_t n);
  bool Broken(ssize_t n) const;
  void Log(const char* direction, const Bytes& b);

  Responder responder_;
  LineOptions options_;
  const bool is_socket_;
  Hooks hooks_;
  std::atomic<bool> stop_{false};
  // Readable once stop() has been called: every wait of the line's thread
  // polls it, so that an idle line sleeps until there is work or an end.
  int wake_ = -1;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace dlt645sim

#endif
