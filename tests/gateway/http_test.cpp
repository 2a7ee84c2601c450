// SPDX-License-Identifier: Apache-2.0
// The gateway's HTTP server on a port of 127.0.0.1: what it answers, and
// that slow, idle and too many clients cost it a connection, never the
// answers to others.
#include "web/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "raw_line.h"
#include "scrape.h"

namespace {

using namespace std::chrono_literals;
using raw_line::TcpClient;

// Only to catch a hang.
constexpr int kWaitMs = 10000;

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(gw::HttpOptions options = {}) {
    server_ = std::make_unique<gw::HttpServer>(options);
    server_->Handle("/metrics", [](const gw::HttpRequest& r) {
      gw::HttpResponse out;
      out.body = "metrics " + r.method + " " + r.query + "\n";
      return out;
    });
    server_->Handle("/", [](const gw::HttpRequest&) {
      gw::HttpResponse out;
      out.content_type = "text/html; charset=utf-8";
      out.body = "<p>page</p>";
      out.headers = {{"Cache-Control", "no-store"}};
      return out;
    });
    std::string error;
    ASSERT_TRUE(server_->Start("127.0.0.1:0", &error)) << error;
    ASSERT_GT(server_->port(), 0);
  }
  std::string Request(const std::string& text) {
    return gwtest::Request(server_->port(), text, kWaitMs);
  }
  int port() const { return server_->port(); }

  std::unique_ptr<gw::HttpServer> server_;
};

// One answer read off a kept-alive connection: its head and its body by
// Content-Length ("" when none came).
struct Answer {
  std::string head, body;
};
Answer ReadAnswer(int fd, bool head_only = false) {
  std::string got;
  pollfd p = {fd, POLLIN, 0};
  char c;
  while (got.find("\r\n\r\n") == std::string::npos &&
         poll(&p, 1, kWaitMs) > 0 && read(fd, &c, 1) == 1)
    got += c;
  Answer a;
  a.head = got;
  const size_t at = got.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  if (head_only) length = 0;
  while (a.body.size() < length && poll(&p, 1, kWaitMs) > 0 &&
         read(fd, &c, 1) == 1)
    a.body += c;
  return a;
}

TEST_F(HttpServerTest, AnswersByMethodAndPath) {
  Start();
  struct Case {
    const char* request;  // sent with "Connection: close"
    const char* status;
    const char* body;    // "" for none
    const char* header;  // a line the head must hold
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK", "metrics GET \n",
       "Content-Length: 13\r\n"},
      // HEAD: the headers of the GET, no body.
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", "",
       "Content-Length: 14\r\n"},
      {"GET /metrics?debug=1 HTTP/1.0", "HTTP/1.1 200 OK",
       "metrics GET debug=1\n", "Content-Length: 20\r\n"},
      {"GET http://127.0.0.1:9645/metrics HTTP/1.1", "HTTP/1.1 200 OK",
       "metrics GET \n", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "<p>page</p>",
       "Content-Type: text/html; charset=utf-8\r\n"},
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "<p>page</p>",
       "Cache-Control: no-store\r\n"},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "GET or HEAD only\n", "Allow: GET, HEAD\r\n"},
      {"DELETE /nothing HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "GET or HEAD only\n", "Allow: GET, HEAD\r\n"},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", "Not found\n",
       "Content-Length: 10\r\n"},
      // HEAD of an error: its length, no body.
      {"HEAD /status.json HTTP/1.1", "HTTP/1.1 404 Not Found", "",
       "Content-Length: 10\r\n"},
      {"GET /metrics HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported",
       "HTTP Version Not Supported\n", "Content-Length: 27\r\n"},
      {"GET /metrics", "HTTP/1.1 400 Bad Request", "Bad Request\n",
       "Content-Type: text/plain; charset=utf-8\r\n"},
      {"GET metrics HTTP/1.1", "HTTP/1.1 400 Bad Request", "Bad Request\n",
       "Content-Length: 12\r\n"},
      // A control byte in the target: no path a client meant.
      {"GET /met\x01rics HTTP/1.1", "HTTP/1.1 400 Bad Request", "Bad Request\n",
       "Content-Length: 12\r\n"},
      {"GET /metrics\rx HTTP/1.1", "HTTP/1.1 400 Bad Request", "Bad Request\n",
       "Content-Length: 12\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply =
        Request(std::string(c.request) +
                "\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    const std::string head = reply.substr(0, end + 2);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
    EXPECT_EQ(reply.substr(end + 4), c.body);
    ASSERT_NE(*c.header, '\0');
    EXPECT_NE(head.find(c.header), std::string::npos) << reply;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    // A browser must not take the text for a script or a page.
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"),
              std::string::npos);
  }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Start();
  TcpClient client(port());
  ASSERT_TRUE(client.connected);
  // Three requests in one write (an empty line before the second is
  // passed over); an HTTP/1.1 connection stays open.
  const std::string three =
      "GET /metrics?1 HTTP/1.1\r\nHost: localhost\r\n\r\n\r\n"
      "HEAD /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /metrics?3 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(send(client.fd, three.data(), three.size(), MSG_NOSIGNAL),
            ssize_t(three.size()));
  EXPECT_EQ(ReadAnswer(client.fd).body, "metrics GET 1\n");
  const Answer head = ReadAnswer(client.fd, true);
  EXPECT_NE(head.head.find("Content-Length: 14\r\n"), std::string::npos)
      << head.head;
  EXPECT_NE(head.head.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(ReadAnswer(client.fd).body, "metrics GET 3\n");
  EXPECT_FALSE(client.Closed(100));

  // HTTP/1.0 closes unless asked to keep alive; a request with a body is
  // answered and closed.
  struct Case {
    const char* request;
    bool closed;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", true},
      {"GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET /metrics HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", true},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TcpClient one(port());
    const std::string text = c.request;
    ASSERT_EQ(send(one.fd, text.data(), text.size(), MSG_NOSIGNAL),
              ssize_t(text.size()));
    EXPECT_NE(ReadAnswer(one.fd).head.find("HTTP/1.1 "), std::string::npos);
    EXPECT_EQ(one.Closed(c.closed ? kWaitMs : 100), c.closed);
  }
}

