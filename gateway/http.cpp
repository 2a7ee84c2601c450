// SPDX-License-Identifier: Apache-2.0
#include "http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <vector>

namespace gw {

namespace {

HttpResponse PlainText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16384;
// How long the listener rests when the process is out of descriptors, so
// that a full table does not spin the loop.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a closing connection's input is read and dropped after its last
// answer, so that unread bytes (a body, a trickled header) do not turn the
// close into a reset that could lose the answer.
constexpr std::chrono::milliseconds kLinger{1000};

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whether the comma-separated header value holds `token` (lower case).
bool HasToken(const std::string& value, const char* token) {
  // An end at value.size() puts `at` past it, which ends the loop. An empty value still gets one
  // pass with an empty token.
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    if (Lower(Trim(value.substr(at, end - at))) == token) return true;
    at = end + 1;
  }
  return false;
}

std::string HttpDate() {
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return text;
}

// A request head taken apart: what the server needs of it.
struct Head {
  int status = 0;  // 0: good; else the error to answer with
  HttpRequest request;
  bool keep_alive = false;
  bool has_body = false;
};

// Expects a head that HeadEnd found complete. The first error returns at once with status set and
// later fields unfilled, so status must be checked before the rest is used.
Head Parse(const std::string& text) {
  Head h;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  // Exactly two spaces, with a method and a target around the first: "GET /a?x=1 HTTP/1.1" has s1
  // = 3 and s2 = 10, which gives the path "/a" and the query "x=1".
  if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos ||
      s1 == 0 || s2 == s1 + 1) {
    h.status = 400;
    return h;
  }
  h.request.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = line.substr(s2 + 1);
  if (version.rfind("HTTP/", 0) != 0) {
    h.status = 400;
    return h;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    h.status = 505;
    return h;
  }
  // Absolute form (through a proxy): the path after the authority.
  for (const char* scheme : {"http://", "https://"}) {
    if (Lower(target.substr(0, strlen(scheme))) == scheme) {
      const size_t slash = target.find('/', strlen(scheme));
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
  }
  if (target.empty() || target[0] != '/') {
    h.status = 400;
    return h;
  }
  const size_t q = target.find('?');
  h.request.path = target.substr(0, q);
  if (q != std::string::npos) h.request.query = target.substr(q + 1);

  bool close = false, keep = false;
  // Here eol is the newline before the next header line. The blank line at the head's end stops
  // the loop.
  while (eol != std::string::npos && eol + 1 < text.size()) {
    const size_t next = text.find('\n', eol + 1);
    line = text.substr(eol + 1, next == std::string::npos ? std::string::npos
                                                          : next - eol - 1);
    eol = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      h.status = 400;
      return h;
    }
    const std::string name = Lower(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "connection") {
      // Gathered over all Connection lines, as the header may come more than once.
      close |= HasToken(value, "close");
      keep |= HasToken(value, "keep-alive");
    } else if (name == "content-length") {
      // Anything but a plain "0" counts as a body. That errs towards closing the connection, which
      // costs a reconnect but never reads body bytes as a request.
      h.has_body |= value != "0";
    } else if (name == "transfer-encoding") {
      h.has_body = true;
    }
  }
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay, and "close"
  // wins when both are given.
  h.keep_alive = version == "HTTP/1.1" ? !close : keep && !close;
  return h;
}

// Where a request head ends (past its blank line), or npos.
size_t HeadEnd(const std::string& in) {
  // Lines may end in "\r\n" or a bare "\n", also mixed, so both forms of an empty line after a
  // newline are looked for.
  for (size_t at = in.find('\n'); at != std::string::npos;
       at = in.find('\n', at + 1)) {
    if (at + 1 < in.size() && in[at + 1] == '\n') return at + 2;
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n')
      return at + 3;
  }
  return std::string::npos;
}

bool SplitListen(const std::string& listen, std::string* host,
                 std::string* port) {
  // "[::1]:8080" gives "::1" and "8080". An IPv6 address without brackets is refused, since its
  // last colon could belong to the address. An empty host, as in ":8080", passes and later means
  // every interface.
  size_t colon;
  if (!listen.empty() && listen[0] == '[') {
    const size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() ||
        listen[close + 1] != ':')
      return false;
    *host = listen.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = listen.rfind(':');
    if (colon == std::string::npos) return false;
    *host = listen.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;
  }
  *port = listen.substr(colon + 1);
  // The length and digit checks come first, so stoi can neither throw nor overflow. Port 0 is
  // accepted and lets the system choose.
  if (port->empty() || port->size() > 5 ||
      port->find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(*port) > 65535)
    return false;
  return true;
}

}  // namespace

