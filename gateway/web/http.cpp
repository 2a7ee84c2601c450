// SPDX-License-Identifier: Apache-2.0
#include "web/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "progs_net.h"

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
    case 421:
      return "Misdirected Request";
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

// A host name as it is compared: lower case, without a final dot.
std::string HostKey(std::string name) {
  name = Lower(std::move(name));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool AllDigits(const std::string& s) {
  return s.find_first_not_of("0123456789") == std::string::npos;
}

// The names that a request's Host may give for this server.
class HostNames {
 public:
  HostNames() = default;
  HostNames(const std::vector<std::string>& configured,
            const std::string& listen_host) {
    Add("localhost");
    Add(listen_host);
    char own[256] = "";
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
      const std::string full = own;
      const std::string label = full.substr(0, full.find('.'));
      Add(full);
      Add(label);
      Add(label + ".local");  // as mDNS announces it
    }
    for (const std::string& name : configured) Add(name);
  }

  // Whether a Host value (NAME, NAME:PORT, an IPv4 address, [IPv6]:PORT)
  // names this server. Any port: through a tunnel or a forwarded port the
  // client's differs from the listener's, and it is the name a rebinding
  // page controls, not the port.
  bool Serves(const std::string& value) const {
    std::string host, port;
    if (!value.empty() && value[0] == '[') {
      const size_t close = value.find(']');
      if (close == std::string::npos) return false;
      host = value.substr(1, close - 1);
      const std::string rest = value.substr(close + 1);
      if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1))))
        return false;
      // A zone ("fe80::1%25eth0") names the interface, not the host.
      host = host.substr(0, host.find('%'));
      in6_addr a6;
      return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    }
    const size_t colon = value.find(':');
    host = value.substr(0, colon);
    if (colon != std::string::npos && !AllDigits(value.substr(colon + 1)))
      return false;
    if (host.empty()) return false;
    // A browser sends an address only when it was given that address: no
    // name of another site's that could be made to point here.
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
    return std::find(names_.begin(), names_.end(), HostKey(host)) !=
           names_.end();
  }

 private:
  void Add(const std::string& name) {
    if (!name.empty()) names_.push_back(HostKey(name));
  }
  std::vector<std::string> names_;
};

// Whether `s` is printable ASCII without blanks, as a method or a target is.
bool Visible(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 &&
           static_cast<unsigned char>(c) < 0x7F;
  });
}

// A request head taken apart: what the server needs of it.
struct Head {
  int status = 0;  // 0: good; else the error to answer with
  HttpRequest request;
  bool keep_alive = false;
  bool has_body = false;
  bool has_host = false;  // a Host (or an absolute target's authority)
  std::string host;
};

Head Parse(const std::string& text) {
  Head h;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos ||
      s1 == 0 || s2 == s1 + 1) {
    h.status = 400;
    return h;
  }
  h.request.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = line.substr(s2 + 1);
  // A control byte in the method or the target (a CR that is not a line's
  // end, a NUL) is no request a client meant, and no path to look up.
  if (!Visible(h.request.method) || !Visible(target) ||
      version.rfind("HTTP/", 0) != 0) {
    h.status = 400;
    return h;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    h.status = 505;
    return h;
  }
  // Absolute form (through a proxy): the path after the authority, which
  // stands for the Host.
  std::string authority;
  bool absolute = false;
  for (const char* scheme : {"http://", "https://"}) {
    const size_t skip = strlen(scheme);
    if (Lower(target.substr(0, skip)) == scheme) {
      const size_t slash = target.find('/', skip);
      authority = target.substr(skip, slash - skip);
      target = slash == std::string::npos ? "/" : target.substr(slash);
      absolute = true;
      break;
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
  int hosts = 0;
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
      close |= HasToken(value, "close");
      keep |= HasToken(value, "keep-alive");
    } else if (name == "content-length") {
      h.has_body |= value != "0";
    } else if (name == "transfer-encoding") {
      h.has_body = true;
    } else if (name == "host") {
      ++hosts;
      h.host = value;
    }
  }
  // Two Hosts: which one a proxy before this server checked is unknown.
  if (hosts > 1) {
    h.status = 400;
    return h;
  }
  // An empty one is no name (a client that has none to give).
  h.has_host = !h.host.empty();
  if (absolute) {
    h.host = authority.substr(authority.find('@') + 1);
    h.has_host = true;
  }
  h.keep_alive = version == "HTTP/1.1" ? !close : keep && !close;
  return h;
}

