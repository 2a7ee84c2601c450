// SPDX-License-Identifier: Apache-2.0
// listen.cpp - a DTU that dials in, as a link. A cellular DTU opens a TCP
// connection to us and carries the RS-485 bus on it: what we send goes out
// on the bus, what the bus says comes back, with the DTU's heartbeat text
// among it now and then. The link listens, and its line is the connection
// that came last (and, where a registration text is set, sent it first):
// a DTU keeps one connection, so a new one means the old one is dead, as a
// half-open connection is after the cellular network dropped it.
//
// A registration text is an identifier, not a secret: anyone who learns it
// can dial in. So peers outside allow_from are closed at accept, and an
// address that keeps replacing the line is held off (its redials closed
// for a wait that doubles with each), so that a peer redialling in a loop
// cannot keep the bus from its DTU. A connection from another address
// that replaces a line whose last request was answered is counted as a
// takeover: that line was not dead. Whether the meters behind a new connection
// are the configured ones is for the reader to prove (the gateway reads their
// numbers back).
//
// Connections are taken only in the link's take_peer, not during an
// exchange, where only the line matters. Link::fd is the line
// (-1 for none); the listening socket, the connections still to send
// their registration and the counters are in a Listener at Link::impl.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "deadline.h"
#include "dlt645_link.h"
#include "heartbeat.h"
#include "waitset.h"

