// SPDX-License-Identifier: Apache-2.0
// DTUs that dial in (listen://) through the public API, over 127.0.0.1: a
// context listens, and a DTU is either the simulator's ConnectLine with a
// meter behind it or a plain socket of the test that answers by hand, so
// that a test says which bytes come when (heartbeats in the middle of an
// exchange, a registration that is wrong, a second connection).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "connect_line.h"
#include "deadline.h"
#include "dlt645_link.h"
#include "meter.h"
#include "proc_stats.h"
#include "raw_line.h"
#include "test_support.h"
#include "waitset.h"

namespace {

constexpr char kAddr[] = "000000000001";
constexpr uint32_t kVoltageA = 0x02010100;
// Long enough for any reply, also under valgrind: bounds against a hang.
constexpr int kReplyMs = 5000;
constexpr int kPeerMs = 10000;
// A meter that takes its time: well past a byte gap of kGapMs, well
// within a first byte limit of kReplyMs.
constexpr int kSlowMs = 400;
constexpr int kGapMs = 100;

const Bytes kDiVoltageA = {0x00, 0x01, 0x01, 0x02};

// 230.0 V on phase A from meter 000000000001, and from 000000000062, whose
// frame begins 68 62: "hb".
Bytes VoltageReply(Bytes addr, Bytes value, int preamble = 4) {
  TestReply r;
  r.addr = std::move(addr);
  r.di = kDiVoltageA;
  r.value = std::move(value);
  r.preamble = preamble;
  return TestFrame(r);
}
const Bytes kMeter1 = {0x01, 0, 0, 0, 0, 0};
const Bytes kMeter62 = {0x62, 0, 0, 0, 0, 0};
const Bytes kVoltage230 = VoltageReply(kMeter1, {0x00, 0x23});

Bytes B(const char* text) { return Bytes(text, text + strlen(text)); }

std::string ListenUrl(int port) {
  return "listen://127.0.0.1:" + std::to_string(port);
}

// A context listening on a free port of 127.0.0.1 with these texts; null
// (and a failure) when it cannot.
struct Listening {
  Ctx ctx;
  int port = 0;
};
Listening Listen(const char* registration = nullptr,
                 const char* heartbeat = nullptr) {
  Listening l;
  // Another test may take the port in between: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    l.port = raw_line::FreeLoopbackPort();
    l.ctx.reset(dlt645_new(ListenUrl(l.port).c_str()));
    if (!l.ctx) break;
    EXPECT_EQ(dlt645_set_registration(l.ctx.get(), registration), DLT645_OK);
    EXPECT_EQ(dlt645_set_heartbeat(l.ctx.get(), heartbeat), DLT645_OK);
    EXPECT_EQ(dlt645_set_timeouts(l.ctx.get(), kReplyMs, 1000, kReplyMs),
              DLT645_OK);
    const int rc = dlt645_connect(l.ctx.get());
    if (rc == DLT645_OK) return l;
    if (rc != DLT645_EIO || dlt645_errno(l.ctx.get()) != EADDRINUSE) {
      ADD_FAILURE() << "connect: " << dlt645_error_name(rc);
      break;
    }
  }
  l.ctx.reset();
  ADD_FAILURE() << "no context listening";
  return l;
}

std::string AddressText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A DTU played by hand: a connection to the context, on which the test
// reads the requests and writes what the bus would say.
struct RawDtu : raw_line::TcpClient {
  explicit RawDtu(int port, const std::string& first = "",
                  const char* from = nullptr)
      : TcpClient(port, from) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = AddressText(a);
    if (!first.empty()) Send(B(first.c_str()));
  }
  void Send(const Bytes& b) {
    if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size()))
      ADD_FAILURE() << "short send";
  }
  // The next request frame from its start byte; empty when none comes.
  Bytes TakeRequest() {
    for (;;) {
      size_t at = 0;
      while (at < in.size() && in[at] != 0x68) ++at;
      in.erase(in.begin(), in.begin() + long(at));
      if (in.size() >= 10 && in.size() >= 12u + in[9]) {
        const Bytes frame(in.begin(), in.begin() + 12 + in[9]);
        in.erase(in.begin(), in.begin() + long(frame.size()));
        return frame;
      }
      pollfd p = {fd, POLLIN, 0};
      uint8_t chunk[256];
      ssize_t n = 0;
      if (poll(&p, 1, kReplyMs) <= 0 ||
          (n = read(fd, chunk, sizeof chunk)) <= 0)
        return {};
      in.insert(in.end(), chunk, chunk + n);
    }
  }
  // True once the context has closed the connection.
  bool Closed() {
    pollfd p = {fd, POLLIN, 0};
    uint8_t chunk[256];
    while (poll(&p, 1, kReplyMs) > 0) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
    return false;
  }
  std::string address;  // "127.0.0.1:PORT", as the context sees it
  Bytes in;
};

