// SPDX-License-Identifier: Apache-2.0
// The reply as the line delivers it: framing rules, what is passed over,
// every failure with its message, and the time limits.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "test_support.h"

namespace {

Bytes WakeUps(size_t n) { return Bytes(n, 0xFE); }

TestReply Voltage() {
  TestReply r;
  r.di = ItemDi(3);
  r.value = {0x00, 0x23};  // 230.0 V
  return r;
}

TestReply With(void (*edit)(TestReply&)) {
  TestReply r = Voltage();
  edit(r);
  return r;
}

// Bytes [from, to) of `b`; negative positions count from the end.
Bytes Part(const Bytes& b, int from, int to) {
  if (from < 0) from += int(b.size());
  if (to <= 0) to += int(b.size());
  return Bytes(b.begin() + from, b.begin() + to);
}

Bytes Body(const TestReply& r) {  // the frame without its preamble
  TestReply copy = r;
  copy.preamble = 0;
  return TestFrame(copy);
}

// The line plays `script` for each request; with `echo`, the request as the
// line received it, wake-up bytes included, comes back first, as on a
// two-wire RS-485 adapter that hears its own transmission.
ScriptedLine::Responder Playing(Script script, bool echo) {
  return [script, echo](const Request& req) {
    Script s;
    if (echo) s.push_back(Send(req.raw));
    s.insert(s.end(), script.begin(), script.end());
    return s;
  };
}

struct Accepted {
  const char* what;
  Script script;
  bool echo = false;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.what; }

class AcceptedReplies : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedReplies, ReadVoltage) {
  ScriptedLine meter(Playing(GetParam().script, GetParam().echo));
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.err, "") << GetParam().what;
  EXPECT_EQ(o.value, 230.0f) << GetParam().what;
}

const Bytes kStale = TestFrame(With([](TestReply& r) {
  r.di = ItemDi(2);  // a late answer to a current reading
  r.value = {0x00, 0x00, 0x05};
}));
const Bytes kOtherMeter = TestFrame(With([](TestReply& r) {
  r.addr = {0x02, 0, 0, 0, 0, 0};
  r.value = {0x00, 0x99};
}));

INSTANTIATE_TEST_SUITE_P(
    Framing, AcceptedReplies,
    testing::Values(
        Accepted{"no preamble", {Send(Body(Voltage()))}},
        Accepted{"eight wake-up bytes",
                 {Send(Concat({WakeUps(8), Body(Voltage())}))}},
        Accepted{
            "noise is skipped and neither counts nor resets the 0xFE count",
            {Send(Concat(
                {WakeUps(4), {0x00, 0x55}, WakeUps(4), Body(Voltage())}))}},
        Accepted{
            "control code 0x80",
            {Send(TestFrame(With([](TestReply& r) { r.control = 0x80; })))}},
        Accepted{
            "control code 0x9F",
            {Send(TestFrame(With([](TestReply& r) { r.control = 0x9F; })))}},
        Accepted{"end code not examined",
                 {Send(TestFrame(With([](TestReply& r) { r.end = 0x00; })))}},
        Accepted{"in pieces with silences below the limit",
                 {Pause(420), Send({0xFE, 0xFE, 0x68}), Pause(420),
                  Send(Part(Body(Voltage()), 1, 12)), Pause(420),
                  Send(Part(Body(Voltage()), 12, 0))}},
        Accepted{"byte by byte",
                 [] {
                   Script s;
                   for (uint8_t b : TestFrame(Voltage())) {
                     s.push_back(Send({b}));
                     s.push_back(Pause(5));
                   }
                   return s;
                 }()},
        Accepted{"a stale reply to another identifier is passed over",
                 {Send(kStale), Pause(100), Send(TestFrame(Voltage()))}},
        Accepted{"a reply from another address is passed over",
                 {Send(Concat({kOtherMeter, kStale, TestFrame(Voltage())}))}},
        Accepted{"a frame from a master is passed over",
                 {Send(Concat({TestFrame(With([](TestReply& r) {
                                 r.control = 0x11;
                                 r.value = {0x00, 0x99};
                               })),
                               TestFrame(Voltage())}))}},
        Accepted{"the echo of the request is passed over",
                 {Send(TestFrame(Voltage()))},
                 true},
        Accepted{"the echo's wake-up bytes do not count against the reply's",
                 {Send(Concat({WakeUps(8), Body(Voltage())}))},
                 true}),
    ByWhat());

