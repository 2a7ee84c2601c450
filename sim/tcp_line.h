// SPDX-License-Identifier: Apache-2.0
// A transparent serial server over TCP: a host connects to tcp://HOST:PORT
// and the bytes go to the meters and back as on a serial line. A TcpLine
// serves one connection at a time, the next waiting in the listen queue
// until the peer closes or a HangUp() step drops it; a TcpServer serves
// several at once, as a serial server that takes several masters.
#ifndef DLT645_SIM_TCP_LINE_H
#define DLT645_SIM_TCP_LINE_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line.h"

namespace dlt645sim {

class TcpLine : public Line {
 public:
  // Listens on HOST (a name or an address, IPv6 in brackets or not) and
  // PORT; port 0 takes a free one. Throws std::runtime_error when it
  // cannot.
  explicit TcpLine(Responder responder, LineOptions options = {},
                   const std::string& host = "127.0.0.1", int port = 0);
  ~TcpLine() override;

  int port() const { return port_; }
  // "tcp://HOST:PORT" with the port actually bound.
  const std::string& url() const { return url_; }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  bool Connect();

  int listen_ = -1;
  int port_ = 0;
  std::string url_;
  std::atomic<int> connections_{0};
};

// Every connection is a line of its own onto the same meters, served beside
// the others: the responder is called from each connection's thread, so it
// must be thread-safe (a Bus's and a Meter's are). Up to `max_clients`
// connections are served; one past them is closed at once, told to
// `refused` with its peer ("127.0.0.1:40000") first. A HangUp() step drops
// its own connection only.
class TcpServer {
 public:
  using Refused = std::function<void(const std::string& peer)>;
  // As TcpLine's; throws std::runtime_error when it cannot listen.
  TcpServer(Line::Responder responder, LineOptions options,
            const std::string& host = "127.0.0.1", int port = 0,
            int max_clients = 16, Refused refused = nullptr);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  const std::string& url() const { return url_; }
  // Connections served so far, and those closed for want of room.
  int connections() const { return connections_; }
  int refusals() const { return refusals_; }
  // Stops taking connections and serving them, and waits for every
  // thread; also done on destruction.
  void stop();

 private:
  class Connection;
  void Accept();
  void Take(int s);

  Line::Responder responder_;
  LineOptions options_;
  const int max_clients_;
  Refused refused_;
  int listen_ = -1;
  int port_ = 0;
  std::string url_;
  int wake_ = -1;  // readable once stop() has been called
  std::atomic<int> connections_{0};
  std::atomic<int> refusals_{0};
  std::vector<std::unique_ptr<Connection>> lines_;  // the accept thread's
  std::thread thread_;
};

}  // namespace dlt645sim

#endif