struct Read1 {
  int rc;
  dlt645_value v;
};

Read1 ReadOne(dlt645_ctx* ctx, const char* address = kAddr) {
  Read1 r;
  memset(&r.v, 0, sizeof r.v);
  r.rc = dlt645_read(ctx, address, kVoltageA, &r.v, 1);
  return r;
}

// Reads voltage A while `dtu` takes the request and answers with
// `pieces`, each written on its own; an empty one is a pause of kSlowMs.
Read1 ReadThrough(dlt645_ctx* ctx, RawDtu& dtu,
                  const std::vector<Bytes>& pieces,
                  const char* address = kAddr) {
  auto reading =
      std::async(std::launch::async, [&] { return ReadOne(ctx, address); });
  const Bytes request = dtu.TakeRequest();
  EXPECT_FALSE(request.empty()) << "no request came";
  for (const Bytes& p : pieces) {
    if (p.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
    dtu.Send(p);
  }
  return reading.get();
}

dlt645_peer_info Peer(const dlt645_ctx* ctx) {
  dlt645_peer_info p;
  memset(&p, 0xA5, sizeof p);
  EXPECT_EQ(dlt645_peer(ctx, &p), DLT645_OK);
  return p;
}

double RealtimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A meter behind a DTU that dials the context.
struct SimDtu {
  SimDtu(int port, dlt645sim::DtuOptions dtu = {},
         dlt645sim::MeterOptions options = {})
      : meter(options),
        line(meter.Responder(), Quiet(), "127.0.0.1", port, std::move(dtu)) {}
  SimDtu(int port, dlt645sim::Line::Responder responder,
         dlt645sim::DtuOptions dtu = {})
      : line(std::move(responder), Quiet(), "127.0.0.1", port, std::move(dtu)) {
  }
  static dlt645sim::LineOptions Quiet() {
    dlt645sim::LineOptions o;
    o.log = nullptr;
    return o;
  }
  dlt645sim::Meter meter;
  dlt645sim::ConnectLine line;
};

// ---------------------------------------------------------------------------

TEST(ListenDtu, ReadsThroughADtuThatDialsIn) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  const double before = RealtimeNow();
  SimDtu dtu(l.port);
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  const double after = RealtimeNow();
  for (int round = 0; round < 3; ++round) {
    const Read1 r = ReadOne(l.ctx.get());
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.v.number, 230.0);
  }
  EXPECT_EQ(dtu.line.request_count(), 3u);
  const dlt645_peer_info p = Peer(l.ctx.get());
  EXPECT_EQ(p.connected, 1);
  EXPECT_TRUE(std::regex_match(p.peer, std::regex("127\\.0\\.0\\.1:[0-9]+")))
      << p.peer;
  EXPECT_GE(p.since, before - 1);
  EXPECT_LE(p.since, after + 1);
  EXPECT_EQ(p.accepted, 1u);
  EXPECT_EQ(p.refused, 0u);
  EXPECT_STREQ(p.refused_peer, "");
}

TEST(ListenDtu, WithoutADtuAReadFailsAtOnce) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  EXPECT_EQ(ReadOne(l.ctx.get()).rc, DLT645_ENOPEER);
  EXPECT_EQ(dlt645_exchanges(l.ctx.get()), 0u);  // nothing was sent
  EXPECT_TRUE(dlt645_is_connected(l.ctx.get()));
  EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 0), DLT645_ETIMEOUT);
  EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 50), DLT645_ETIMEOUT);
  const dlt645_peer_info p = Peer(l.ctx.get());
  EXPECT_EQ(p.connected, 0);
  EXPECT_EQ(p.accepted, 0u);
  EXPECT_STREQ(p.peer, "");
  // A DTU that comes later is the line.
  RawDtu dtu(l.port);
  ASSERT_TRUE(dtu.connected);
  EXPECT_EQ(ReadThrough(l.ctx.get(), dtu, {kVoltage230}).rc, 1);
}