TEST_F(HttpServerTest, SlowClientsTimeOutWhileOthersAreAnswered) {
  gw::HttpOptions options;
  options.request_timeout = 300ms;
  options.idle_timeout = 300ms;
  Start(options);
  // A header trickled a byte at a time, never finished; a connection that
  // sends nothing; a kept-alive one after its answer.
  TcpClient trickling(port()), silent(port()), kept(port());
  const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(kept.fd, get.data(), get.size(), MSG_NOSIGNAL),
            ssize_t(get.size()));
  EXPECT_EQ(ReadAnswer(kept.fd).body, "metrics GET \n");
  const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; std::chrono::steady_clock::now() - start < 10s; ++i) {
    const char c = i < head.size() ? head[i] : 'a';
    if (send(trickling.fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p = {trickling.fd, POLLIN, 0};
    char buf[256];
    ssize_t n;
    if (poll(&p, 1, 20) <= 0) continue;
    if ((n = read(trickling.fd, buf, sizeof buf)) <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout", 0), 0u) << got;
  EXPECT_TRUE(silent.Closed(kWaitMs));
  EXPECT_TRUE(kept.Closed(kWaitMs));
  EXPECT_EQ(gwtest::Scrape(port()), "metrics GET \n");
}

TEST_F(HttpServerTest, BoundsConnectionsAndRequestSize) {
  gw::HttpOptions options;
  options.max_connections = 4;
  options.max_request = 1024;
  options.request_timeout = 60s;  // the idle ones stay
  Start(options);
  // Ten idle connections, kept alive after an answer: the newest four are
  // kept, the others closed.
  std::vector<std::unique_ptr<TcpClient>> idle;
  const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<TcpClient>(port()));
    ASSERT_TRUE(idle.back()->connected);
    // In order: each is answered before the next comes.
    ASSERT_EQ(send(idle.back()->fd, get.data(), get.size(), MSG_NOSIGNAL),
              ssize_t(get.size()));
    ASSERT_EQ(ReadAnswer(idle.back()->fd).body, "metrics GET \n") << i;
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(idle[size_t(i)]->Closed(kWaitMs)) << i;
  // A new request closes the oldest idle one and is answered.
  EXPECT_EQ(gwtest::Scrape(port()), "metrics GET \n");
  EXPECT_TRUE(idle[6]->Closed(kWaitMs));
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(idle[size_t(i)]->Closed(50)) << i;

  // A header past the bound is refused, without waiting for its end.
  const std::string big =
      "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(2000, 'a');
  const std::string reply = Request(big);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply;
}

TEST_F(HttpServerTest, BoundsTheRequestHead) {
  gw::HttpOptions options;
  options.max_request = 1024;
  Start(options);
  // A head of `size` bytes in all, padded by one header.
  const auto head_of = [](size_t size, bool complete) {
    const std::string start = "GET /metrics HTTP/1.0\r\nX-Pad: ";
    const std::string end = complete ? "\r\n\r\n" : "\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  struct Case {
    size_t size;
    bool complete;
    const char* status;
  };
  const Case cases[] = {
      {1024, true, "HTTP/1.1 200 "},
      // Complete, in one piece, and over the bound: refused all the same.
      {1025, true, "HTTP/1.1 431 "},
      {4000, true, "HTTP/1.1 431 "},
      // Not complete: refused once past the bound, its end not waited for.
      {1100, false, "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string reply = Request(head_of(c.size, c.complete));
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
  }
}

// Reads what comes until the server closes (or `wait_ms` without a byte,
// only to catch a hang); *closed tells which.
std::string ReadToClose(int fd, bool* closed, int wait_ms = kWaitMs) {
  std::string got;
  pollfd p = {fd, POLLIN, 0};
  char chunk[4096];
  ssize_t n = -1;
  while (poll(&p, 1, wait_ms) > 0 && (n = read(fd, chunk, sizeof chunk)) > 0)
    got.append(chunk, size_t(n));
  *closed = n == 0;
  return got;
}

TEST_F(HttpServerTest, AKeptAliveConnectionsNextRequestHasTheRequestTimeout) {
  gw::HttpOptions options;
  options.request_timeout = 200ms;
  // Far beyond the wait below: a connection held to it stays open.
  options.idle_timeout = 600s;
  Start(options);
  const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
  const std::string begun = "GET /metrics HTTP/1.1\r\nX-Slow: a";
  struct Case {
    const char* name;
    bool pipelined;  // the unfinished one sent with the first
  };
  const Case cases[] = {{"begun after the answer", false},
                        {"begun with the first request", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(port());
    const std::string first = c.pipelined ? get + begun : get;
    ASSERT_EQ(send(client.fd, first.data(), first.size(), MSG_NOSIGNAL),
              ssize_t(first.size()));
    EXPECT_EQ(ReadAnswer(client.fd).body, "metrics GET \n");
    if (!c.pipelined) {
      // Idle a while first: the request's time counts from its first byte.
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(send(client.fd, begun.data(), begun.size(), MSG_NOSIGNAL),
                ssize_t(begun.size()));
    }
    bool closed = false;
    const std::string rest = ReadToClose(client.fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << rest;
  }
}

TEST_F(HttpServerTest, RefusesAHostThatIsNotItsOwn) {
  gw::HttpOptions options;
  options.hosts = {"gw.example.net", "Meters.Example.Org."};
  Start(options);
  char own[256] = "";
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string machine = own;
  const std::string label = machine.substr(0, machine.find('.'));
  struct Case {
    std::string request;  // what comes between the request line and the
                          // blank line (or a whole request)
    const char* status;
  };
  const Case cases[] = {
      // Addresses, any port: no rebinding names one.
      {"Host: 127.0.0.1", "200"},
      {"Host: 127.0.0.1:9645", "200"},
      {"Host: 192.168.1.20:80", "200"},
      {"Host: [::1]:9645", "200"},
      {"Host: [fe80::1%25eth0]", "200"},
      // Known names, without case or a final dot.
      {"Host: localhost:9645", "200"},
      {"Host: LocalHost.", "200"},
      {"Host: gw.example.net", "200"},
      {"Host: GW.EXAMPLE.NET.:8080", "200"},
      {"Host: meters.example.org", "200"},
      {"Host: " + machine, "200"},
      {"Host: " + label + ".local:9645", "200"},
      // No Host (HTTP/1.0), or one with no name.
      {"User-Agent: old", "200"},
      {"Host:", "200"},
      // Another site's name, whatever it is made to resolve to.
      {"Host: evil.example", "421"},
      {"Host: evil.example:9645", "421"},
      {"Host: 127.0.0.1.evil.example", "421"},
      {"Host: localhost.evil.example", "421"},
      {"Host: gw.example.net.evil.example", "421"},
      {"Host: example.net", "421"},
      {"Host: evil.example\r\nX-Other: 1", "421"},
      // Not a host at all.
      {"Host: ::1", "421"},
      {"Host: [::1", "421"},
      {"Host: [evil.example]", "421"},
      {"Host: 127.0.0.1:x", "421"},
      {"Host: :9645", "421"},
      // Two: which one counts would be a guess.
      {"Host: 127.0.0.1\r\nHost: evil.example", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply =
        Request("GET /metrics HTTP/1.0\r\n" + c.request + "\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << reply;
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(reply.substr(0, end).find("\r\nX-Content-Type-Options: nosniff"),
              std::string::npos);
    if (std::string(c.status) == "421") {
      EXPECT_NE(reply.find("hosts"), std::string::npos) << reply;
    }
  }
  // An absolute target's authority stands for the Host.
  struct Absolute {
    const char* request;
    const char* status;
  };
  const Absolute absolute[] = {
      {"GET http://127.0.0.1:9645/metrics HTTP/1.1\r\nHost: evil.example",
       "200"},
      {"GET http://evil.example/metrics HTTP/1.1\r\nHost: 127.0.0.1", "421"},
      {"GET http://gw.example.net HTTP/1.1", "200"},
  };
  for (const Absolute& c : absolute) {
    SCOPED_TRACE(c.request);
    const std::string reply =
        Request(std::string(c.request) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << reply;
  }
}

// A connection to 127.0.0.1:port from the loopback address `from` (host
// order); -1 when it cannot be made.
int ConnectFrom(int port, uint32_t from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source = {}, to = {};
  source.sin_family = to.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Clients that trickle a request header a byte every 100 ms and never end
// it, and connect again at once when the server closes them (as a
// slowloris attack does); from 127.0.0.1, or from `peers` other loopback
// addresses (127.0.0.2 on) in turn.
class Tricklers {
 public:
  Tricklers(int port, int count, int peers) : port_(port), peers_(peers) {
    slow_.resize(size_t(count));
    thread_ = std::thread([this] { Run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (const Slow& s : slow_)
      if (s.fd >= 0) close(s.fd);
  }
  int connects() const { return connects_; }

 private:
  struct Slow {
    int fd = -1;
    size_t sent = 0;
    std::chrono::steady_clock::time_point next;
  };
  int Connect(size_t i) const {
    return ConnectFrom(
        port_, INADDR_LOOPBACK + (peers_ > 0 ? 1 + uint32_t(i) % peers_ : 0));
  }
  void Run() {
    static const std::string kHead =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<pollfd> fds(slow_.size());
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < slow_.size(); ++i) {
        Slow& s = slow_[i];
        char b[256];
        if (s.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
            read(s.fd, b, sizeof b) >= 0) {
          close(s.fd);  // closed for another, or a 408
          s.fd = -1;
        }
        if (s.fd < 0 && (s.fd = Connect(i)) >= 0) {
          ++connects_;
          s.sent = 0;
          s.next = now;
        }
        if (s.fd >= 0 && now >= s.next) {
          const char c = s.sent < kHead.size() ? kHead[s.sent] : 'a';
          if (send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
          s.next = now + 100ms;
        }
        fds[i] = {s.fd, POLLIN, 0};
      }
      poll(fds.data(), fds.size(), 5);
    }
  }

  const int port_;
  const uint32_t peers_;
  std::vector<Slow> slow_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

TEST_F(HttpServerTest, AScraperIsAnsweredBesideManySlowClients) {
  Start();  // 64 connections, 16 from one address
  struct Case {
    const char* name;
    int slow, peers;
  };
  const Case cases[] = {
      // All from the scraper's own address: over its bound, they close
      // their own.
      {"100 from 127.0.0.1", 100, 0},
      // From 25 other addresses, 8 each: within the bound per address,
      // beyond the bound on all.
      {"200 from 127.0.0.2 to .26", 200, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tricklers slow(port(), c.slow, c.peers);
    // Every one connected once, and more than the server holds: it has
    // been closing them for others.
    const auto start = std::chrono::steady_clock::now();
    while (slow.connects() < c.slow + 64 &&
           std::chrono::steady_clock::now() - start < 60s)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(slow.connects(), c.slow + 64);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(gwtest::Scrape(port()), "metrics GET \n") << i;
  }
}

TEST_F(HttpServerTest, OneAddressPastItsBoundClosesItsOwnConnections) {
  gw::HttpOptions options;
  options.max_connections = 8;
  options.max_per_peer = 3;
  options.request_timeout = 60s;  // the idle ones stay
  Start(options);
  // Kept alive after an answer, oldest first: three from 127.0.0.2, then
  // six from 127.0.0.1, one more than the server holds in all.
  const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
  std::vector<int> other, own;
  for (int i = 0; i < 9; ++i) {
    const int fd = ConnectFrom(port(), INADDR_LOOPBACK + (i < 3 ? 1 : 0));
    ASSERT_GE(fd, 0);
    (i < 3 ? other : own).push_back(fd);
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL),
              ssize_t(get.size()));
    ASSERT_EQ(ReadAnswer(fd).body, "metrics GET \n") << i;
  }
  // Each of 127.0.0.1's past its third closed its own oldest; the other
  // address's, older still, stay.
  const auto closed = [](int fd, int within_ms) {
    bool c = false;
    ReadToClose(fd, &c, within_ms);
    return c;
  };
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(closed(own[i], kWaitMs)) << i;
  for (size_t i = 3; i < 6; ++i) EXPECT_FALSE(closed(own[i], 50)) << i;
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(closed(other[i], 50)) << i;
  for (int fd : other) close(fd);
  for (int fd : own) close(fd);
}

// The program keeps its server across a reload that replaces the sinks
// behind it: a path's handler replaced while the server runs answers the
// next request, on a connection kept alive from before too; a request
// already in the old handler ends with it, its captures alive until then.
TEST_F(HttpServerTest, AHandlerReplacedWhileServingAnswersFromThen) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  server_->Handle("/metrics", [&, old = std::string(4096, 'o')](
                                  const gw::HttpRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return go; });
    gw::HttpResponse r;
    r.body = old.substr(0, 3) + "\n";
    return r;
  });
  TcpClient kept(port());
  ASSERT_TRUE(kept.connected);
  const auto send_get = [&kept] {
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    return send(kept.fd, get.data(), get.size(), MSG_NOSIGNAL) ==
           ssize_t(get.size());
  };
  ASSERT_TRUE(send_get());
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                            [&] { return entered; }));
  }
  // Replaced while the old one runs, from another thread than the server's.
  server_->Handle("/metrics", [](const gw::HttpRequest&) {
    gw::HttpResponse r;
    r.body = "new\n";
    return r;
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
    cv.notify_all();
  }
  EXPECT_EQ(ReadAnswer(kept.fd).body, "ooo\n");
  ASSERT_TRUE(send_get());
  EXPECT_EQ(ReadAnswer(kept.fd).body, "new\n");
  // A path added while running is served too.
  server_->Handle("/status.json", [](const gw::HttpRequest&) {
    gw::HttpResponse r;
    r.body = "{}";
    return r;
  });
  EXPECT_EQ(Request("GET /status.json HTTP/1.0\r\n\r\n")
                .rfind("HTTP/1.1 200 OK\r\n", 0),
            0u);
}

TEST(HttpServer, StartFailsOnAPortTaken) {
  int taken = 0;
  const int fd = gwtest::ListenLoopback(&taken);
  gw::HttpServer server;
  std::string error;
  EXPECT_FALSE(server.Start("127.0.0.1:" + std::to_string(taken), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(server.port(), 0);
  close(fd);
}

TEST(HttpServer, StartFailsOnABadAddress) {
  for (const char* listen : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                             "[::1", "::1:80", "127.0.0.1:x"}) {
    SCOPED_TRACE(listen);
    gw::HttpServer server;
    std::string error;
    EXPECT_FALSE(server.Start(listen, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(server.port(), 0);
  }
}

}  // namespace
