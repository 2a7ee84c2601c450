// SPDX-License-Identifier: Apache-2.0
// The links below readItem645: the serial link on a pty where the line goes
// away, a TCP connect that never completes, and the exchange loop over a
// link of the test's own that plays exactly what each operation returns.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "deadline.h"
#include "dlt645_link.h"
#include "exchange.h"
#include "frame.h"
#include "parser.h"
#include "test_support.h"

namespace {

using dlt645::ExchangeResult;
using dlt645::ExchangeStatus;
using dlt645::Link;
using dlt645::LinkOps;
using dlt645::LinkStatus;

// ---------------------------------------------------------------------------
// The serial link on the master side of a pty whose slave side has closed:
// Linux reports EIO there, every time, which is how a tty whose other side
// has gone ends its input.

TEST(SerialLink, ReadWithTheOtherSideGoneIsAHangUp) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  dlt645::SerialSettings s = {};
  s.bits_per_s = 9600;
  ASSERT_TRUE(dlt645::serial_speed(s.bits_per_s, &s.speed));
  s.bits = 8;
  s.parity = 'E';
  s.stop = 1;
  Link link;
  ASSERT_EQ(dlt645::serial_open(&link, name, s), dlt645::OpenStatus::ok);
  // The serial link's operations, on the master side.
  close(link.fd);
  link.fd = master;
  fcntl(master, F_SETFL, O_NONBLOCK);
  uint8_t b[16];
  int got = -1;
  EXPECT_EQ(link.ops->read(&link, b, sizeof b, &got), LinkStatus::timeout)
      << "the slave side is still open: nothing to read yet";
  close(slave);
  EXPECT_EQ(link.ops->read(&link, b, sizeof b, &got), LinkStatus::hang_up);
  EXPECT_EQ(got, 0);
  const int64_t t0 = dlt645::now_ms();
  EXPECT_EQ(dlt645::link_wait(&link, t0 + 2000), LinkStatus::hang_up);
  EXPECT_LT(dlt645::now_ms() - t0, 1000) << "the wait did not end at once";
  link.ops->close(&link);
  EXPECT_EQ(link.fd, -1);
}

// ---------------------------------------------------------------------------
// The kind of line a device text names decides how it opens: tcp:// and
// listen:// exactly as written, every other text a device path, however
// near it comes to a scheme. None of these reaches the network: a path
// nobody has fails at open(), a port 0 before any socket.

TEST(LineKinds, TheDeviceTextNamesHowTheLineOpens) {
  const struct {
    const char* device;
    int rc;
    int err;      // dlt645_errno after an I/O error
    bool listen;  // a DTU's line: dlt645_peer answers
  } cases[] = {
      {"udp://127.0.0.1:4001", DLT645_EIO, ENOENT, false},
      {"TCP://127.0.0.1:4001", DLT645_EIO, ENOENT, false},
      {"tcp:/127.0.0.1:4001", DLT645_EIO, ENOENT, false},
      {"listen:127.0.0.1:4001", DLT645_EIO, ENOENT, false},
      {"/dev/null", DLT645_EIO, ENOTTY, false},
      {"tcp://127.0.0.1:0", DLT645_EPORT, 0, false},
      {"listen://127.0.0.1:0", DLT645_EPORT, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Ctx ctx(dlt645_new(c.device));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(dlt645_connect(ctx.get()), c.rc);
    if (c.rc == DLT645_EIO) {
      EXPECT_EQ(dlt645_errno(ctx.get()), c.err);
    }
    EXPECT_FALSE(dlt645_is_connected(ctx.get()));
    dlt645_peer_info info;
    EXPECT_EQ(dlt645_peer(ctx.get(), &info),
              c.listen ? DLT645_OK : DLT645_EARG);
  }
}

// ---------------------------------------------------------------------------
// A TCP connect that hangs. A listening socket with a backlog of 0 that
// never accepts takes one connection into its queue; once that is full the
// kernel drops the SYNs of further connects, which stay pending until the
// caller gives up.

class HangingListener {
 public:
  HangingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    url_ = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Connects that complete fill the queue; the first one that stays
    // pending shows it full.
    for (int i = 0; i < 8 && !full_; ++i) {
      const int c =
          socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) return;
      clients_.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      if (errno != EINPROGRESS) return;
      struct pollfd p = {c, POLLOUT, 0};
      full_ = poll(&p, 1, 100) == 0;
    }
  }
  ~HangingListener() {
    for (int c : clients_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  // True once a further connect is seen to hang.
  bool full() const { return full_; }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::vector<int> clients_;
  std::string url_;
  bool full_ = false;
};

TEST(TcpLink, ConnectEndsAtItsTimeout) {
  HangingListener server;
  ASSERT_TRUE(server.full()) << "no connect to " << server.url() << " hung";
  // Either setting, far below the default of 3000 ms, is what ends the
  // connect.
  for (int timeout_ms : {200, 500}) {
    SCOPED_TRACE(timeout_ms);
    Ctx ctx(dlt645_new(server.url().c_str()));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_connect_timeout(ctx.get(), timeout_ms), DLT645_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_ETIMEOUT);
    const double ms = MsSince(t0);
    EXPECT_GE(ms, timeout_ms - 10);
    EXPECT_LT(ms, timeout_ms + 1500) << "the connect hung";
    EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  }
}