struct HttpServer::Loop {
  // One client. It goes from waiting for a request to writing the answer, then back to waiting or
  // on to draining, with `deadline` bounding each state. Apart from Stop, only the loop's thread
  // touches it.
  struct Connection {
    int fd = -1;
    std::string in;   // received and not yet answered
    std::string out;  // the answer being sent
    size_t sent = 0;
    bool close_after = false;  // once `out` is sent
    bool peer_done = false;    // the client sent its end
    bool requested = false;    // bytes of a request are in
    bool kept = false;         // kept alive after an answer
    bool draining = false;     // answered, closing: input dropped
    Clock::time_point since;   // of the state: idle, request, progress
    Clock::time_point deadline;
    bool closed = false;

    bool writing() const { return sent < out.size(); }
    // Eviction order: idle before an unfinished request before an answer
    // in progress; the oldest of its kind first.
    int rank() const {
      return draining ? -1 : writing() ? 2 : requested ? 1 : 0;
    }
  };

  Loop(const HttpOptions& o, const std::map<std::string, HttpHandler>& h)
      : options(o), handlers(h) {}
  ~Loop() {
    for (Connection& c : connections)
      if (c.fd >= 0) close(c.fd);
    if (listener >= 0) close(listener);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void Run();
  void Accept(Clock::time_point now);
  void Read(Connection& c, Clock::time_point now);
  void Write(Connection& c, Clock::time_point now);
  bool Serve(Connection& c, Clock::time_point now);
  void Answer(Connection& c, int status, HttpResponse r, bool head,
              bool keep_alive, Clock::time_point now);
  void Expire(Connection& c, Clock::time_point now);
  void Linger(Connection& c, Clock::time_point now);
  void Drop(Connection& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.closed = true;
  }

  const HttpOptions options;
  // A reference to the server's own map, read without a lock from the loop's thread.
  const std::map<std::string, HttpHandler>& handlers;
  int listener = -1;
  int wake[2] = {-1, -1};
  // A list, because Run keeps pointers to its elements while it works through them.
  std::list<Connection> connections;
  Clock::time_point accept_paused_until;
};

// The only thread of the server: it polls, then for each connection writes, reads, serves and
// expires in that order. It returns on Stop or when poll fails for a reason other than a signal.
void HttpServer::Loop::Run() {
  std::vector<pollfd> fds;
  std::vector<Connection*> of;
  for (;;) {
    Clock::time_point now = Clock::now();
    fds.clear();
    of.clear();
    // Slot 0 is the wake pipe, slot 1 the listener, and of[i] belongs to slot i + 2.
    fds.push_back({wake[0], POLLIN, 0});
    const bool accepting = now >= accept_paused_until;
    // poll ignores a negative descriptor, so a resting listener keeps its slot and the indices
    // stay right.
    fds.push_back({accepting ? listener : -1, POLLIN, 0});
    Clock::time_point next =
        accepting ? Clock::time_point::max() : accept_paused_until;
    for (Connection& c : connections) {
      // While an answer is going out nothing more is read, so a client that sends without
      // receiving cannot pile up input.
      fds.push_back({c.fd, short(c.writing() ? POLLOUT : POLLIN), 0});
      of.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
              .count();
      // The cast rounds down, so one is added to wake after the deadline and not just before it:
      // 2.4 ms left gives 3. Without that the loop would spin through the last millisecond.
      timeout = int(std::clamp<long long>(ms + 1, 0, 60000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // Stop
    now = Clock::now();
    for (size_t i = 0; i < of.size(); ++i) {
      Connection& c = *of[i];
      const short ev = fds[i + 2].revents;
      // An error or a hang-up while answering: the send tells which.
      if (c.writing() && (ev & (POLLOUT | POLLERR | POLLHUP))) Write(c, now);
      if (!c.closed && (ev & (POLLIN | POLLHUP | POLLERR)) && !c.writing())
        Read(c, now);
      // Several requests may have come in one read. They are served here until an answer does not
      // go out whole, as bytes already taken from the socket raise no new poll event.
      while (!c.closed && !c.draining && !c.writing() && Serve(c, now)) {
      }
      if (!c.closed && now >= c.deadline) Expire(c, now);
    }
    connections.remove_if([](const Connection& c) { return c.closed; });
    // Last, because Accept may erase a connection, and the pointers in `of` must no longer be
    // needed by then.
    if (fds[1].revents & POLLIN) Accept(now);
  }
}

void HttpServer::Loop::Accept(Clock::time_point now) {
  for (;;) {
    const int fd =
        accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM)
        accept_paused_until = now + kAcceptPause;
      return;  // EAGAIN: all taken; the others: the client is gone
    }
    // At the limit a newcomer replaces the connection with the lowest rank and is not itself
    // turned away: draining ones go first.
    if (connections.size() >= options.max_connections) {
      auto victim =
          std::min_element(connections.begin(), connections.end(),
                           [](const Connection& a, const Connection& b) {
                             return a.rank() != b.rank() ? a.rank() < b.rank()
                                                         : a.since < b.since;
                           });
      close(victim->fd);
      connections.erase(victim);
    }
    Connection c;
    c.fd = fd;
    c.since = now;
    // Runs from the accept, so a client that connects and sends nothing is dropped after
    // request_timeout.
    c.deadline = now + options.request_timeout;
    connections.push_back(std::move(c));
  }
}

// Takes at most one chunk per round, so one busy client does not hold up the others; poll reports
// the rest again. Later bytes of a request do not move its deadline, so trickling them in gains no
// time.
void HttpServer::Loop::Read(Connection& c, Clock::time_point now) {
  char chunk[kChunk];
  const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Drop(c);
    return;
  }
  if (c.draining) {
    if (n == 0) Drop(c);
    return;
  }
  if (n == 0) {
    // The client may close its sending side and still wait for answers, so a complete request left
    // in the buffer is kept and served. Without one there is nothing to do.
    c.peer_done = true;
    if (HeadEnd(c.in) == std::string::npos) Drop(c);
    return;
  }
  if (!c.requested) {
    c.requested = true;
    // A kept-alive connection's next request: its own time from now on.
    if (c.kept) {
      c.kept = false;
      c.since = now;
      c.deadline = now + options.request_timeout;
    }
  }
  c.in.append(chunk, size_t(n));
}

void HttpServer::Loop::Write(Connection& c, Clock::time_point now) {
  const ssize_t n =
      send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Drop(c);
    return;
  }
  // Any progress renews the deadline. A large answer may thus take longer than request_timeout in
  // all, while a client that stops receiving is dropped.
  c.sent += size_t(n);
  c.since = now;
  c.deadline = now + options.request_timeout;
  if (c.writing()) return;
  // A kept-alive connection would otherwise hold the largest answer it
  // ever sent (a scrape of thousands of meters: megabytes) for its life.
  std::string().swap(c.out);
  c.sent = 0;
  if (c.peer_done) {
    Drop(c);
    return;
  }
  if (c.close_after) {
    Linger(c, now);
    return;
  }
  // Idle until the next request, or at once on one already in.
  c.requested = c.in.find_first_not_of("\r\n") != std::string::npos;
  c.kept = !c.requested;
  c.deadline =
      now + (c.requested ? options.request_timeout : options.idle_timeout);
}