// Where a request head ends (past its blank line), or npos.
size_t HeadEnd(const std::string& in) {
  for (size_t at = in.find('\n'); at != std::string::npos;
       at = in.find('\n', at + 1)) {
    if (at + 1 < in.size() && in[at + 1] == '\n') return at + 2;
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n')
      return at + 3;
  }
  return std::string::npos;
}

// Takes the request at the front of `in` off it (empty lines before it
// passed over): false while none is complete and within `max_request`.
// Else true with its head: a head over the bound, complete or not, is a
// 431 and stays in `in` (the connection is closed after the answer); a
// Host that `names` does not serve is a 421.
bool TakeRequest(std::string* in, size_t max_request, const HostNames& names,
                 Head* head) {
  // Empty lines before a request (after a body, say) are passed over.
  in->erase(0, in->find_first_not_of("\r\n"));
  if (in->empty()) return false;
  const size_t end = HeadEnd(*in);
  if (end == std::string::npos || end > max_request) {
    if (in->size() <= max_request) return false;
    *head = Head();
    head->status = 431;
    return true;
  }
  *head = Parse(in->substr(0, end));
  in->erase(0, end);
  if (head->status == 0 && head->has_host && !names.Serves(head->host))
    head->status = 421;
  return true;
}
}  // namespace

struct HttpServer::Loop {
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
    // Not yet through a turn of the loop: its request may be in unread.
    bool fresh = true;
    Clock::time_point since;  // of the state: opening, idle, request,
                              // progress of the answer
    Clock::time_point deadline;
    bool closed = false;
    std::string peer;  // the client's address, as bytes

    bool writing() const { return sent < out.size(); }
    // Which to close first for a new connection: what costs its client
    // least and what has made least of its chance. One closing after its
    // answer, then an idle kept-alive one (its client opens another),
    // then a request not complete (a slow client's, or one that sent
    // nothing), then an answer being sent; the oldest of its kind first.
    int rank() const {
      return draining ? 0 : writing() ? 3 : kept && !requested ? 1 : 2;
    }
  };

  Loop(const HttpOptions& o, std::shared_ptr<Routes> r, HostNames n)
      : options(o), routes(std::move(r)), names(std::move(n)) {}
  ~Loop() {
    for (Connection& c : connections)
      if (c.fd >= 0) close(c.fd);
    if (listener >= 0) close(listener);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void Run();
  void Accept(Clock::time_point now);
  // The connection to close for a new one: of `peer` only, or of any when
  // null; end() when there is none that has had its turn.
  std::list<Connection>::iterator Victim(const std::string* peer);
  void Evict(std::list<Connection>::iterator c) {
    close(c->fd);
    connections.erase(c);
  }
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

  // The handler of `path`, null for none.
  std::shared_ptr<const HttpHandler> HandlerOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(routes->mutex);
    const auto it = routes->handlers.find(path);
    return it == routes->handlers.end() ? nullptr : it->second;
  }

  const HttpOptions options;
  const std::shared_ptr<Routes> routes;
  const HostNames names;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::list<Connection> connections;
  Clock::time_point accept_paused_until;
};

void HttpServer::Loop::Run() {
  std::vector<pollfd> fds;
  std::vector<Connection*> of;
  for (;;) {
    Clock::time_point now = Clock::now();
    fds.clear();
    of.clear();
    fds.push_back({wake[0], POLLIN, 0});
    const bool accepting = now >= accept_paused_until;
    fds.push_back({accepting ? listener : -1, POLLIN, 0});
    Clock::time_point next =
        accepting ? Clock::time_point::max() : accept_paused_until;
    for (Connection& c : connections) {
      fds.push_back({c.fd, short(c.writing() ? POLLOUT : POLLIN), 0});
      of.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
              .count();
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
      while (!c.closed && !c.draining && !c.writing() && Serve(c, now)) {
      }
      if (!c.closed && now >= c.deadline) Expire(c, now);
      c.fresh = false;
    }
    connections.remove_if([](const Connection& c) { return c.closed; });
    if (fds[1].revents & POLLIN) Accept(now);
  }
}

namespace {

// A client's address as the bytes that tell one from another: an IPv4
// client of an IPv6 listener as the IPv4 one.
std::string PeerOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in), sizeof in);
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(&in6);
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof in6);
  }
  return std::string();
}

}  // namespace

std::list<HttpServer::Loop::Connection>::iterator HttpServer::Loop::Victim(
    const std::string* peer) {
  auto victim = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->fresh || (peer != nullptr && it->peer != *peer)) continue;
    if (victim == connections.end() || it->rank() < victim->rank() ||
        (it->rank() == victim->rank() && it->since < victim->since))
      victim = it;
  }
  return victim;
}