// With a minute to connect, the cancel descriptor ends the connect.
TEST(TcpLink, ConnectEndsOnTheCancelFd) {
  HangingListener server;
  ASSERT_TRUE(server.full()) << "no connect to " << server.url() << " hung";
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Ctx ctx(dlt645_new(server.url().c_str()));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_connect_timeout(ctx.get(), 60000), DLT645_OK);
  ASSERT_EQ(dlt645_set_cancel_fd(ctx.get(), fds[0]), DLT645_OK);
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fds[1]);  // a pipe without writers reads at once: end of input
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_ECANCELED);
  EXPECT_LT(MsSince(t0), 10000) << "the connect was not cut short";
  EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  cut.join();
  close(fds[0]);
}

// ---------------------------------------------------------------------------
// The exchange over a scripted link.

// What a read (or a wait) finds, in turn. Once the list is empty the line
// is silent, or sends noise without end.
struct Arrival {
  enum Kind { bytes, read_hang_up, read_error, wait_hang_up, wait_error } kind;
  Bytes b = {};  // bytes: what arrives, handed out as the reader asks
  int err = 0;   // read_error, wait_error
};

Arrival In(Bytes b) { return {Arrival::bytes, std::move(b)}; }

// What the device does with the request.
struct Writing {
  LinkStatus status = LinkStatus::ok;
  int takes = -1;  // bytes it takes; -1: all
  int err = 0;     // for LinkStatus::error
};

struct FakeLink : Link {
  Writing writing;
  std::deque<Arrival> arrivals;
  bool endless_noise = false;
  std::vector<std::string> calls;  // "discard", "write"
  Bytes written;
  int reads_with_bytes = 0;

  static FakeLink* Of(Link* l) { return static_cast<FakeLink*>(l); }

  // The device takes `takes` bytes at once (all for -1), then says what
  // `status` says; with timeout after taking all, the bytes never leave.
  static LinkStatus Send(Link* l, const uint8_t* bytes, int n, int* sent) {
    FakeLink* f = Of(l);
    *sent = 0;
    if (f->calls.empty() || f->calls.back() != "write")
      f->calls.push_back("write");
    const int takes = f->writing.takes < 0 ? n : f->writing.takes;
    const int now = takes - int(f->written.size());
    if (f->writing.status == LinkStatus::ok || now > 0) {
      *sent = f->writing.status == LinkStatus::ok ? n : now;
      f->written.insert(f->written.end(), bytes, bytes + *sent);
      return LinkStatus::ok;
    }
    l->err = f->writing.err;
    return f->writing.status;
  }
  static int Queued(Link* l) {
    const FakeLink* f = Of(l);
    return f->writing.status == LinkStatus::timeout && f->writing.takes < 0;
  }
  static LinkStatus Await(Link* l, int64_t deadline, int64_t,
                          dlt645::LinkWait* w) {
    FakeLink* f = Of(l);
    if (f->endless_noise) return LinkStatus::ok;
    if (!f->arrivals.empty()) {
      const Arrival& a = f->arrivals.front();
      if (a.kind == Arrival::wait_hang_up) return LinkStatus::hang_up;
      if (a.kind == Arrival::wait_error) {
        l->err = a.err;
        return LinkStatus::error;
      }
      return LinkStatus::ok;
    }
    *w = {-1, POLLIN, deadline};  // a silent line
    return LinkStatus::timeout;
  }
  static LinkStatus Event(Link*, short, int64_t) { return LinkStatus::timeout; }
  static LinkStatus Read(Link* l, uint8_t* bytes, int max, int* got) {
    FakeLink* f = Of(l);
    *got = 0;
    if (f->endless_noise) {
      bytes[0] = 0x00;
      *got = 1;
      ++f->reads_with_bytes;
      return LinkStatus::ok;
    }
    if (f->arrivals.empty()) return LinkStatus::timeout;
    Arrival& a = f->arrivals.front();
    switch (a.kind) {
      case Arrival::bytes: {
        const int n = std::min(max, int(a.b.size()));
        std::copy(a.b.begin(), a.b.begin() + n, bytes);
        a.b.erase(a.b.begin(), a.b.begin() + n);
        if (a.b.empty()) f->arrivals.pop_front();
        *got = n;
        ++f->reads_with_bytes;
        return LinkStatus::ok;
      }
      case Arrival::read_hang_up:
        return LinkStatus::hang_up;
      case Arrival::read_error:
        l->err = a.err;
        return LinkStatus::error;
      default:
        return LinkStatus::timeout;  // for the wait to find
    }
  }
  static void Discard(Link* l) { Of(l)->calls.push_back("discard"); }
  static void Close(Link* l) { l->fd = -1; }
};

