// SPDX-License-Identifier: Apache-2.0
// Operations driven by an event loop: several contexts read at once from
// one poll loop on one thread, an operation abandoned in the middle, one
// operation at a time, and an idle context that never wakes its loop.
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "api_support.h"
#include "connect_line.h"
#include "deadline.h"
#include "meter.h"
#include "raw_line.h"
#include "test_support.h"

namespace {

constexpr char kAddr[] = "000000000001";
constexpr uint32_t kVoltageA = 0x02010100;
// Voltages, current A and total energy: singles, and a block's members.
const std::vector<uint32_t> kList = {0x02010100, 0x02010200, 0x02010300,
                                     0x02020100, 0x00000000};
// Bounds that only catch a hang.
constexpr int kLoopMs = 20000;
constexpr int kPeerMs = 10000;

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A simulated meter on a pty.
struct PtyMeter {
  PtyMeter() : line(meter.Responder()) {}
  dlt645sim::Meter meter;
  dlt645sim::PtyLine line;
};

// Every value read and as the meter holds it.
void ExpectValues(dlt645sim::Meter& meter, const std::vector<dlt645_value>& v,
                  const char* what) {
  for (const dlt645_value& x : v) {
    EXPECT_EQ(x.error, DLT645_OK) << what << " " << std::hex << x.di;
    if (x.error == DLT645_OK && x.name != nullptr) {
      EXPECT_EQ(meter.Value(x.name), x.text) << what << " " << x.name;
    }
  }
}

constexpr int kEnd = -1000;  // a start that says: no more operations

// A context in the loop: its operations one after the other, each started
// by `start` for its stage, until that says kEnd.
struct Driven {
  Driven(dlt645_ctx* c, std::function<int(int stage)> s)
      : ctx(c), start(std::move(s)) {}
  dlt645_ctx* ctx;
  std::function<int(int stage)> start;
  int stage = 0;
  int rc = 0;
  bool done = false;
  std::vector<int> results;  // of every operation ended

  // Starts operations until one is in progress or none is left.
  void Next() {
    for (;;) {
      rc = start(stage++);
      if (rc == kEnd) {
        done = true;
        return;
      }
      if (rc == DLT645_EINPROGRESS) return;
      results.push_back(rc);
    }
  }
};

// Runs every context's operations from one poll loop over their
// descriptors and the earliest timeout: the most in progress at once.
int RunLoop(const std::vector<Driven*>& all) {
  for (Driven* d : all) d->Next();
  int most = 0;
  const int64_t until = dlt645::now_ms() + kLoopMs;
  while (dlt645::now_ms() < until) {
    std::vector<pollfd> fds;
    int timeout = -1;
    int going = 0;
    for (Driven* d : all) {
      fds.push_back({d->done ? -1 : dlt645_get_fd(d->ctx), POLLIN, 0});
      if (d->done) continue;
      ++going;
      const int t = dlt645_get_timeout(d->ctx);
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    if (going == 0) break;
    if (going > most) most = going;
    poll(fds.data(), nfds_t(fds.size()), timeout);
    for (size_t i = 0; i < all.size(); ++i) {
      Driven* d = all[i];
      if (d->done) continue;
      if (fds[i].revents == 0 && dlt645_get_timeout(d->ctx) != 0) continue;
      d->rc = dlt645_advance(d->ctx);
      if (d->rc == DLT645_EINPROGRESS) continue;
      d->results.push_back(d->rc);
      d->Next();
    }
  }
  return most;
}

// Two meters on ptys and one behind a DTU that dials in, each read a list
// at a time from one loop, all three in progress together.
TEST(AsyncApi, ThreeLinesFromOnePollLoop) {
  PtyMeter a, b;
  dlt645sim::Meter dtu_meter;
  Ctx ca = Connected(a.line.path()), cb = Connected(b.line.path());
  ASSERT_TRUE(ca && cb);
  Ctx cl;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !cl; ++attempt) {
    port = raw_line::FreeLoopbackPort();
    Ctx c(dlt645_new(("listen://127.0.0.1:" + std::to_string(port)).c_str()));
    ASSERT_TRUE(c);
    if (dlt645_connect(c.get()) == DLT645_OK) cl = std::move(c);
  }
  ASSERT_TRUE(cl);
  dlt645sim::LineOptions quiet;
  quiet.log = nullptr;
  dlt645sim::ConnectLine dtu(dtu_meter.Responder(), quiet, "127.0.0.1", port);

  constexpr int kRounds = 3;
  std::vector<dlt645_value> va(kList.size()), vb(kList.size()),
      vl(kList.size());
  // A DTU first waited for, then lists read.
  auto reads = [&](dlt645_ctx* ctx, std::vector<dlt645_value>* out,
                   bool peer_first) {
    return [=](int stage) {
      if (peer_first && stage == 0) return dlt645_start_wait_peer(ctx, kPeerMs);
      if (stage - (peer_first ? 1 : 0) >= kRounds) return kEnd;
      return dlt645_start_read_list(ctx, kAddr, kList.data(), kList.size(),
                                    out->data());
    };
  };
  Driven da{ca.get(), reads(ca.get(), &va, false)};
  Driven db{cb.get(), reads(cb.get(), &vb, false)};
  Driven dl{cl.get(), reads(cl.get(), &vl, true)};
  EXPECT_EQ(RunLoop({&da, &db, &dl}), 3);
  for (Driven* d : {&da, &db}) {
    EXPECT_EQ(d->results, std::vector<int>(kRounds, int(kList.size())));
  }
  ASSERT_FALSE(dl.results.empty());
  EXPECT_EQ(dl.results[0], DLT645_OK) << "the DTU did not dial in";
  EXPECT_EQ(std::vector<int>(dl.results.begin() + 1, dl.results.end()),
            std::vector<int>(kRounds, int(kList.size())));
  ExpectValues(a.meter, va, "pty a");
  ExpectValues(b.meter, vb, "pty b");
  ExpectValues(dtu_meter, vl, "dtu");
}

// One operation at a time: while one is out, every other call that would
// use the line is refused, the context's settings unchanged.
TEST(AsyncApi, OneOperationAtATime) {
  ScriptedLine meter({Pause(200), Send(ItemReply(3, {0x00, 0x23}))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v, w;
  ASSERT_EQ(dlt645_start_read(ctx.get(), kAddr, kVoltageA, &v, 1),
            DLT645_EINPROGRESS);
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, kVoltageA, &w, 1), DLT645_EBUSY);
  EXPECT_EQ(dlt645_start_read(ctx.get(), kAddr, kVoltageA, &w, 1),
            DLT645_EBUSY);
  EXPECT_EQ(dlt645_start_connect(ctx.get()), DLT645_EBUSY);
  EXPECT_EQ(dlt645_close(ctx.get()), DLT645_EBUSY);
  pollfd p = {dlt645_get_fd(ctx.get()), POLLIN, 0};
  int rc = DLT645_EINPROGRESS;
  const int64_t until = dlt645::now_ms() + kLoopMs;
  while (rc == DLT645_EINPROGRESS && dlt645::now_ms() < until) {
    poll(&p, 1, dlt645_get_timeout(ctx.get()));
    rc = dlt645_advance(ctx.get());
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(v.number, 230.0);
  EXPECT_EQ(dlt645_advance(ctx.get()), DLT645_OK) << "no operation: nothing";
}

// Abandoned while the reply is awaited: nothing more happens, the
// descriptor falls quiet, and the next read, which waits for the late
// reply to pass, gets its own.
TEST(AsyncApi, AbandonInTheMiddle) {
  ScriptedLine meter({Pause(150), Send(ItemReply(3, {0x00, 0x23}))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v;
  ASSERT_EQ(dlt645_start_read(ctx.get(), kAddr, kVoltageA, &v, 1),
            DLT645_EINPROGRESS);
  pollfd p = {dlt645_get_fd(ctx.get()), POLLIN, 0};
  const int64_t until = dlt645::now_ms() + 50;
  while (dlt645::now_ms() < until) {
    poll(&p, 1, 10);
    ASSERT_EQ(dlt645_advance(ctx.get()), DLT645_EINPROGRESS);
  }
  const uint64_t sent = dlt645_exchanges(ctx.get());
  dlt645_abandon(ctx.get());
  EXPECT_EQ(dlt645_get_timeout(ctx.get()), -1);
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the late reply woke the loop";
  EXPECT_EQ(dlt645_advance(ctx.get()), DLT645_OK);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), sent);
  dlt645_value w;
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, kVoltageA, &w, 1), 1);
  EXPECT_EQ(w.number, 230.0);
}

