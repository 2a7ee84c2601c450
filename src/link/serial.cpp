// SPDX-License-Identifier: Apache-2.0
// serial.cpp - a serial port as a link.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "dlt645_link.h"

namespace dlt645 {

namespace {

constexpr int kBitsPerChar = 11;  // start, 8 data, parity, stop

struct SpeedRow {
  int bits_per_s;
  speed_t setting;
};
constexpr SpeedRow kSpeeds[] = {
    {1200, B1200},     {2400, B2400},    {4800, B4800},   {9600, B9600},
    {19200, B19200},   {38400, B38400},  {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}};

LinkStatus failed(Link* link, int err) {
  link->err = err;
  return LinkStatus::error;
}

LinkStatus serial_send(Link* link, const uint8_t* bytes, int n, int* sent) {
  *sent = 0;
  const ssize_t k = write(link->fd, bytes, size_t(n));
  if (k > 0) {
    *sent = int(k);
    return LinkStatus::ok;
  }
  if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return failed(link, errno);
  return LinkStatus::timeout;
}

// The kernel's output queue: on a line the meter's time to answer starts
// once the request has left it.
int serial_queued(Link* link) {
  int queued = 0;
  if (ioctl(link->fd, TIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

LinkStatus serial_await_input(Link* link, int64_t deadline, int64_t,
                              LinkWait* w) {
  *w = {link->fd, POLLIN, deadline};
  return LinkStatus::timeout;
}

LinkStatus serial_input_event(Link* link, short revents, int64_t) {
  if (revents & POLLIN) return LinkStatus::ok;
  if (revents == 0) return LinkStatus::timeout;
  // An error or hang-up with nothing left to read would wake the wait at
  // once, again and again: the line is gone.
  if (revents & POLLNVAL) return failed(link, EBADF);
  return LinkStatus::hang_up;
}

LinkStatus serial_read(Link* link, uint8_t* bytes, int max, int* got) {
  *got = 0;
  const ssize_t n = read(link->fd, bytes, size_t(max));
  if (n > 0) {
    *got = int(n);
    return LinkStatus::ok;
  }
  // End of input, or EIO from a tty whose other side has gone.
  if (n == 0 || errno == EIO) return LinkStatus::hang_up;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return LinkStatus::timeout;
  return failed(link, errno);
}

void serial_discard_input(Link* link) { tcflush(link->fd, TCIFLUSH); }

void serial_close(Link* link) {
  link_close_fd(link, link->fd);
  link->fd = -1;
}

constexpr LinkOps kSerialOps = {
    serial_send,        serial_queued,    serial_await_input,
    serial_input_event, serial_read,      serial_discard_input,
    serial_close,       opened_take_peer, opened_line_up,
    opened_watch_peers, opened_peer_state};

// Raw mode from a zeroed record: nothing of the device's earlier settings
// survives. VMIN 1 with VTIME 0 makes poll() report every arriving byte.
OpenStatus apply_settings(int fd, const SerialSettings& s, int* err) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    *err = errno;
    return OpenStatus::not_a_terminal;
  }
  memset(&tio, 0, sizeof tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~CSIZE;
  if (s.bits == 7) tio.c_cflag |= CS7;
  if (s.bits == 8) tio.c_cflag |= CS8;
  switch (s.parity) {
    case 'O':
      tio.c_cflag |= PARENB | PARODD;
      tio.c_iflag |= INPCK;
      break;
    case 'E':
      tio.c_iflag |= INPCK;
      tio.c_cflag |= PARENB;
      tio.c_cflag &= ~PARODD;
      break;
    case 'N':
      tio.c_cflag &= ~PARENB;
      break;
    default:
      break;
  }
  cfsetispeed(&tio, s.speed);
  cfsetospeed(&tio, s.speed);
  if (s.stop == 1) tio.c_cflag &= ~CSTOPB;
  if (s.stop == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 1;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *err = errno;
    return OpenStatus::settings_refused;
  }
  return OpenStatus::ok;
}

OpenStatus enable_rs485(int fd, const SerialSettings& s, int* err) {
  struct serial_rs485 rs485;
  memset(&rs485, 0, sizeof rs485);
  rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  rs485.delay_rts_before_send = uint32_t(s.rts_before_ms);
  rs485.delay_rts_after_send = uint32_t(s.rts_after_ms);
  if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
    *err = errno;
    return OpenStatus::rs485_refused;
  }
  return OpenStatus::ok;
}

}  // namespace

bool serial_speed(int bits_per_s, speed_t* out) {
  for (const SpeedRow& row : kSpeeds) {
    if (row.bits_per_s == bits_per_s) {
      *out = row.setting;
      return true;
    }
  }
  return false;
}

OpenStatus serial_open(Link* link, const char* path, const SerialSettings& s) {
  link->ops = &kSerialOps;
  link->err = 0;
  link->char_us = s.bits_per_s > 0 ? kBitsPerChar * 1000000 / s.bits_per_s : 0;
  link->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (link->fd < 0) {
    link->err = errno;
    return OpenStatus::no_device;
  }
  OpenStatus status = apply_settings(link->fd, s, &link->err);
  if (status == OpenStatus::ok && s.rs485)
    status = enable_rs485(link->fd, s, &link->err);
  if (status != OpenStatus::ok) {
    close(link->fd);
    link->fd = -1;
  }
  return status;
}

}  // namespace dlt645