constexpr LinkOps kFakeOps = {
    FakeLink::Send,           FakeLink::Queued,
    FakeLink::Await,          FakeLink::Event,
    FakeLink::Read,           FakeLink::Discard,
    FakeLink::Close,          dlt645::opened_take_peer,
    dlt645::opened_line_up,   dlt645::opened_watch_peers,
    dlt645::opened_peer_state};

struct Exchanged {
  ExchangeResult result;
  dlt645::ReplyParser parser;
};

// The voltage question, as readItem645 asks it.
Exchanged RunExchange(FakeLink* link, const dlt645::Limits& limits,
                      bool discard = false,
                      const dlt645::Observer* observer = nullptr) {
  link->ops = &kFakeOps;
  link->fd = -1;  // nothing to watch: a wait for it is a sleep
  link->err = 0;
  link->char_us = 0;
  Exchanged e;
  dlt645::reply_begin(&e.parser, VoltageQuestion());
  const Bytes request = VoltageRequest();
  e.result = dlt645::exchange(link, request.data(), int(request.size()),
                              discard, &e.parser, limits, observer);
  return e;
}

dlt645::Limits LimitsFromNow(int first_byte_ms, int gap_ms, int budget_ms) {
  return {first_byte_ms, gap_ms, dlt645::now_ms() + budget_ms, 0};
}

Bytes Reply() { return ItemReply(3, {0x00, 0x23}); }
// The first n bytes of b, and the bytes from n on.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes From(const Bytes& b, size_t n) { return Bytes(b.begin() + n, b.end()); }

struct LoopCase {
  const char* what;
  Writing writing;
  std::vector<Arrival> arrivals;
  ExchangeStatus status;
  int err = 0;
  int sent = 20;
  // Silence limits; each silent case lets only the limit it names end it
  // before the budget does. Elsewhere they only catch a hang: a loaded
  // machine may hold the loop between two reads of what is there.
  int first_byte_ms = 5000;
  int gap_ms = 5000;
  bool endless_noise = false;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }

class ExchangeLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(ExchangeLoop, Status) {
  const LoopCase& c = GetParam();
  FakeLink link;
  link.writing = c.writing;
  link.arrivals.assign(c.arrivals.begin(), c.arrivals.end());
  link.endless_noise = c.endless_noise;
  // A device that takes no more, or never sends it, ends the exchange at
  // the deadline.
  const bool short_budget =
      c.endless_noise || c.writing.status == LinkStatus::timeout;
  Exchanged e = RunExchange(&link, LimitsFromNow(c.first_byte_ms, c.gap_ms,
                                                 short_budget ? 300 : 2000));
  EXPECT_EQ(int(e.result.status), int(c.status));
  EXPECT_EQ(e.result.err, c.err);
  EXPECT_EQ(e.result.sent, c.sent);
  EXPECT_EQ(Hex(link.written), Hex(Cut(VoltageRequest(), size_t(c.sent))));
  if (c.status == ExchangeStatus::ok) {
    EXPECT_EQ(Hex(Bytes(e.parser.data, e.parser.data + e.parser.data_len)),
              "00 01 01 02 00 23");
  }
}

const Writing kPartTaken = {LinkStatus::timeout, 7};
const Writing kNoneTaken = {LinkStatus::timeout, 0};
const Writing kNotDrained = {LinkStatus::timeout, -1};
const Writing kRefused = {LinkStatus::error, 0, EIO};
const Writing kGoneWhileWriting = {LinkStatus::hang_up, 3};

