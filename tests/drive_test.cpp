// SPDX-License-Identifier: Apache-2.0
// The exchange driven without blocking, as an event loop drives it: one
// poll() of the wait set's epoll descriptor per turn, on a pty, a TCP
// connection and a DTU dialled in on listen://, with the far side played by
// the test on the same thread. The line as the field has it: junk and a
// stray start byte before the reply, a reply trickling in, a peer that
// vanishes in the middle, silence; and an idle line that stays quiet.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deadline.h"
#include "dlt645_link.h"
#include "exchange.h"
#include "frame.h"
#include "parser.h"
#include "raw_line.h"
#include "test_support.h"
#include "waitset.h"

namespace {

using dlt645::ExchangeStatus;
using dlt645::Link;
using dlt645::OpenStatus;
using dlt645::WaitSet;

enum class Kind { pty, tcp, listen };

constexpr char kRegistration[] = "DTU#0042";
constexpr char kHeartbeat[] = "HB";
constexpr int kOpenMs = 2000;

// A generous bound on turns: a loop that spins would take thousands.
constexpr int kTurnsPerPiece = 2;
constexpr int kSpareTurns = 8;

// Watches `fd` for `events` on the set's epoll descriptor until `until`;
// true when it became ready.
bool ReadyBy(WaitSet* ws, int fd, short events, int64_t until) {
  dlt645::waitset_clear(ws);
  dlt645::waitset_add(ws, fd, events);
  dlt645::waitset_due(ws, until);
  if (!dlt645::waitset_commit(ws)) return false;
  pollfd p = {ws->epoll_fd, POLLIN, 0};
  if (poll(&p, 1, dlt645::waitset_timeout_ms(ws, dlt645::now_ms())) <= 0)
    return false;
  return dlt645::waitset_collect(ws) > 0 &&
         (dlt645::waitset_revents(ws, fd) & events) != 0;
}

// A DTU's connection to 127.0.0.1:port, or -1.
int DialIn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Our side a link, the far side a descriptor the test plays the meter on.
class Line {
 public:
  explicit Line(Kind kind) : kind_(kind) {
    link_.fd = -1;
    link_.impl = nullptr;
    link_.waits = &ws_;
    if (!dlt645::waitset_open(&ws_)) return;
    switch (kind) {
      case Kind::pty:
        OpenPty();
        break;
      case Kind::tcp:
        OpenTcp();
        break;
      case Kind::listen:
        OpenListen();
        break;
    }
  }
  ~Line() {
    if (open_) link_.ops->close(&link_);
    if (far_ >= 0) close(far_);
    if (server_ >= 0) close(server_);
    dlt645::waitset_close(&ws_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool ok() const { return open_ && far_ >= 0; }
  Link* link() { return &link_; }
  WaitSet* waits() { return &ws_; }
  int far() const { return far_; }
  // The far side goes: a pty's master closed, a connection closed.
  void Vanish() {
    close(far_);
    far_ = -1;
  }
  int port() const { return port_; }

 private:
  void OpenPty() {
    int slave = -1;
    char name[128];
    if (openpty(&far_, &slave, name, nullptr, nullptr) != 0) return;
    dlt645::SerialSettings s = {};
    s.bits_per_s = 9600;
    dlt645::serial_speed(s.bits_per_s, &s.speed);
    s.bits = 8;
    s.parity = 'E';
    s.stop = 1;
    open_ = dlt645::serial_open(&link_, name, s) == OpenStatus::ok;
    close(slave);
  }

  // The connect itself driven from the loop, finished on POLLOUT.
  void OpenTcp() {
    int port = 0;
    server_ = raw_line::ListenLoopback(1, &port);
    if (server_ < 0) return;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    dlt645::TcpConnect c;
    OpenStatus s = dlt645::tcp_connect_start(&link_, url.c_str(),
                                             dlt645::now_ms() + kOpenMs, &c);
    while (s == OpenStatus::in_progress) {
      const bool ready = ReadyBy(&ws_, link_.fd, POLLOUT, c.deadline);
      s = dlt645::tcp_connect_step(
          &link_, &c, ready ? dlt645::waitset_revents(&ws_, link_.fd) : 0,
          dlt645::now_ms());
    }
    open_ = s == OpenStatus::ok;
    if (open_) far_ = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // The DTU connects and registers; the loop takes it when the listener
  // (then the connection) becomes readable.
  void OpenListen() {
    const dlt645::ListenSettings s = {kRegistration, kHeartbeat, 0};
    for (int attempt = 0; attempt < 5 && !open_; ++attempt) {
      port_ = raw_line::FreeLoopbackPort();
      const std::string url = "listen://127.0.0.1:" + std::to_string(port_);
      open_ = dlt645::listen_open(&link_, url.c_str(), s) == OpenStatus::ok;
    }
    if (!open_) return;
    far_ = DialIn(port_);
    if (far_ < 0) return;
    if (send(far_, kRegistration, sizeof kRegistration - 1, MSG_NOSIGNAL) < 0)
      return;
    const int64_t until = dlt645::now_ms() + kOpenMs;
    while (!link_.ops->take_peer(&link_) && dlt645::now_ms() < until) {
      dlt645::waitset_clear(&ws_);
      link_.ops->watch_peers(&link_, &ws_);
      dlt645::waitset_due(&ws_, until);
      dlt645::waitset_commit(&ws_);
      pollfd p = {ws_.epoll_fd, POLLIN, 0};
      poll(&p, 1, dlt645::waitset_timeout_ms(&ws_, dlt645::now_ms()));
    }
    if (link_.fd < 0) open_ = false;
  }

  Kind kind_;
  Link link_;
  WaitSet ws_;
  bool open_ = false;
  int far_ = -1;
  int server_ = -1;
  int port_ = 0;
};

// What the far side does once the request is in: after `after_ms` (from
// the piece before), it sends `bytes`, or goes.
struct Piece {
  int after_ms;
  Bytes bytes;
  bool vanish = false;
};

struct Played {
  dlt645::ExchangeResult result;
  dlt645::ReplyParser parser;
  Bytes request_seen;
  int turns = 0;
};

// The exchange from one poll loop: the wait set's epoll descriptor, and
// the far side while it still has the request to read.
Played Play(Line& line, const std::vector<Piece>& pieces, int first_byte_ms,
            int gap_ms) {
  Played p;
  const Bytes request = VoltageRequest();
  dlt645::Question question = VoltageQuestion();
  question.hunt_on = true;
  dlt645::reply_begin(&p.parser, question);
  const dlt645::Limits limits = {first_byte_ms, gap_ms, dlt645::now_ms() + 3000,
                                 0};
  dlt645::ExchangeDrive d;
  dlt645::exchange_start(&d, line.link(), request.data(), int(request.size()),
                         true, &p.parser, limits, nullptr);
  WaitSet* ws = line.waits();
  size_t next = 0;
  int64_t due = -1;  // when the next piece goes; -1 until the request is in
  while (!dlt645::exchange_drive(&d, ws)) {
    EXPECT_TRUE(dlt645::waitset_commit(ws));
    ++p.turns;
    const int64_t now = dlt645::now_ms();
    int timeout = dlt645::waitset_timeout_ms(ws, now);
    if (due >= 0 && next < pieces.size()) {
      const int piece_ms = due > now ? int(due - now) : 0;
      if (timeout < 0 || piece_ms < timeout) timeout = piece_ms;
    }
    pollfd fds[2] = {{ws->epoll_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (due < 0) fds[1].fd = line.far();
    poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      uint8_t in[256];
      const ssize_t n = read(line.far(), in, sizeof in);
      if (n > 0) p.request_seen.insert(p.request_seen.end(), in, in + n);
      if (p.request_seen.size() >= request.size()) {
        due = dlt645::now_ms() + (pieces.empty() ? 0 : pieces[0].after_ms);
      }
    }
    while (due >= 0 && next < pieces.size() && dlt645::now_ms() >= due) {
      const Piece& piece = pieces[next++];
      if (piece.vanish) {
        line.Vanish();
      } else {
        EXPECT_EQ(write(line.far(), piece.bytes.data(), piece.bytes.size()),
                  ssize_t(piece.bytes.size()));
      }
      if (next < pieces.size()) due += pieces[next].after_ms;
    }
    dlt645::waitset_collect(ws);
  }
  p.result = d.result;
  return p;
}

Bytes Reply() { return ItemReply(3, {0x00, 0x23}); }
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

std::vector<Piece> Trickling(const Bytes& b, int every_ms) {
  std::vector<Piece> pieces;
  for (uint8_t x : b) pieces.push_back({every_ms, {x}});
  return pieces;
}

struct DriveCase {
  const char* what;
  std::vector<Piece> pieces;
  ExchangeStatus status;
  int first_byte_ms = 500;
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.what; }

const char* KindName(Kind k) {
  return k == Kind::pty ? "pty" : k == Kind::tcp ? "tcp" : "listen";
}

class Drive : public testing::TestWithParam<std::tuple<Kind, DriveCase>> {};

TEST_P(Drive, OnePollLoop) {
  const Kind kind = std::get<0>(GetParam());
  const DriveCase& c = std::get<1>(GetParam());
  Line line(kind);
  ASSERT_TRUE(line.ok()) << KindName(kind);
  Played p = Play(line, c.pieces, c.first_byte_ms, 200);
  EXPECT_EQ(int(p.result.status), int(c.status));
  EXPECT_EQ(Hex(p.request_seen), Hex(VoltageRequest()));
  if (c.status == ExchangeStatus::ok) {
    EXPECT_EQ(Hex(Bytes(p.parser.data, p.parser.data + p.parser.data_len)),
              "00 01 01 02 00 23");
  }
  EXPECT_LE(p.turns, int(c.pieces.size()) * kTurnsPerPiece + kSpareTurns)
      << "the loop woke without work";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Drive,
    testing::Combine(
        testing::Values(Kind::pty, Kind::tcp, Kind::listen),
        testing::Values(
            DriveCase{"junk and a stray start byte before the reply",
                      {{5, {0x00, 0x68, 0x55}}, {5, Reply()}},
                      ExchangeStatus::ok},
            DriveCase{"a reply trickling in", Trickling(Reply(), 3),
                      ExchangeStatus::ok},
            DriveCase{"the peer vanishing in the middle of the reply",
                      {{5, Cut(Reply(), 9)}, {20, {}, true}},
                      ExchangeStatus::hang_up},
            DriveCase{"silence", {}, ExchangeStatus::no_answer, 100})),
    [](const testing::TestParamInfo<Drive::ParamType>& info) {
      return std::string(KindName(std::get<0>(info.param))) + "_" +
             CaseName(std::get<1>(info.param).what);
    });

// A heartbeat between the pieces of a reply on a DTU's line is taken out.
TEST(DriveListen, HeartbeatAmidTheReplyIsTakenOut) {
  Line line(Kind::listen);
  ASSERT_TRUE(line.ok());
  const Bytes reply = Reply();
  const Bytes hb(kHeartbeat, kHeartbeat + sizeof kHeartbeat - 1);
  Played p = Play(line,
                  {{5, hb},
                   {60, Cut(reply, 9)},
                   {5, Bytes(reply.begin() + 9, reply.end())}},
                  500, 200);
  EXPECT_EQ(int(p.result.status), int(ExchangeStatus::ok));
}

// Between operations the set holds nothing of the line: stray input does
// not wake the loop. A listen:// link's listener stays watched, so a DTU
// that dials in anew does, and becomes the line.
TEST(DriveIdle, StrayInputWakesNothingAndANewDtuDoes) {
  for (Kind kind : {Kind::pty, Kind::tcp, Kind::listen}) {
    SCOPED_TRACE(KindName(kind));
    Line line(kind);
    ASSERT_TRUE(line.ok());
    Played p = Play(line, {{5, Reply()}}, 500, 200);
    ASSERT_EQ(int(p.result.status), int(ExchangeStatus::ok));
    WaitSet* ws = line.waits();
    dlt645::waitset_clear(ws);
    line.link()->ops->watch_peers(line.link(), ws);  // nothing: pty, tcp
    ASSERT_TRUE(dlt645::waitset_commit(ws));
    const uint8_t stray[] = {0x68, 0x00, 0xFE};
    ASSERT_EQ(write(line.far(), stray, sizeof stray), ssize_t(sizeof stray));
    pollfd e = {ws->epoll_fd, POLLIN, 0};
    EXPECT_EQ(poll(&e, 1, 100), 0) << "the idle line woke the loop";
    if (kind != Kind::listen) continue;
    raw_line::TcpClient again(line.port());
    ASSERT_EQ(
        send(again.fd, kRegistration, sizeof kRegistration - 1, MSG_NOSIGNAL),
        ssize_t(sizeof kRegistration - 1));
    const int64_t until = dlt645::now_ms() + kOpenMs;
    dlt645::PeerState before = {};
    line.link()->ops->peer_state(line.link(), &before);
    dlt645::PeerState after = before;
    while (after.accepted == before.accepted && dlt645::now_ms() < until) {
      ASSERT_EQ(poll(&e, 1, kOpenMs), 1) << "the new DTU woke nothing";
      line.link()->ops->take_peer(line.link());
      line.link()->ops->peer_state(line.link(), &after);
      dlt645::waitset_clear(ws);
      line.link()->ops->watch_peers(line.link(), ws);
      ASSERT_TRUE(dlt645::waitset_commit(ws));
    }
    EXPECT_EQ(after.accepted, before.accepted + 1);
  }
}

// A connect that the far end refuses ends on its POLLOUT with the refusal.
TEST(DriveTcp, RefusedConnectEndsOnItsEvent) {
  const int port = raw_line::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Link link = {};
  WaitSet ws;
  ASSERT_TRUE(dlt645::waitset_open(&ws));
  link.waits = &ws;
  dlt645::TcpConnect c;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  OpenStatus s = dlt645::tcp_connect_start(&link, url.c_str(),
                                           dlt645::now_ms() + kOpenMs, &c);
  while (s == OpenStatus::in_progress) {
    const bool ready = ReadyBy(&ws, link.fd, POLLOUT, c.deadline);
    s = dlt645::tcp_connect_step(
        &link, &c, ready ? dlt645::waitset_revents(&ws, link.fd) : 0,
        dlt645::now_ms());
  }
  EXPECT_EQ(int(s), int(OpenStatus::connect_failed));
  EXPECT_EQ(link.err, ECONNREFUSED);
  EXPECT_EQ(link.fd, -1);
  EXPECT_EQ(ws.held_len, 0) << "the closed socket stayed in the epoll set";
  dlt645::waitset_close(&ws);
}

}  // namespace