// The DTU hangs up in the middle of an exchange (a HangUp step) and dials
// again a second later: that exchange is DLT645_ENOPEER, the context goes
// on listening, and the next connection reads.
TEST(ListenDtu, ReadsResumeWhenTheDtuDialsAgain) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  dlt645sim::Meter meter;
  std::atomic<int> served{0};
  SimDtu dtu(l.port, [&](const Request& r) {
    if (served++ == 1) return Script{HangUp()};
    return meter.Respond(r);
  });
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  EXPECT_EQ(ReadOne(l.ctx.get()).rc, 1);
  EXPECT_EQ(ReadOne(l.ctx.get()).rc, DLT645_ENOPEER);
  EXPECT_TRUE(dlt645_is_connected(l.ctx.get()));
  const dlt645_peer_info gone = Peer(l.ctx.get());
  EXPECT_EQ(gone.connected, 0);
  EXPECT_TRUE(std::regex_match(gone.peer, std::regex("127\\.0\\.0\\.1:[0-9]+")))
      << gone.peer;  // the DTU that was the line
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  const Read1 r = ReadOne(l.ctx.get());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 230.0);
  EXPECT_EQ(dtu.line.connections(), 2);
  EXPECT_EQ(Peer(l.ctx.get()).accepted, 2u);
}

// A DTU that closes between exchanges is found gone before the next
// request; one that dials again reads.
TEST(ListenDtu, ADtuGoneBetweenExchangesIsNoPeer) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  {
    RawDtu first(l.port);
    ASSERT_EQ(ReadThrough(l.ctx.get(), first, {kVoltage230}).rc, 1);
    first.Send({0xFE, 0x68});  // and an end behind it
  }
  const unsigned long sent = dlt645_exchanges(l.ctx.get());
  // The end may take a moment to arrive; a bound against a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rc = 0;
  while ((rc = ReadOne(l.ctx.get()).rc) != DLT645_ENOPEER &&
         std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(rc, DLT645_ENOPEER);
  EXPECT_LE(dlt645_exchanges(l.ctx.get()), sent + 1);
  RawDtu again(l.port);
  EXPECT_EQ(ReadThrough(l.ctx.get(), again, {kVoltage230}).rc, 1);
}

// A DTU that closed or reset its connection is no longer reported
// connected, whichever call finds it gone.
TEST(ListenDtu, ADtuThatClosedIsNotReportedConnected) {
  const struct {
    const char* what;
    bool reset;    // an RST instead of an orderly end
    bool by_read;  // found by a read, else by dlt645_wait_peer(0)
  } cases[] = {
      {"closed, found by a wait", false, false},
      {"closed, found by a read", false, true},
      {"reset, found by a wait", true, false},
      {"reset, found by a read", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listening l = Listen();
    ASSERT_TRUE(l.ctx);
    {
      RawDtu dtu(l.port);
      ASSERT_EQ(ReadThrough(l.ctx.get(), dtu, {kVoltage230}).rc, 1);
      ASSERT_EQ(Peer(l.ctx.get()).connected, 1);
      if (c.reset) {
        const linger now = {1, 0};
        setsockopt(dtu.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
    }
    // The end may take a moment to arrive; a bound against a hang.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Peer(l.ctx.get()).connected != 0 &&
           std::chrono::steady_clock::now() < until) {
      if (c.by_read)
        ReadOne(l.ctx.get());
      else
        dlt645_wait_peer(l.ctx.get(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Peer(l.ctx.get()).connected, 0);
    EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 0), DLT645_ETIMEOUT);
    EXPECT_EQ(Peer(l.ctx.get()).connected, 0);
  }
}

// A DTU whose connection was dropped by the network dials again while the
// old one still looks open: the new connection is the line, the old one
// is closed.
TEST(ListenDtu, ASecondConnectionReplacesTheFirst) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  RawDtu first(l.port);
  ASSERT_EQ(ReadThrough(l.ctx.get(), first, {kVoltage230}).rc, 1);
  EXPECT_EQ(Peer(l.ctx.get()).peer, first.address);
  RawDtu second(l.port);
  const Read1 r =
      ReadThrough(l.ctx.get(), second, {VoltageReply(kMeter1, {0x10, 0x23})});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 231.0);
  EXPECT_TRUE(first.Closed());
  const dlt645_peer_info p = Peer(l.ctx.get());
  EXPECT_EQ(p.peer, second.address);
  EXPECT_EQ(p.accepted, 2u);
  EXPECT_EQ(p.refused, 0u);
  // The DTU itself, from its own address: neither held off nor a takeover.
  EXPECT_EQ(p.held_off, 0u);
  EXPECT_EQ(p.takeovers, 0u);
}

