// link.h - a line to meters: bytes out and bytes in, whatever carries them.
// A serial port and a TCP connection to a transparent serial server sit
// behind the same small table of operations; frames are the same on both,
// so a link carries bytes only. Every wait takes a deadline on the clock of
// deadline.h.
#ifndef DLT645_LINK_LINK_H
#define DLT645_LINK_LINK_H

#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <termios.h>

namespace dlt645 {

enum class LinkStatus {
  ok,
  timeout,   // the deadline passed (write), or nothing to read yet (read, wait)
  hang_up,   // end of input: the device is gone, the peer closed
  error,     // Link::err holds errno
  canceled,  // Link::cancel_fd is readable (write, wait)
};

struct Link;

struct LinkOps {
  // Writes all n bytes by `deadline` and, on a serial line, waits until the
  // kernel's output queue is empty. *sent is what the device took.
  LinkStatus (*write)(Link*, const uint8_t* bytes, int n, int64_t deadline,
                      int* sent);
  // Waits until input is there (ok) or `deadline` passes (timeout); a
  // signal may end the wait early with timeout. Every wait of a link (and
  // of the exchange on it) ends with canceled once Link::cancel_fd is
  // readable.
  LinkStatus (*wait)(Link*, int64_t deadline);
  // Reads up to max bytes of what is there (*got >= 1 on ok); timeout when
  // nothing is.
  LinkStatus (*read)(Link*, uint8_t* bytes, int max, int* got);
  // Drops input that has arrived and not been read.
  void (*discard_input)(Link*);
  void (*close)(Link*);
};

struct Link {
  const LinkOps* ops;
  int fd;       // -1 when closed
  int err;      // errno of the last failure
  int char_us;  // one character on the line (serial), for waits
  void* impl;   // what a link keeps beside its descriptor (listen.cpp)
  // Polled beside the line in every wait, never read: readable, it cuts
  // the wait short (canceled). -1 for none. The open functions leave it.
  int cancel_fd = -1;
};

// poll() on fds[0 .. n-1] and, where set, the link's cancel descriptor
// (fds has room for n + 1), until `deadline`: canceled when that is
// readable (whatever else is), ok when one of fds has events (their
// revents say which), timeout when the deadline passes or a signal ends
// the wait, error (link->err) when poll() fails.
LinkStatus link_poll(Link* link, struct pollfd* fds, int n, int64_t deadline);
// Sleeps until `deadline`, or until canceled: ok or canceled.
LinkStatus link_sleep(Link* link, int64_t deadline);
// Whether the cancel descriptor is readable now.
bool link_canceled(Link* link);

enum class OpenStatus {
  ok,
  no_device,         // open() failed (err)
  not_a_terminal,    // tcgetattr() failed (err)
  settings_refused,  // tcsetattr() failed (err)
  rs485_refused,     // TIOCSRS485 failed (err)
  bad_address,       // not tcp://HOST:PORT
  bad_port,          // no port, or one outside 1 to 65535
  unknown_host,      // HOST does not resolve
  connect_failed,    // err
  connect_timeout,
  canceled,  // Link::cancel_fd became readable while connecting
};

struct SerialSettings {
  speed_t speed;   // B2400 and so on
  int bits_per_s;  // the same speed as a number, for waits
  int bits;        // 7 or 8; any other value gives 5-bit characters
  char parity;     // 'E', 'O', 'N'; another letter: none
  int stop;        // 1 or 2; another value: 1
  bool rs485;      // kernel RS-485 mode, RTS on while sending
  int rts_before_ms;
  int rts_after_ms;
};

// Speeds a serial link knows: 1200 to 460800 bit/s. False for another.
bool serial_speed(int bits_per_s, speed_t* out);

// Opens `path` without becoming its controlling terminal and without
// waiting for carrier detect, in non-blocking mode, closed on exec; applies
// raw mode from a zeroed record (VMIN 1, VTIME 0) after dropping pending
// input. On failure nothing stays open and link->err tells why.
OpenStatus serial_open(Link* link, const char* path, const SerialSettings& s);

// "HOST:PORT" into its host (a name or an address, the brackets of [an
// IPv6 address] removed; room for kMaxHostLen + 1 bytes) and its port's
// digits (room for kMaxPortLen + 1), the port 1 to 65535: bad_address or
// bad_port otherwise. tcp:// and listen:// texts follow the same rules.
constexpr int kMaxHostLen = 255;
constexpr int kMaxPortLen = 5;
OpenStatus split_host_port(const char* text, char* host, char* port);
// The addresses of "HOST:PORT" (split as above) for a TCP socket to
// connect to, or where `passive`, to listen on: ok with *found to free
// with freeaddrinfo(), the split's failure, or unknown_host.
OpenStatus resolve_host_port(const char* text, bool passive,
                             struct addrinfo** found);

// Writes all n bytes to the connected socket link->fd by `deadline`, as
// LinkOps::write says: a peer that has gone (EPIPE, ECONNRESET) is hang_up,
// never a SIGPIPE. tcp:// and listen:// write so.
LinkStatus socket_write(Link* link, const uint8_t* bytes, int n,
                        int64_t deadline, int* sent);

// Connects to "tcp://HOST:PORT" by `deadline` (HOST a name, an IPv4
// address or [an IPv6 address]).
OpenStatus tcp_open(Link* link, const char* url, int64_t deadline);
// True for a device text that names a serial server.
bool is_tcp_url(const char* device);

// A DTU that dials in: "listen://HOST:PORT" (listen.cpp). The link listens
// there; its line is the one accepted connection, taken as the link is
// used: listen_has_peer (before each exchange) and listen_wait_peer take
// waiting connections, write, wait and read act on the line alone. The
// texts may be empty, at most kMaxListenText bytes each (more are cut).
constexpr int kMaxListenText = 64;
// How long a connection has to send its registration.
constexpr int kRegistrationMs = 10000;
struct ListenSettings {
  const char* registration;  // sent first by the DTU on each connection
  const char* heartbeat;     // sent by the DTU between exchanges
  int registration_ms = 0;   // 0 for kRegistrationMs
};
// Listens on HOST:PORT (port 0 is bad_port); on failure nothing stays open.
OpenStatus listen_open(Link* link, const char* url, const ListenSettings& s);
bool is_listen_url(const char* device);
// Takes waiting connections and what they have sent, without waiting: true
// when a DTU's connection is the line.
bool listen_has_peer(Link* link);
// Waits until a DTU's connection is the line (ok), `deadline` passes
// (timeout), or the link's cancel descriptor is readable (canceled).
LinkStatus listen_wait_peer(Link* link, int64_t deadline);
constexpr int kMaxPeerAddressText = 64;
struct PeerState {
  bool connected;
  char peer[kMaxPeerAddressText];  // "192.0.2.7:40112", "[::1]:5000"
  double since;                    // CLOCK_REALTIME seconds
  unsigned long accepted;
  unsigned long refused;
  char refused_peer[kMaxPeerAddressText];
};
// All zero for a link that is not listening.
void listen_peer_state(const Link* link, PeerState* out);

}  // namespace dlt645

#endif