// Frames from another meter, whatever they say, before the right reply.
struct Foreign {
  const char* what;
  uint8_t control;
};

void PrintTo(const Foreign& c, std::ostream* os) { *os << c.what; }

class AnotherAddress : public testing::TestWithParam<Foreign> {};

TEST_P(AnotherAddress, FramePassedOver) {
  TestReply other = Voltage();
  other.addr = {0x02, 0, 0, 0, 0, 0};
  other.control = GetParam().control;
  other.value = {0x00, 0x99};
  if (other.control & 0x40) {  // abnormal: the error byte alone
    other.di.clear();
    other.value = {0x02};
  }
  for (bool echo : {false, true}) {
    ScriptedLine meter(Playing(
        {Send(TestFrame(other)), Pause(20), Send(TestFrame(Voltage()))}, echo));
    Outcome o = Read(3, meter);
    EXPECT_EQ(o.err, "") << GetParam().what << (echo ? ", echo first" : "");
    EXPECT_EQ(o.value, 230.0f)
        << GetParam().what << (echo ? ", echo first" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stale, AnotherAddress,
    testing::Values(Foreign{"normal reply", 0x91},
                    Foreign{"abnormal reply", 0xD1},
                    Foreign{"reply with follow-up frames", 0xB1},
                    Foreign{"abnormal reply to a follow-up read", 0xD2},
                    Foreign{"reply to a read of the address", 0x93},
                    Foreign{"request of another master", 0x11}),
    ByWhat());

TEST(Wildcard, AddressAnsweredByAnyMeter) {
  ScriptedLine meter([](const Request& req) {
    TestReply r = Voltage();
    r.addr = {0x21, 0x43, 0x65, 0x87, 0x09, 0x00};
    EXPECT_EQ(Hex(FrameAddress(req.frame)), "AA AA AA AA AA AA");
    return Script{Send(TestFrame(r))};
  });
  char wildcard[] = "AAAAAAAAAAAA";
  EXPECT_EQ(Read(3, wildcard, meter.path()).value, 230.0f);
  // Wildcard bytes match anything; the others must match.
  ScriptedLine partial([](const Request&) {
    TestReply wrong = Voltage();
    wrong.addr = {0x01, 0x00, 0x00, 0x00, 0x00, 0x12};
    wrong.value = {0x00, 0x99};
    TestReply right = Voltage();
    right.addr = {0x01, 0x00, 0x00, 0x00, 0x00, 0x34};
    return Script{Send(Concat({TestFrame(wrong), TestFrame(right)}))};
  });
  char half[] = "34AAAAAAAA01";
  EXPECT_EQ(Read(3, half, partial.path()).value, 230.0f);
}

struct Refused {
  const char* what;
  Script script;
  const char* message;  // the whole of standard error
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class RefusedReplies : public testing::TestWithParam<Refused> {};

TEST_P(RefusedReplies, FailWithTheirMessage) {
  ScriptedLine meter(GetParam().script);
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.value, -1.0f) << GetParam().what;
  EXPECT_EQ(o.err, GetParam().message) << GetParam().what;
  EXPECT_EQ(o.out, kBanner);
  EXPECT_LT(o.ms, 3000) << GetParam().what;
}

constexpr char kSilence[] = "站点超过 500ms 没有继续发送数据，站点异常\n";
constexpr char kShortLength[] = "站点返回的数据长度小于 4，这应该是不合法的\n";

Script LengthByte(int l) {
  TestReply r = Voltage();
  r.length = l;
  r.value.clear();
  Bytes f = TestFrame(r);
  f.resize(4 + 10);  // the frame up to and including the length byte
  return {Send(f)};
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedReplies,
    testing::Values(
        Refused{"nine wake-up bytes",
                {Send(Concat({WakeUps(9), Body(Voltage())}))},
                "站点发送了超过 8 个 0xfe，认为站点异常\n"},
        Refused{
            "noise between wake-up bytes does not reset the count",
            {Send(Concat({WakeUps(5), {0x00}, WakeUps(4), Body(Voltage())}))},
            "站点发送了超过 8 个 0xfe，认为站点异常\n"},
        Refused{
            "second start byte missing",
            {Send({0xFE, 0x68, 1, 0, 0, 0, 0, 0, 0x00, 0x91})},
            "站点没有发送控制指令开始的 0x68 起始符，站点发送的数据是 00\n"},
        Refused{
            "second start byte high",
            {Send({0x68, 1, 0, 0, 0, 0, 0, 0xE5})},
            "站点没有发送控制指令开始的 0x68 起始符，站点发送的数据是 e5\n"},
        Refused{"abnormal reply",
                {Send(TestFrame(With([](TestReply& r) {
                  r.control = 0xD1;
                  r.di.clear();
                  r.value = {0x02};
                })))},
                ""},
        Refused{"reply announcing follow-up frames",
                {Send(TestFrame(With([](TestReply& r) { r.control = 0xB1; })))},
                ""},
        Refused{"length 0", LengthByte(0), kShortLength},
        Refused{"length 3", LengthByte(3), kShortLength},
        Refused{"length 117 does not fit the buffers", LengthByte(117),
                "站点返回的数据长度 117 超过 116，这应该是不合法的\n"},
        Refused{"length 255", LengthByte(255),
                "站点返回的数据长度 255 超过 116，这应该是不合法的\n"},
        Refused{"wrong check sum",
                {Send(TestFrame(With([](TestReply& r) { r.sum_delta = 1; })))},
                "站点返回的数据帧校验和错误，计算得到 c1，站点发送的是 c2\n"},
        Refused{"no reply at all", {}, kSilence},
        Refused{"cut after the data field",
                {Send(Part(TestFrame(Voltage()), 0, -2))},
                kSilence},
        Refused{"cut before the end code",
                {Send(Part(TestFrame(Voltage()), 0, -1))},
                kSilence},
        // 600 ms: above the limit of 510 ms by a safe margin, and close
        // enough that a longer limit (650 ms, say) would let it pass.
        Refused{"a gap of 600 ms within the reply",
                {Send(Part(TestFrame(Voltage()), 0, 9)), Pause(600),
                 Send(Part(TestFrame(Voltage()), 9, 0))},
                kSilence},
        Refused{"600 ms before the first byte",
                {Pause(600), Send(TestFrame(Voltage()))},
                kSilence},
        Refused{
            "only stale replies", {Send(kStale), Send(kOtherMeter)}, kSilence},
        Refused{"hang-up",
                {HangUp()},
                "串口设备已断开（读到输入结束），站点无法访问\n"},
        Refused{"hang-up in the middle of a reply",
                {Send(Part(TestFrame(Voltage()), 0, 9)), HangUp()},
                "串口设备已断开（读到输入结束），站点无法访问\n"},
        Refused{"endless noise",
                {Stream({0x00, 0x11, 0x55}, 4000)},
                "站点 3 秒内没有发送完整的应答，站点异常\n"},
        Refused{"endless stale replies",
                {Stream(Concat({kStale, kOtherMeter}), 4000)},
                "站点 3 秒内没有发送完整的应答，站点异常\n"}),
    ByWhat());

TEST(Limits, HangUpFailsAtOnce) {
  ScriptedLine meter(Script{HangUp()});
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.value, -1.0f);
  EXPECT_LT(o.ms, 400) << "waited out the silence limit";
}

TEST(Limits, EndlessInputEndsWithinThreeSeconds) {
  ScriptedLine meter(Script{Stream({0x00, 0x11}, 5000)});
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.value, -1.0f);
  EXPECT_GT(o.ms, 2000);
  EXPECT_LT(o.ms, 3000);
}

