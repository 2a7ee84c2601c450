// tcp.cpp - a TCP connection to a transparent serial server as a link: what
// we send goes out on the server's serial line, what the line receives
// comes back.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "deadline.h"
#include "link.h"

namespace dlt645 {

namespace {

constexpr char kScheme[] = "tcp://";
constexpr int kSchemeLen = sizeof kScheme - 1;
constexpr long kMaxPort = 65535;

LinkStatus failed(Link* link, int err) {
  link->err = err;
  return LinkStatus::error;
}

}  // namespace

LinkStatus socket_write(Link* link, const uint8_t* bytes, int n,
                        int64_t deadline, int* sent) {
  *sent = 0;
  while (*sent < n) {
    // MSG_NOSIGNAL: a peer that has gone is an error, not a SIGPIPE.
    const ssize_t k =
        send(link->fd, bytes + *sent, size_t(n - *sent), MSG_NOSIGNAL);
    if (k > 0) {
      *sent += int(k);
      continue;
    }
    if (k < 0 && (errno == EPIPE || errno == ECONNRESET))
      return LinkStatus::hang_up;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return failed(link, errno);
    if (ms_until(deadline) == 0) return LinkStatus::timeout;
    struct pollfd p[2] = {{link->fd, POLLOUT, 0}};
    const LinkStatus s = link_poll(link, p, 1, deadline);
    if (s == LinkStatus::canceled || s == LinkStatus::error) return s;
  }
  return LinkStatus::ok;
}

namespace {

LinkStatus tcp_wait(Link* link, int64_t deadline) {
  struct pollfd p[2] = {{link->fd, POLLIN, 0}};
  const LinkStatus s = link_poll(link, p, 1, deadline);
  if (s != LinkStatus::ok) return s;
  if (p[0].revents & POLLNVAL) return failed(link, EBADF);
  // A closed or reset connection: the read says which.
  return LinkStatus::ok;
}

LinkStatus tcp_read(Link* link, uint8_t* bytes, int max, int* got) {
  *got = 0;
  const ssize_t n = recv(link->fd, bytes, size_t(max), MSG_DONTWAIT);
  if (n > 0) {
    *got = int(n);
    return LinkStatus::ok;
  }
  if (n == 0 || errno == ECONNRESET || errno == EPIPE)
    return LinkStatus::hang_up;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return LinkStatus::timeout;
  return failed(link, errno);
}

void tcp_discard_input(Link* link) {
  uint8_t sink[256];
  // A closed peer is left for the next read to find.
  while (recv(link->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void tcp_close(Link* link) {
  if (link->fd >= 0) close(link->fd);
  link->fd = -1;
}

constexpr LinkOps kTcpOps = {socket_write, tcp_wait, tcp_read,
                             tcp_discard_input, tcp_close};

// A non-blocking connect, finished within the deadline.
OpenStatus connect_one(Link* link, const struct addrinfo* ai, int64_t deadline,
                       int* fd, int* err) {
  *fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
               ai->ai_protocol);
  if (*fd < 0) {
    *err = errno;
    return OpenStatus::connect_failed;
  }
  OpenStatus status = OpenStatus::ok;
  if (connect(*fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *err = errno;
      status = OpenStatus::connect_failed;
    } else {
      for (;;) {
        struct pollfd p[2] = {{*fd, POLLOUT, 0}};
        const LinkStatus s = link_poll(link, p, 1, deadline);
        if (s == LinkStatus::ok) break;
        if (s == LinkStatus::canceled) {
          status = OpenStatus::canceled;
          break;
        }
        if (s == LinkStatus::error) {
          *err = link->err;
          status = OpenStatus::connect_failed;
          break;
        }
        if (ms_until(deadline) == 0) {
          status = OpenStatus::connect_timeout;
          *err = ETIMEDOUT;
          break;
        }
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (status == OpenStatus::ok &&
          (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
           so_error != 0)) {
        *err = so_error != 0 ? so_error : errno;
        status = OpenStatus::connect_failed;
      }
    }
  }
  if (status != OpenStatus::ok) {
    close(*fd);
    *fd = -1;
    return status;
  }
  // Requests are small and wanted at once.
  const int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return OpenStatus::ok;
}

}  // namespace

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
    const char* colon = strrchr(h, ':');
    host_end = colon != nullptr ? colon : h + strlen(h);
    if (colon != nullptr) p = colon + 1;
  }
  const size_t host_len = size_t(host_end - h);
  if (host_len == 0 || host_len > kMaxHostLen) return OpenStatus::bad_address;
  if (p == nullptr) return OpenStatus::bad_port;
  long number = 0;
  const size_t port_len = strlen(p);
  if (port_len == 0 || port_len > kMaxPortLen) return OpenStatus::bad_port;
  for (const char* c = p; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return OpenStatus::bad_port;
    number = number * 10 + (*c - '0');
  }
  if (number < 1 || number > kMaxPort) return OpenStatus::bad_port;
  memcpy(host, h, host_len);
  host[host_len] = '\0';
  memcpy(port, p, port_len + 1);
  return OpenStatus::ok;
}

bool is_tcp_url(const char* device) {
  return device != nullptr && strncmp(device, kScheme, kSchemeLen) == 0;
}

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

OpenStatus tcp_open(Link* link, const char* url, int64_t deadline) {
  link->ops = &kTcpOps;
  link->fd = -1;
  link->err = 0;
  link->char_us = 0;
  if (!is_tcp_url(url)) return OpenStatus::bad_address;
  struct addrinfo* found = nullptr;
  const OpenStatus resolved =
      resolve_host_port(url + kSchemeLen, false, &found);
  if (resolved != OpenStatus::ok) return resolved;
  OpenStatus status = OpenStatus::connect_failed;
  for (const struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    status = connect_one(link, ai, deadline, &link->fd, &link->err);
    if (status == OpenStatus::ok || status == OpenStatus::connect_timeout ||
        status == OpenStatus::canceled)
      break;
  }
  freeaddrinfo(found);
  return status;
}

}  // namespace dlt645