// The DTU dials again in the middle of a list read, its old connection
// left open and silent: the request that drew nothing on it is the last
// to go there, and the rest of the list is read on the new one.
TEST(ListenDtu, ADtuThatDialsAgainInAListIsTakenAfterTheFailedRequest) {
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  ASSERT_EQ(dlt645_set_timeouts(l.ctx.get(), kSlowMs, kGapMs, kReplyMs),
            DLT645_OK);
  ASSERT_EQ(dlt645_set_retries(l.ctx.get(), 0), DLT645_OK);
  constexpr uint32_t kFrequency = 0x02800002, kDate = 0x04000101;
  const uint32_t dis[] = {kVoltageA, kFrequency, kDate};
  dlt645_value out[3];
  RawDtu first(l.port);
  auto reading = std::async(std::launch::async, [&] {
    return dlt645_read_list(l.ctx.get(), kAddr, dis, 3, out);
  });
  ASSERT_FALSE(first.TakeRequest().empty());
  first.Send(kVoltage230);
  ASSERT_FALSE(first.TakeRequest().empty());  // the frequency: no answer
  RawDtu second(l.port);
  const Bytes request = second.TakeRequest();
  ASSERT_GE(request.size(), 14u);
  TestReply date;
  date.di = {0x01, 0x01, 0x00, 0x04};
  date.value = {0x01, 0x21, 0x12, 0x26};  // Monday 2026-12-21
  second.Send(TestFrame(date));
  EXPECT_EQ(reading.get(), 2);
  EXPECT_EQ(out[0].number, 230.0);
  EXPECT_EQ(out[1].error, DLT645_ETIMEOUT);
  EXPECT_EQ(out[2].error, DLT645_OK);
  EXPECT_STREQ(out[2].text, "2026-12-21");
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(Peer(l.ctx.get()).peer, second.address);
}

// Listens with this allow_from list (and a registration, which a peer
// outside the list never gets to send).
Listening ListenFrom(const char* allow_from) {
  Listening l;
  for (int attempt = 0; attempt < 5; ++attempt) {
    l.port = raw_line::FreeLoopbackPort();
    l.ctx.reset(dlt645_new(ListenUrl(l.port).c_str()));
    if (!l.ctx) break;
    EXPECT_EQ(dlt645_set_registration(l.ctx.get(), "DTU#0042"), DLT645_OK);
    EXPECT_EQ(dlt645_set_allow_from(l.ctx.get(), allow_from), DLT645_OK);
    EXPECT_EQ(dlt645_set_timeouts(l.ctx.get(), kReplyMs, 1000, kReplyMs),
              DLT645_OK);
    if (dlt645_connect(l.ctx.get()) == DLT645_OK) return l;
  }
  l.ctx.reset();
  ADD_FAILURE() << "no context listening";
  return l;
}

// The peers allow_from names are taken, any other is closed at accept
// (its registration right or not) and counted.
TEST(ListenDtu, AllowFromTakesOnlyThePeersItNames) {
  const struct {
    const char* allow_from;
    const char* from;
    bool taken;
  } cases[] = {
      {"", "127.0.0.2", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/30", "127.0.0.3", true},
      {"127.0.0.0/30", "127.0.0.4", false},
      {"10.0.0.0/8, ::1  127.0.0.9", "127.0.0.9", true},
      {"10.0.0.0/8,::1", "127.0.0.1", false},
      {"127.0.0.128/25", "127.0.0.127", false},
      {"::ffff:127.0.0.2", "127.0.0.2", true},  // as a dual-stack sees it
      {"::ffff:127.0.0.0/120", "127.0.0.200", true},
      {"0.0.0.0/0", "127.0.0.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow_from) + " from " + c.from);
    Listening l = ListenFrom(c.allow_from);
    ASSERT_TRUE(l.ctx);
    EXPECT_STREQ(dlt645_get_allow_from(l.ctx.get()), c.allow_from);
    RawDtu dtu(l.port, "DTU#0042", c.from);
    ASSERT_TRUE(dtu.connected);
    const int rc = dlt645_wait_peer(l.ctx.get(), c.taken ? kPeerMs : 200);
    const dlt645_peer_info p = Peer(l.ctx.get());
    if (c.taken) {
      EXPECT_EQ(rc, DLT645_OK);
      EXPECT_EQ(p.peer, dtu.address);
      EXPECT_EQ(p.not_allowed, 0u);
      EXPECT_EQ(ReadThrough(l.ctx.get(), dtu, {kVoltage230}).rc, 1);
      continue;
    }
    EXPECT_EQ(rc, DLT645_ETIMEOUT);
    EXPECT_TRUE(dtu.Closed());
    EXPECT_EQ(p.connected, 0);
    EXPECT_EQ(p.accepted, 0u);
    EXPECT_EQ(p.not_allowed, 1u);
    EXPECT_EQ(p.refused, 0u);  // not a registration's fault
    EXPECT_EQ(p.refused_peer, dtu.address);
  }
}

TEST(ListenDtu, AllowFromTexts) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"192.0.2.7", true},
      {"192.0.2.0/24", true},
      {"2001:db8::/32 , 10.0.0.0/8", true},
      {"::1/128", true},
      {"192.0.2.0/33", false},
      {"2001:db8::/129", false},
      {"192.0.2.0/", false},
      {"192.0.2.0/2x", false},
      {"192.0.2", false},
      {"example.net", false},
      {"[::1]", false},
      {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 "
       "9.9.9.9 1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7",
       true},
      {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 "
       "9.9.9.9 1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 "
       "1.0.0.8",
       false},  // 17
  };
  Ctx ctx(dlt645_new("listen://127.0.0.1:9"));
  ASSERT_TRUE(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    ASSERT_EQ(dlt645_set_allow_from(ctx.get(), "127.0.0.1"), DLT645_OK);
    EXPECT_EQ(dlt645_set_allow_from(ctx.get(), c.text),
              c.valid ? DLT645_OK : DLT645_EARG);
    // A bad text leaves the list as it was.
    EXPECT_STREQ(dlt645_get_allow_from(ctx.get()),
                 c.valid ? (c.text ? c.text : "") : "127.0.0.1");
  }
}