TEST(Limits, WaitingBurnsNoCpu) {
  // A reply that trickles in over more than half a second.
  Script trickle = {Pause(200)};
  for (uint8_t b : TestFrame(Voltage())) {
    trickle.push_back(Send({b}));
    trickle.push_back(Pause(20));
  }
  ScriptedLine meter(trickle);
  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  Outcome o = Read(3, meter);
  getrusage(RUSAGE_THREAD, &after);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  double cpu_ms = (us(after.ru_utime) - us(before.ru_utime) +
                   us(after.ru_stime) - us(before.ru_stime)) /
                  1000.0;
  std::cout << "trickled reply: wall " << o.ms << " ms, CPU " << cpu_ms
            << " ms\n";
  EXPECT_EQ(o.value, 230.0f);
  EXPECT_GT(o.ms, 500);
  // A polling loop would use all of the wall time; allow a wide margin.
  EXPECT_LT(cpu_ms, o.ms / 4);
}

TEST(Limits, SignalsNeitherEndNorStretchTheWait) {
  {
    Interrupter signals;
    ScriptedLine meter(Script{Pause(300), Send(TestFrame(Voltage()))});
    signals.Start();
    Outcome o = Read(3, meter);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.value, 230.0f);
  }
  {
    Interrupter signals;
    ScriptedLine meter(Script{});
    signals.Start();
    Outcome o = Read(3, meter);
    EXPECT_EQ(o.err, kSilence);
    EXPECT_GT(o.ms, 500);
    EXPECT_LT(o.ms, 1500);
  }
}

