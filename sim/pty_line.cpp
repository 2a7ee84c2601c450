#include "pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <stdexcept>

namespace dlt645sim {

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
  path_ = name;
  // A hung-up pty stays gone.
  Start({[] { return false; }, [this](Request* r) { Arrived(r); }});
}

PtyLine::~PtyLine() {
  stop();
  Disconnect();
  close(slave_);
}

void PtyLine::Arrived(Request* r) {
  tcgetattr(slave_, &r->line);
  if (options_.clear_inpck) {
    termios t = r->line;
    t.c_iflag &= ~INPCK;
    tcsetattr(slave_, TCSANOW, &t);
  }
}

}  // namespace dlt645sim