namespace dlt645 {

namespace {

constexpr char kScheme[] = "listen://";
constexpr int kSchemeLen = sizeof kScheme - 1;
// Connections accepted and still to send their registration; the oldest
// is closed (refused) for one more.
constexpr int kMaxCandidates = 8;
constexpr int kBacklog = 8;
// What one read of the line takes from the socket.
constexpr int kChunk = 256;
// Out of descriptors, a waiting connection cannot be taken and keeps the
// listening socket readable: it is tried again after this long.
constexpr int kAcceptRetryMs = 100;
// Quiet on the line this long settles what the heartbeat filter holds: a
// DTU sends a heartbeat in one piece, and a reply's pieces come closer.
constexpr int kQuietMs = 50;

// Peer addresses whose redials are remembered; the one longest quiet
// makes room for another.
constexpr int kRedialPeers = 16;

static_assert(kMaxListenText <= kMaxHeartbeatLen, "a heartbeat fits");

// A peer's address as 16 bytes, IPv4 mapped into IPv6, so that one rule
// compares both families (and a dual-stack socket's IPv4 peers).
struct PeerKey {
  uint8_t b[16];
};

struct Network {
  PeerKey addr;
  int prefix;  // leading bits of addr that must match, of 128
};

struct Redial {
  PeerKey key;
  int64_t last_try;  // when one of its connections last came for the line
  int hold_ms;       // one within this of the last is held off
  bool used;
};

struct Candidate {
  int fd;
  int64_t deadline;  // of its registration
  int matched;       // bytes of the registration received
  PeerKey key;
  char peer[kMaxPeerAddressText];
};

struct Listener {
  int listen_fd;
  uint8_t registration[kMaxListenText];
  int registration_len;
  int registration_ms;
  Candidate candidates[kMaxCandidates];  // the oldest first
  int candidate_count;
  bool accept_failed;  // the last accept found no descriptor to take it
  HeartbeatFilter filter;
  // What the filter has passed and the reader has not taken yet.
  uint8_t passed[kChunk + kHeartbeatHeldMax];
  int passed_at;
  int passed_len;
  // While the filter holds bytes: when the line, quiet until then, settles
  // them.
  int64_t quiet_until;
  // The line's last request drew bytes (a takeover if it is replaced).
  bool line_answered;
  PeerKey line_key;  // the line's address
  Network allow[kMaxAllowFrom];
  int allow_count;  // 0: any peer
  Redial redials[kRedialPeers];
  int redial_min_ms;
  int redial_max_ms;
  PeerState state;
};

Listener* listener(const Link* link) {
  return static_cast<Listener*>(link->impl);
}

LinkStatus failed(Link* link, int err) {
  link->err = err;
  return LinkStatus::error;
}

int text_len(const char* text) {
  if (text == nullptr) return 0;
  const size_t n = strlen(text);
  return n > size_t(kMaxListenText) ? kMaxListenText : int(n);
}

// "192.0.2.7:40112", "[2001:db8::1]:5000"; an IPv4 address mapped into
// IPv6 (a dual-stack socket's) as IPv4.
void address_text(const struct sockaddr_storage& a, char* out) {
  char ip[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  bool v6 = false;
  if (a.ss_family == AF_INET) {
    const struct sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const struct sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      v6 = true;
    }
  }
  snprintf(out, kMaxPeerAddressText, v6 ? "[%s]:%u" : "%s:%u", ip, port);
}

PeerKey key_of(const struct sockaddr_storage& a) {
  PeerKey k = {};
  if (a.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
    k.b[10] = k.b[11] = 0xFF;
    memcpy(k.b + 12, &in->sin_addr, 4);
  } else if (a.ss_family == AF_INET6) {
    memcpy(k.b, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
  }
  return k;
}

bool same_key(const PeerKey& a, const PeerKey& b) {
  return memcmp(a.b, b.b, sizeof a.b) == 0;
}

bool in_network(const PeerKey& k, const Network& n) {
  const int whole = n.prefix / 8;
  if (memcmp(k.b, n.addr.b, size_t(whole)) != 0) return false;
  const int bits = n.prefix % 8;
  if (bits == 0) return true;
  const uint8_t mask = uint8_t(0xFF << (8 - bits));
  return (k.b[whole] & mask) == (n.addr.b[whole] & mask);
}

// "192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1" (len bytes of text).
bool parse_network(const char* text, int len, Network* out) {
  char buf[INET6_ADDRSTRLEN + 5];
  if (len <= 0 || len >= int(sizeof buf)) return false;
  memcpy(buf, text, size_t(len));
  buf[len] = '\0';
  char* slash = strchr(buf, '/');
  int prefix = -1;
  if (slash != nullptr) {
    *slash = '\0';
    const char* d = slash + 1;
    if (*d == '\0' || strlen(d) > 3) return false;
    prefix = 0;
    for (; *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') return false;
      prefix = prefix * 10 + (*d - '0');
    }
  }
  *out = {};
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    if (prefix > 32) return false;
    out->addr.b[10] = out->addr.b[11] = 0xFF;
    memcpy(out->addr.b + 12, v4, 4);
    out->prefix = 96 + (prefix < 0 ? 32 : prefix);
    return true;
  }
  if (inet_pton(AF_INET6, buf, out->addr.b) == 1) {
    if (prefix > 128) return false;
    out->prefix = prefix < 0 ? 128 : prefix;
    return true;
  }
  return false;
}

// The networks of an allow_from text into out (room for kMaxAllowFrom):
// how many, or -1 for a text that is not one.
int parse_allow_from(const char* text, Network* out) {
  if (text == nullptr) return 0;
  if (strlen(text) > size_t(kMaxAllowFromText)) return -1;
  int n = 0;
  const char* p = text;
  for (;;) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return n;
    const char* end = p;
    while (*end != '\0' && *end != ',' && *end != ' ' && *end != '\t') ++end;
    if (n == kMaxAllowFrom || !parse_network(p, int(end - p), &out[n]))
      return -1;
    ++n;
    p = end;
  }
}

bool allowed(const Listener* l, const PeerKey& k) {
  if (l->allow_count == 0) return true;
  for (int i = 0; i < l->allow_count; ++i)
    if (in_network(k, l->allow[i])) return true;
  return false;
}

// The peer's redial record; with `make`, a new one (in the place of the
// one longest quiet) where it has none.
Redial* redial_of(Listener* l, const PeerKey& k, bool make) {
  Redial* quietest = &l->redials[0];
  for (Redial& r : l->redials) {
    if (r.used && same_key(r.key, k)) return &r;
    if (!r.used || (quietest->used && r.last_try < quietest->last_try))
      quietest = &r;
  }
  if (!make) return nullptr;
  *quietest = {};
  quietest->key = k;
  quietest->used = true;
  quietest->hold_ms = l->redial_min_ms;
  return quietest;
}

// Whether a connection from k that would take the line from another
// address must wait: its address tried that less than its hold ago. Each
// try within the hold doubles it, so a peer that redials in a loop is
// kept out for as long as it keeps at it, while a DTU that dials once
// after it was pushed off is taken. A peer quiet for the longest hold
// starts again from the least. A DTU dialling again replaces its own line
// at once (its old connection is dead), and with no line nobody starves.
// Whether held_off would hold k now, changing nothing: a connection still
// to register is held off at accept only then, and judged once it has.
bool in_hold(Link* link, const PeerKey& k, int64_t now) {
  Listener* l = listener(link);
  if (link->fd < 0 || same_key(l->line_key, k)) return false;
  const Redial* r = redial_of(l, k, false);
  return r != nullptr && now - r->last_try < r->hold_ms;
}

bool held_off(Link* link, const PeerKey& k, int64_t now) {
  Listener* l = listener(link);
  if (link->fd < 0 || same_key(l->line_key, k)) return false;
  Redial* r = redial_of(l, k, false);
  if (r == nullptr) {
    r = redial_of(l, k, true);
    r->last_try = now;
    return false;
  }
  const int64_t gap = now - r->last_try;
  r->last_try = now;
  if (gap >= r->hold_ms) {
    if (gap >= l->redial_max_ms) r->hold_ms = l->redial_min_ms;
    return false;
  }
  r->hold_ms =
      r->hold_ms * 2 < l->redial_max_ms ? r->hold_ms * 2 : l->redial_max_ms;
  return true;
}

double realtime_s() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void forget_input(Listener* l) {
  heartbeat_reset(&l->filter);
  l->passed_at = 0;
  l->passed_len = 0;
}

// The line is gone (or replaced): closed, no peer until the next one.
void drop_line(Link* link) {
  Listener* l = listener(link);
  link_close_fd(link, link->fd);
  link->fd = -1;
  l->state.connected = false;
  forget_input(l);
}

void become_line(Link* link, int fd, const PeerKey& key, const char* peer) {
  Listener* l = listener(link);
  // The DTU itself dialling again (a half-open line looks alive until a
  // request goes unanswered) is no takeover.
  if (link->fd >= 0 && l->line_answered && !same_key(l->line_key, key))
    ++l->state.takeovers;
  drop_line(link);
  l->line_answered = false;
  l->line_key = key;
  link->fd = fd;
  l->state.connected = true;
  memcpy(l->state.peer, peer, sizeof l->state.peer);
  l->state.since = realtime_s();
  ++l->state.accepted;
}

// Closes a connection not taken, counted in `count` (its address kept).
void turn_away(Link* link, int fd, const char* peer, unsigned long* count) {
  Listener* l = listener(link);
  link_close_fd(link, fd);
  ++*count;
  memcpy(l->state.refused_peer, peer, sizeof l->state.refused_peer);
}

void refuse(Link* link, int i) {
  Listener* l = listener(link);
  turn_away(link, l->candidates[i].fd, l->candidates[i].peer,
            &l->state.refused);
}

void remove_candidate(Listener* l, int i) {
  --l->candidate_count;
  memmove(&l->candidates[i], &l->candidates[i + 1],
          sizeof l->candidates[0] * size_t(l->candidate_count - i));
}

// Accepts every connection waiting: the line at once without a
// registration, a candidate with one.
void accept_waiting(Link* link) {
  Listener* l = listener(link);
  l->accept_failed = false;
  for (;;) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    const int fd = accept4(l->listen_fd, reinterpret_cast<struct sockaddr*>(&a),
                           &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that went before it was taken, or a signal: try on.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      l->accept_failed = errno != EAGAIN && errno != EWOULDBLOCK;
      return;
    }
    // Requests are small and wanted at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char peer[kMaxPeerAddressText];
    address_text(a, peer);
    const PeerKey key = key_of(a);
    if (!allowed(l, key)) {
      turn_away(link, fd, peer, &l->state.not_allowed);
      continue;
    }
    const int64_t now = now_ms();
    if ((l->registration_len == 0 || in_hold(link, key, now)) &&
        held_off(link, key, now)) {
      turn_away(link, fd, peer, &l->state.held_off);
      continue;
    }
    if (l->registration_len == 0) {
      become_line(link, fd, key, peer);
      continue;
    }
    if (l->candidate_count == kMaxCandidates) {
      refuse(link, 0);
      remove_candidate(l, 0);
    }
    Candidate& c = l->candidates[l->candidate_count++];
    c.fd = fd;
    c.deadline = now_ms() + l->registration_ms;
    c.matched = 0;
    c.key = key;
    memcpy(c.peer, peer, sizeof c.peer);
  }
}

