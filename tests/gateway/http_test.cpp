// SPDX-License-Identifier: Apache-2.0
// The gateway's HTTP server on a port of 127.0.0.1: what it answers, and
// that slow, idle and too many clients cost it a connection, never the
// answers to others.
#include "http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    const char* body;  // "" for none
    const char* header = "";
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK", "metrics GET \n",
       "Content-Length: 13\r\n"},
      // HEAD: the headers of the GET, no body.
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", "",
       "Content-Length: 14\r\n"},
      {"GET /metrics?debug=1 HTTP/1.0", "HTTP/1.1 200 OK",
       "metrics GET debug=1\n"},
      {"GET http://127.0.0.1:9645/metrics HTTP/1.1", "HTTP/1.1 200 OK",
       "metrics GET \n"},
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "<p>page</p>",
       "Content-Type: text/html; charset=utf-8\r\n"},
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "<p>page</p>",
       "Cache-Control: no-store\r\n"},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "GET or HEAD only\n", "Allow: GET, HEAD\r\n"},
      {"DELETE /nothing HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "GET or HEAD only\n"},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", "Not found\n"},
      {"HEAD /status.json HTTP/1.1", "HTTP/1.1 404 Not Found", ""},
      {"GET /metrics HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported",
       "HTTP Version Not Supported\n"},
      {"GET /metrics", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET metrics HTTP/1.1", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = Request(
        std::string(c.request) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
    EXPECT_EQ(reply.substr(end + 4), c.body);
    EXPECT_NE(reply.find(c.header), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Start();
  TcpClient client(port());
  ASSERT_TRUE(client.connected);
  // Three requests in one write (an empty line before the second is
  // passed over); an HTTP/1.1 connection stays open.
  const std::string three =
      "GET /metrics?1 HTTP/1.1\r\nHost: x\r\n\r\n\r\n"
      "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /metrics?3 HTTP/1.1\r\nHost: x\r\n\r\n";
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
  // Ten idle connections: the newest four are kept, the others closed.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<TcpClient>(port()));
    ASSERT_TRUE(idle.back()->connected);
    // In order: each is accepted before the next.
    std::this_thread::sleep_for(10ms);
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