// Another peer with the right registration replaces a line that still
// answers: a takeover, counted. Its address redialling at once is held
// off, the wait doubling with each, while the DTU that was the line is
// taken again whenever it dials: a peer redialling in a loop cannot keep
// it off its bus.
TEST(ListenDtu, ATakeoverIsCountedAndARediallingPeerIsHeldOff) {
  Listening l = Listen("DTU#0042");
  ASSERT_TRUE(l.ctx);
  auto real = std::make_unique<RawDtu>(l.port, "DTU#0042", "127.0.0.1");
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  ASSERT_EQ(ReadThrough(l.ctx.get(), *real, {kVoltage230}).rc, 1);
  EXPECT_EQ(Peer(l.ctx.get()).takeovers, 0u);

  auto fake = std::make_unique<RawDtu>(l.port, "DTU#0042", "127.0.0.2");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Peer(l.ctx.get()).peer != fake->address &&
         std::chrono::steady_clock::now() < until)
    dlt645_wait_peer(l.ctx.get(), 20);
  dlt645_peer_info p = Peer(l.ctx.get());
  ASSERT_EQ(p.peer, fake->address);
  EXPECT_EQ(p.takeovers, 1u);
  EXPECT_TRUE(real->Closed());

  // The fake's line never answered: the real DTU's return is no takeover.
  real = std::make_unique<RawDtu>(l.port, "DTU#0042", "127.0.0.1");
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  while (Peer(l.ctx.get()).peer != real->address &&
         std::chrono::steady_clock::now() < until)
    dlt645_wait_peer(l.ctx.get(), 20);
  ASSERT_EQ(Peer(l.ctx.get()).peer, real->address);
  EXPECT_EQ(Peer(l.ctx.get()).takeovers, 1u);

  // The fake redials in a loop: every one of its connections held off.
  constexpr int kRedials = 10;
  for (int i = 0; i < kRedials; ++i) {
    fake = std::make_unique<RawDtu>(l.port, "DTU#0042", "127.0.0.2");
    dlt645_wait_peer(l.ctx.get(), 0);
    EXPECT_TRUE(fake->Closed()) << i;
    ASSERT_EQ(ReadThrough(l.ctx.get(), *real, {kVoltage230}).rc, 1) << i;
  }
  p = Peer(l.ctx.get());
  EXPECT_EQ(p.peer, real->address);
  EXPECT_EQ(p.held_off, unsigned(kRedials));
  EXPECT_EQ(p.accepted, 3u);
  EXPECT_EQ(p.takeovers, 1u);
}

struct RegistrationCase {
  const char* what;
  std::vector<std::string> sent;  // each written on its own
  bool taken;
};

