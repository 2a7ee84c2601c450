// SPDX-License-Identifier: Apache-2.0
// A context's waits cut short by its cancel descriptor (dlt645_set_cancel_fd):
// on a pty, through a serial server over TCP, and on a listen:// line, with
// timeouts far longer than the bounds here, from another thread and from
// a signal handler; the context reads again once the descriptor is drained.
// (A TCP connect cut short: link_test.cpp, beside its hanging listener.)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "raw_line.h"
#include "tcp_line.h"
#include "test_support.h"

namespace {

constexpr char kAddr[] = "000000000001";
constexpr uint32_t kVoltageA = 0x02010100;
// Every wait of the reads here is this long unless cut short...
constexpr int kLongMs = 60000;
// ...and a cut wait ends within this, slow machines included.
constexpr double kCutWithinMs = 10000;
constexpr int kFireAfterMs = 200;
constexpr int kGapMs = 100;

Bytes Voltage230() {
  TestReply r;
  r.di = {0x00, 0x01, 0x01, 0x02};
  r.value = {0x00, 0x23};
  return TestFrame(r);
}

// An eventfd the test owns: Fire makes it readable, Drain empties it.
struct CancelFd {
  CancelFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelFd() { close(fd); }
  void Fire() const {
    const uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  }
  void Drain() const {
    uint64_t n = 0;
    EXPECT_EQ(read(fd, &n, sizeof n), ssize_t(sizeof n));
  }
  int fd;
};

// Fires `c` after kFireAfterMs from a thread of its own.
struct FireLater {
  explicit FireLater(const CancelFd& c)
      : thread([&c] {
          std::this_thread::sleep_for(std::chrono::milliseconds(kFireAfterMs));
          c.Fire();
        }) {}
  ~FireLater() { thread.join(); }
  std::thread thread;
};

int ReadVoltage(dlt645_ctx* ctx, dlt645_value* v) {
  memset(v, 0, sizeof *v);
  return dlt645_read(ctx, kAddr, kVoltageA, v, 1);
}

// A line whose meter is silent until `answer` is set, then gives 230.0 V,
// and a context on it with long timeouts and the cancel descriptor.
enum class Kind { pty, tcp, listen };
struct Bus {
  Bus(Kind kind, int cancel_fd) { Open(kind, cancel_fd); }
  void Open(Kind kind, int cancel_fd) {
    auto responder = [this](const Request&) {
      return answer ? Script{Send(Voltage230())} : Script{};
    };
    std::string device;
    if (kind == Kind::pty) {
      pty = std::make_unique<ScriptedLine>(responder);
      device = pty->path();
    } else if (kind == Kind::tcp) {
      tcp = std::make_unique<dlt645sim::TcpLine>(responder);
      device = tcp->url();
    }
    // A listen:// context takes a free port: another test may take it in
    // between, so a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (kind == Kind::listen) {
        port = raw_line::FreeLoopbackPort();
        device = "listen://127.0.0.1:" + std::to_string(port);
      }
      ctx.reset(dlt645_new(device.c_str()));
      ASSERT_TRUE(ctx);
      ASSERT_EQ(dlt645_set_timeouts(ctx.get(), kLongMs, kGapMs, kLongMs),
                DLT645_OK);
      ASSERT_EQ(dlt645_set_cancel_fd(ctx.get(), cancel_fd), DLT645_OK);
      const int rc = dlt645_connect(ctx.get());
      if (rc == DLT645_OK) break;
      ASSERT_EQ(kind, Kind::listen) << dlt645_error_name(rc);
      ctx.reset();
    }
    EXPECT_TRUE(ctx);
  }
  // listen://: a DTU played by hand dials in and becomes the line.
  void DialIn() {
    dtu = std::make_unique<raw_line::TcpClient>(port);
    ASSERT_TRUE(dtu->connected);
    ASSERT_EQ(dlt645_wait_peer(ctx.get(), 10000), DLT645_OK);
  }
  // listen://: answers the next request once it has come, dropping what
  // came before.
  std::thread AnswerByHand() {
    uint8_t sink[512];
    while (recv(dtu->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return std::thread([this] {
      pollfd p = {dtu->fd, POLLIN, 0};
      uint8_t in[512];
      if (poll(&p, 1, 10000) <= 0 || read(dtu->fd, in, sizeof in) <= 0) return;
      const Bytes reply = Voltage230();
      send(dtu->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  size_t Requests() {
    return pty ? pty->request_count() : tcp ? tcp->request_count() : 0;
  }

  std::atomic<bool> answer{false};
  std::unique_ptr<ScriptedLine> pty;
  std::unique_ptr<dlt645sim::TcpLine> tcp;
  std::unique_ptr<raw_line::TcpClient> dtu;
  int port = 0;
  Ctx ctx;
};

struct LineCase {
  const char* what;
  Kind kind;
};
const LineCase kLines[] = {
    {"pty", Kind::pty},
    {"tcp", Kind::tcp},
    {"listen", Kind::listen},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class CancelOnLine : public testing::TestWithParam<LineCase> {};

// The reply wait of a read on a silent meter ends on the descriptor; once
// drained, the context reads on the same open line.
TEST_P(CancelOnLine, AReplyWaitEndsAndTheContextReadsOn) {
  CancelFd cancel;
  Bus bus(GetParam().kind, cancel.fd);
  ASSERT_TRUE(bus.ctx);
  if (GetParam().kind == Kind::listen) bus.DialIn();
  dlt645_value v;
  {
    FireLater fire(cancel);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadVoltage(bus.ctx.get(), &v), DLT645_ECANCELED);
    EXPECT_LT(MsSince(t0), kCutWithinMs);
  }
  EXPECT_TRUE(dlt645_is_connected(bus.ctx.get()));
  cancel.Drain();
  bus.answer = true;
  std::thread by_hand;
  if (GetParam().kind == Kind::listen) by_hand = bus.AnswerByHand();
  EXPECT_EQ(ReadVoltage(bus.ctx.get(), &v), 1);
  EXPECT_EQ(v.number, 230.0);
  if (by_hand.joinable()) by_hand.join();
}

// Readable before a call: nothing is sent; a list read gives every value
// the code without an exchange.
TEST_P(CancelOnLine, ReadableBeforehandSendsNothing) {
  CancelFd cancel;
  Bus bus(GetParam().kind, cancel.fd);
  ASSERT_TRUE(bus.ctx);
  if (GetParam().kind == Kind::listen) bus.DialIn();
  bus.answer = true;
  cancel.Fire();
  dlt645_value v;
  EXPECT_EQ(ReadVoltage(bus.ctx.get(), &v), DLT645_ECANCELED);
  const uint32_t dis[] = {0x02010100, 0x02010200, 0x00010000};
  dlt645_value list[3];
  EXPECT_EQ(dlt645_read_list(bus.ctx.get(), kAddr, dis, 3, list), 0);
  for (const dlt645_value& x : list) EXPECT_EQ(x.error, DLT645_ECANCELED);
  struct tm when = {};
  when.tm_year = 126;
  when.tm_mday = 1;
  EXPECT_EQ(dlt645_broadcast_time(bus.ctx.get(), &when), DLT645_ECANCELED);
  EXPECT_EQ(dlt645_exchanges(bus.ctx.get()), 0u);
  EXPECT_EQ(bus.Requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, CancelOnLine, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& i) {
                           return std::string(i.param.what);
                         });

// The pause before a request is a wait as well: cut, no request goes out.
TEST(Cancel, ThePauseBeforeARequestEnds) {
  CancelFd cancel;
  Bus bus(Kind::pty, cancel.fd);
  ASSERT_TRUE(bus.ctx);
  bus.answer = true;
  ASSERT_EQ(dlt645_set_pause(bus.ctx.get(), 10000), DLT645_OK);
  dlt645_value v;
  ASSERT_EQ(ReadVoltage(bus.ctx.get(), &v), 1);
  FireLater fire(cancel);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadVoltage(bus.ctx.get(), &v), DLT645_ECANCELED);
  EXPECT_LT(MsSince(t0), 5000);  // against the 10 s pause
  EXPECT_EQ(bus.Requests(), 1u);
}

// dlt645_wait_peer with no DTU ends on it; drained, it waits again.
TEST(Cancel, AWaitForTheDtuEnds) {
  CancelFd cancel;
  Bus bus(Kind::listen, cancel.fd);
  ASSERT_TRUE(bus.ctx);
  {
    FireLater fire(cancel);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dlt645_wait_peer(bus.ctx.get(), kLongMs), DLT645_ECANCELED);
    EXPECT_LT(MsSince(t0), kCutWithinMs);
  }
  cancel.Drain();
  EXPECT_EQ(dlt645_wait_peer(bus.ctx.get(), 50), DLT645_ETIMEOUT);
}

int g_signal_fd = -1;
void WriteOnSignal(int) {
  const int saved = errno;
  const char one = 1;
  (void)!write(g_signal_fd, &one, 1);
  errno = saved;
}

// One pipe, written from a signal handler, ends the waits of two contexts
// on two threads.
TEST(Cancel, OnePipeFromASignalHandlerEndsManyContexts) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  g_signal_fd = pipe_fds[1];
  struct sigaction sa = {}, old = {};
  sa.sa_handler = WriteOnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  {
    Bus pty(Kind::pty, pipe_fds[0]), tcp(Kind::tcp, pipe_fds[0]);
    ASSERT_TRUE(pty.ctx && tcp.ctx);
    auto read_on = [](dlt645_ctx* ctx) {
      dlt645_value v;
      return ReadVoltage(ctx, &v);
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto on_pty = std::async(std::launch::async, read_on, pty.ctx.get());
    auto on_tcp = std::async(std::launch::async, read_on, tcp.ctx.get());
    itimerval once = {};
    once.it_value.tv_usec = kFireAfterMs * 1000;
    setitimer(ITIMER_REAL, &once, nullptr);
    EXPECT_EQ(on_pty.get(), DLT645_ECANCELED);
    EXPECT_EQ(on_tcp.get(), DLT645_ECANCELED);
    EXPECT_LT(MsSince(t0), kCutWithinMs);
  }
  sigaction(SIGALRM, &old, nullptr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Cancel, TakesOpenDescriptorsOnly) {
  Ctx ctx(dlt645_new("/dev/null"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(dlt645_get_cancel_fd(ctx.get()), -1);
  CancelFd cancel;
  EXPECT_EQ(dlt645_set_cancel_fd(ctx.get(), cancel.fd), DLT645_OK);
  EXPECT_EQ(dlt645_get_cancel_fd(ctx.get()), cancel.fd);
  const int closed = dup(cancel.fd);
  close(closed);
  for (int bad : {-2, closed}) {
    EXPECT_EQ(dlt645_set_cancel_fd(ctx.get(), bad), DLT645_EARG) << bad;
    EXPECT_EQ(dlt645_get_cancel_fd(ctx.get()), cancel.fd);
  }
  EXPECT_EQ(dlt645_set_cancel_fd(ctx.get(), -1), DLT645_OK);
  EXPECT_EQ(dlt645_get_cancel_fd(ctx.get()), -1);
}

}  // namespace
