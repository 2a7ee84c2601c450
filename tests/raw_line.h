// SPDX-License-Identifier: Apache-2.0
// Raw exchanges with a simulated line, for tests that look at the bytes
// themselves: what comes back on a descriptor, and a TCP connection to a
// line on 127.0.0.1.
#ifndef DLT645_TESTS_RAW_LINE_H
#define DLT645_TESTS_RAW_LINE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "pty_line.h"

namespace raw_line {

using dlt645sim::Bytes;

// Long enough for any reply, also under valgrind and qemu; the quiet time
// after the last byte says that nothing more comes.
constexpr int kFirstByteMs = 5000;
constexpr int kQuietMs = 200;

// What comes in on `fd`: the first byte within `first_ms`, then bytes
// until the line has been quiet for kQuietMs.
inline Bytes Collect(int fd, int first_ms) {
  Bytes got;
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, got.empty() ? first_ms : kQuietMs) > 0) {
    uint8_t chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

// A TCP port of 127.0.0.1 that nothing listens on, for a test to listen
// on or let a program listen on: bound to learn it, then let go; -1 when
// none could be had.
inline int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A socket listening on a free port of 127.0.0.1 with this backlog, its
// port in *port; -1 when there is none.
inline int ListenLoopback(int backlog, int* port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A connection to a line on 127.0.0.1, from `from` (another loopback
// address, "127.0.0.2", to be a peer of its own) where given.
struct TcpClient {
  explicit TcpClient(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in me = {};
      me.sin_family = AF_INET;
      inet_pton(AF_INET, from, &me.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
        ADD_FAILURE() << "cannot bind to " << from;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { close(fd); }
  Bytes Exchange(const Bytes& request, int first_ms = kFirstByteMs) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
      ADD_FAILURE() << "short send";
    return Collect(fd, first_ms);
  }
  // True once the server has closed the connection (end of input).
  bool Closed(int within_ms) {
    pollfd p = {fd, POLLIN, 0};
    uint8_t b;
    return poll(&p, 1, within_ms) > 0 && read(fd, &b, 1) == 0;
  }
  int fd = -1;
  bool connected = false;
};

}  // namespace raw_line

#endif
