// SPDX-License-Identifier: Apache-2.0
// tcp.cpp - a TCP connection to a transparent serial server as a link: what
// we send goes out on the server's serial line, what the line receives
// comes back.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dlt645_link.h"

namespace dlt645 {

namespace {

constexpr char kScheme[] = "tcp://";
// sizeof counts the closing zero, so one is taken off: 6 characters, both the length is_tcp_url()
// compares and the offset at which tcp_connect_start() finds the host.
constexpr int kSchemeLen = sizeof kScheme - 1;
constexpr long kMaxPort = 65535;

LinkStatus failed(Link* link, int err) {
  link->err = err;
  return LinkStatus::error;
}

}  // namespace

// Drops about as much as was queued on entry, so a peer that keeps sending cannot hold the caller
// here. With 300 bytes queued, one recv() takes 256 and the next the other 44.
void socket_discard(int fd) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) != 0) return;
  uint8_t sink[256];
  while (queued > 0) {
    // Without MSG_DONTWAIT a count that turned out too high would block here.
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
    queued -= int(n);
  }
}

// ok may stand for a part of the n bytes: *sent tells how many the socket took. A full send buffer
// is a timeout with *sent at 0, not an error.
LinkStatus socket_send(Link* link, const uint8_t* bytes, int n, int* sent) {
  *sent = 0;
  // MSG_NOSIGNAL: a peer that has gone is an error, not a SIGPIPE.
  const ssize_t k = send(link->fd, bytes, size_t(n), MSG_NOSIGNAL);
  if (k > 0) {
    *sent = int(k);
    return LinkStatus::ok;
  }
  if (k < 0 && (errno == EPIPE || errno == ECONNRESET))
    return LinkStatus::hang_up;
  if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return failed(link, errno);
  return LinkStatus::timeout;
}

namespace {

// Nothing queues below a socket that the meter's time depends on: the
// serial server paces the line.
int socket_queued(Link*) { return 0; }

// The timeout returned here tells link_wait() to go on and poll as *w says; any other status would
// end its wait before the poll.
LinkStatus tcp_await_input(Link* link, int64_t deadline, int64_t, LinkWait* w) {
  *w = {link->fd, POLLIN, deadline};
  return LinkStatus::timeout;
}

LinkStatus tcp_input_event(Link* link, short revents, int64_t) {
  if (revents == 0) return LinkStatus::timeout;
  if (revents & POLLNVAL) return failed(link, EBADF);
  // A closed or reset connection: the read says which.
  return LinkStatus::ok;
}

// Bytes that came before an orderly close are still handed out: recv() returns 0 only once they
// have been read, and that 0 becomes the hang-up.
LinkStatus tcp_read(Link* link, uint8_t* bytes, int max, int* got) {
  *got = 0;
  const ssize_t n = recv(link->fd, bytes, size_t(max), MSG_DONTWAIT);
  if (n > 0) {
    *got = int(n);
    return LinkStatus::ok;
  }
  // n == 0 is tested first because recv() sets errno only when it fails; at end of input errno is
  // left from some earlier call.
  if (n == 0 || errno == ECONNRESET || errno == EPIPE)
    return LinkStatus::hang_up;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return LinkStatus::timeout;
  return failed(link, errno);
}

void tcp_discard_input(Link* link) { socket_discard(link->fd); }

// link_close_fd() ignores a negative descriptor, so with fd set to -1 a second close does nothing.
void tcp_close(Link* link) {
  link_close_fd(link, link->fd);
  link->fd = -1;
}

constexpr LinkOps kTcpOps = {
    socket_send,    socket_queued,      tcp_await_input,  tcp_input_event,
    tcp_read,       tcp_discard_input,  tcp_close,        opened_take_peer,
    opened_line_up, opened_watch_peers, opened_peer_state};

// Starts connecting to c->at: in_progress, ok at once, or connect_failed
// (link->err).
OpenStatus connect_at(Link* link, TcpConnect* c) {
  const struct addrinfo* ai = c->at;
  link->fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
             ai->ai_protocol);
  if (link->fd < 0) {
    link->err = errno;
    return OpenStatus::connect_failed;
  }
  // The socket is non-blocking, so connect() normally returns at once with EINPROGRESS. The socket
  // then stays in link->fd for tcp_connect_step() to finish.
  if (connect(link->fd, ai->ai_addr, ai->ai_addrlen) == 0)
    return OpenStatus::ok;
  if (errno == EINPROGRESS) return OpenStatus::in_progress;
  // Saved before the close, which may change errno.
  link->err = errno;
  link_close_fd(link, link->fd);
  link->fd = -1;
  return OpenStatus::connect_failed;
}

// The connect has ended: what it held freed, the socket ready for use.
OpenStatus connect_ended(Link* link, TcpConnect* c, OpenStatus status) {
  // A null c->found marks the connect as over: tcp_connect_step() and tcp_connect_end() test it
  // before they touch anything else.
  if (c->found != nullptr) freeaddrinfo(c->found);
  c->found = nullptr;
  c->at = nullptr;
  if (status != OpenStatus::ok) {
    link_close_fd(link, link->fd);
    link->fd = -1;
    return status;
  }
  // Requests are small and wanted at once.
  const int one = 1;
  // Without TCP_NODELAY the kernel may hold a small write back until earlier data is acknowledged.
  setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return OpenStatus::ok;
}