TEST(ListenDtu, RegistrationRightOrWrong) {
  const RegistrationCase cases[] = {
      {"right", {"DTU#0042"}, true},
      {"right in pieces", {"DTU", "#00", "42"}, true},
      {"right with more after it", {"DTU#0042hb"}, true},
      {"wrong", {"DTU#0043"}, false},
      {"wrong in its second piece", {"DTU#", "0043"}, false},
      {"a prefix of it, then something else", {"DTU", "x"}, false},
      {"a request's bytes", {"\xFE\xFE\x68"}, false},
  };
  for (const RegistrationCase& c : cases) {
    SCOPED_TRACE(c.what);
    Listening l = Listen("DTU#0042");
    ASSERT_TRUE(l.ctx);
    RawDtu dtu(l.port);
    ASSERT_TRUE(dtu.connected);
    for (const std::string& piece : c.sent) {
      dtu.Send(B(piece.c_str()));
      // Each piece is taken on its own where the context looks in between.
      dlt645_wait_peer(l.ctx.get(), 20);
    }
    if (c.taken) {
      ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
      EXPECT_EQ(ReadThrough(l.ctx.get(), dtu, {kVoltage230}).rc, 1);
      const dlt645_peer_info p = Peer(l.ctx.get());
      EXPECT_EQ(p.peer, dtu.address);
      EXPECT_EQ(p.accepted, 1u);
      EXPECT_EQ(p.refused, 0u);
      continue;
    }
    EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 100), DLT645_ETIMEOUT);
    EXPECT_TRUE(dtu.Closed());
    EXPECT_EQ(ReadOne(l.ctx.get()).rc, DLT645_ENOPEER);
    const dlt645_peer_info p = Peer(l.ctx.get());
    EXPECT_EQ(p.connected, 0);
    EXPECT_EQ(p.accepted, 0u);
    EXPECT_EQ(p.refused, 1u);
    EXPECT_EQ(p.refused_peer, dtu.address);
    // A right one after it is the line.
    RawDtu next(l.port, "DTU#0042");
    ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
    EXPECT_EQ(Peer(l.ctx.get()).peer, next.address);
    EXPECT_EQ(Peer(l.ctx.get()).refused_peer, dtu.address);
  }
}

// Waits until what the link watches for its peers has something, or
// `until`, as an event loop would between operations.
void AwaitPeers(dlt645::Link* link, int64_t until) {
  dlt645::WaitSet ws;
  link->ops->watch_peers(link, &ws);
  dlt645::waitset_due(&ws, until);
  dlt645::waitset_poll(&ws);
}

// A registration that does not come within its time is refused; the link
// is opened here with a short one (the API's is 10 s).
TEST(ListenDtu, RegistrationTooLateIsRefused) {
  dlt645::Link link = {};
  int port = 0;
  dlt645::OpenStatus status = dlt645::OpenStatus::connect_failed;
  dlt645::ListenSettings s = {"DTU#0042", "", 100};
  for (int attempt = 0; attempt < 5 && status != dlt645::OpenStatus::ok;
       ++attempt) {
    port = raw_line::FreeLoopbackPort();
    status = dlt645::listen_open(&link, ListenUrl(port).c_str(), s);
  }
  ASSERT_EQ(status, dlt645::OpenStatus::ok);
  RawDtu late(port);
  RawDtu meanwhile(port, "DTU#0042");  // in time, after the late one
  dlt645::PeerState state = {};
  const int64_t until = dlt645::now_ms() + kPeerMs;
  while (state.refused == 0 && dlt645::now_ms() < until) {
    if (!link.ops->take_peer(&link)) AwaitPeers(&link, dlt645::now_ms() + 20);
    link.ops->peer_state(&link, &state);
  }
  EXPECT_EQ(state.refused, 1u);
  EXPECT_EQ(std::string(state.refused_peer), late.address);
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(std::string(state.peer), meanwhile.address);
  late.Send(B("DTU#0042"));
  EXPECT_TRUE(late.Closed());
  link.ops->close(&link);
  EXPECT_TRUE(meanwhile.Closed());
}

struct HeartbeatCase {
  const char* what;
  const char* heartbeat;
  const char* address;
  std::vector<Bytes> answer;  // each written on its own
  double value;
};

