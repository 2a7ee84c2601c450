// SPDX-License-Identifier: Apache-2.0
// One line, two libraries: voltage A of meter 000000000001 read through
// the compatibility library's readItem645 and through the API's
// dlt645_read, against the same bytes on the line. Each case says what
// each library makes of them: the API's code (or the value 230.0), and
// readItem645's value or how its message begins. Where they differ, the
// compatibility library keeps the behaviour of the one it replaces: it
// stops at the first false start, and does not look at the end code.
#include <cctype>
#include <string>
#include <tuple>

#include "api_support.h"
#include "test_support.h"

namespace {

const Bytes kWakeUps = {0xFE, 0xFE, 0xFE, 0xFE};
const Bytes kDiVoltageA = {0x00, 0x01, 0x01, 0x02};
const Bytes kDiVoltageB = {0x00, 0x02, 0x01, 0x02};
const Bytes kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
// The request for voltage A, from the first start byte.
const Bytes kReadVoltageA = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68,
                             0x11, 0x04, 0x33, 0x34, 0x34, 0x35, 0xB6, 0x16};

TestReply With(TestReply r, void (*edit)(TestReply&)) {
  edit(r);
  return r;
}

// 230.0 V on phase A, as the meter sends it.
const Bytes kVoltage230 = TestFrame(Reply(kDiVoltageA, {0x00, 0x23}));
const Bytes kOtherMeter = TestFrame(With(
    Reply(kDiVoltageA, {0x99, 0x09}), [](TestReply& r) { r.addr = kOther; }));
const Bytes kOtherAbnormal = TestFrame(
    With(Reply({}, {0x02}, 0xD1), [](TestReply& r) { r.addr = kOther; }));
const Bytes kOtherMaster = TestFrame(Reply(kDiVoltageB, {}, 0x11));
const Bytes kLate = TestFrame(Reply(kDiVoltageB, {0x99, 0x09}));
const Bytes kBadSum = TestFrame(With(Reply(kDiVoltageA, {0x99, 0x09}),
                                     [](TestReply& r) { r.sum_delta = 1; }));
const Bytes kBadEnd = TestFrame(
    With(Reply(kDiVoltageA, {0x99, 0x09}), [](TestReply& r) { r.end = 0x17; }));
const Bytes kBadSum230 = TestFrame(With(Reply(kDiVoltageA, {0x00, 0x23}),
                                        [](TestReply& r) { r.sum_delta = 1; }));
const Bytes kBadEnd230 = TestFrame(
    With(Reply(kDiVoltageA, {0x00, 0x23}), [](TestReply& r) { r.end = 0x17; }));
const Bytes kOther230 = TestFrame(With(Reply(kDiVoltageA, {0x00, 0x23}),
                                       [](TestReply& r) { r.addr = kOther; }));

Script Trickle(const Bytes& frame) {
  Script s;
  for (uint8_t b : frame) {
    s.push_back(Send({b}));
    s.push_back(Pause(5));
  }
  return s;
}

constexpr int kValue = 1;  // dlt645_read's return for the value

struct LineCase {
  const char* what;
  Script script;
  int api;               // kValue (230.0) or the code
  const char* legacy;    // how its message begins; "" for a value
  float value = 230.0f;  // readItem645's value where it reads one
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

enum class Library { legacy, api };

class BothLibraries
    : public testing::TestWithParam<std::tuple<Library, LineCase>> {};

TEST_P(BothLibraries, ReadVoltageA) {
  const Library lib = std::get<0>(GetParam());
  const LineCase& c = std::get<1>(GetParam());
  ScriptedLine meter(c.script);
  if (lib == Library::legacy) {
    const Outcome o = Read(3, meter);
    if (c.legacy[0] == '\0') {
      EXPECT_EQ(o.err, "");
      EXPECT_FLOAT_EQ(o.value, c.value);
    } else {
      EXPECT_EQ(o.value, -1.0f);
      EXPECT_EQ(o.err.rfind(c.legacy, 0), 0u) << o.err;
    }
    return;
  }
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 300, 300, 3000), DLT645_OK);
  dlt645_value v;
  const int rc = dlt645_read(ctx.get(), kMeterAddrText, 0x02010100, &v, 1);
  EXPECT_EQ(rc, c.api) << dlt645_error_name(rc);
  EXPECT_EQ(v.error, rc == kValue ? DLT645_OK : rc);
  if (rc == kValue) {
    EXPECT_EQ(v.number, 230.0);
    // Found within the one exchange.
    EXPECT_EQ(dlt645_exchanges(ctx.get()), 1u);
  }
}