enum class Verdict { waiting, registered, refused, gone };

// What a candidate has sent so far: the registration (bytes after it in
// the same read are dropped), something else, or not yet all of it.
Verdict judge(const Listener* l, Candidate* c, int64_t now) {
  for (;;) {
    uint8_t in[kChunk];
    const ssize_t n = recv(c->fd, in, sizeof in, MSG_DONTWAIT);
    if (n == 0) return Verdict::gone;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Verdict::gone;
      return now >= c->deadline ? Verdict::refused : Verdict::waiting;
    }
    const int want = l->registration_len - c->matched;
    const int k = int(n) < want ? int(n) : want;
    if (memcmp(in, l->registration + c->matched, size_t(k)) != 0)
      return Verdict::refused;
    c->matched += k;
    if (c->matched == l->registration_len) return Verdict::registered;
  }
}

// Judges every candidate; the newest registered becomes the line.
void judge_candidates(Link* link) {
  Listener* l = listener(link);
  const int64_t now = now_ms();
  for (int i = 0; i < l->candidate_count;) {
    Candidate* c = &l->candidates[i];
    switch (judge(l, c, now)) {
      case Verdict::waiting:
        ++i;
        continue;
      case Verdict::registered:
        // Its address may have become the line since it was accepted.
        if (held_off(link, c->key, now))
          turn_away(link, c->fd, c->peer, &l->state.held_off);
        else
          become_line(link, c->fd, c->key, c->peer);
        break;
      case Verdict::refused:
        refuse(link, i);
        break;
      case Verdict::gone:
        link_close_fd(link, c->fd);
        break;
    }
    remove_candidate(l, i);
  }
}