// Answers the request at the front of `in`; false when none is complete.
bool HttpServer::Loop::Serve(Connection& c, Clock::time_point now) {
  // Empty lines before a request (after a body, say) are passed over.
  c.in.erase(0, c.in.find_first_not_of("\r\n"));
  // With nothing but line ends in the buffer, find_first_not_of gives npos and the erase empties
  // it.
  if (c.in.empty()) return false;
  const size_t end = HeadEnd(c.in);
  if (end == std::string::npos || end > options.max_request) {
    // No end yet but still within the limit: wait for more. A head over max_request, ended or not,
    // gets 431.
    if (c.in.size() <= options.max_request) return false;
    Answer(c, 431, PlainText(431, "Request too large\n"), false, false, now);
    return true;
  }
  const Head h = Parse(c.in.substr(0, end));
  // Removed before answering, so what is left in the buffer is the start of the next request.
  c.in.erase(0, end);
  const bool head = h.request.method == "HEAD";
  // A body is not read: answered, then the connection closed.
  const bool keep = h.status == 0 && h.keep_alive && !h.has_body;
  if (h.status != 0) {
    Answer(c, h.status,
           PlainText(h.status, std::string(Reason(h.status)) + "\n"), false,
           false, now);
    return true;
  }
  if (h.request.method != "GET" && !head) {
    Answer(c, 405, PlainText(405, "GET or HEAD only\n"), false, keep, now);
    return true;
  }
  // The path must match exactly, without its query and with no percent-decoding.
  const auto it = handlers.find(h.request.path);
  if (it == handlers.end()) {
    Answer(c, 404, PlainText(404, "Not found\n"), head, keep, now);
    return true;
  }
  HttpResponse r;
  try {
    // Runs on the loop's thread, so every other connection waits until the handler returns.
    r = it->second(h.request);
  } catch (const std::exception&) {
    r = PlainText(500, "Internal error\n");
  }
  // Copied out first, as r is moved in the same call that passes the status.
  const int status = r.status;
  Answer(c, status, std::move(r), head, keep, now);
  return true;
}

