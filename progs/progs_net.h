// SPDX-License-Identifier: Apache-2.0
// progs_net.h - HOST:PORT as every program takes it: a bus's tcp:// and
// listen:// device, the broker of mqtt.url, the metrics' listener,
// dlt645-sim's --listen and --connect. The library reads its own device
// texts (src/link): it does not use the programs' helpers.
//
// Build: progs_net.cpp (dlt645progs).
#ifndef DLT645_PROGS_NET_H
#define DLT645_PROGS_NET_H

#include <string>
#include <string_view>

namespace progs {

// What a HOST:PORT may hold beyond a HOST (a name, an IPv4 address or an
// IPv6 one in brackets) and a PORT from 1 to 65535.
struct HostPortForm {
  // Port 0: a listener that lets the kernel choose.
  bool free_port = false;
  // No HOST (":8080", "[]:8080"): a listener on every address.
  bool any_host = false;
  // The port of a text that ends at its HOST (mqtt://HOST); 0 where the
  // port must be given.
  int default_port = 0;
};

// Where the programs connect, and a bus's listener: port 1 to 65535.
constexpr HostPortForm kPeer{};
// dlt645-sim's --listen: port 0 takes a free one.
constexpr HostPortForm kFreePort{true, false, 0};
// The HTTP listener: any address or a free port.
constexpr HostPortForm kAnyListener{true, true, 0};
// HOST or HOST:PORT, `port` where none is given.
constexpr HostPortForm OrPort(int port) { return {false, false, port}; }

// Splits HOST:PORT or [IPv6]:PORT into *host (without brackets) and
// *port. False, both left as they were, for anything else: an IPv6
// address without brackets (which of "::1:80" is the port?), a port out
// of range or not all digits, a missing host, text after the port, a HOST
// with a '/', '@', '[', ']' or blank in it.
bool SplitHostPort(std::string_view text, std::string* host, int* port,
                   const HostPortForm& form = kPeer);

}  // namespace progs

#endif