// A line whose DTU has closed or reset it is dropped. What came on it
// since the last exchange (heartbeats, late bytes) goes, as it would
// before the next request anyway, so that an end behind it is seen.
void check_line(Link* link) {
  if (link->fd < 0) return;
  forget_input(listener(link));
  // What is there now, and no more: a DTU that never stops sending would
  // keep a loop of reads here for good.
  socket_discard(link->fd);
  uint8_t next;
  for (;;) {
    const ssize_t n = recv(link->fd, &next, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)))
      drop_line(link);
    return;
  }
}

void take_connections(Link* link) {
  accept_waiting(link);
  judge_candidates(link);
  check_line(link);
}

LinkStatus listen_send(Link* link, const uint8_t* bytes, int n, int* sent) {
  *sent = 0;
  if (link->fd < 0) return LinkStatus::hang_up;
  const LinkStatus s = socket_send(link, bytes, n, sent);
  if (s == LinkStatus::hang_up) drop_line(link);
  if (*sent > 0) listener(link)->line_answered = false;
  return s;
}

int listen_queued(Link*) { return 0; }

LinkStatus listen_await_input(Link* link, int64_t deadline, int64_t now,
                              LinkWait* w) {
  Listener* l = listener(link);
  if (l->passed_len > l->passed_at) return LinkStatus::ok;
  if (link->fd < 0) return LinkStatus::hang_up;
  // While the filter holds bytes, the line falling quiet for a moment (or
  // until the deadline) settles them: what may be a meter's is read then.
  l->quiet_until = l->filter.held_len > 0 ? now + kQuietMs : 0;
  *w = {link->fd, POLLIN,
        l->quiet_until != 0 ? earliest(deadline, l->quiet_until) : deadline};
  return LinkStatus::timeout;
}

LinkStatus listen_input_event(Link* link, short revents, int64_t now) {
  Listener* l = listener(link);
  if (revents & POLLNVAL) return failed(link, EBADF);
  // A closed or reset connection: the read says which.
  if (revents != 0) return LinkStatus::ok;
  // A signal, or the deadline, or a quiet moment that settles the filter.
  if (l->quiet_until == 0 || now < l->quiet_until) return LinkStatus::timeout;
  l->quiet_until = 0;
  l->passed_at = 0;
  l->passed_len = heartbeat_quiet(&l->filter, l->passed);
  return l->passed_len > 0 ? LinkStatus::ok : LinkStatus::timeout;
}

// What has come on the line, its heartbeats taken out: timeout when that
// leaves nothing (yet).
LinkStatus listen_read(Link* link, uint8_t* bytes, int max, int* got) {
  Listener* l = listener(link);
  *got = 0;
  while (l->passed_len == l->passed_at) {
    if (link->fd < 0) return LinkStatus::hang_up;
    uint8_t in[kChunk];
    const ssize_t n = recv(link->fd, in, sizeof in, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      drop_line(link);
      return LinkStatus::hang_up;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return LinkStatus::timeout;
      return failed(link, errno);
    }
    l->passed_at = 0;
    l->passed_len = heartbeat_feed(&l->filter, in, int(n), l->passed);
  }
  const int left = l->passed_len - l->passed_at;
  *got = left < max ? left : max;
  if (*got > 0) l->line_answered = true;
  memcpy(bytes, l->passed + l->passed_at, size_t(*got));
  l->passed_at += *got;
  return LinkStatus::ok;
}

void listen_discard_input(Link* link) {
  forget_input(listener(link));
  if (link->fd >= 0) socket_discard(link->fd);
}

