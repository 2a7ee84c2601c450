// SPDX-License-Identifier: Apache-2.0
// HTTP requests to 127.0.0.1:port (GET /metrics), for the gateway's tests.
#ifndef DLT645_TESTS_GATEWAY_SCRAPE_H
#define DLT645_TESTS_GATEWAY_SCRAPE_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace gwtest {

// Sends `request` to 127.0.0.1:port and returns all that comes back until
// the server closes the connection ("" when nobody answers). `wait_ms`
// bounds each wait for more bytes (it only catches a hang).
inline std::string Request(int port, const std::string& request,
                           int wait_ms = 10000) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          ssize_t(request.size())) {
    pollfd p = {fd, POLLIN, 0};
    char chunk[4096];
    ssize_t n;
    while (poll(&p, 1, wait_ms) > 0 && (n = read(fd, chunk, sizeof chunk)) > 0)
      reply.append(chunk, size_t(n));
  }
  close(fd);
  return reply;
}

// The body of the answer to GET /metrics, or "" when nobody answers or the
// answer is not 200.
inline std::string Scrape(int port, int wait_ms = 10000) {
  const std::string reply = Request(
      port, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", wait_ms);
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos || (reply.rfind("HTTP/1.1 200", 0) != 0 &&
                                    reply.rfind("HTTP/1.0 200", 0) != 0))
    return "";
  return reply.substr(body + 4);
}

}  // namespace gwtest

#endif