// The DTU's heartbeat in the middle of exchanges, and in frames that hold
// its bytes: never a value's.
TEST(ListenDtu, HeartbeatsNeverBreakAValue) {
  const Bytes hb = B("hb");
  const Bytes wake_ups = {0xFE, 0xFE, 0xFE, 0xFE};
  const Bytes frame = VoltageReply(kMeter1, {0x00, 0x23}, 0);
  // 233.5 V: the value's bytes on the line are 68 56, "hV".
  const Bytes hv_inside = VoltageReply(kMeter1, {0x35, 0x23});
  const HeartbeatCase cases[] = {
      {"before the reply", "hb", kAddr, {hb, kVoltage230}, 230.0},
      {"before a reply slower than the byte gap",
       "hb",
       kAddr,
       {hb, {}, kVoltage230},
       230.0},
      {"several, and after the reply",
       "hb",
       kAddr,
       {hb, hb, kVoltage230, hb},
       230.0},
      {"between the wake-ups and the frame",
       "hb",
       kAddr,
       {hb, wake_ups, hb, frame, hb},
       230.0},
      {"after a reply in two pieces",
       "hb",
       kAddr,
       {Bytes(kVoltage230.begin(), kVoltage230.begin() + 9),
        Bytes(kVoltage230.begin() + 9, kVoltage230.end()), hb},
       230.0},
      {"a meter whose frame begins with it",
       "hb",
       "000000000062",
       {hb, VoltageReply(kMeter62, {0x00, 0x23}), hb},
       230.0},
      {"in the reply's data",
       "hV",
       kAddr,
       {B("hV"), hv_inside, B("hV")},
       233.5},
      {"a one-byte h", "h", kAddr, {B("h"), kVoltage230, B("hh")}, 230.0},
  };
  for (const HeartbeatCase& c : cases) {
    SCOPED_TRACE(c.what);
    Listening l = Listen(nullptr, c.heartbeat);
    ASSERT_TRUE(l.ctx);
    // A heartbeat is no reply's first byte: the gap limit does not start.
    ASSERT_EQ(dlt645_set_timeouts(l.ctx.get(), kReplyMs, kGapMs, kReplyMs),
              DLT645_OK);
    RawDtu dtu(l.port);
    for (int round = 0; round < 2; ++round) {
      // Between exchanges too.
      dtu.Send(B(c.heartbeat));
      const Read1 r = ReadThrough(l.ctx.get(), dtu, c.answer, c.address);
      EXPECT_EQ(r.rc, 1) << dlt645_error_name(r.rc);
      EXPECT_EQ(r.v.number, c.value);
    }
  }
}

// A DTU that answers with its heartbeat alone: no answer, not noise.
TEST(ListenDtu, AHeartbeatAloneIsNoAnswer) {
  Listening l = Listen(nullptr, "hb");
  ASSERT_TRUE(l.ctx);
  ASSERT_EQ(dlt645_set_timeouts(l.ctx.get(), 300, kGapMs, kReplyMs), DLT645_OK);
  RawDtu dtu(l.port);
  EXPECT_EQ(ReadThrough(l.ctx.get(), dtu, {B("hb"), B("hb")}).rc,
            DLT645_ETIMEOUT);
}

// A DTU that sends its heartbeat every few milliseconds while idle, and
// its registration first: every read comes through.
TEST(ListenDtu, ASimulatedDtuWithRegistrationAndHeartbeat) {
  Listening l = Listen("DTU#0042", "hb");
  ASSERT_TRUE(l.ctx);
  dlt645sim::DtuOptions options;
  options.registration = "DTU#0042";
  options.heartbeat = "hb";
  options.heartbeat_ms = 2;
  dlt645sim::MeterOptions meter;
  meter.address = kMeter62;
  SimDtu dtu(l.port, options, meter);
  ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
  for (int round = 0; round < 20; ++round) {
    const Read1 r = ReadOne(l.ctx.get(), "000000000062");
    ASSERT_EQ(r.rc, 1) << dlt645_error_name(r.rc) << " in round " << round;
    EXPECT_EQ(r.v.number, 230.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(dtu.line.connections(), 1);
}

TEST(ListenDtu, ArgumentsAndOtherContexts) {
  const std::string long_text(64, 'x');
  Ctx serial(dlt645_new("/dev/null"));
  ASSERT_TRUE(serial);
  EXPECT_EQ(dlt645_set_registration(serial.get(), long_text.c_str()),
            DLT645_OK);
  EXPECT_EQ(dlt645_set_registration(serial.get(), (long_text + "x").c_str()),
            DLT645_EARG);
  EXPECT_EQ(dlt645_set_heartbeat(serial.get(), (long_text + "x").c_str()),
            DLT645_EARG);
  EXPECT_EQ(dlt645_set_heartbeat(serial.get(), ""), DLT645_OK);
  EXPECT_EQ(dlt645_set_heartbeat(serial.get(), nullptr), DLT645_OK);
  dlt645_peer_info p;
  EXPECT_EQ(dlt645_wait_peer(serial.get(), 0), DLT645_EARG);
  EXPECT_EQ(dlt645_peer(serial.get(), &p), DLT645_EARG);
  Ctx tcp(dlt645_new("tcp://127.0.0.1:4001"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(dlt645_wait_peer(tcp.get(), 0), DLT645_EARG);
  EXPECT_EQ(dlt645_peer(tcp.get(), &p), DLT645_EARG);

  // A listen:// context before it listens, and after.
  Listening l = Listen(long_text.c_str(), long_text.c_str());
  ASSERT_TRUE(l.ctx);
  EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), -1), DLT645_EARG);
  EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 3600001), DLT645_EARG);
  EXPECT_EQ(dlt645_peer(l.ctx.get(), nullptr), DLT645_EARG);
  {
    RawDtu dtu(l.port, long_text);
    ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
    dlt645_close(l.ctx.get());
    EXPECT_TRUE(dtu.Closed());
  }
  EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 0), DLT645_ENOTCONN);
  const dlt645_peer_info closed = Peer(l.ctx.get());
  EXPECT_EQ(closed.connected, 0);
  EXPECT_EQ(closed.accepted, 0u);
  EXPECT_EQ(closed.refused, 0u);
  EXPECT_STREQ(closed.peer, "");
  EXPECT_EQ(closed.since, 0.0);
}

