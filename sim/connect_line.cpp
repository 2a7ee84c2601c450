// SPDX-License-Identifier: Apache-2.0
#include "connect_line.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace dlt645sim {

namespace {

// A dial that gets no answer is given up after this long.
constexpr int kDialTimeoutMs = 5000;

// "[::1]" and "::1" alike.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

ConnectLine::ConnectLine(Responder responder, LineOptions options,
                         const std::string& host, int port, DtuOptions dtu)
    : Line(std::move(responder), options, true), dtu_(std::move(dtu)) {
  const std::string name = Unbracketed(host);
  const std::string service = std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (port < 1 || port > 65535 ||
      getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0)
    throw std::runtime_error("cannot resolve " + host + ":" + service);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address address = {};
    memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
    address.len = a->ai_addrlen;
    addresses_.push_back(address);
  }
  freeaddrinfo(found);
  const bool v6 = name.find(':') != std::string::npos;
  url_ = "listen://" + (v6 ? "[" + name + "]" : name) + ":" + service;
  Hooks hooks = {[this] { return Connect(); }, nullptr, nullptr};
  if (!dtu_.heartbeat.empty()) {
    hooks.idle = [this] { Write(BytesOf(dtu_.heartbeat), false); };
    hooks.idle_ms = dtu_.heartbeat_ms;
  }
  // The thread may enter Connect() at once, so addresses_ and dtu_ must be complete by now.
  Start(std::move(hooks));
}

ConnectLine::~ConnectLine() {
  // Joins the thread while the members its hooks use still exist; ~Line() would do it too late.
  stop();
  Disconnect();
}

// A connected socket to `a`, or -1.
int ConnectLine::Dial(const Address& a) {
  const int s = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (!dtu_.source.empty()) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, dtu_.source.c_str(), &from.sin_addr) != 1 ||
        bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      close(s);
      return -1;
    }
  }
  // Non-blocking while it dials, so that stop() ends the wait.
  fcntl(s, F_SETFL, O_NONBLOCK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      socklen_t len = sizeof err;
      err = ETIMEDOUT;
      if (WaitFor(s, POLLOUT, kDialTimeoutMs) & (POLLOUT | POLLERR | POLLHUP))
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      close(s);
      return -1;
    }
  }
  fcntl(s, F_SETFL, 0);
  // Replies go out as they are written, not gathered for a full segment.
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

bool ConnectLine::Connect() {
  // The first dial goes out at once; later ones wait, and a stop meanwhile returns false, which
  // ends Serve().
  if (dialled_ && !Sleep(int64_t{dtu_.redial_ms} * 1000)) return false;
  dialled_ = true;
  for (const Address& a : addresses_) {
    const int s = Dial(a);
    if (s < 0) continue;
    fd_ = s;
    ++connections_;
    if (!dtu_.registration.empty()) Write(BytesOf(dtu_.registration), false);
    break;
  }
  // Also true when no address answered: fd_ is still -1, so Serve() calls again after the wait
  // above.
  return !stopping();
}

}  // namespace dlt645sim
