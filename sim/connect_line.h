// SPDX-License-Identifier: Apache-2.0
// A cellular DTU on the meters' bus: it dials the host at HOST:PORT
// (which listens, as listen://HOST:PORT) and carries the bus on that
// connection. On every connection it first sends its registration text,
// while idle it sends its heartbeat text every so often, and when the
// connection drops (the host closes it, or a HangUp() step) or cannot be
// made it dials again a second later, until stopped.
#ifndef DLT645_SIM_CONNECT_LINE_H
#define DLT645_SIM_CONNECT_LINE_H

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "line.h"

namespace dlt645sim {

struct DtuOptions {
  std::string registration;  // sent first on each connection; "" for none
  std::string heartbeat;     // sent while idle; "" for none
  int heartbeat_ms = 30000;  // idle time before each heartbeat
  int redial_ms = 1000;      // after a drop or a failed attempt
  // The IPv4 address it dials from ("127.0.0.2", to be a peer of its own
  // on loopback); "" for the system's choice.
  std::string source;
};

class ConnectLine : public Line {
 public:
  // Dials HOST (a name or an address, IPv6 in brackets or not) and PORT
  // (1 to 65535) on the line's thread. Throws std::runtime_error when HOST
  // does not resolve.
  ConnectLine(Responder responder, LineOptions options, const std::string& host,
              int port, DtuOptions dtu = {});
  ~ConnectLine() override;

  // "listen://HOST:PORT": the device text of the host it dials.
  const std::string& url() const { return url_; }
  // Connections made so far.
  int connections() const { return connections_; }

 private:
  struct Address {
    sockaddr_storage addr;
    socklen_t len;
  };
  bool Connect();
  int Dial(const Address& a);

  DtuOptions dtu_;
  std::vector<Address> addresses_;
  std::string url_;
  bool dialled_ = false;  // by the line's thread
  std::atomic<int> connections_{0};
};

}  // namespace dlt645sim

#endif
