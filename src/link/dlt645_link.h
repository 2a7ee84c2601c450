// SPDX-License-Identifier: Apache-2.0
// dlt645_link.h - a line to meters: bytes out and bytes in, whatever
// carries them. A serial port, a TCP connection to a transparent serial
// server and a DTU that dials in sit behind the same small table of
// operations; frames are the same on all, so a link carries bytes only.
// Every wait takes a deadline on the clock of deadline.h. (Named so that it
// cannot be taken for the C library's <link.h>.)
#ifndef DLT645_LINK_DLT645_LINK_H
#define DLT645_LINK_DLT645_LINK_H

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
struct PeerState;
struct WaitSet;

// What a link watches while input is awaited: a descriptor, its events,
// and until when.
struct LinkWait {
  int fd;
  short events;
  int64_t until;
};

// Every operation returns at once: the waits are the driver's (exchange.h,
// on a WaitSet), so that one thread can hold many lines.
struct LinkOps {
  // Hands the device what it takes now: ok with *sent >= 1 bytes, timeout
  // when it takes none now (then the line is watched for POLLOUT),
  // hang_up, error.
  LinkStatus (*send)(Link*, const uint8_t* bytes, int n, int* sent);
  // Bytes handed over that have not left yet (a serial port's output
  // queue): 0 once they have, or where nothing queues; -1 when the link
  // cannot tell.
  int (*queued)(Link*);
  // Whether input is there without watching for it: ok when some is (a
  // read will find it), timeout when it has to be awaited (*w: what to
  // watch, until `deadline` or earlier, when the link has work of its own
  // then), hang_up, error.
  LinkStatus (*await_input)(Link*, int64_t deadline, int64_t now, LinkWait* w);
  // The watch of await_input ended: its descriptor's revents, 0 when its
  // time came (or a signal cut it short). ok: input to read; timeout: none
  // yet; hang_up; error.
  LinkStatus (*input_event)(Link*, short revents, int64_t now);
  // Reads up to max bytes of what is there (*got >= 1 on ok); timeout when
  // nothing is.
  LinkStatus (*read)(Link*, uint8_t* bytes, int max, int* got);
  // Drops input that has arrived and not been read.
  void (*discard_input)(Link*);
  void (*close)(Link*);

  // The line's peer. A DTU dials in to a listen:// link, and its line is
  // the connection taken last; the line of any other link is the one it
  // opened, always up for these, with nothing to watch between operations
  // and no counters (the opened_* functions below).
  //
  // Takes waiting peers and what they have sent, without waiting: true
  // when the line is up.
  bool (*take_peer)(Link*);
  // Whether the line is up, as last seen (no system call).
  bool (*line_up)(const Link*);
  // What take_peer waits for between operations, added to ws.
  void (*watch_peers)(Link*, WaitSet* ws);
  // What the link knows of its peers; all zero where none dial in.
  void (*peer_state)(const Link*, PeerState* out);
};

struct Link {
  const LinkOps* ops;
  int fd;       // -1 when closed
  int err;      // errno of the last failure
  int char_us;  // one character on the line (serial), for waits
  void* impl;   // what a link keeps beside its descriptor (listen.cpp)
  // Watched beside the line in every wait, never read: readable, it cuts
  // the wait short (canceled). -1 for none. The open functions leave it.
  int cancel_fd = -1;
  // The wait set of an event loop's driver, told of every descriptor the
  // link closes (link_close_fd); null for none. The open functions leave
  // it.
  WaitSet* waits = nullptr;
};

// Closes a descriptor of the link, dropping it from link->waits first.
void link_close_fd(Link* link, int fd);

// Waits until input is there (ok) or `deadline` passes (timeout), as one
// watch of await_input: a signal may end it early with timeout; canceled
// once Link::cancel_fd is readable.
LinkStatus link_wait(Link* link, int64_t deadline);

// Whether the cancel descriptor is readable now.
bool link_canceled(Link* link);

// The peer operations of a link whose line is the one it opened.
bool opened_take_peer(Link* link);
bool opened_line_up(const Link* link);
void opened_watch_peers(Link* link, WaitSet* ws);
void opened_peer_state(const Link* link, PeerState* out);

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
  canceled,     // Link::cancel_fd became readable while connecting
  in_progress,  // a connect goes on (tcp_connect_start)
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

