// SPDX-License-Identifier: Apache-2.0
// http.h - the gateway's small HTTP/1.1 server: GET and HEAD on a table of
// paths, for the metrics endpoint and the pages beside it.
//
// One thread polls the listening socket and every connection, all
// non-blocking, so a client that is slow, idle or gone costs a slot and
// never a thread. Bounds: at most `max_connections` at once and
// `max_per_peer` from one address. When full, a new connection closes
// one that has had its chance: an answered one still closing, else the
// oldest idle kept-alive one, else the one whose unfinished request began
// first, else the answer that last made progress longest ago; a
// connection is never closed for another before its first turn of the
// loop (it may have its whole request in), so a client that sends its
// request at once is answered however many others trickle theirs (the
// kernel hands a connection over with its first bytes, one that sends
// nothing after a second or so). A request head of at most
// `max_request` bytes, complete within `request_timeout` of its first byte
// (of the connection's opening for the first request); a kept-alive
// connection closed after `idle_timeout` without a request; an answer that
// the client stops taking closed after `request_timeout` without progress.
// Keep-alive as HTTP/1.1 has it (and HTTP/1.0 with "Connection: keep-alive"),
// pipelined requests answered in order. Other methods get 405, other paths 404,
// a request with a body is answered and its connection closed.
//
// A request whose Host names this server by something it does not know
// as its own gets 421: a page elsewhere that makes a browser resolve its
// own name to this server's address (DNS rebinding) is refused before a
// handler sees it. Known: any numeric address (a browser names one only
// when it was given that address), "localhost", the host the server
// listens on, the machine's host name (its first label, and that label
// under ".local"), and `hosts`. No Host at all (HTTP/1.0) is served.
// Every answer carries "X-Content-Type-Options: nosniff".
//
// Handlers run on the server's thread: they must be quick and must not
// block (a scrape serialises a snapshot; it never waits for a bus). The
// program owns the server (main.cpp); the sinks only hand it handlers, so
// a handler owns what it writes from: a reload may replace the sink that
// made it while the server, its listener and its connections stay.
//
// Build: http.cpp; Threads.
#ifndef DLT645_GATEWAY_HTTP_H
#define DLT645_GATEWAY_HTTP_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gw {

struct HttpRequest {
  std::string method;  // GET or HEAD (the others never reach a handler)
  std::string path;    // without the query
  std::string query;   // after '?', "" for none
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;  // dropped for HEAD (its length still sent)
  // More header fields ("Content-Security-Policy", "Cache-Control"), as
  // given: names and values must hold no CR or LF.
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpOptions {
  size_t max_connections = 64;
  // A browser opens 6 to a server; a scraper one or two; others behind one
  // NAT share an address.
  size_t max_per_peer = 16;
  size_t max_request = 8192;  // bytes of a request line and its headers
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds idle_timeout{60000};
  // Host names served beside the ones known by default (above), without a
  // port; compared without case and a final dot.
  std::vector<std::string> hosts;
};

class HttpServer {
 public:
  explicit HttpServer(HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `path` (exactly: "/metrics", "/") with `handler`, in place of
  // the one it had. At any time, from any thread: a request being answered
  // ends with the handler it began with, which is kept until then.
  void Handle(const std::string& path, HttpHandler handler);

  // Listens on `listen` (HOST:PORT, [IPv6]:PORT, a numeric host or a name
  // the system resolves, port 0 picks a free one) and starts serving;
  // false with a reason in *error when it cannot.
  bool Start(const std::string& listen, std::string* error);
  // Closes the listener and every connection (also done by the destructor).
  void Stop();
  // The port listened on; 0 when not listening.
  int port() const { return port_; }

 private:
  struct Loop;

  struct Routes {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const HttpHandler>> handlers;
  };

  const HttpOptions options_;
  // Shared with the loop, which copies a handler's pointer under the lock
  // and calls it outside: a handler replaced meanwhile lives until then.
  const std::shared_ptr<Routes> routes_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace gw

#endif