void listen_close(Link* link) {
  Listener* l = listener(link);
  if (l == nullptr) return;
  drop_line(link);
  for (int i = 0; i < l->candidate_count; ++i)
    link_close_fd(link, l->candidates[i].fd);
  link_close_fd(link, l->listen_fd);
  free(l);
  link->impl = nullptr;
}

bool listen_take_peer(Link* link) {
  if (listener(link) == nullptr) return false;
  take_connections(link);
  return link->fd >= 0;
}

bool listen_line_up(const Link* link) {
  return listener(link) != nullptr && link->fd >= 0;
}

// The listening socket and the connections still to send their
// registration, with the time the first of those runs out (or, out of
// descriptors, when to try the listening socket again).
void listen_watch(Link* link, WaitSet* ws) {
  const Listener* l = listener(link);
  if (l == nullptr) return;
  if (l->accept_failed) {
    // Readable still: left alone for a while.
    waitset_due(ws, now_ms() + kAcceptRetryMs);
  } else {
    waitset_add(ws, l->listen_fd, POLLIN);
  }
  for (int i = 0; i < l->candidate_count; ++i) {
    waitset_add(ws, l->candidates[i].fd, POLLIN);
    waitset_due(ws, l->candidates[i].deadline);
  }
}

void listen_peer_state(const Link* link, PeerState* out) {
  const Listener* l = listener(link);
  if (l == nullptr) {
    memset(out, 0, sizeof *out);
    return;
  }
  *out = l->state;
}

constexpr LinkOps kListenOps = {
    listen_send,        listen_queued,    listen_await_input,
    listen_input_event, listen_read,      listen_discard_input,
    listen_close,       listen_take_peer, listen_line_up,
    listen_watch,       listen_peer_state};

// A listening socket on the first address of `found` that takes it.
int listen_on(const struct addrinfo* found, int* err) {
  *err = EADDRNOTAVAIL;
  for (const struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
               ai->ai_protocol);
    if (fd < 0) {
      *err = errno;
      continue;
    }
    // A restarted gateway takes its port again at once, while the DTU's
    // connections to the one before are still in TIME_WAIT.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, kBacklog) == 0)
      return fd;
    *err = errno;
    close(fd);
  }
  return -1;
}

}  // namespace

bool allow_from_valid(const char* text) {
  Network n[kMaxAllowFrom];
  return parse_allow_from(text, n) >= 0;
}

bool is_listen_url(const char* device) {
  return device != nullptr && strncmp(device, kScheme, kSchemeLen) == 0;
}

OpenStatus listen_open(Link* link, const char* url, const ListenSettings& s) {
  link->ops = &kListenOps;
  link->fd = -1;
  link->err = 0;
  link->char_us = 0;
  link->impl = nullptr;
  if (!is_listen_url(url)) return OpenStatus::bad_address;
  struct addrinfo* found = nullptr;
  const OpenStatus resolved = resolve_host_port(url + kSchemeLen, true, &found);
  if (resolved != OpenStatus::ok) return resolved;
  Listener* l = static_cast<Listener*>(calloc(1, sizeof(Listener)));
  if (l == nullptr) {
    freeaddrinfo(found);
    link->err = ENOMEM;
    return OpenStatus::connect_failed;
  }
  l->listen_fd = listen_on(found, &link->err);
  freeaddrinfo(found);
  if (l->listen_fd < 0) {
    free(l);
    return OpenStatus::connect_failed;
  }
  l->registration_len = text_len(s.registration);
  if (l->registration_len > 0)
    memcpy(l->registration, s.registration, size_t(l->registration_len));
  l->registration_ms =
      s.registration_ms > 0 ? s.registration_ms : kRegistrationMs;
  l->allow_count = parse_allow_from(s.allow_from, l->allow);
  if (l->allow_count < 0) {
    close(l->listen_fd);
    free(l);
    return OpenStatus::bad_address;
  }
  l->redial_min_ms = s.redial_min_ms > 0 ? s.redial_min_ms : kRedialMinMs;
  l->redial_max_ms = s.redial_max_ms > 0 ? s.redial_max_ms : kRedialMaxMs;
  if (l->redial_max_ms < l->redial_min_ms) l->redial_max_ms = l->redial_min_ms;
  heartbeat_begin(&l->filter, reinterpret_cast<const uint8_t*>(s.heartbeat),
                  text_len(s.heartbeat));
  link->impl = l;
  link->err = 0;
  return OpenStatus::ok;
}

}  // namespace dlt645
