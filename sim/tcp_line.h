// A transparent serial server over TCP: a host connects to tcp://HOST:PORT
// and the bytes go to the meters and back as on a serial line. One
// connection is served at a time; the next waits in the listen queue until
// the peer closes or a HangUp() step drops it.
#ifndef DLT645_SIM_TCP_LINE_H
#define DLT645_SIM_TCP_LINE_H

#include <string>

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

}  // namespace dlt645sim

#endif