// Stops the line's output, the request's way to the meter, until it is
// released: a device that takes no bytes, as a pty with its output stopped
// (tcflow() on a descriptor of our own on the same line) has no write room.
// The meter sees nothing until then.
class HeldOutput {
 public:
  explicit HeldOutput(const char* path)
      : fd_(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_EQ(tcflow(fd_, TCOOFF), 0) << path;
  }
  void ReleaseAfter(int ms) {
    releaser_ = std::thread([this, ms] {
      usleep(useconds_t(ms) * 1000);
      tcflow(fd_, TCOON);
    });
  }
  void Release() {
    if (releaser_.joinable()) releaser_.join();
    tcflow(fd_, TCOON);
  }
  ~HeldOutput() {
    Release();
    close(fd_);
  }

 private:
  int fd_;
  std::thread releaser_;
};

struct Held {
  const char* what;
  int release_ms;  // -1: not during the reading
  bool signals;
};

void PrintTo(const Held& c, std::ostream* os) { *os << c.what; }

class HeldRequest : public testing::TestWithParam<Held> {};

TEST_P(HeldRequest, WaitedForWithinTheBudget) {
  const Held& c = GetParam();
  Interrupter signals;  // first: the other threads start with SIGALRM blocked
  ScriptedLine meter(Script{Send(TestFrame(Voltage()))});
  HeldOutput held(meter.path());
  if (c.release_ms >= 0) held.ReleaseAfter(c.release_ms);
  if (c.signals) signals.Start();
  Outcome o = Read(3, meter);
  if (c.release_ms >= 0) {
    // Held longer than the silence limit, which starts once the request
    // has left.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.value, 230.0f);
    // The release is timed from before the call: allow for the start.
    EXPECT_GT(o.ms, c.release_ms - 150) << "the output was not held";
  } else {
    EXPECT_EQ(o.value, -1.0f);
    EXPECT_EQ(o.err, "发送数据帧失败: Connection timed out\n");
    EXPECT_GT(o.ms, 2000) << "gave up before the budget was spent";
    EXPECT_LT(o.ms, 3000);
    held.Release();
    usleep(100 * 1000);
    EXPECT_EQ(meter.request_count(), 0u) << "the request reached the meter";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Write, HeldRequest,
    testing::Values(Held{"held 700 ms", 700, false},
                    Held{"held 700 ms under signals", 700, true},
                    Held{"held past the budget", -1, false},
                    Held{"held past the budget under signals", -1, true}),
    ByWhat());

TEST(WakeUpCount, StartsAfreshWithEveryExchange) {
  int served = 0;
  ScriptedLine meter([&](const Request&) {
    if (served++ == 0) return Script{Send(WakeUps(9))};
    return Script{Send(Concat({WakeUps(4), Body(Voltage())}))};
  });
  EXPECT_EQ(Read(3, meter).value, -1.0f);
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.value, 230.0f);
}

TEST(ResultBuffer, ClearedForEachReply) {
  // A long reply first, then a short one: the short one's missing bytes
  // must read as zero, not as what the long one left behind.
  int served = 0;
  ScriptedLine meter([&](const Request&) {
    TestReply r;
    r.di = ItemDi(1);
    r.value = served++ == 0 ? Bytes{0x11, 0x22, 0x33, 0x44} : Bytes{0x55};
    return Script{Send(TestFrame(r))};
  });
  EXPECT_EQ(Read(1, meter).value, 443322.11f);
  EXPECT_EQ(Read(1, meter).value, 0.55f);
}

}  // namespace