// From c->at on, the first address whose connect does not fail at once.
OpenStatus connect_from(Link* link, TcpConnect* c) {
  // Stands when the list is already at its end, as after the last address was refused in
  // tcp_connect_step(); link->err then keeps that refusal's code.
  OpenStatus status = OpenStatus::connect_failed;
  for (; c->at != nullptr; c->at = c->at->ai_next) {
    status = connect_at(link, c);
    // c->at stays on the address being tried, and the list stays allocated. Of three addresses
    // with the first failing at once, this returns with c->at on the second.
    if (status == OpenStatus::in_progress) return status;
    if (status == OpenStatus::ok) break;
  }
  return connect_ended(link, c, status);
}

}  // namespace

// host needs room for kMaxHostLen + 1 characters and port for kMaxPortLen + 1. Both are written
// only after every check has passed. "[::1]:4001" gives "::1" and "4001".
OpenStatus split_host_port(const char* text, char* host, char* port) {
  const char* h = text;
  const char* host_end = nullptr;
  const char* p = nullptr;  // the port's digits, or null for none
  if (*h == '[') {
    const char* close_bracket = strchr(h, ']');
    if (close_bracket == nullptr) return OpenStatus::bad_address;
    if (close_bracket[1] != ':' && close_bracket[1] != '\0')
      return OpenStatus::bad_address;
    ++h;
    host_end = close_bracket;
    if (close_bracket[1] == ':') p = close_bracket + 2;
  } else {
    // The last colon splits, so "::1:4001" without brackets also gives host "::1" and port "4001".
    const char* colon = strrchr(h, ':');
    host_end = colon != nullptr ? colon : h + strlen(h);
    if (colon != nullptr) p = colon + 1;
  }
  const size_t host_len = size_t(host_end - h);
  // The host is judged before the port: ":4001" is a bad address, and so is ":" with no port
  // either.
  if (host_len == 0 || host_len > kMaxHostLen) return OpenStatus::bad_address;
  if (p == nullptr) return OpenStatus::bad_port;
  long number = 0;
  const size_t port_len = strlen(p);
  // Bounding the length first keeps the sum below from growing with whatever text was passed.
  if (port_len == 0 || port_len > kMaxPortLen) return OpenStatus::bad_port;
  for (const char* c = p; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return OpenStatus::bad_port;
    number = number * 10 + (*c - '0');
  }
  if (number < 1 || number > kMaxPort) return OpenStatus::bad_port;
  memcpy(host, h, host_len);
  host[host_len] = '\0';
  // The port runs to the end of text, so its closing zero is copied with it; the host ends inside
  // text and gets its own.
  memcpy(port, p, port_len + 1);
  return OpenStatus::ok;
}

bool is_tcp_url(const char* device) {
  return device != nullptr && strncmp(device, kScheme, kSchemeLen) == 0;
}

// On ok the caller owns *found and frees it with freeaddrinfo(); on any failure it is null. The
// name is looked up within this call, so a slow resolver delays the return.
OpenStatus resolve_host_port(const char* text, bool passive,
                             struct addrinfo** found) {
  *found = nullptr;
  char host[kMaxHostLen + 1], port[kMaxPortLen + 1];
  const OpenStatus split = split_host_port(text, host, port);
  if (split != OpenStatus::ok) return split;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (getaddrinfo(host, port, &hints, found) != 0 || *found == nullptr) {
    *found = nullptr;
    return OpenStatus::unknown_host;
  }
  return OpenStatus::ok;
}

OpenStatus tcp_connect_start(Link* link, const char* url, int64_t deadline,
                             TcpConnect* c) {
  // Everything is set before the first check, so after an early failure fd is -1 and c->found
  // null, which tcp_connect_step() and tcp_connect_end() both accept.
  link->ops = &kTcpOps;
  link->fd = -1;
  link->err = 0;
  link->char_us = 0;
  c->found = nullptr;
  c->at = nullptr;
  c->deadline = deadline;
  if (!is_tcp_url(url)) return OpenStatus::bad_address;
  const OpenStatus resolved =
      resolve_host_port(url + kSchemeLen, false, &c->found);
  if (resolved != OpenStatus::ok) return resolved;
  c->at = c->found;
  return connect_from(link, c);
}

OpenStatus tcp_connect_step(Link* link, TcpConnect* c, short revents,
                            int64_t now) {
  if (c->found == nullptr) return OpenStatus::connect_failed;
  // The clock counts only when there is no event, so a connect that completes right at the
  // deadline still succeeds. All addresses share the one deadline; moving to the next does not
  // restart it.
  if (revents == 0) {
    if (now < c->deadline) return OpenStatus::in_progress;
    link->err = ETIMEDOUT;
    return connect_ended(link, c, OpenStatus::connect_timeout);
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Readiness alone does not mean connected: SO_ERROR holds how the non-blocking connect ended, 0
  // for success.
  if (getsockopt(link->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
      so_error == 0)
    return connect_ended(link, c, OpenStatus::ok);
  link->err = so_error != 0 ? so_error : errno;
  // Refused there: the next address, if the name has one.
  link_close_fd(link, link->fd);
  link->fd = -1;
  // connect_from() starts with c->at itself, so without this step it would try the refused address
  // again.
  c->at = c->at->ai_next;
  return connect_from(link, c);
}

// Gives up a connect under way, closing its socket. After a connect that succeeded c->found is
// null, so the open connection is left alone.
void tcp_connect_end(Link* link, TcpConnect* c) {
  if (c->found == nullptr) return;
  connect_ended(link, c, OpenStatus::canceled);
}

}  // namespace dlt645