// The reply to an abandoned request comes within the first-byte timeout,
// after the next request could have gone: that request waits for the
// line to settle (the byte gap), so that the old reply is dropped and the
// new one read, not taken for it.
TEST(AsyncApi, AbandonLeavesTheLineToSettle) {
  std::atomic<int> asked{0};
  ScriptedLine meter([&](const Request&) {
    if (asked++ == 0)
      return Script{Pause(400), Send(ItemReply(3, {0x00, 0x23}))};
    return Script{Send(ItemReply(3, {0x10, 0x23}))};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // A byte gap, and so a quiet spell, far longer than the 400 ms the old
  // reply takes, however late a loaded machine delivers it; a first byte
  // that only catches a hang.
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 5000, 2000, DLT645_BOUND_AUTO),
            DLT645_OK);
  dlt645_value v;
  ASSERT_EQ(dlt645_start_read(ctx.get(), kAddr, kVoltageA, &v, 1),
            DLT645_EINPROGRESS);
  // Once the request has gone.
  while (asked == 0) {
    pollfd p = {dlt645_get_fd(ctx.get()), POLLIN, 0};
    poll(&p, 1, 10);
    ASSERT_EQ(dlt645_advance(ctx.get()), DLT645_EINPROGRESS);
  }
  dlt645_abandon(ctx.get());
  dlt645_value w;
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, kVoltageA, &w, 1), 1);
  EXPECT_EQ(w.number, 231.0) << "the abandoned request's reply was taken";
  EXPECT_EQ(asked.load(), 2);
}

// An idle context on a line that keeps sending stray bytes: its loop
// sleeps, using no CPU time to speak of.
TEST(AsyncApi, IdleLoopSleepsThroughStrayInput) {
  Script noisy = {Send(ItemReply(3, {0x00, 0x23}))};
  for (int i = 0; i < 20; ++i) {
    noisy.push_back(Pause(20));
    noisy.push_back(Send({0x68, 0x00, 0xFE}));
  }
  ScriptedLine meter(noisy);
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v;
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr, kVoltageA, &v, 1), 1);
  pollfd p = {dlt645_get_fd(ctx.get()), POLLIN, 0};
  int wakes = 0;
  const double cpu0 = ThreadCpuMs();
  const int64_t until = dlt645::now_ms() + 400;
  while (dlt645::now_ms() < until) {
    const int t = dlt645_get_timeout(ctx.get());
    const int left = int(until - dlt645::now_ms());
    if (poll(&p, 1, t >= 0 && t < left ? t : left) > 0) ++wakes;
    dlt645_advance(ctx.get());
  }
  EXPECT_EQ(wakes, 0);
  EXPECT_LT(ThreadCpuMs() - cpu0, 20.0) << "the idle loop spun";
}

}  // namespace