INSTANTIATE_TEST_SUITE_P(
    Statuses, ExchangeLoop,
    testing::Values(LoopCase{"a reply", {}, {In(Reply())}, ExchangeStatus::ok},
                    LoopCase{"a reply in pieces",
                             {},
                             {In(Cut(Reply(), 9)), In(From(Reply(), 9))},
                             ExchangeStatus::ok},
                    LoopCase{"silence: the first-byte limit",
                             {},
                             {},
                             ExchangeStatus::no_answer,
                             0,
                             20,
                             50,
                             60000},
                    LoopCase{"silence within a reply: the gap limit",
                             {},
                             {In(Cut(Reply(), 9))},
                             ExchangeStatus::gap,
                             0,
                             20,
                             60000,
                             50},
                    LoopCase{"noise without end",
                             {},
                             {},
                             ExchangeStatus::too_slow,
                             0,
                             20,
                             200,
                             200,
                             true},
                    LoopCase{"end of input",
                             {},
                             {In(Cut(Reply(), 9)), {Arrival::read_hang_up}},
                             ExchangeStatus::hang_up},
                    LoopCase{"a hang-up seen by the wait",
                             {},
                             {{Arrival::wait_hang_up}},
                             ExchangeStatus::hang_up},
                    LoopCase{"a read error",
                             {},
                             {{Arrival::read_error, {}, EPROTO}},
                             ExchangeStatus::read_failed,
                             EPROTO},
                    LoopCase{"an error seen by the wait",
                             {},
                             {{Arrival::wait_error, {}, EBADF}},
                             ExchangeStatus::read_failed,
                             EBADF},
                    LoopCase{"a wrong check sum",
                             {},
                             {In([] {
                               Bytes b = Reply();
                               b[b.size() - 2] ^= 1;
                               return b;
                             }())},
                             ExchangeStatus::bad_frame},
                    LoopCase{"part of the request taken",
                             kPartTaken,
                             {},
                             ExchangeStatus::write_short,
                             0,
                             7},
                    LoopCase{"none of the request taken",
                             kNoneTaken,
                             {},
                             ExchangeStatus::write_timeout,
                             0,
                             0},
                    LoopCase{"the request taken but not gone",
                             kNotDrained,
                             {},
                             ExchangeStatus::write_timeout},
                    LoopCase{"the request refused",
                             kRefused,
                             {},
                             ExchangeStatus::write_failed,
                             EIO,
                             0},
                    LoopCase{"the device gone while writing",
                             kGoneWhileWriting,
                             {},
                             ExchangeStatus::hang_up,
                             0,
                             3}),
    ByWhat());

TEST(Exchange, ReadsNothingAfterAFailedWrite) {
  FakeLink link;
  link.writing = kNoneTaken;
  link.arrivals = {In(Reply())};
  RunExchange(&link, LimitsFromNow(50, 50, 300));
  EXPECT_EQ(link.reads_with_bytes, 0);
}

TEST(Exchange, DiscardsStaleInputOnlyWhenAskedAndBeforeWriting) {
  for (bool discard : {false, true}) {
    FakeLink link;
    link.arrivals = {In(Reply())};
    RunExchange(&link, LimitsFromNow(5000, 5000, 10000), discard);
    EXPECT_EQ(testing::PrintToString(link.calls),
              discard ? "{ \"discard\", \"write\" }" : "{ \"write\" }");
  }
}

struct Seen {
  std::vector<std::string> frames;  // "TX ..." and "RX ..."
  int arrivals = 0;
};

void SeeFrame(void* user, bool sent, const uint8_t* bytes, int n) {
  static_cast<Seen*>(user)->frames.push_back((sent ? "TX " : "RX ") +
                                             Hex(Bytes(bytes, bytes + n)));
}

void SeeArrival(void* user) { ++static_cast<Seen*>(user)->arrivals; }

TEST(Exchange, ObserverSeesFramesBothWays) {
  // The echo of the request, noise, and the reply in two pieces: the
  // request as sent, every received frame from its start byte.
  const Bytes request = VoltageRequest();
  const Bytes request_body = From(request, 4);
  const Bytes reply_body = From(Reply(), 4);
  FakeLink link;
  link.arrivals = {In(request), In({0x00, 0xFE, 0xFE}), In(Cut(reply_body, 9)),
                   In(From(reply_body, 9))};
  Seen seen;
  const dlt645::Observer o = {SeeFrame, SeeArrival, &seen};
  Exchanged e = RunExchange(&link, LimitsFromNow(5000, 5000, 10000), false, &o);
  ASSERT_EQ(int(e.result.status), int(ExchangeStatus::ok));
  EXPECT_EQ(testing::PrintToString(seen.frames),
            testing::PrintToString(std::vector<std::string>{
                "TX " + Hex(request), "RX " + Hex(request_body),
                "RX " + Hex(reply_body)}));
  EXPECT_EQ(seen.arrivals, link.reads_with_bytes);

  // A frame that fails is shown as far as it came.
  Bytes wrong_sum = reply_body;
  wrong_sum[wrong_sum.size() - 2] ^= 1;
  FakeLink bad;
  bad.arrivals = {In(wrong_sum)};
  Seen seen_bad;
  const dlt645::Observer o_bad = {SeeFrame, SeeArrival, &seen_bad};
  e = RunExchange(&bad, LimitsFromNow(5000, 5000, 10000), false, &o_bad);
  ASSERT_EQ(int(e.result.status), int(ExchangeStatus::bad_frame));
  ASSERT_EQ(seen_bad.frames.size(), 2u);
  EXPECT_EQ(seen_bad.frames[1],
            "RX " + Hex(Cut(wrong_sum, wrong_sum.size() - 1)));
}

}  // namespace