// Builds the whole answer into `out` and tries to send it at once; what the socket does not take
// waits for POLLOUT. The connection may be dropped or draining on return, so Serve's caller checks
// both again.
void HttpServer::Loop::Answer(Connection& c, int status, HttpResponse r,
                              bool head, bool keep_alive,
                              Clock::time_point now) {
  // The length is taken before the body is moved away. For HEAD it is still the length of the body
  // that GET would have sent.
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nDate: " + HttpDate() + "\r\nContent-Type: " + r.content_type +
      "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  for (const auto& [name, value] : r.headers)
    out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  // The body stays where the handler wrote it (megabytes for a scrape of
  // thousands of meters), the head put before it: no second copy.
  if (head) {
    c.out = std::move(out);
  } else {
    c.out = std::move(r.body);
    c.out.insert(0, out);
  }
  c.sent = 0;
  c.close_after = !keep_alive;
  // What follows is a body or a request that will get no answer, so it must not be parsed.
  if (!keep_alive) c.in.clear();
  Write(c, now);
}

void HttpServer::Loop::Expire(Connection& c, Clock::time_point now) {
  // An unfinished request is told why, if the client takes it at once.
  if (c.requested && !c.writing() && !c.draining) {
    static const char k408[] =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    // A partial send counts as failure, and the connection is dropped without waiting. Idle,
    // writing and draining connections are closed without a message.
    if (send(c.fd, k408, sizeof k408 - 1, MSG_NOSIGNAL | MSG_DONTWAIT) ==
        ssize_t(sizeof k408 - 1)) {
      Linger(c, now);
      return;
    }
  }
  Drop(c);
}

void HttpServer::Loop::Linger(Connection& c, Clock::time_point now) {
  // Ends only the sending side: the client sees the end of the answer, while Read goes on dropping
  // input until the client closes or the deadline passes.
  shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.in.clear();
  c.since = now;
  c.deadline =
      now + std::min<Clock::duration>(kLinger, options.request_timeout);
}

HttpServer::HttpServer(HttpOptions options) : options_(options) {}

HttpServer::~HttpServer() { Stop(); }

// Call it before Start: once the loop runs, its thread reads this map without a lock. A second
// handler for a path replaces the first.
void HttpServer::Handle(const std::string& path, HttpHandler handler) {
  handlers_[path] = std::move(handler);
}

bool HttpServer::Start(const std::string& listen, std::string* error) {
  if (loop_ != nullptr) {
    *error = "already listening";
    return false;
  }
  std::string host, port;
  if (!SplitListen(listen, &host, &port)) {
    *error = "not HOST:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE together with a null host gives the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = gai_strerror(rc);
    return false;
  }
  int fd = -1;
  std::string why = "no address";
  // The first address that can be bound and listened on is used. If none can, `why` holds the
  // reason of the last one tried.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                a->ai_protocol);
    if (fd < 0) {
      why = strerror(errno);
      continue;
    }
    const int one = 1;
    // Lets a restarted gateway bind while connections of its previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN)) {
      why = strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = why;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks the system for the real port, which differs from the text when that was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port =
      bound.ss_family == AF_INET6
          ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto loop = std::make_unique<Loop>(options_, handlers_);
  // From here the Loop owns the socket, so the return below closes it through the destructor.
  loop->listener = fd;
  if (pipe2(loop->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  loop_ = std::move(loop);
  port_ = bound_port;
  thread_ = std::thread([l = loop_.get()] { l->Run(); });
  return true;
}

// The byte in the pipe ends poll, and Run returns without finishing answers in progress. The join
// must come before the reset, since the thread uses the Loop until it ends; for the same reason a
// handler must not call this. A repeated call does nothing, and Start may follow.
void HttpServer::Stop() {
  if (loop_ == nullptr) return;
  const char b = 0;
  (void)!write(loop_->wake[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  port_ = 0;
}

}  // namespace gw