// The starts of readItem645's messages.
const char kSilence[] = "站点超过 500ms 没有继续发送数据";
const char kNoStart[] = "站点没有发送控制指令开始的 0x68 起始符";
const char kSum[] = "站点返回的数据帧校验和错误";
const char kWakeUpsText[] = "站点发送了超过 8 个 0xfe";

const LineCase kCases[] = {
    // Frames that do not answer us, before the reply.
    {"echo of our request",
     {Send(Concat({kWakeUps, kReadVoltageA})), Send(kVoltage230)},
     kValue,
     ""},
    {"reply from another address",
     {Send(kOtherMeter), Send(kVoltage230)},
     kValue,
     ""},
    {"abnormal reply from another address",
     {Send(kOtherAbnormal), Send(kVoltage230)},
     kValue,
     ""},
    {"another master's request",
     {Send(kOtherMaster), Send(kVoltage230)},
     kValue,
     ""},
    {"reply to another identifier",
     {Send(kLate), Send(kVoltage230)},
     kValue,
     ""},
    {"all of them",
     {Send(Concat({kWakeUps, kReadVoltageA, kOtherMeter, kOtherAbnormal,
                   kOtherMaster, kLate})),
      Send(kVoltage230)},
     kValue,
     ""},
    // Junk before the reply.
    {"a stray 0x68", {Send({0x68}), Send(kVoltage230)}, kValue, kNoStart},
    {"a heartbeat text",
     {Send({'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'}), Pause(50),
      Send(kVoltage230)},
     kValue,
     kNoStart},
    {"a header without its second start",
     {Send({0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x91}),
      Send(kVoltage230)},
     kValue,
     kNoStart},
    {"a frame with a wrong check sum",
     {Send(kBadSum), Send(kVoltage230)},
     kValue,
     kSum},
    {"a frame with a wrong end code",
     {Send(kBadEnd), Send(kVoltage230)},
     kValue,
     "",
     99.9f},
    {"a header that swallows the reply",
     {Send({0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x91, 0x40}),
      Send(kVoltage230)},
     kValue,
     kSilence},
    {"nine wake-up bytes",
     {Send(Bytes(9, 0xFE)), Send(kVoltage230)},
     kValue,
     kWakeUpsText},
    {"a reply trickling in", Trickle(kVoltage230), kValue, ""},
    // What came instead of a reply.
    {"nothing", {}, DLT645_ETIMEOUT, kSilence},
    {"our own echo only",
     {Send(Concat({kWakeUps, kReadVoltageA}))},
     DLT645_ETIMEOUT,
     kSilence},
    {"a wrong check sum", {Send(kBadSum230)}, DLT645_ECHECKSUM, kSum},
    {"a wrong end code", {Send(kBadEnd230)}, DLT645_EFRAME, ""},
    {"a wrong end code, then a wrong check sum",
     {Send(kBadEnd230), Send(kBadSum230)},
     DLT645_ECHECKSUM,
     ""},
    {"another meter's reply", {Send(kOther230)}, DLT645_ENOTOURS, kSilence},
    {"a reply to another identifier",
     {Send(TestFrame(Reply(kDiVoltageB, {0x00, 0x23})))},
     DLT645_ENOTOURS,
     kSilence},
    {"noise", {Send({0x00, 0x11, 0x22})}, DLT645_EGAP, kSilence},
    {"our reply cut short",
     {Send(Bytes(kVoltage230.begin(), kVoltage230.begin() + 16))},
     DLT645_EGAP,
     kSilence},
};

INSTANTIATE_TEST_SUITE_P(
    Line, BothLibraries,
    testing::Combine(testing::Values(Library::legacy, Library::api),
                     testing::ValuesIn(kCases)),
    [](const testing::TestParamInfo<BothLibraries::ParamType>& info) {
      std::string name =
          std::get<0>(info.param) == Library::legacy ? "Legacy_" : "Api_";
      for (const char* p = std::get<1>(info.param).what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
