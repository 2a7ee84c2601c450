/*
 * Opens a listening socket in the constructor and lets the base line fetch its peers from there
 * through Connect. The constructor resolves the host, binds, reads back the real port to build the
 * URL, and only then calls Start, since Connect depends on listen_. Connect leaves an accepted
 * socket in fd_ and returns true on every path, even when no peer came.
 */
#include "tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace dlt645sim {

namespace {

// "[::1]" and "::1" alike.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

TcpLine::TcpLine(Responder responder, LineOptions options,
                 const std::string& host, int port)
    : Line(std::move(responder), options, true) {
  const std::string name = Unbracketed(host);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0)
    throw std::runtime_error("cannot resolve " + host);
  // Addresses are tried in the resolver's order and the first that binds and listens wins, so a
  // name with both IPv4 and IPv6 addresses is served on one of them.
  for (addrinfo* a = found; a != nullptr && listen_ < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    const int on = 1;
    // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 4) == 0) {
      listen_ = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(found);
  if (listen_ < 0)
    throw std::runtime_error("cannot listen on " + host + ":" + service);

  sockaddr_storage bound = {};
  socklen_t len = sizeof bound;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const bool v6 = name.find(':') != std::string::npos;
  url_ =
      "tcp://" + (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port_);
  Start({[this] { return Connect(); }, nullptr, nullptr});
}

TcpLine::~TcpLine() {
  // Stopping comes first, so that Connect is not still waiting on listen_ when it is closed.
  stop();
  Disconnect();
  close(listen_);
}

bool TcpLine::Connect() {
  // Nothing (or stopping): the line's thread looks at stop() and comes back.
  if (!(WaitFor(listen_, POLLIN) & POLLIN)) return true;
  const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return true;
  // Replies go out as they are written, not gathered for a full segment.
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd_ = s;
  ++connections_;
  return true;
}

}  // namespace dlt645sim
