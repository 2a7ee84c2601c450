// SPDX-License-Identifier: Apache-2.0
// The swarm of DTUs on one thread, through the public API's listen://
// contexts on 127.0.0.1: each DTU's meters are read through its own
// context, replies take at least their time on the wire, a DTU that hangs
// up dials again, and heartbeats between exchanges are not taken for
// replies.
#include "swarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "raw_line.h"

namespace {

constexpr uint32_t kVoltageA = 0x02010100;
constexpr uint32_t kCurrentA = 0x02020100;
// Bounds against a hang, also under valgrind and the sanitizers.
constexpr int kReplyMs = 5000;
constexpr int kPeerMs = 10000;
constexpr int kBitsPerChar = 11;

std::string Address(int n) {
  char text[13];
  snprintf(text, sizeof text, "%012d", n);
  return text;
}

// A context listening on a free port of 127.0.0.1 for a DTU that
// registers with `registration`.
struct Host {
  Ctx ctx;
  int port = 0;
};
Host Listen(const std::string& registration, const char* heartbeat) {
  Host h;
  for (int attempt = 0; attempt < 5 && !h.ctx; ++attempt) {
    h.port = raw_line::FreeLoopbackPort();
    h.ctx.reset(
        dlt645_new(("listen://127.0.0.1:" + std::to_string(h.port)).c_str()));
    if (!h.ctx) break;
    dlt645_set_registration(h.ctx.get(), registration.c_str());
    dlt645_set_heartbeat(h.ctx.get(), heartbeat);
    dlt645_set_timeouts(h.ctx.get(), kReplyMs, 1000, kReplyMs);
    if (dlt645_connect(h.ctx.get()) != DLT645_OK) h.ctx.reset();
  }
  EXPECT_TRUE(h.ctx) << "no context listening";
  return h;
}

// Meter n of DTU d holds voltage 2dn.5 V and current n.25d A.
void AddMeters(dlt645sim::Bus& bus, int dtu, int meters) {
  for (int n = 1; n <= meters; ++n) {
    dlt645sim::MeterOptions o;
    dlt645sim::ParseAddress(Address(n), &o.address);
    dlt645sim::Meter& m = bus.Add(o);
    m.Set("voltage-a", "2" + std::to_string(dtu) + std::to_string(n) + ".5");
    m.Set("current-a", std::to_string(n) + ".25" + std::to_string(dtu));
  }
}

// Several DTUs, each with meters of their own values, heartbeats every few
// milliseconds: every context reads its own DTU's meters right, time and
// again, with heartbeats in between.
TEST(Swarm, EachContextReadsItsOwnDtusMeters) {
  constexpr int kDtus = 3, kMeters = 2, kRounds = 3;
  dlt645sim::Swarm swarm;
  std::vector<Host> hosts;
  for (int d = 1; d <= kDtus; ++d) {
    const std::string registration = "DTU-" + std::to_string(d);
    hosts.push_back(Listen(registration, "hb"));
    ASSERT_TRUE(hosts.back().ctx);
    dlt645sim::SwarmDtu dtu;
    dtu.port = hosts.back().port;
    dtu.dtu.registration = registration;
    dtu.dtu.heartbeat = "hb";
    dtu.dtu.heartbeat_ms = 5;
    AddMeters(swarm.bus(swarm.Add(dtu)), d, kMeters);
  }
  swarm.Start();
  const uint32_t dis[] = {kVoltageA, kCurrentA};
  for (int round = 0; round < kRounds; ++round) {
    for (int d = 1; d <= kDtus; ++d) {
      dlt645_ctx* ctx = hosts[size_t(d - 1)].ctx.get();
      ASSERT_EQ(dlt645_wait_peer(ctx, kPeerMs), DLT645_OK) << d;
      for (int n = 1; n <= kMeters; ++n) {
        dlt645_value v[2];
        ASSERT_EQ(dlt645_read_list(ctx, Address(n).c_str(), dis, 2, v), 2)
            << d << " " << n << ": " << dlt645_error_name(v[0].error);
        const std::string dn = std::to_string(d) + std::to_string(n);
        EXPECT_STREQ(v[0].text, ("2" + dn + ".5").c_str());
        EXPECT_EQ(v[1].text, std::to_string(n) + ".25" + std::to_string(d));
      }
    }
    // Long enough for heartbeats before the next round's requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int d = 0; d < kDtus; ++d) {
    const dlt645sim::SwarmStats s = swarm.stats(size_t(d));
    EXPECT_EQ(s.connections, 1) << d;
    EXPECT_GE(s.exchanges, uint64_t(kRounds * kMeters)) << d;
    EXPECT_GT(s.heartbeats, 0u) << d;
  }
  EXPECT_EQ(swarm.connected(), size_t(kDtus));
}

// A read takes at least its line time: the request's and the reply's bytes
// at 11 bits a character, plus the meter's turnaround; the swarm's record
// of the exchange says as much. Forwarded as the bytes come or whole.
TEST(Swarm, PacesAnExchangeAtTheDtusBitRate) {
  constexpr int kBaud = 1200;
  constexpr int kDelayMs = 40;
  for (const int packet_ms : {5, 0}) {
    SCOPED_TRACE(packet_ms);
    Host host = Listen("DTU-1", nullptr);
    ASSERT_TRUE(host.ctx);
    dlt645sim::Swarm swarm;
    dlt645sim::SwarmDtu dtu;
    dtu.port = host.port;
    dtu.baud = kBaud;
    dtu.packet_ms = packet_ms;
    dtu.dtu.registration = "DTU-1";
    dlt645sim::MeterOptions o;
    o.delay_ms = kDelayMs;
    dlt645sim::ParseAddress(Address(1), &o.address);
    const size_t d = swarm.Add(dtu);
    swarm.bus(d).Add(o);
    swarm.Start();
    ASSERT_EQ(dlt645_wait_peer(host.ctx.get(), kPeerMs), DLT645_OK);
    dlt645_value v;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(
        dlt645_read_list(host.ctx.get(), Address(1).c_str(), &kVoltageA, 1, &v),
        1)
        << dlt645_error_name(v.error);
    const double took_ms = MsSince(t0);

    // The swarm keeps its record once the reply has gone out: a moment
    // after the reader may have it.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while (swarm.stats(d).exchanges == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<dlt645sim::SwarmExchange> x = swarm.exchanges(d);
    ASSERT_EQ(x.size(), 1u);
    // A request of 4 wake-up bytes and 16 of frame, a reply of 4 and 18.
    EXPECT_EQ(x[0].bytes, 4 + 16 + 4 + 18);
    EXPECT_EQ(x[0].meter, 0);
    const int64_t floor_us =
        int64_t(x[0].bytes) * kBitsPerChar * 1000000 / kBaud + kDelayMs * 1000;
    EXPECT_NEAR(double(x[0].floor_us), double(floor_us), x[0].bytes);
    EXPECT_GE(x[0].done_us - x[0].arrived_us, x[0].floor_us);
    EXPECT_GE(took_ms * 1000, double(x[0].floor_us));
  }
}

// A DTU that hangs up in the middle of an exchange dials again after its
// redial time, registers again, and is read.
TEST(Swarm, DialsAgainAfterAHangUp) {
  Host host = Listen("DTU-7", nullptr);
  ASSERT_TRUE(host.ctx);
  dlt645sim::Swarm swarm;
  std::atomic<bool> hang_up{true};
  dlt645sim::SwarmDtu dtu;
  dtu.port = host.port;
  dtu.dtu.registration = "DTU-7";
  dtu.dtu.redial_ms = 100;
  // The first request is answered by a hang-up, the next ones by the bus.
  dtu.responder = [&](const dlt645sim::Request& r) {
    if (hang_up.exchange(false)) return dlt645sim::Script{dlt645sim::HangUp()};
    return swarm.bus(0).Respond(r);
  };
  AddMeters(swarm.bus(swarm.Add(dtu)), 7, 1);
  swarm.Start();
  dlt645_ctx* ctx = host.ctx.get();
  ASSERT_EQ(dlt645_wait_peer(ctx, kPeerMs), DLT645_OK);
  dlt645_value v;
  EXPECT_LT(dlt645_read_list(ctx, Address(1).c_str(), &kVoltageA, 1, &v), 1);
  EXPECT_EQ(v.error, DLT645_ENOPEER) << dlt645_error_name(v.error);
  ASSERT_EQ(dlt645_wait_peer(ctx, kPeerMs), DLT645_OK);
  ASSERT_EQ(dlt645_read_list(ctx, Address(1).c_str(), &kVoltageA, 1, &v), 1)
      << dlt645_error_name(v.error);
  EXPECT_STREQ(v.text, "271.5");
  EXPECT_EQ(swarm.stats(0).connections, 2);
  dlt645_peer_info peer;
  ASSERT_EQ(dlt645_peer(ctx, &peer), DLT645_OK);
  EXPECT_EQ(peer.accepted, 2u);
  EXPECT_EQ(peer.refused, 0u);
}

}  // namespace