void HttpServer::Loop::Accept(Clock::time_point now) {
  for (;;) {
    // Every connection new this turn: the next ones wait in the backlog
    // for the next turn rather than close one unread.
    if (connections.size() >= options.max_connections &&
        Victim(nullptr) == connections.end())
      return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from),
                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM)
        accept_paused_until = now + kAcceptPause;
      return;  // EAGAIN: all taken; the others: the client is gone
    }
    Connection c;
    c.fd = fd;
    c.since = now;
    c.deadline = now + options.request_timeout;
    c.peer = PeerOf(from);
    // A client at its bound gives up one of its own, so that one address
    // cannot take the others' places. (One whose every connection is new
    // this turn is over its bound until its next connection.)
    const size_t own = size_t(
        std::count_if(connections.begin(), connections.end(),
                      [&c](const Connection& o) { return o.peer == c.peer; }));
    if (options.max_per_peer > 0 && own >= options.max_per_peer) {
      const auto victim = Victim(&c.peer);
      if (victim != connections.end()) Evict(victim);
    }
    if (connections.size() >= options.max_connections)
      Evict(Victim(nullptr));  // there is one: looked at above
    connections.push_back(std::move(c));
  }
}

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
  Head h;
  if (!TakeRequest(&c.in, options.max_request, names, &h)) return false;
  const bool head = h.request.method == "HEAD";
  // A body is not read: answered, then the connection closed.
  const bool keep = h.status == 0 && h.keep_alive && !h.has_body;
  if (h.status == 431) {
    Answer(c, 431, PlainText(431, "Request too large\n"), false, false, now);
    return true;
  }
  if (h.status == 421) {
    Answer(c, 421,
           PlainText(421,
                     "Not served under this host name: a name of this "
                     "gateway goes into hosts of its [metrics] table\n"),
           false, false, now);
    return true;
  }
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
  const std::shared_ptr<const HttpHandler> handler = HandlerOf(h.request.path);
  if (handler == nullptr) {
    Answer(c, 404, PlainText(404, "Not found\n"), head, keep, now);
    return true;
  }
  HttpResponse r;
  try {
    r = (*handler)(h.request);
  } catch (const std::exception&) {
    r = PlainText(500, "Internal error\n");
  }
  const int status = r.status;
  Answer(c, status, std::move(r), head, keep, now);
  return true;
}

void HttpServer::Loop::Answer(Connection& c, int status, HttpResponse r,
                              bool head, bool keep_alive,
                              Clock::time_point now) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    Reason(status) + "\r\nDate: " + HttpDate() +
                    "\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nX-Content-Type-Options: nosniff\r\n";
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
  if (!keep_alive) c.in.clear();
  Write(c, now);
}

void HttpServer::Loop::Expire(Connection& c, Clock::time_point now) {
  // An unfinished request is told why, if the client takes it at once.
  if (c.requested && !c.writing() && !c.draining) {
    static const char k408[] =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    if (send(c.fd, k408, sizeof k408 - 1, MSG_NOSIGNAL | MSG_DONTWAIT) ==
        ssize_t(sizeof k408 - 1)) {
      Linger(c, now);
      return;
    }
  }
  Drop(c);
}

void HttpServer::Loop::Linger(Connection& c, Clock::time_point now) {
  shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.in.clear();
  c.since = now;
  c.deadline =
      now + std::min<Clock::duration>(kLinger, options.request_timeout);
}

HttpServer::HttpServer(HttpOptions options)
    : options_(options), routes_(std::make_shared<Routes>()) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& path, HttpHandler handler) {
  auto h = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(routes_->mutex);
  routes_->handlers[path] = std::move(h);
}

bool HttpServer::Start(const std::string& listen, std::string* error) {
  if (loop_ != nullptr) {
    *error = "already listening";
    return false;
  }
  std::string host;
  int port = 0;
  if (!progs::SplitHostPort(listen, &host, &port, progs::kAnyListener)) {
    *error = "not HOST:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = gai_strerror(rc);
    return false;
  }
  int fd = -1;
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                a->ai_protocol);
    if (fd < 0) {
      why = strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A connection comes to the loop with its first bytes (a client that
    // sends nothing, after a second): a slot is never taken by nothing,
    // and a request sent at once is read in the turn after its accept,
    // before anything may close it for another.
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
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
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port =
      bound.ss_family == AF_INET6
          ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto loop = std::make_unique<Loop>(options_, routes_,
                                     HostNames(options_.hosts, host));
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

void HttpServer::Stop() {
  if (loop_ == nullptr) return;
  const char b = 0;
  (void)!write(loop_->wake[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  port_ = 0;
}

}  // namespace gw
