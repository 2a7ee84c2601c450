// SPDX-License-Identifier: Apache-2.0
#include "tcp_line.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace dlt645sim {

namespace {

// "[::1]" and "::1" alike.
std::string Unbracketed(const std::string& host) {
  // The length test comes first because front() and back() need a non-empty string. "[::1]" has
  // five characters, so substr(1, 3) leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// A listening socket, the port it got, and the tcp:// text of its line.
struct Listener {
  // Stays -1 until an address has been both bound and listened on; Listen() ends its search and
  // detects failure by it.
  int fd = -1;
  int port = 0;
  std::string url;
};

// On HOST and PORT; throws std::runtime_error when it cannot listen.
Listener Listen(const std::string& host, int port, int backlog) {
  const std::string name = Unbracketed(host);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0)
    throw std::runtime_error("cannot resolve " + host);
  Listener l;
  // Takes the first resolved address that works. A failed one has its socket closed before the
  // next is tried, so at most one descriptor is left open.
  for (addrinfo* a = found; a != nullptr && l.fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    const int on = 1;
    // Lets a restarted server bind its port while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, backlog) == 0) {
      l.fd = s;
    } else {
      close(s);
    }
  }
  // Freed before the throw below, so that a failure does not leak the list.
  freeaddrinfo(found);
  if (l.fd < 0)
    throw std::runtime_error("cannot listen on " + host + ":" + service);

  // With port 0 the kernel picks the port, so the real number has to be read back from the socket.
  sockaddr_storage bound = {};
  socklen_t len = sizeof bound;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len);
  l.port = bound.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const bool v6 = name.find(':') != std::string::npos;
  l.url =
      "tcp://" + (v6 ? "[" + name + "]" : name) + ":" + std::to_string(l.port);
  return l;
}

// Replies go out as they are written, not gathered for a full segment.
void NoDelay(int s) {
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// "HOST:PORT" of a connection's peer, for messages.
std::string PeerOf(int s) {
  sockaddr_storage peer = {};
  socklen_t len = sizeof peer;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  // The peer may have gone already; the message then carries "?" and the caller has no error to
  // handle.
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host,
                  service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  const bool v6 = peer.ss_family == AF_INET6;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
         service;
}

}  // namespace

TcpLine::TcpLine(Responder responder, LineOptions options,
                 const std::string& host, int port)
    : Line(std::move(responder), options, true) {
  Listener l = Listen(host, port, 4);
  listen_ = l.fd;
  port_ = l.port;
  url_ = std::move(l.url);
  // Comes last, since Connect() waits on listen_ from the line's thread.
  Start({[this] { return Connect(); }, nullptr, nullptr});
}

TcpLine::~TcpLine() {
  // The thread has to be finished before listen_ is closed, or it could poll a closed or reused
  // descriptor.
  stop();
  Disconnect();
  close(listen_);
}

bool TcpLine::Connect() {
  // Nothing (or stopping): the line's thread looks at stop() and comes back.
  if (!(WaitFor(listen_, POLLIN) & POLLIN)) return true;
  // A client that left between the poll and this call makes accept fail; that counts as nobody
  // having come.
  const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return true;
  NoDelay(s);
  fd_ = s;
  ++connections_;
  return true;
}

// One accepted connection: served until its client goes (or a HangUp()
// step drops it), and then over, never connected again.
class TcpServer::Connection : public Line {
 public:
  Connection(Responder responder, LineOptions options, int s)
      : Line(std::move(responder), options, true), accepted_(s) {
    Start({[this] { return Next(); }, nullptr, nullptr});
  }
  ~Connection() override {
    stop();
    Disconnect();
    if (accepted_ >= 0) close(accepted_);
  }
  bool over() const { return over_; }

 private:
  // The first call hands the accepted socket to the line. The next one, after that connection has
  // ended, finds -1, marks the line as over and returns false so that no other is awaited.
  bool Next() {
    if (accepted_ < 0) {
      over_ = true;
      return false;
    }
    fd_ = accepted_;
    accepted_ = -1;
    return true;
  }

  int accepted_;  // until the line's thread takes it
  // Atomic because the line's thread sets it while the accept thread reads it in Take().
  std::atomic<bool> over_{false};
};

TcpServer::TcpServer(Line::Responder responder, LineOptions options,
                     const std::string& host, int port, int max_clients,
                     Refused refused)
    : responder_(std::move(responder)),
      options_(options),
      max_clients_(max_clients),
      refused_(std::move(refused)) {
  // Nobody reads a connection's requests back, and a long run would keep
  // them all.
  options_.record = false;
  Listener l = Listen(host, port, max_clients + 4);
  listen_ = l.fd;
  port_ = l.port;
  url_ = std::move(l.url);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    // A constructor that throws gets no destructor call, so the listening socket is closed by
    // hand.
    close(listen_);
    throw std::runtime_error("eventfd failed");
  }
  thread_ = std::thread([this] { Accept(); });
}

TcpServer::~TcpServer() {
  stop();
  close(listen_);
  close(wake_);
}

// May run twice, by a caller and again from the destructor: the join is guarded and clearing an
// empty list does nothing. The lines are cleared only after the join, because until then the
// accept thread may still be changing the list.
void TcpServer::stop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  lines_.clear();
}

void TcpServer::Accept() {
  pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so stopping wins over a client that arrives at the same
    // moment. The counter is not read back, so it stays readable.
    if (p[1].revents != 0) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) Take(s);
  }
}

void TcpServer::Take(int s) {
  // Connections whose client has gone make room.
  lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                              [](const std::unique_ptr<Connection>& c) {
                                return c->over();
                              }),
               lines_.end());
  // Counts only lines still being served, as finished ones were erased above. With max_clients_ at
  // 2 and one of two clients gone, a new one is taken.
  if (int(lines_.size()) >= max_clients_) {
    ++refusals_;
    // Before the close, since the peer's address can only be asked of an open socket. The callback
    // runs on the accept thread, so a slow one delays further clients.
    if (refused_) refused_(PeerOf(s));
    close(s);
    return;
  }
  NoDelay(s);
  // From here the Connection owns the socket and closes it.
  lines_.push_back(std::make_unique<Connection>(responder_, options_, s));
  ++connections_;
}

}  // namespace dlt645sim
