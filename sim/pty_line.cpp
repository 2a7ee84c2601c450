// SPDX-License-Identifier: Apache-2.0
#include "pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dlt645sim {

// How the line stays ready for the next opening. The master is in packet
// mode, and the slave's local flags carry EXTPROC as a mark: the kernel
// then reports every change of the slave's settings to the master as a
// status byte (TIOCPKT_IOCTL). A reader applies its settings from a zeroed
// record, which clears the mark; the line's thread wakes on the status and
// sets the mark again, so that the next opening changes something even
// when it applies the very same settings. Its own change raises one more
// status, which finds the mark in place and is let be.
//
// The C library reads the settings before and after it applies them, and
// refuses the call when they are the same. The mark can come back between
// the two reads; so it alternates between two forms (EXTPROC alone, and
// with NOFLSH, which does nothing without ISIG), and what the reader finds
// afterwards is never what it found before.
namespace {
constexpr tcflag_t kMarks = EXTPROC | NOFLSH;
}  // namespace

PtyLine::PtyLine(Responder responder, LineOptions options)
    : Line(std::move(responder), options, false), options_(options) {
  char name[128];
  if (openpty(&fd_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The master side is raw: what the reader writes arrives byte for byte.
  termios t;
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  tcsetattr(fd_, TCSANOW, &t);
  int on = 1;
  if (ioctl(fd_, TIOCPKT, &on) != 0)
    throw std::runtime_error("no packet mode on the pty");
  if (options_.clear_inpck) Mark();
  path_ = name;
  // A hung-up pty stays gone.
  Start({[] { return false; }, [this](Request* r) { Arrived(r); },
         [this](uint8_t* buf, size_t n) { return Read(buf, n); }});
}

PtyLine::~PtyLine() {
  stop();
  Disconnect();
  close(slave_);
}

// Sets the mark unless it is there; false when it was there already.
bool PtyLine::Mark() {
  termios t;
  if (tcgetattr(slave_, &t) != 0 || (t.c_lflag & EXTPROC)) return false;
  t.c_lflag = (t.c_lflag & ~kMarks) | EXTPROC | (other_mark_ ? NOFLSH : 0);
  other_mark_ = !other_mark_;
  tcsetattr(slave_, TCSANOW, &t);
  return true;
}

// In packet mode every read of the master starts with a status byte: 0
// and the data, or a status alone. Of those only a change of the
// settings matters (a flush of the reader's input does not).
ssize_t PtyLine::Read(uint8_t* buf, size_t n) {
  uint8_t packet[512];
  const ssize_t got = read(fd_, packet, std::min(n + 1, sizeof packet));
  if (got <= 0) return got;
  if (packet[0] != TIOCPKT_DATA) {
    if ((packet[0] & TIOCPKT_IOCTL) && options_.clear_inpck && Mark())
      ++settings_seen_;
    return 0;
  }
  memcpy(buf, packet + 1, size_t(got - 1));
  return got - 1;
}

// The settings as the reader applied them, without the mark.
void PtyLine::Arrived(Request* r) {
  tcgetattr(slave_, &r->line);
  if (options_.clear_inpck) r->line.c_lflag &= ~kMarks;
}

}  // namespace dlt645sim