TEST(ListenDtu, EachFaultOfTheUrlHasItsCode) {
  const struct {
    const char* url;
    int rc;
  } cases[] = {
      {"listen://127.0.0.1", DLT645_EPORT},
      {"listen://127.0.0.1:", DLT645_EPORT},
      {"listen://127.0.0.1:0", DLT645_EPORT},
      {"listen://127.0.0.1:65536", DLT645_EPORT},
      {"listen://[::1]", DLT645_EPORT},
      {"listen://:4001", DLT645_EARG},
      {"listen://[::1:4001", DLT645_EARG},
      // A name the resolver refuses without asking a name server.
      {"listen://a..b:4001", DLT645_ENOHOST},
  };
  for (const auto& c : cases) {
    Ctx ctx(dlt645_new(c.url));
    ASSERT_TRUE(ctx) << c.url;
    EXPECT_EQ(dlt645_connect(ctx.get()), c.rc) << c.url;
    EXPECT_FALSE(dlt645_is_connected(ctx.get())) << c.url;
  }
  // A port another socket listens on.
  Listening l = Listen();
  ASSERT_TRUE(l.ctx);
  Ctx taken(dlt645_new(ListenUrl(l.port).c_str()));
  ASSERT_TRUE(taken);
  const int open = SteadyDescriptors();
  EXPECT_EQ(dlt645_connect(taken.get()), DLT645_EIO);
  EXPECT_EQ(dlt645_errno(taken.get()), EADDRINUSE);
  EXPECT_EQ(SteadyDescriptors(), open);
}

// An IPv6 DTU's address in brackets.
TEST(ListenDtu, AnIpv6Peer) {
  const int port = raw_line::FreeLoopbackPort();
  Ctx ctx(dlt645_new(("listen://[::1]:" + std::to_string(port)).c_str()));
  ASSERT_TRUE(ctx);
  const int rc = dlt645_connect(ctx.get());
  if (rc == DLT645_EIO && dlt645_errno(ctx.get()) == EADDRNOTAVAIL)
    GTEST_SKIP() << "no ::1 here";
  ASSERT_EQ(rc, DLT645_OK) << dlt645_error_name(rc);
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(dlt645_wait_peer(ctx.get(), kPeerMs), DLT645_OK);
  EXPECT_EQ(std::string(Peer(ctx.get()).peer),
            "[::1]:" + std::to_string(ntohs(a.sin6_port)));
  close(s);
}

// Closing the context closes everything it held: the listening socket,
// the line, the connections still to register.
TEST(ListenDtu, CloseLeavesNothingOpen) {
  const int open = SteadyDescriptors();
  {
    Listening l = Listen("DTU#0042");
    ASSERT_TRUE(l.ctx);
    RawDtu line(l.port, "DTU#0042");
    ASSERT_EQ(dlt645_wait_peer(l.ctx.get(), kPeerMs), DLT645_OK);
    // Taken one by one, before the listen queue is full.
    std::vector<std::unique_ptr<RawDtu>> waiting;
    for (int i = 0; i < 10; ++i) {
      waiting.push_back(std::make_unique<RawDtu>(l.port));
      EXPECT_EQ(dlt645_wait_peer(l.ctx.get(), 0), DLT645_OK);
    }
    // Eight wait for their registration; the two oldest were refused.
    EXPECT_EQ(Peer(l.ctx.get()).refused, 2u);
    EXPECT_TRUE(waiting[0]->Closed());
    EXPECT_TRUE(waiting[1]->Closed());
    dlt645_close(l.ctx.get());
    EXPECT_TRUE(line.Closed());
    for (auto& w : waiting) EXPECT_TRUE(w->Closed());
  }
  EXPECT_EQ(SteadyDescriptors(), open);
}

}  // namespace