// Hands the connected socket link->fd what it takes now, as
// LinkOps::send says: a peer that has gone (EPIPE, ECONNRESET) is hang_up,
// never a SIGPIPE. tcp:// and listen:// send so.
LinkStatus socket_send(Link* link, const uint8_t* bytes, int n, int* sent);
// Drops what the connected socket fd holds now, and no more: a peer that
// never stops sending does not keep the caller here. A closed peer is left
// for the next read to find.
void socket_discard(int fd);

// Connects to "tcp://HOST:PORT" (HOST a name, an IPv4 address or [an IPv6
// address]) in steps, for an event loop. tcp_connect_start resolves HOST
// at once (a name may block in the resolver; an address never does) and
// starts connecting: in_progress with link->fd to watch for POLLOUT until
// c->deadline, then tcp_connect_step with its revents (0 when the time
// came); or it ends at once: ok (connected) or the failure. Each address
// the name has is tried in turn. tcp_connect_end drops a connect that is
// still going on (and frees what it holds).
struct TcpConnect {
  struct addrinfo* found;     // null once ended
  const struct addrinfo* at;  // the address being tried
  int64_t deadline;
};
OpenStatus tcp_connect_start(Link* link, const char* url, int64_t deadline,
                             TcpConnect* c);
OpenStatus tcp_connect_step(Link* link, TcpConnect* c, short revents,
                            int64_t now);
void tcp_connect_end(Link* link, TcpConnect* c);
// True for a device text that names a serial server.
bool is_tcp_url(const char* device);

// A DTU that dials in: "listen://HOST:PORT" (listen.cpp). The link listens
// there; its line is the one accepted connection, taken as the link is
// used: LinkOps::take_peer (before each exchange, and while waiting for a
// DTU) takes waiting connections, write, wait and read act on the line
// alone. The texts may be empty, at most kMaxListenText bytes each (more
// are cut).
constexpr int kMaxListenText = 64;
// How long a connection has to send its registration.
constexpr int kRegistrationMs = 10000;
struct ListenSettings {
  const char* registration;  // sent first by the DTU on each connection
  const char* heartbeat;     // sent by the DTU between exchanges
  int registration_ms = 0;   // 0 for kRegistrationMs
  // The peers taken (allow_from_valid's text); null or "" for any.
  const char* allow_from = nullptr;
  // A peer address whose connection would replace the line again within
  // this long of its last is closed (held off), and the wait doubles with
  // each one closed, to redial_max_ms; 0 for kRedialMinMs, kRedialMaxMs.
  int redial_min_ms = 0;
  int redial_max_ms = 0;
};
// The peers a listen:// link takes: addresses and networks (IPv4 or IPv6,
// "ADDRESS" or "ADDRESS/PREFIX"), separated by commas or spaces; at most
// kMaxAllowFrom. True for such a text (null and "" too: any peer).
constexpr int kMaxAllowFrom = 16;
constexpr int kMaxAllowFromText = 1024;
bool allow_from_valid(const char* text);
constexpr int kRedialMinMs = 2000;
constexpr int kRedialMaxMs = 64000;
// Listens on HOST:PORT (port 0 is bad_port); on failure nothing stays open.
OpenStatus listen_open(Link* link, const char* url, const ListenSettings& s);
bool is_listen_url(const char* device);
// What a listen:// link's peer operations see (LinkOps::peer_state).
constexpr int kMaxPeerAddressText = 64;
struct PeerState {
  bool connected;
  char peer[kMaxPeerAddressText];  // "192.0.2.7:40112", "[::1]:5000"
  double since;                    // CLOCK_REALTIME seconds
  unsigned long accepted;
  unsigned long refused;
  char refused_peer[kMaxPeerAddressText];  // the last closed, for any reason
  unsigned long not_allowed;               // closed at once: not in allow_from
  unsigned long held_off;  // closed: its address redialled too soon
  // Became the line, from another address, while the one before still
  // answered: its last request had drawn bytes of a reply.
  unsigned long takeovers;
};
}  // namespace dlt645

#endif
