// serial.cpp - a serial port as a link.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "deadline.h"
#include "link.h"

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

// Every byte handed to the device, then the output queue emptied: on a
// line the meter's time to answer starts once the request has left.
LinkStatus serial_write(Link* link, const uint8_t* bytes, int n,
                        int64_t deadline, int* sent) {
  *sent = 0;
  while (*sent < n) {
    const ssize_t k = write(link->fd, bytes + *sent, size_t(n - *sent));
    if (k > 0) {
      *sent += int(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return failed(link, errno);
    if (ms_until(deadline) == 0) return LinkStatus::timeout;
    struct pollfd p[2] = {{link->fd, POLLOUT, 0}};
    const LinkStatus s = link_poll(link, p, 1, deadline);
    if (s == LinkStatus::canceled || s == LinkStatus::error) return s;
    if (p[0].revents & (POLLERR | POLLNVAL)) return failed(link, EIO);
  }
  for (;;) {
    int queued = 0;
    if (ioctl(link->fd, TIOCOUTQ, &queued) != 0) {
      // No queue to ask: allow the bytes their line time.
      const int64_t line_ms = (int64_t{n} * link->char_us + 999) / 1000;
      return link_sleep(link, earliest(deadline, now_ms() + line_ms));
    }
    if (queued == 0) return LinkStatus::ok;
    if (ms_until(deadline) == 0) return LinkStatus::timeout;
    // Sleep about as long as the queue takes on the line, in slices.
    int64_t ms = (int64_t{queued} * link->char_us + 999) / 1000;
    if (ms < 1) ms = 1;
    if (ms > 20) ms = 20;
    if (link_sleep(link, earliest(deadline, now_ms() + ms)) ==
        LinkStatus::canceled)
      return LinkStatus::canceled;
  }
}

LinkStatus serial_wait(Link* link, int64_t deadline) {
  struct pollfd p[2] = {{link->fd, POLLIN, 0}};
  const LinkStatus s = link_poll(link, p, 1, deadline);
  if (s != LinkStatus::ok || (p[0].revents & POLLIN)) return s;
  // An error or hang-up with nothing left to read would wake poll() at once,
  // again and again: the line is gone.
  if (p[0].revents & POLLNVAL) return failed(link, EBADF);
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
  if (link->fd >= 0) close(link->fd);
  link->fd = -1;
}

constexpr LinkOps kSerialOps = {serial_write, serial_wait, serial_read,
                                serial_discard_input, serial_close};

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
