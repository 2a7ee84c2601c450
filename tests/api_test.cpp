// SPDX-License-Identifier: Apache-2.0
// The public API (dlt645api.h) against meters written out byte for byte:
// requests on the line, decoding, what is passed over, the limits, blocks
// and follow-up frames, the list planner, TCP, settings and error texts.
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "meter.h"
#include "proc_stats.h"
#include "tcp_line.h"
#include "test_support.h"

namespace {

// Written with the highest digits first; on the line the lowest byte leads, so kReadVoltageA
// starts with 0x68 and goes on with 0x01 and five zeros.
constexpr char kAddr[] = "000000000001";
const Bytes kWakeUps = {0xFE, 0xFE, 0xFE, 0xFE};

// Identifiers as they go on the line, DI0 first.
const Bytes kDiVoltageA = {0x00, 0x01, 0x01, 0x02};
const Bytes kDiVoltageB = {0x00, 0x02, 0x01, 0x02};
// DI1 of 0xFF asks for voltages A, B and C in one reply.
const Bytes kDiVoltageBlock = {0x00, 0xFF, 0x01, 0x02};

// Requests to 000000000001, from the first start byte.
const Bytes kReadVoltageA = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68,
                             0x11, 0x04, 0x33, 0x34, 0x34, 0x35, 0xB6, 0x16};
// Data bytes travel with 0x33 added, and the sum wraps at eight bits: DI1 0xFF becomes 0x32. The
// check byte is the low byte of the sum from the first 0x68 to the last data byte, 0x1B4 here, so
// 0xB4.
const Bytes kReadVoltageBlock = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x68, 0x11, 0x04, 0x33, 0x32,
                                 0x34, 0x35, 0xB4, 0x16};
// Control 0x12 asks for a follow-up frame, and the fifth data byte is its sequence number plus
// 0x33: 1 becomes 0x34. kFollowUp2 differs in that byte and so in the check sum.
const Bytes kFollowUp1 = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x12,
                          0x05, 0x33, 0x32, 0x34, 0x35, 0x34, 0xEA, 0x16};
const Bytes kFollowUp2 = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x12,
                          0x05, 0x33, 0x32, 0x34, 0x35, 0x35, 0xEB, 0x16};

// 230.0 V on phase A, as the meter sends it.
const Bytes kVoltage230 = TestFrame(Reply(kDiVoltageA, {0x00, 0x23}));

Bytes Body(TestReply r) {  // without the preamble, as a trace shows it
  r.preamble = 0;
  return TestFrame(r);
}

// 0xD1 is the read control 0x11 with the reply bit 0x80 and the abnormal bit 0x40 set. Such a
// frame has the error byte as its whole data, hence no identifier.
TestReply Abnormal(uint8_t error_byte) { return Reply({}, {error_byte}, 0xD1); }

struct Read1 {
  int rc;
  dlt645_value v;
};

Read1 ReadOne(dlt645_ctx* ctx, uint32_t di, const char* address = kAddr) {
  Read1 r;
  // Zeroed so that a value the call left alone shows: its identifier would be 0 and the check
  // below would fail.
  memset(&r.v, 0, sizeof r.v);
  r.rc = dlt645_read(ctx, address, di, &r.v, 1);
  // Whatever came of it, the value says so.
  EXPECT_EQ(r.v.error, r.rc < 0 ? r.rc : DLT645_OK) << std::hex << di;
  EXPECT_EQ(r.v.di, di);
  return r;
}

// ---------------------------------------------------------------------------
// One identifier.

TEST(ApiRead, RequestCarriesTheSetPreamble) {
  // A fixed script is played again for each request, so five reads need no more than this.
  ScriptedLine meter(Script{Send(kVoltage230)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // Runs through the whole allowed range, 0 to 4, on one open line: the setting holds from the
  // next request without connecting again.
  for (int n = 0; n <= 4; ++n) {
    ASSERT_EQ(dlt645_set_preamble(ctx.get(), n), DLT645_OK);
    Read1 r = ReadOne(ctx.get(), 0x02010100);
    EXPECT_EQ(r.rc, 1) << n;
    EXPECT_EQ(r.v.number, 230.0) << n;
  }
  std::vector<Request> seen = meter.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (size_t n = 0; n < seen.size(); ++n)
    EXPECT_EQ(Hex(seen[n].raw), Hex(Concat({Bytes(n, 0xFE), kReadVoltageA})));
}

struct Decoded {
  uint32_t di;
  Bytes line_di;  // DI0..DI3
  Bytes value;    // the field, least significant byte first
  const char* name;
  // In the date case the weekday, in the demand case the demand itself, whose time goes to text; 0
  // for the time and the meter number.
  double number;
  const char* text;
  const char* unit;
  int decimals;
  int kind;
};

TEST(ApiRead, DecodesEachFormat) {
  // Fields are BCD with the lowest byte first: {0x14, 0x23} reads 2314 and one decimal makes it
  // 231.4. In a signed field the top bit is the sign, so {0x00, 0x50, 0x80} is minus 005.000. The
  // date {0x01, 0x21, 0x12, 0x26} is weekday 1, day 21, month 12, year 26.
  const Decoded cases[] = {
      {0x02010100,
       {0x00, 0x01, 0x01, 0x02},
       {0x14, 0x23},
       "voltage-a",
       231.4,
       "231.4",
       "V",
       1,
       DLT645_NUMBER},
      {0x02020100,
       {0x00, 0x01, 0x02, 0x02},
       {0x00, 0x50, 0x80},
       "current-a",
       -5.0,
       "-5.000",
       "A",
       3,
       DLT645_NUMBER},
      {0x02060000,
       {0x00, 0x00, 0x06, 0x02},
       {0x80, 0x09},
       "power-factor-total",
       0.98,
       "0.980",
       "",
       3,
       DLT645_NUMBER},
      {0x02800002,
       {0x02, 0x00, 0x80, 0x02},
       {0x98, 0x49},
       "frequency",
       49.98,
       "49.98",
       "Hz",
       2,
       DLT645_NUMBER},
      {0x00010000,
       {0x00, 0x00, 0x01, 0x00},
       {0x67, 0x45, 0x23, 0x01},
       "energy-forward",
       12345.67,
       "12345.67",
       "kWh",
       2,
       DLT645_NUMBER},
      {0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x01, 0x21, 0x12, 0x26},
       "date",
       1,
       "2026-12-21",
       "",
       0,
       DLT645_TEXT},
      {0x04000102,
       {0x02, 0x01, 0x00, 0x04},
       {0x03, 0x02, 0x01},
       "time",
       0,
       "01:02:03",
       "",
       0,
       DLT645_TEXT},
      {0x04000402,
       {0x02, 0x04, 0x00, 0x04},
       {0x56, 0x34, 0x12, 0, 0, 0},
       "meter-number",
       0,
       "000000123456",
       "",
       0,
       DLT645_TEXT},
      {0x01010000,
       {0x00, 0x00, 0x01, 0x01},
       {0x00, 0x25, 0x01, 0x02, 0x01, 0x21, 0x12, 0x26},
       "max-demand-forward",
       1.25,
       "2026-12-21 01:02",
       "kW",
       4,
       DLT645_DEMAND},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLine meter(Script{Send(TestFrame(Reply(c.line_di, c.value)))});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    Read1 r = ReadOne(ctx.get(), c.di);
    ASSERT_EQ(r.rc, 1) << dlt645_error_name(r.rc);
    EXPECT_EQ(r.v.error, DLT645_OK);
    EXPECT_EQ(r.v.di, c.di);
    EXPECT_STREQ(r.v.name, c.name);
    EXPECT_DOUBLE_EQ(r.v.number, c.number);
    EXPECT_STREQ(r.v.text, c.text);
    EXPECT_STREQ(r.v.unit, c.unit);
    EXPECT_EQ(r.v.decimals, c.decimals);
    EXPECT_EQ(r.v.kind, c.kind);
  }
}

// Length and digits are separate faults: one or three bytes where voltage-a has two give
// DLT645_EFRAME, a half-byte above 9 gives DLT645_ENOTBCD.
TEST(ApiRead, RefusesAFieldThatIsNotTheIdentifiers) {
  struct Case {
    const char* what;
    Bytes value;  // of voltage-a: two bytes, XXX.X
    int rc;
  };
  // 0xA3 has its top bit set, which in a signed field such as current-a would be the sign;
  // voltage-a is unsigned, so the half-byte is a bad digit.
  const Case cases[] = {
      {"no field", {}, DLT645_EFRAME},
      {"one byte short", {0x00}, DLT645_EFRAME},
      {"one byte long", {0x00, 0x23, 0x00}, DLT645_EFRAME},
      {"a digit above 9", {0x0A, 0x23}, DLT645_ENOTBCD},
      {"a high digit above 9", {0x00, 0xA3}, DLT645_ENOTBCD},
  };
  for (const Case& c : cases) {
    ScriptedLine meter(Script{Send(TestFrame(Reply(kDiVoltageA, c.value)))});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    Read1 r = ReadOne(ctx.get(), 0x02010100);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_STREQ(r.v.text, "") << c.what;
  }
}

// The digits are decimal in these cases; what is wrong is the value they form, so the code is
// DLT645_EVALUE and not DLT645_ENOTBCD. The two-digit year counts from 2000: 28 is a leap year
// with a 29 February, 26 is not. Eight zero bytes name no day either, yet they mean that no demand
// was recorded and are good, with an empty text.
TEST(ApiRead, DatesAndTimesThatCannotBeAreErrors) {
  const struct {
    const char* what;
    uint32_t di;
    Bytes line_di;  // DI0..DI3
    Bytes value;    // least significant byte first
    int rc;
    const char* text;
  } cases[] = {
      {"29 February of a leap year",
       0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x04, 0x29, 0x02, 0x28},
       1,
       "2028-02-29"},
      {"29 February of another year",
       0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x06, 0x29, 0x02, 0x26},
       DLT645_EVALUE,
       ""},
      {"month 13",
       0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x01, 0x01, 0x13, 0x26},
       DLT645_EVALUE,
       ""},
      {"day 32",
       0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x01, 0x32, 0x12, 0x26},
       DLT645_EVALUE,
       ""},
      {"weekday 7",
       0x04000101,
       {0x01, 0x01, 0x00, 0x04},
       {0x07, 0x21, 0x12, 0x26},
       DLT645_EVALUE,
       ""},
      {"24:00:00",
       0x04000102,
       {0x02, 0x01, 0x00, 0x04},
       {0x00, 0x00, 0x24},
       DLT645_EVALUE,
       ""},
      {"23:59:59",
       0x04000102,
       {0x02, 0x01, 0x00, 0x04},
       {0x59, 0x59, 0x23},
       1,
       "23:59:59"},
      {"a demand at 30 February",
       0x01010000,
       {0x00, 0x00, 0x01, 0x01},
       {0x00, 0x25, 0x01, 0x00, 0x12, 0x30, 0x02, 0x26},
       DLT645_EVALUE,
       ""},
      {"no demand recorded",
       0x01010000,
       {0x00, 0x00, 0x01, 0x01},
       Bytes(8, 0x00),
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLine meter(Script{Send(TestFrame(Reply(c.line_di, c.value)))});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    Read1 r = ReadOne(ctx.get(), c.di);
    EXPECT_EQ(r.rc, c.rc) << dlt645_error_name(r.rc);
    // rc counts values, so a good read has 1 there, while the value's own error is DLT645_OK.
    EXPECT_EQ(r.v.error, c.rc == 1 ? DLT645_OK : c.rc);
    EXPECT_STREQ(r.v.text, c.text);
  }
}

TEST(ApiRead, AbnormalReplyCarriesTheMetersErrorByte) {
  ScriptedLine meter(Script{Send(TestFrame(Abnormal(0x02)))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, DLT645_EABNORMAL);
  EXPECT_EQ(r.v.error, DLT645_EABNORMAL);
  EXPECT_EQ(r.v.meter_error, 0x02);
  EXPECT_STREQ(r.v.name, "voltage-a");
  // The byte is to be had from the value and from the context; dlt645_describe takes it together
  // with the code to build the sentence.
  EXPECT_EQ(dlt645_meter_error(ctx.get()), 0x02);
  char why[96];
  EXPECT_STREQ(dlt645_describe(r.v.error, r.v.meter_error, r.v.sys_errno, why,
                               sizeof why),
               "abnormal reply: no requested data (error byte 0x02)");
  // A refused block: its own identifier, no name.
  r = ReadOne(ctx.get(), 0x0201FF00);
  EXPECT_EQ(r.rc, DLT645_EABNORMAL);
  EXPECT_EQ(r.v.di, 0x0201FF00u);
  EXPECT_STREQ(r.v.name, "");
  EXPECT_EQ(r.v.meter_error, 0x02);
}

// A first-byte timeout that only catches a hang: a meter's answer never
// races it, however loaded the machine.
constexpr int kHangMs = 5000;

TEST(ApiRead, AbnormalReplyWithoutAnErrorByteSaysSo) {
  ScriptedLine meter(Script{Send(TestFrame(Reply({}, {}, 0xD1)))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, DLT645_EABNORMAL);
  EXPECT_EQ(r.v.meter_error, DLT645_NO_ERROR_BYTE);
  EXPECT_EQ(dlt645_meter_error(ctx.get()), DLT645_NO_ERROR_BYTE);
  char why[96];
  EXPECT_STREQ(dlt645_describe(r.v.error, r.v.meter_error, r.v.sys_errno, why,
                               sizeof why),
               "abnormal reply: no error byte came");
}

TEST(ApiRead, FramesOfAnotherMeterInItsPlaceNameThatMeter) {
  // After a wiring change: meter 2 answers what is asked of meter 1.
  TestReply other = Reply(kDiVoltageA, {0x00, 0x23});
  other.addr = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  ScriptedLine meter(Script{Send(TestFrame(other))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // The silence after the other meter's frame is short: the byte gap ends
  // the exchange, and a first-byte timeout that only catches a hang never
  // races the frame on a loaded machine.
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), kHangMs, 100, 2 * kHangMs),
            DLT645_OK);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, DLT645_ENOTOURS);
  EXPECT_STREQ(r.v.text, "000000000002");
  const uint32_t dis[] = {0x02010100, 0x02020100};
  dlt645_value v[2];
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, dis, 2, v), 0);
  EXPECT_EQ(v[0].error, DLT645_ENOTOURS);
  EXPECT_STREQ(v[0].text, "000000000002");
  // Silence names nobody.
  ScriptedLine silent(Script{});
  ctx = Connected(silent.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 100, 100, 1000), DLT645_OK);
  r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, DLT645_ETIMEOUT);
  EXPECT_STREQ(r.v.text, "");
}

TEST(ApiRead, UnknownIdentifierOrBadAddressMakesNoExchange) {
  // This meter would answer whatever reached it, so that nothing was sent has to be shown by
  // dlt645_exchanges and by the meter's own count.
  ScriptedLine meter(Script{Send(kVoltage230)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // Not in the dictionary: a fourth voltage, a made-up number, a block of
  // a family the dictionary does not hold.
  for (uint32_t di : {0x02010400u, 0x12345678u, 0x0208FF00u})
    EXPECT_EQ(ReadOne(ctx.get(), di).rc, DLT645_EUNKNOWN) << std::hex << di;
  // Not 12 hexadecimal digits; the broadcast address, which no meter
  // answers; bytes neither decimal nor the wildcard.
  for (const char* address :
       {"", "00000000001", "0000000000012", "00000000000G", "00000000000 1",
        "999999999999", "0000001234AB", "0000001234A0", "AAAAAAAAAA5F"}) {
    // A byte is either two decimal digits or the whole wildcard AA: "A0" and "AB" mix the two and
    // are refused.
    EXPECT_EQ(ReadOne(ctx.get(), 0x02010100, address).rc, DLT645_EARG)
        << '"' << address << '"';
    EXPECT_EQ(dlt645_check_address(address), DLT645_EARG) << address;
  }
  // Wildcards anywhere, abbreviated addresses, 99 in some bytes.
  for (const char* address : {"AAAAAAAAAAAA", "AAAAAAAAAA56", "000000123456",
                              "aaaaaaaaaa56", "999999999998"})
    EXPECT_EQ(dlt645_check_address(address), DLT645_OK) << address;
  dlt645_value v;
  const uint32_t di = 0x02010100;
  EXPECT_EQ(dlt645_read_list(ctx.get(), "00000000001", &di, 1, &v),
            DLT645_EARG);
  // Thirteen calls have been refused by now, three for the identifier and ten for the address, and
  // none of them counts as an exchange.
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 0u);
  // The line is fine: the first request on it is the good one.
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 1u);
  ASSERT_EQ(meter.request_count(), 1u);
  EXPECT_EQ(Hex(meter.requests()[0].raw),
            Hex(Concat({kWakeUps, kReadVoltageA})));
}

// ---------------------------------------------------------------------------
// The line: what is passed over, what is dropped.

// What the line may carry before a reply, and what came instead of one,
// are cases of line_cases_test.cpp, for both libraries.

TEST(ApiLine, ALateReplyIsNotTakenForTheNextOne) {
  // The first request is answered after the first-byte timeout has passed;
  // the second one at once, with another value.
  std::atomic<int> served{0};
  // The responder runs on the line's own thread, hence the atomic counter: the first request gets
  // a late 230.0, later ones 231.4 at once, so the value read tells which reply was taken.
  ScriptedLine meter([&](const Request&) {
    if (served++ == 0) return Script{Pause(300), Send(kVoltage230)};
    return Script{Send(TestFrame(Reply(kDiVoltageA, {0x14, 0x23})))};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // The first read gives up at 200 ms and its reply comes at about 300. The second must not send
  // into that: it waits until the line has been quiet for the 400 ms gap limit, by which time the
  // late reply has come and been dropped.
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 200, 400, 3000), DLT645_OK);
  // A retry would take the late reply, rightly, as the answer to the same
  // question: this is about the next one.
  ASSERT_EQ(dlt645_set_retries(ctx.get(), 0), DLT645_OK);
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ETIMEOUT);
  const auto t0 = std::chrono::steady_clock::now();
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 231.4);
  // It waited for the line to be quiet for the gap limit first.
  EXPECT_GE(MsSince(t0), 399);
  EXPECT_EQ(meter.request_count(), 2u);
}

TEST(ApiLine, DropsInputLeftBeforeTheRequest) {
  // The first request gets its reply and then one more from the same meter
  // to the same identifier with another value, left unread in the input.
  const Bytes leftover = TestFrame(Reply(kDiVoltageA, {0x99, 0x09}));
  // The three values differ so that a wrong one is recognised: 230.0 is the first reply, 99.9 the
  // leftover and 231.4 the right second one.
  const Bytes second = TestFrame(Reply(kDiVoltageA, {0x14, 0x23}));
  std::atomic<int> served{0};
  ScriptedLine meter([&](const Request&) {
    // Both frames go out in one piece, so the second is in the input, or on its way there, when
    // the first read returns.
    if (served++ == 0) return Script{Send(Concat({kVoltage230, leftover}))};
    return Script{Send(second)};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).v.number, 230.0);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 231.4);
}

TEST(ApiLine, HangUpClosesTheLineUntilConnectedAgain) {
  // The context's device is a link, pointed at another line once the
  // first one is gone (a pty does not come back).
  char dir[] = "/tmp/dlt645-api-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The context keeps this one path as its device, so the symlink is what lets it reach another
  // pty later.
  const std::string device = std::string(dir) + "/line";
  // Nine bytes of a reply and then the hang-up, so the line is lost in the middle of a frame.
  ScriptedLine gone(Script{
      Send(Bytes(kVoltage230.begin(), kVoltage230.begin() + 9)), HangUp()});
  ScriptedLine back(Script{Send(kVoltage230)});
  ASSERT_EQ(symlink(gone.path(), device.c_str()), 0);
  Ctx ctx = Connected(device.c_str());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_EHANGUP);
  EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  // Reads do not reopen a lost line by themselves: this one, the list and the address request
  // below answer DLT645_ENOTCONN until dlt645_connect succeeds.
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ENOTCONN);
  dlt645_value v;
  const uint32_t di = 0x02010100;
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, &di, 1, &v), DLT645_ENOTCONN);
  char address[13];
  EXPECT_EQ(dlt645_read_address(ctx.get(), address, sizeof address),
            DLT645_ENOTCONN);
  // The one exchange is the read that was cut off; the three calls refused since then are not
  // counted.
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 1u);

  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_EIO);  // the same gone line
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ENOTCONN);

  // The link is moved to the second pty while the context keeps its device path, so the next
  // connect opens the new line.
  ASSERT_EQ(unlink(device.c_str()), 0);
  ASSERT_EQ(symlink(back.path(), device.c_str()), 0);
  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_OK);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 230.0);
  unlink(device.c_str());
  rmdir(dir);
}

TEST(ApiLine, ConnectAgainReplacesTheOpenLine) {
  ScriptedLine meter(Script{Send(kVoltage230)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  // Taken with the line open, so it is the count a second connect has to come back to: one more
  // would be the old line's descriptor left behind.
  const int open = SteadyDescriptors();
  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_OK);
  EXPECT_EQ(SteadyDescriptors(), open);
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  dlt645_close(ctx.get());
  // Closing gives back exactly one descriptor, the line's, and the context can still be called: a
  // read answers DLT645_ENOTCONN.
  EXPECT_EQ(SteadyDescriptors(), open - 1);
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ENOTCONN);
}

// ---------------------------------------------------------------------------
// How one exchange fails.

TEST(ApiExchange, EachLimitEndsIt) {
  const Script cut = {
      Send(Bytes(kVoltage230.begin(), kVoltage230.begin() + 11)), Pause(3000)};
  const Script noise = {Stream({0x00}, 3000)};
  TestReply bad_sum = Reply(kDiVoltageA, {0x00, 0x23});
  bad_sum.sum_delta = 1;
  const Script wrong_sum = {Send(TestFrame(bad_sum))};
  // A lawful slow meter: every byte well within the gap (a margin no
  // loaded machine eats), the whole longer than the 3 s of a fixed bound.
  Script slow;
  for (uint8_t b : kVoltage230) {
    if (!slow.empty()) slow.push_back(Pause(200));
    slow.push_back(Send({b}));
  }
  struct Case {
    const char* what;
    Script script;
    int first_byte_ms, gap_ms, exchange_ms;
    int rc;
    // Time that must pass (the library counts whole milliseconds: one
    // less), and a wide bound that only catches a hang.
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {"silence, the library's defaults",
       {},
       0,
       0,
       0,
       DLT645_ETIMEOUT,
       499,
       1500},
      {"silence", {}, 200, 500, 3000, DLT645_ETIMEOUT, 199, 1000},
      {"a reply stopping halfway", cut, 500, 200, 3000, DLT645_EGAP, 199, 1000},
      {"endless noise", noise, 200, 200, 400, DLT645_EBOUND, 399, 1000},
      {"a wrong check sum", wrong_sum, 500, 500, 3000, DLT645_ECHECKSUM, 0,
       1000},
      {"a slow reply, the bound counted", slow, 500, 2000, DLT645_BOUND_AUTO, 1,
       200.0 * double(kVoltage230.size() - 1) - 1, 30000},
  };
  for (const Case& c : cases) {
    ScriptedLine meter(c.script);
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    if (c.first_byte_ms > 0) {  // 0: the library's defaults
      ASSERT_EQ(dlt645_set_timeouts(ctx.get(), c.first_byte_ms, c.gap_ms,
                                    c.exchange_ms),
                DLT645_OK);
    }
    const auto t0 = std::chrono::steady_clock::now();
    Read1 r = ReadOne(ctx.get(), 0x02010100);
    const double ms = MsSince(t0);
    EXPECT_EQ(r.rc, c.rc) << c.what << ": " << dlt645_error_name(r.rc);
    EXPECT_GE(ms, c.min_ms) << c.what;
    EXPECT_LT(ms, c.max_ms) << c.what;
    EXPECT_TRUE(dlt645_is_connected(ctx.get())) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Blocks and follow-up frames.

TEST(ApiBlock, ReadsTheMembersInOrder) {
  // Voltage A, B, C: 230.0, 231.0, 232.0.
  ScriptedLine meter(Script{Send(TestFrame(
      Reply(kDiVoltageBlock, {0x00, 0x23, 0x10, 0x23, 0x20, 0x23})))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // One place more than the block has members; the return value, 3, says how many were filled.
  dlt645_value v[4];
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 4), 3);
  const uint32_t di[] = {0x02010100, 0x02010200, 0x02010300};
  const char* name[] = {"voltage-a", "voltage-b", "voltage-c"};
  const double number[] = {230.0, 231.0, 232.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].error, DLT645_OK);
    EXPECT_EQ(v[i].di, di[i]);
    EXPECT_STREQ(v[i].name, name[i]);
    EXPECT_STREQ(v[i].unit, "V");
    EXPECT_EQ(v[i].number, number[i]);
  }
  // Less room than members: the first ones, and the full count.
  dlt645_value two[3] = {};
  // A mark that no member has as its identifier, to show a write past the two places given.
  two[2].di = 0xDEADBEEF;
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, two, 2), 3);
  EXPECT_EQ(two[0].di, di[0]);
  EXPECT_EQ(two[1].number, number[1]);
  EXPECT_EQ(two[2].di, 0xDEADBEEFu);  // past max: untouched
  ASSERT_EQ(meter.request_count(), 2u);
  EXPECT_EQ(Hex(meter.requests()[0].raw),
            Hex(Concat({kWakeUps, kReadVoltageBlock})));
}

TEST(ApiBlock, AFaultyFieldFailsItsOwnWay) {
  // Part of a field: the reply cannot be taken apart.
  ScriptedLine cut(Script{
      Send(TestFrame(Reply(kDiVoltageBlock, {0x00, 0x23, 0x10, 0x23, 0x20})))});
  Ctx ctx = Connected(cut.path());
  ASSERT_TRUE(ctx);
  dlt645_value v[3];
  // Five bytes are two and a half fields of two bytes, so where the members end is unknown and the
  // whole read fails, not one member.
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), DLT645_EFRAME);
  // Voltage B not decimal: that member alone has the error.
  ScriptedLine hex(Script{Send(TestFrame(
      Reply(kDiVoltageBlock, {0x00, 0x23, 0x1B, 0x23, 0x20, 0x23})))});
  ctx = Connected(hex.path());
  ASSERT_TRUE(ctx);
  // Still 3: the count includes members that carry an error, so a caller has to look at each
  // value's error.
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), 3);
  EXPECT_EQ(v[0].error, DLT645_OK);
  EXPECT_EQ(v[0].number, 230.0);
  EXPECT_EQ(v[1].error, DLT645_ENOTBCD);
  EXPECT_EQ(v[1].di, 0x02010200u);
  EXPECT_EQ(v[2].error, DLT645_OK);
  EXPECT_EQ(v[2].number, 232.0);
  // Voltage C not in the reply: the members all come, C with its error.
  ScriptedLine short_block(Script{
      Send(TestFrame(Reply(kDiVoltageBlock, {0x00, 0x23, 0x10, 0x23})))});
  ctx = Connected(short_block.path());
  ASSERT_TRUE(ctx);
  // Four bytes are two whole fields, which can be taken apart, unlike the five above: A and B are
  // good and C is marked DLT645_EABSENT.
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), 3);
  EXPECT_EQ(v[1].error, DLT645_OK);
  EXPECT_EQ(v[2].error, DLT645_EABSENT);
  EXPECT_EQ(v[2].di, 0x02010300u);
  EXPECT_STREQ(v[2].name, "voltage-c");
}

// The block of voltages in three frames: A first (0xB1), B in follow-up 1
// (0xB2), C in follow-up 2, the last (0x92). `seq` is the sequence byte the
// meter puts after each follow-up's field.
Script FollowUps(const Request& req, const Bytes& seq1, const Bytes& seq2) {
  // A first read has control 0x11; its reply has 0x20 set on top of the usual 0x91, which says
  // that more frames follow. 0xB2 says the same of a follow-up, and 0x92 without that bit ends the
  // chain.
  if (req.frame[frame_at::kControl] == 0x11)
    return {Send(TestFrame(Reply(kDiVoltageBlock, {0x00, 0x23}, 0xB1)))};
  if (req.frame[frame_at::kSequence] == 0x34)  // sequence 1, +0x33
    return {Send(
        TestFrame(Reply(kDiVoltageBlock, Concat({{0x10, 0x23}, seq1}), 0xB2)))};
  return {Send(
      TestFrame(Reply(kDiVoltageBlock, Concat({{0x20, 0x23}, seq2}), 0x92)))};
}

TEST(ApiBlock, FollowsFollowUpFramesToTheLast) {
  ScriptedLine meter(
      [](const Request& req) { return FollowUps(req, {0x01}, {0x02}); });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v[3];
  // The sequence bytes do not end up in the data: the fields of the three frames give the members
  // as if the block had come in one frame.
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), 3);
  EXPECT_EQ(v[0].number, 230.0);
  EXPECT_EQ(v[1].number, 231.0);
  EXPECT_EQ(v[2].number, 232.0);
  EXPECT_STREQ(v[2].name, "voltage-c");
  std::vector<Request> seen = meter.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Hex(seen[0].raw), Hex(Concat({kWakeUps, kReadVoltageBlock})));
  EXPECT_EQ(Hex(seen[1].raw), Hex(Concat({kWakeUps, kFollowUp1})));
  EXPECT_EQ(Hex(seen[2].raw), Hex(Concat({kWakeUps, kFollowUp2})));
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 3u);
}

TEST(ApiBlock, FollowUpsWithoutEndStopAtTheLongestRecord) {
  // Every reply says that more follows, with the right sequence byte.
  ScriptedLine meter([](const Request& req) {
    if (req.frame[frame_at::kControl] == 0x11)
      return Script{
          Send(TestFrame(Reply(kDiVoltageBlock, {0x00, 0x23}, 0xB1)))};
    const uint8_t seq = uint8_t(req.frame[frame_at::kSequence] - 0x33);
    return Script{
        Send(TestFrame(Reply(kDiVoltageBlock, {0x10, 0x23, seq}, 0xB2)))};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v[3];
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), DLT645_ECHAIN);
  EXPECT_STREQ(dlt645_strerror(DLT645_ECHAIN),
               "follow-up frames past the longest record the dictionary knows");
  // No record the dictionary knows needs more frames than it has bytes
  // (energy over the current and 12 previous periods: 13 x 4).
  EXPECT_GE(dlt645_exchanges(ctx.get()), 13u * 4);
  EXPECT_LE(dlt645_exchanges(ctx.get()), 13u * 4 + 1);
}

TEST(ApiBlock, WrongSequenceByteIsABadFrame) {
  struct Case {
    const char* what;
    Bytes seq1, seq2;
  };
  // What matters is that the byte equals the number asked for: the first two rows fail at
  // follow-up 1, the third passes it and fails at follow-up 2, where 1 comes back again.
  const Case cases[] = {
      {"2 for 1", {0x02}, {0x02}},
      {"0 for 1", {0x00}, {0x02}},
      {"1 for 2", {0x01}, {0x01}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    const Bytes seq1 = c.seq1, seq2 = c.seq2;
    ScriptedLine meter([seq1, seq2](const Request& req) {
      return FollowUps(req, seq1, seq2);
    });
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    dlt645_value v[3];
    EXPECT_EQ(dlt645_read(ctx.get(), kAddr, 0x0201FF00, v, 3), DLT645_EFRAME)
        << c.what;
  }
}

// ---------------------------------------------------------------------------
// The planner of dlt645_read_list.

// A meter answering any address with these fields (blocks among them if
// it answers blocks), every other identifier abnormally (no data).
using Fields = std::map<uint32_t, Bytes>;

// The map is copied into the responder, so it outlives the caller's, which may be a temporary as
// in MeterWith(WithBlocks()).
ScriptedLine::Responder MeterWith(const Fields& fields) {
  return [fields](const Request& req) {
    // Refusal is the starting point and is replaced when the identifier has a field, so blocks are
    // refused by a map that does not list them.
    TestReply r = Abnormal(0x02);
    auto f = fields.find(RequestDi(req));
    if (f != fields.end()) {
      r = Reply({}, f->second);
      // Bytes 10 to 13 of the frame are the identifier with 0x33 added; taking it off gives the
      // DI0 to DI3 that the reply must repeat.
      for (int i = 10; i < 14; ++i)
        r.di.push_back(uint8_t(req.frame[i] - 0x33));
    }
    // Answering under the address that was asked lets one line stand for many meters.
    r.addr = FrameAddress(req.frame);
    return Script{Send(TestFrame(r))};
  };
}

// No blocks here, so a planner that tries the voltage block is refused and has to read the members
// alone.
const Fields kSingles = {
    {0x02010100, {0x00, 0x23}},        // voltage-a 230.0
    {0x02010200, {0x10, 0x23}},        // voltage-b 231.0
    {0x02010300, {0x20, 0x23}},        // voltage-c 232.0
    {0x02020100, {0x00, 0x50, 0x00}},  // current-a 5.000
    {0x02800002, {0x00, 0x50}},        // frequency 50.00
};
// Three voltages that one block covers, then two values from other families: with the block this
// takes three requests instead of five.
const uint32_t kList[] = {0x02010100, 0x02010200, 0x02010300, 0x02020100,
                          0x02800002};
const double kListValues[] = {230.0, 231.0, 232.0, 5.0, 50.0};
constexpr size_t kListLen = sizeof kList / sizeof kList[0];

// With the voltage and current blocks (a list holding one current reads
// it alone all the same).
Fields WithBlocks() {
  Fields f = kSingles;
  f[0x0201FF00] = {0x00, 0x23, 0x10, 0x23, 0x20, 0x23};
  f[0x0202FF00] = {0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return f;
}

// The identifiers asked for, in order, for `address` (line order).
std::vector<uint32_t> Asked(ScriptedLine& meter, uint8_t address_low) {
  // Reads the log of the line, so retries and refused requests are in the result too. One byte is
  // enough to tell the meters apart, as the tests use addresses ending in 01 and 02.
  std::vector<uint32_t> dis;
  for (const Request& r : meter.requests())
    if (r.frame[frame_at::kAddress] == address_low) dis.push_back(RequestDi(r));
  return dis;
}

void ExpectListValues(const dlt645_value* v) {
  for (size_t i = 0; i < kListLen; ++i) {
    EXPECT_EQ(v[i].error, DLT645_OK) << i;
    EXPECT_EQ(v[i].di, kList[i]) << i;
    EXPECT_EQ(v[i].number, kListValues[i]) << i;
  }
}

TEST(ApiPlanner, ReadsTheMembersOfABlockInOneExchange) {
  ScriptedLine meter(MeterWith(WithBlocks()));
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_value v[kListLen];
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, kList, kListLen, v),
            int(kListLen));
  ExpectListValues(v);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 3u);
  std::vector<uint32_t> asked = Asked(meter, 0x01);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint32_t>{0x0201FF00, 0x02020100, 0x02800002}));
}

TEST(ApiPlanner, RemembersARefusedBlockForThatMeter) {
  ScriptedLine meter(MeterWith(kSingles));
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // The refused block, then each value alone (sorted).
  const std::vector<uint32_t> one_by_one = {0x02010100, 0x02010200, 0x02010300,
                                            0x0201FF00, 0x02020100, 0x02800002};
  dlt645_value v[kListLen];
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, kList, kListLen, v),
            int(kListLen));
  ExpectListValues(v);
  std::vector<uint32_t> asked = Asked(meter, 0x01);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, one_by_one);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 6u);

  // Again: no block attempt for this meter.
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, kList, kListLen, v),
            int(kListLen));
  ExpectListValues(v);
  // Six from the first call and five from this one: the refusal is remembered in the context, so
  // the block is not tried again.
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 11u);
  asked = Asked(meter, 0x01);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x0201FF00u), 1);

  // Another meter on the same context is asked for the block.
  EXPECT_EQ(dlt645_read_list(ctx.get(), "000000000002", kList, kListLen, v),
            int(kListLen));
  ExpectListValues(v);
  asked = Asked(meter, 0x02);
  std::sort(asked.begin(), asked.end());
  // The same six requests as the first meter's first call: a refusal is kept per address, not for
  // the whole context.
  EXPECT_EQ(asked, one_by_one);
}

// A meter of `fields` (as MeterWith) that says nothing at all to the
// identifiers in `silent`, or to anything while it is dead.
struct QuietMeter {
  Fields fields;
  std::atomic<bool> dead{false};
  // Silent identifiers answered by meter 000000000002 in this meter's
  // place: frames of others only, which a list read takes for silence as
  // it takes a timeout, ended by the short byte gap after them rather than
  // by a first-byte timeout short enough to race a loaded machine.
  bool others = false;

  // The line's thread asks while the test changes it.
  void SetSilent(std::set<uint32_t> dis) {
    std::lock_guard<std::mutex> lock(mu);
    silent = std::move(dis);
  }
  ScriptedLine::Responder Responder() {
    auto answer = MeterWith(fields);
    return [this, answer](const Request& req) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (dead || silent.count(RequestDi(req)) > 0) {
          if (!others) return Script{};
          TestReply r = Reply({}, {0x00, 0x23});
          for (int i = 10; i < 14; ++i)
            r.di.push_back(uint8_t(req.frame[i] - 0x33));
          r.addr = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
          return Script{Send(TestFrame(r))};
        }
      }
      return answer(req);
    };
  }

 private:
  std::mutex mu;
  std::set<uint32_t> silent;
};

struct ListCall {
  std::vector<int> errors;  // of each value
  unsigned long exchanges;
  std::vector<uint32_t> asked;
};

ListCall ReadListOf(dlt645_ctx* ctx, ScriptedLine& meter,
                    const std::vector<uint32_t>& dis) {
  // Both counters run on from call to call, so they are read before this one and the difference is
  // taken after it.
  const unsigned long before = dlt645_exchanges(ctx);
  const size_t asked_before = meter.request_count();
  std::vector<dlt645_value> v(dis.size());
  dlt645_read_list(ctx, kAddr, dis.data(), dis.size(), v.data());
  ListCall c;
  for (const dlt645_value& x : v) c.errors.push_back(x.error);
  c.exchanges = dlt645_exchanges(ctx) - before;
  const std::vector<Request> seen = meter.requests();
  for (size_t i = asked_before; i < seen.size(); ++i)
    c.asked.push_back(RequestDi(seen[i]));
  return c;
}

TEST(ApiPlanner, SilenceIsTheIdentifiersUntilProvenTheMeters) {
  constexpr uint32_t kVa = 0x02010100, kVb = 0x02010200, kVc = 0x02010300,
                     kIa = 0x02020100, kF = 0x02800002, kVBlock = 0x0201FF00,
                     kP = 0x02030000, kE = 0x00010000, kPf = 0x02060000;
  // A silence is heard as frames of others only (QuietMeter::others):
  // asked, a value says so (NO); given up on, unasked, it timed out (TO).
  constexpr int OK = DLT645_OK, NO = DLT645_ENOTOURS, TO = DLT645_ETIMEOUT,
                SI = DLT645_ESILENT;
  Fields more = kSingles;
  more[kP] = {0x00, 0x00, 0x10};
  more[kE] = {0x00, 0x00, 0x00, 0x01};
  more[kPf] = {0x00, 0x10};
  struct Cycle {
    std::vector<int> errors;
    std::vector<uint32_t> asked;
  };
  const struct {
    const char* what;
    Fields fields;
    std::set<uint32_t> silent;
    std::vector<uint32_t> list;
    std::vector<Cycle> cycles;
  } cases[] = {
      // A silence proven the identifier's twice in a row makes it one the
      // meter lacks.
      {"answers 1, silent on 2, answers 3",
       kSingles,
       {kIa},
       {kVa, kIa, kF},
       {{{OK, NO, OK}, {kVa, kIa, kF}},
        {{OK, NO, OK}, {kVa, kIa, kF}},
        {{OK, SI, OK}, {kVa, kF}}}},
      // Each answer ends a probe: a second pair of silences is probed
      // again (what answered last), and the list goes on.
      {"silent on two pairs apart",
       more,
       {kVa, kIa, kP, kE},
       {kVa, kIa, kF, kP, kE, kPf},
       {{{NO, NO, OK, NO, NO, OK}, {kVa, kIa, kF, kP, kE, kF, kPf}}}},
      {"silent on the block: its members alone",
       WithBlocks(),
       {kVBlock},
       {kVa, kVb, kVc, kF},
       {{{OK, OK, OK, OK}, {kVBlock, kVa, kVb, kVc, kF}},
        {{OK, OK, OK, OK}, {kVBlock, kVa, kVb, kVc, kF}},
        {{OK, OK, OK, OK}, {kVa, kVb, kVc, kF}}}},
      {"lacks voltage A, silent on it and on the block",
       WithBlocks(),
       {kVa, kVBlock},
       {kVa, kF, kVb},
       {{{NO, OK, OK}, {kVBlock, kVa, kF, kVb}},
        {{NO, OK, OK}, {kVBlock, kVa, kVb, kF}},
        {{SI, OK, OK}, {kF, kVb}}}},
      {"silent on the first two: the third proves it alive",
       kSingles,
       {kVa, kIa},
       {kVa, kIa, kF},
       {{{NO, NO, OK}, {kVa, kIa, kF}},
        {{NO, NO, OK}, {kVa, kIa, kF}},
        {{SI, SI, OK}, {kF}}}},
      {"silent on everything: never heard, three tries, nothing kept",
       kSingles,
       {kVBlock, kVa, kVb, kVc, kIa, kF},
       {kVa, kVb, kVc, kIa, kF},
       {{{NO, NO, TO, TO, TO}, {kVBlock, kVa, kVb}},
        {{NO, NO, TO, TO, TO}, {kVBlock, kVa, kVb}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuietMeter quiet;
    quiet.fields = c.fields;
    quiet.others = true;
    quiet.SetSilent(c.silent);
    ScriptedLine meter(quiet.Responder());
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_timeouts(ctx.get(), kHangMs, 60, 2 * kHangMs),
              DLT645_OK);
    // The plan's requests, each sent once.
    ASSERT_EQ(dlt645_set_retries(ctx.get(), 0), DLT645_OK);
    for (size_t k = 0; k < c.cycles.size(); ++k) {
      const ListCall got = ReadListOf(ctx.get(), meter, c.list);
      EXPECT_EQ(got.errors, c.cycles[k].errors) << "cycle " << k + 1;
      EXPECT_EQ(got.asked, c.cycles[k].asked) << "cycle " << k + 1;
      EXPECT_EQ(got.exchanges, c.cycles[k].asked.size()) << "cycle " << k + 1;
    }
    EXPECT_TRUE(dlt645_is_connected(ctx.get()));
  }
}

TEST(ApiPlanner, ADeadMeterCostsThreeTimeoutsAndIsForgivenWhenBack) {
  QuietMeter quiet;
  quiet.fields = kSingles;
  ScriptedLine meter(quiet.Responder());
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // Its three timeouts are real ones: long enough that no answer races
  // them on a loaded machine.
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 2000, 60, 4000), DLT645_OK);
  ASSERT_EQ(dlt645_set_retries(ctx.get(), 0), DLT645_OK);
  const std::vector<uint32_t> list = {0x02010100, 0x02020100, 0x02800002};
  ListCall c = ReadListOf(ctx.get(), meter, list);
  EXPECT_EQ(c.errors, std::vector<int>(3, DLT645_OK));
  quiet.dead = true;
  // The first two fail, then the probe (what it answered last) does too.
  c = ReadListOf(ctx.get(), meter, list);
  EXPECT_EQ(c.errors, std::vector<int>(3, DLT645_ETIMEOUT));
  EXPECT_EQ(c.asked,
            (std::vector<uint32_t>{0x02010100, 0x02020100, 0x02800002}));
  quiet.dead = false;
  // Nothing of its silence was held against the identifiers.
  c = ReadListOf(ctx.get(), meter, list);
  EXPECT_EQ(c.errors, std::vector<int>(3, DLT645_OK));
  EXPECT_EQ(c.exchanges, 3u);
}

TEST(ApiPlanner, ASilentIdentifierIsAskedAgainEvery16thRead) {
  QuietMeter quiet;
  quiet.fields = kSingles;
  quiet.others = true;
  quiet.SetSilent({0x02020100});
  ScriptedLine meter(quiet.Responder());
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), kHangMs, 60, 2 * kHangMs),
            DLT645_OK);
  const std::vector<uint32_t> list = {0x02010100, 0x02020100};
  std::vector<size_t> asked_at;
  for (size_t read = 1; read <= 34; ++read) {
    const ListCall c = ReadListOf(ctx.get(), meter, list);
    if (std::count(c.asked.begin(), c.asked.end(), 0x02020100u) > 0)
      asked_at.push_back(read);
    // From the 20th read on the meter has the value.
    if (read == 20) quiet.SetSilent({});
    if (read == 34) {
      EXPECT_EQ(c.errors[1], DLT645_OK);
    }
  }
  // Silent in reads 1 and 2: remembered; asked again at 18 (silent still),
  // then at 34.
  EXPECT_EQ(asked_at, (std::vector<size_t>{1, 2, 18, 34}));
}

TEST(ApiPlanner, RefusalsOfManyMetersAreRememberedEach) {
  // 40 meters refusing the voltage, current and power factor blocks: 120
  // refusals, each remembered for its meter.
  ScriptedLine meter(MeterWith(Fields{{0x02010100, {0x00, 0x23}},
                                      {0x02010200, {0x10, 0x23}},
                                      {0x02010300, {0x20, 0x23}},
                                      {0x02020100, {0x00, 0x50, 0x00}},
                                      {0x02020200, {0x00, 0x50, 0x00}},
                                      {0x02020300, {0x00, 0x50, 0x00}},
                                      {0x02060100, {0x80, 0x09}},
                                      {0x02060200, {0x80, 0x09}},
                                      {0x02060300, {0x80, 0x09}}}));
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  const uint32_t list[] = {0x02010100, 0x02010200, 0x02010300,
                           0x02020100, 0x02020200, 0x02020300,
                           0x02060100, 0x02060200, 0x02060300};
  constexpr size_t kN = sizeof list / sizeof list[0];
  dlt645_value v[kN];
  // The second cycle starts after 40 meters have been asked, so the first meter's refusals must
  // have survived those of the 39 others: 360 exchanges then, against 480 at first.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    const unsigned long before = dlt645_exchanges(ctx.get());
    for (int m = 1; m <= 40; ++m) {
      char address[13];
      snprintf(address, sizeof address, "0000000000%02d", m);
      EXPECT_EQ(dlt645_read_list(ctx.get(), address, list, kN, v), int(kN));
    }
    // The first cycle: 3 refused blocks and 9 values per meter; then the
    // values alone.
    EXPECT_EQ(dlt645_exchanges(ctx.get()) - before,
              cycle == 1 ? 40u * 12 : 40u * 9)
        << "cycle " << cycle;
  }
}

TEST(ApiPlanner, EveryBlockGarbledStillEndsWithEveryValue) {
  // The whole dictionary from a meter whose every block reply has a wrong
  // check sum: each block is tried once, then its members alone.
  dlt645sim::Meter model;
  ScriptedLine meter([&model](const Request& req) {
    const uint32_t di = RequestDi(req);
    if (!dlt645_is_block(di)) return model.Respond(req);
    return model.Respond(req, dlt645sim::Fault::bad_sum);
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), kHangMs, 20, 2 * kHangMs),
            DLT645_OK);
  std::vector<uint32_t> dis;
  for (size_t i = 0; i < dlt645_dictionary_size(); ++i) {
    dlt645_item item;
    dlt645_dictionary_item(i, &item);
    dis.push_back(item.di);
  }
  std::vector<dlt645_value> v(dis.size());
  EXPECT_EQ(dlt645_read_list(ctx.get(), "000000000001", dis.data(), dis.size(),
                             v.data()),
            int(dis.size()));
  std::map<uint32_t, int> asked;
  for (const Request& r : meter.requests()) ++asked[RequestDi(r)];
  for (const auto& [di, n] : asked) EXPECT_EQ(n, 1) << std::hex << di;
}

// A meter never heard that stays silent: the first request, the next one
// and the probe (the list's next) time out, each after its retries; the
// rest fails unasked.
TEST(ApiPlanner, SilentMeterCostsThreeTimeouts) {
  // The rule is three requests, each sent 1 + retries times: 3, 6 and 9 exchanges for the three
  // rounds.
  for (int retries : {0, 1, 2}) {
    SCOPED_TRACE(retries);
    ScriptedLine meter(Script{});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 60, 60, 1000), DLT645_OK);
    ASSERT_EQ(dlt645_set_retries(ctx.get(), retries), DLT645_OK);
    dlt645_value v[kListLen];
    // The return value counts good values, so a silent meter gives 0 and not a negative code.
    EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, kList, kListLen, v), 0);
    for (size_t i = 0; i < kListLen; ++i) {
      // Values that were not asked for carry the same code as those that timed out.
      EXPECT_EQ(v[i].error, DLT645_ETIMEOUT) << i;
      EXPECT_EQ(v[i].di, kList[i]) << i;
    }
    EXPECT_EQ(dlt645_exchanges(ctx.get()), 3u * unsigned(1 + retries));
  }
}

TEST(ApiPlanner, MarksUnknownIdentifiers) {
  ScriptedLine meter(MeterWith(WithBlocks()));
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // A fourth voltage, a made-up number, and a block (a list takes singles).
  const uint32_t list[] = {0x02010100, 0x02010400, 0x12345678, 0x0201FF00,
                           0x02800002};
  dlt645_value v[5];
  // Two of the five are good. An unknown identifier fails in its own place and does not stop the
  // rest of the list.
  EXPECT_EQ(dlt645_read_list(ctx.get(), kAddr, list, 5, v), 2);
  const int error[] = {DLT645_OK, DLT645_EUNKNOWN, DLT645_EUNKNOWN,
                       DLT645_EUNKNOWN, DLT645_OK};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v[i].error, error[i]) << i;
    EXPECT_EQ(v[i].di, list[i]) << i;
  }
  EXPECT_EQ(v[0].number, 230.0);
  EXPECT_EQ(v[4].number, 50.0);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 2u);
}

// ---------------------------------------------------------------------------
// The address of the single meter on the line.

// More than one meter answering the wildcard: a second reply within the
// first-byte timeout, even after the first has ended, is a collision, as
// are replies that arrived together and garbled each other.
TEST(ApiAddress, SeveralMetersAnsweringIsACollision) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, int>> meters;  // address, late by
    std::vector<int> rcs;                             // any of these
  } cases[] = {
      {"one meter", {{"000000000007", 0}}, {DLT645_OK}},
      {"a second one 100 ms after the first",
       {{"000000000007", 0}, {"000000000002", 100}},
       {DLT645_ECOLLISION}},
      {"two at once",
       {{"000000000001", 0}, {"000000000002", 0}},
       {DLT645_ECHECKSUM, DLT645_EFRAME, DLT645_ECOLLISION}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dlt645sim::Bus bus;
    for (const auto& [address, delay] : c.meters) {
      dlt645sim::MeterOptions o;
      dlt645sim::ParseAddress(address, &o.address);
      o.delay_ms = delay;
      o.late = delay > 0;
      bus.Add(o);
    }
    dlt645sim::PtyLine line(bus.Responder());
    Ctx ctx = Connected(line.path());
    ASSERT_TRUE(ctx);
    // The late reply 100 ms after the first, well within the window.
    dlt645_set_timeouts(ctx.get(), 800, 800, 3000);
    char address[13] = "";
    const int rc = dlt645_read_address(ctx.get(), address, sizeof address);
    EXPECT_NE(std::find(c.rcs.begin(), c.rcs.end(), rc), c.rcs.end()) << rc;
    if (rc == DLT645_OK) {
      EXPECT_STREQ(address, "000000000007");
    }
  }
}

TEST(ApiAddress, ReadsTheSingleMetersAddress) {
  TestReply r = Reply({}, {0x56, 0x34, 0x12, 0x00, 0x00, 0x00}, 0x93);
  r.addr = {0x56, 0x34, 0x12, 0x00, 0x00, 0x00};
  ScriptedLine meter(Script{Send(TestFrame(r))});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  char address[13];
  memset(address, 'x', sizeof address);
  ASSERT_EQ(dlt645_read_address(ctx.get(), address, sizeof address), DLT645_OK);
  EXPECT_STREQ(address, "000000123456");
  ASSERT_EQ(meter.request_count(), 1u);
  EXPECT_EQ(Hex(meter.requests()[0].raw),
            Hex({0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                 0xAA, 0x68, 0x13, 0x00, 0xDF, 0x16}));

  // Two meters' replies ANDed into one frame with a good sum can name one
  // address in its head and another in its value: no one meter's.
  TestReply mixed = Reply({}, {0x56, 0x34, 0x12, 0x00, 0x00, 0x00}, 0x93);
  mixed.addr = {0x54, 0x34, 0x12, 0x00, 0x00, 0x00};
  ScriptedLine mixing(Script{Send(TestFrame(mixed))});
  ctx = Connected(mixing.path());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(dlt645_read_address(ctx.get(), address, sizeof address),
            DLT645_ECOLLISION);

  TestReply refused = Reply({}, {0x01}, 0xD3);
  refused.addr = r.addr;
  ScriptedLine refusing(Script{Send(TestFrame(refused))});
  ctx = Connected(refusing.path());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(dlt645_read_address(ctx.get(), address, sizeof address),
            DLT645_EABNORMAL);
  EXPECT_EQ(dlt645_meter_error(ctx.get()), 0x01);
  // No room for the address and its end: refused, nothing sent.
  const unsigned long sent = dlt645_exchanges(ctx.get());
  EXPECT_EQ(dlt645_read_address(ctx.get(), address, 12), DLT645_EARG);
  EXPECT_EQ(dlt645_read_address(ctx.get(), nullptr, 13), DLT645_EARG);
  EXPECT_EQ(dlt645_exchanges(ctx.get()), sent);
}

// ---------------------------------------------------------------------------
// The dictionary.

TEST(ApiDictionary, LooksUpNamesAliasesAndNumbers) {
  struct Case {
    // A name, a short alias or the eight digits of the identifier; the three kinds lead to the
    // same sort of entry. "voltage" is the alias of voltage-a.
    const char* key;
    uint32_t di;
    const char* format;
    const char* unit;
    int bytes, decimals, is_signed, kind;
  };
  const Case cases[] = {
      {"voltage-b", 0x02010200, "XXX.X", "V", 2, 1, 0, DLT645_NUMBER},
      {"voltage", 0x02010100, "XXX.X", "V", 2, 1, 0, DLT645_NUMBER},
      {"02020300", 0x02020300, "XXX.XXX", "A", 3, 3, 1, DLT645_NUMBER},
      {"energy-combined", 0x00000000, "XXXXXX.XX", "kWh", 4, 2, 1,
       DLT645_NUMBER},
      {"time", 0x04000102, "hhmmss", "", 3, 0, 0, DLT645_TEXT},
  };
  for (const Case& c : cases) {
    dlt645_item item;
    ASSERT_EQ(dlt645_lookup(c.key, &item), DLT645_OK) << c.key;
    EXPECT_EQ(item.di, c.di) << c.key;
    EXPECT_STREQ(item.format, c.format) << c.key;
    EXPECT_STREQ(item.unit, c.unit) << c.key;
    EXPECT_EQ(item.bytes, c.bytes) << c.key;
    EXPECT_EQ(item.decimals, c.decimals) << c.key;
    EXPECT_EQ(item.is_signed, c.is_signed) << c.key;
    EXPECT_EQ(item.kind, c.kind) << c.key;
  }
  dlt645_item item;
  // No fourth phase, an empty key, seven digits instead of eight, and a block, which is not an
  // entry of its own.
  for (const char* key : {"voltage-d", "", "0201010", "0201FF00"})
    EXPECT_EQ(dlt645_lookup(key, &item), DLT645_EUNKNOWN) << key;

  // The compatibility library's seven items, in its order.
  const struct {
    const char* name;
    uint32_t di;
  } aliases[] = {{"energy", 0x00000000},        {"current", 0x02020100},
                 {"voltage", 0x02010100},       {"power", 0x02030100},
                 {"power-factor", 0x02060100},  {"frequency", 0x02800002},
                 {"reactive-power", 0x02040100}};
  for (size_t i = 0; i < 7; ++i) {
    // Cleared before each call, so that a value left from the previous alias cannot pass.
    const char* name = nullptr;
    uint32_t di = 0;
    ASSERT_EQ(dlt645_alias(i, &name, &di), DLT645_OK) << i;
    EXPECT_STREQ(name, aliases[i].name) << i;
    EXPECT_EQ(di, aliases[i].di) << i;
  }
  const char* name;
  uint32_t di;
  EXPECT_EQ(dlt645_alias(7, &name, &di), DLT645_EARG);
}

TEST(ApiDictionary, EntriesInIdentifierOrderAndBlocks) {
  const size_t n = dlt645_dictionary_size();
  ASSERT_GT(n, 0u);
  dlt645_item previous, item;
  ASSERT_EQ(dlt645_dictionary_item(0, &previous), DLT645_OK);
  for (size_t i = 1; i < n; ++i) {
    ASSERT_EQ(dlt645_dictionary_item(i, &item), DLT645_OK);
    // Strictly less, so the order also rules out a duplicate identifier.
    EXPECT_LT(previous.di, item.di) << item.name;
    EXPECT_EQ(dlt645_is_block(item.di), 0) << item.name;
    previous = item;
  }
  EXPECT_EQ(dlt645_dictionary_item(n, &item), DLT645_EARG);
  // 0xFF marks a block in DI1, as in 0x0201FF00, or in DI0, as in 0x000000FF.
  for (uint32_t block : {0x0201FF00u, 0x0202FF00u, 0x0001FF00u, 0x000000FFu})
    EXPECT_EQ(dlt645_is_block(block), 1) << std::hex << block;
  // 0xFF alone does not make a block: in DI2, as in 0x02FF0100, it does not count, and 0x0208FF00
  // names a family without entries.
  for (uint32_t di : {0x0208FF00u, 0x02FF0100u, 0xFFFFFFFFu})
    EXPECT_EQ(dlt645_is_block(di), 0) << std::hex << di;
}

// ---------------------------------------------------------------------------
// Finding the meters of a bus.

struct Scanned {
  int rc;
  std::vector<std::string> found;
  int collisions = 0;
  int probes = 0;
};

// Puts a meter for each address on one simulated bus, scans it and records the events. A fault
// other than none is given to each of the meters.
Scanned ScanBus(const std::vector<std::string>& addresses,
                dlt645sim::Fault fault = dlt645sim::Fault::none) {
  dlt645sim::Bus bus;
  for (const std::string& a : addresses) {
    dlt645sim::MeterOptions o;
    dlt645sim::ParseAddress(a, &o.address);
    if (fault != dlt645sim::Fault::none) o.faults = {fault};
    bus.Add(o);
  }
  dlt645sim::PtyLine line(bus.Responder());
  Scanned s;
  Ctx ctx = Connected(line.path());
  if (!ctx) return s;
  // A scan waits out the silence of the probes nobody answers, so the limits are kept short.
  dlt645_set_timeouts(ctx.get(), 20, 20, 1000);
  // dlt645_scan calls back through a plain function pointer, so the lambda captures nothing and
  // gets at the result through the user pointer.
  s.rc = dlt645_scan(
      ctx.get(),
      [](void* user, int event, const char* address) {
        Scanned* s = static_cast<Scanned*>(user);
        if (event == DLT645_SCAN_FOUND) s->found.push_back(address);
        if (event == DLT645_SCAN_COLLISION) ++s->collisions;
        if (event == DLT645_SCAN_PROBE) ++s->probes;
      },
      &s);
  return s;
}

// Meters that answer one probe together garble each other's replies, which is the collision that
// starts the search. The search goes by the low byte first: 01 is shared by 000000000001 and
// 000000000301, which are found before 000000000102 with its 02.
TEST(ApiScan, FindsEveryMeterOfABus) {
  const struct {
    const char* what;
    std::vector<std::string> meters;
    std::vector<std::string> found;  // in the order found
  } cases[] = {
      {"no meter", {}, {}},
      {"one meter", {"000000123456"}, {"000000123456"}},
      {"three, two of them with the same low byte",
       {"000000000001", "000000000102", "000000000301"},
       {"000000000001", "000000000301", "000000000102"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scanned s = ScanBus(c.meters);
    EXPECT_EQ(s.rc, int(c.found.size()));
    EXPECT_EQ(s.found, c.found);
    // The wildcard first; a search only where replies collided.
    EXPECT_EQ(s.collisions > 0, c.meters.size() > 1);
    if (c.meters.size() <= 1) {
      // Silence or one readable reply settles it with the wildcard probe alone.
      EXPECT_EQ(s.probes, 1);
    }
  }
}

// A bus of meters for the scan's tables: address, delay (late: after the
// others' replies rather than colliding), preamble, and whether it
// refuses its address register or answers every address.
struct ScanMeter {
  const char* address;
  int late_ms = 0;
  int preamble = 4;
  bool refuses_register = false;
  bool any_address = false;
};

// A scan of those meters, first-byte timeout `wait_ms`, ended (through the
// cancel descriptor) once `enough` meters are found or after `most_probes`
// probes: a search that would dig through every byte shows as that.
struct BoundedScan {
  int rc = 0;
  std::vector<std::string> found, collided, gave_up;
  int probes = 0;
  int enough = 0, most_probes = 0;
  int stop = -1;
};
BoundedScan ScanBounded(const std::vector<ScanMeter>& meters, int wait_ms,
                        int enough, int most_probes) {
  dlt645sim::Bus bus;
  for (const ScanMeter& m : meters) {
    dlt645sim::MeterOptions o;
    dlt645sim::ParseAddress(m.address, &o.address);
    o.delay_ms = m.late_ms;
    o.late = m.late_ms > 0;
    o.preamble = m.preamble;
    if (m.refuses_register) o.refused = {0x04000401};
    o.any_address = m.any_address;
    bus.Add(o);
  }
  dlt645sim::PtyLine line(bus.Responder());
  BoundedScan s;
  s.enough = enough;
  s.most_probes = most_probes;
  Ctx ctx = Connected(line.path());
  if (!ctx) return s;
  s.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  dlt645_set_cancel_fd(ctx.get(), s.stop);
  dlt645_set_timeouts(ctx.get(), wait_ms, wait_ms, 10 * wait_ms);
  s.rc = dlt645_scan(
      ctx.get(),
      [](void* user, int event, const char* address) {
        BoundedScan* s = static_cast<BoundedScan*>(user);
        if (event == DLT645_SCAN_FOUND) s->found.push_back(address);
        if (event == DLT645_SCAN_COLLISION) s->collided.push_back(address);
        if (event == DLT645_SCAN_GAVE_UP) s->gave_up.push_back(address);
        if (event == DLT645_SCAN_PROBE) ++s->probes;
        const bool done = int(s->found.size()) >= s->enough && s->enough > 0;
        if (done || s->probes > s->most_probes) {
          const uint64_t one = 1;
          EXPECT_EQ(write(s->stop, &one, sizeof one), 8);
        }
      },
      &s);
  close(s.stop);
  return s;
}

// Meters the old search lost: a second one answering the wildcard after
// the first, and meters that answer read-address but refuse their address
// register (each refusal taken for a collision, the search dug on under
// every one). Each found at the address its reply frame names, confirmed
// there, in a few probes.
TEST(ApiScan, FindsMetersThatAnswerLateOrRefuseTheRegister) {
  const struct {
    const char* what;
    std::vector<ScanMeter> meters;
    int probes;  // at most: the wildcard, the search, one told as the scan ends
  } cases[] = {
      {"a second meter answering the wildcard 100 ms after the first",
       {{"000000000000"}, {"000000000001", 100}},
       4},
      {"two meters refusing 04000401",
       {{"000000000000", 0, 4, true}, {"000000000001", 0, 4, true}},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A wait well past the late meter's 100 ms.
    const BoundedScan s = ScanBounded(c.meters, 700, 2, 50);
    EXPECT_EQ(s.found,
              (std::vector<std::string>{"000000000000", "000000000001"}));
    EXPECT_LE(s.probes, c.probes);
    EXPECT_EQ(s.rc, DLT645_ECANCELED);  // ended once both were found
  }
}

// A broken meter that answers every address (from the address asked): the
// search ends at the first range whose every address drew such replies,
// names it, and says so, instead of probing 100 addresses per byte under
// each of them.
TEST(ApiScan, EndsOnARangeThatKeepsColliding) {
  // Every probe is answered: a wait the simulator keeps under valgrind on
  // a loaded machine.
  const BoundedScan s = ScanBounded(
      {{"000000000001", 0, 4, false, true}, {"000000000102"}}, 60, 0, 2000);
  EXPECT_EQ(s.rc, DLT645_ECOLLISION);
  EXPECT_EQ(s.gave_up, (std::vector<std::string>{"AA0000000000"}));
  // The wildcard, the first value of each of five bytes, all 100 of the
  // last.
  EXPECT_EQ(s.probes, 1 + 5 + 100);
}

// Two meters of one address whose replies always collide (the preambles
// differ): the search goes down to the last address byte and no further.
// One step further probes the last byte's 100 values once more, past the
// six bytes of an address.
TEST(ApiScan, SearchesNoDeeperThanTheLastByte) {
  const BoundedScan s = ScanBounded(
      {{"000000000001", 0, 4}, {"000000000001", 0, 0}}, 40, 0, 2000);
  EXPECT_EQ(s.rc, 0);
  EXPECT_TRUE(s.found.empty());
  EXPECT_EQ(s.probes, 1 + 6 * 100);
  // The wildcard, a prefix per byte, and the whole address, where the
  // meters share it.
  EXPECT_EQ(s.collided,
            (std::vector<std::string>{
                "AAAAAAAAAAAA", "AAAAAAAAAA01", "AAAAAAAA0001", "AAAAAA000001",
                "AAAA00000001", "AA0000000001", "000000000001"}));
  EXPECT_TRUE(s.gave_up.empty());
}

// On a serial line with the first-byte timeout left at its default, a
// probe waits what the speed needs (41 ms at 2400 bit/s), not 500 ms: a
// meter turning round in 500 ms goes unheard. A timeout set is each
// probe's wait.
TEST(ApiScan, WaitsWhatTheSpeedNeedsUnlessATimeoutIsSet) {
  for (const int first_byte_ms : {0, 1000}) {
    SCOPED_TRACE(first_byte_ms);
    // A line of its own each: a reply unheard comes late, and answers
    // whoever asks next.
    dlt645sim::Bus bus;
    dlt645sim::MeterOptions o;
    // Far from both waits: 41 ms, and the 1000 ms set.
    o.delay_ms = 500;
    bus.Add(o);
    dlt645sim::PtyLine line(bus.Responder());
    Ctx ctx = Connected(line.path());
    ASSERT_TRUE(ctx);
    if (first_byte_ms > 0)
      dlt645_set_timeouts(ctx.get(), first_byte_ms, first_byte_ms, 3000);
    EXPECT_EQ(dlt645_scan(ctx.get(), nullptr, nullptr),
              first_byte_ms > 0 ? 1 : 0);
    // The context's own timeouts are as they were.
    int first = 0;
    dlt645_get_timeouts(ctx.get(), &first, nullptr, nullptr);
    EXPECT_EQ(first, first_byte_ms > 0 ? first_byte_ms : 500);
  }
}

TEST(ApiScan, NeedsAnOpenLine) {
  Ctx ctx(dlt645_new("/dev/null"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(dlt645_scan(ctx.get(), nullptr, nullptr), DLT645_ENOTCONN);
}

// ---------------------------------------------------------------------------
// Kernel RS-485 mode.

TEST(ApiRs485, APtyRefusesTheModeAndKeepsNothingOpen) {
  ScriptedLine meter(Script{Send(kVoltage230)});
  Ctx ctx(dlt645_new(meter.path()));
  ASSERT_TRUE(ctx);
  // The mode is accepted here without a look at the device; it is connect that applies it, and so
  // connect that reports the pty's refusal.
  ASSERT_EQ(dlt645_set_rs485(ctx.get(), 1, 0, 0), DLT645_OK);
  const int open = SteadyDescriptors();
  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_ERS485);
  // The kernel says ENOTTY; qemu-user, which does not pass this ioctl on,
  // says ENOSYS.
  const int err = dlt645_errno(ctx.get());
  EXPECT_TRUE(err == ENOTTY || err == ENOSYS) << strerror(err);
  // The pty had been opened before the mode was refused; the count shows that connect closed it
  // again.
  EXPECT_EQ(SteadyDescriptors(), open);
  EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ENOTCONN);
  EXPECT_EQ(meter.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// A serial server over TCP.

TEST(ApiTcp, ReadsThroughASerialServer) {
  // The same script as for a pty, so the link is what differs; the request checked below is byte
  // for byte the one a serial line gets.
  dlt645sim::TcpLine server(ScriptedLine::Fixed({Send(kVoltage230)}));
  Ctx ctx = Connected(server.url().c_str());
  ASSERT_TRUE(ctx);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 230.0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(Hex(server.requests()[0].raw),
            Hex(Concat({kWakeUps, kReadVoltageA})));
}

TEST(ApiTcp, PeerClosingMidReplyIsAHangUp) {
  std::atomic<int> served{0};
  dlt645sim::TcpLine server([&](const Request&) {
    if (served++ == 0)
      return Script{Send(Bytes(kVoltage230.begin(), kVoltage230.begin() + 9)),
                    HangUp()};
    return Script{Send(kVoltage230)};
  });
  Ctx ctx = Connected(server.url().c_str());
  ASSERT_TRUE(ctx);
  // In tcp_read the closed peer shows as a recv of 0 bytes or a reset, and both become the hang-up
  // reported here.
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_EHANGUP);
  EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ENOTCONN);
  ASSERT_EQ(dlt645_connect(ctx.get()), DLT645_OK);
  Read1 r = ReadOne(ctx.get(), 0x02010100);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.v.number, 230.0);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ApiTcp, RefusedConnectionIsAnIoError) {
  // A port bound and not listening refuses, and nobody else can take it.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free one, and getsockname then tells which.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url =
      "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Ctx ctx(dlt645_new(url.c_str()));
  ASSERT_TRUE(ctx);
  const int open = SteadyDescriptors();
  EXPECT_EQ(dlt645_connect(ctx.get()), DLT645_EIO);
  // The refusal comes from connect itself or from SO_ERROR in tcp_connect_step; either way it goes
  // into link->err and has to reach dlt645_errno.
  EXPECT_EQ(dlt645_errno(ctx.get()), ECONNREFUSED);
  EXPECT_EQ(SteadyDescriptors(), open);
  EXPECT_FALSE(dlt645_is_connected(ctx.get()));
  close(s);
}

// The URL is not judged by dlt645_new but on connect. In split_host_port no port, an empty one, a
// letter among the digits, six digits, 99999 above 65535 and 0 below 1 are the port's fault; an
// empty host, a bracket not closed and text right after the bracket are the address's. Only a
// well-formed text gets as far as the resolver.
TEST(ApiTcp, EachFaultOfTheUrlHasItsCode) {
  const struct {
    const char* url;
    int rc;
  } cases[] = {
      {"tcp://127.0.0.1", DLT645_EPORT},
      {"tcp://127.0.0.1:", DLT645_EPORT},
      {"tcp://127.0.0.1:40x1", DLT645_EPORT},
      {"tcp://127.0.0.1:123456", DLT645_EPORT},
      {"tcp://127.0.0.1:99999", DLT645_EPORT},
      {"tcp://127.0.0.1:0", DLT645_EPORT},
      {"tcp://[::1]", DLT645_EPORT},
      {"tcp://:4001", DLT645_EARG},
      {"tcp://[::1:4001", DLT645_EARG},
      {"tcp://[::1]x4001", DLT645_EARG},
      // A name the resolver refuses without asking a name server.
      {"tcp://a..b:4001", DLT645_ENOHOST},
  };
  for (const auto& c : cases) {
    Ctx ctx(dlt645_new(c.url));
    ASSERT_TRUE(ctx) << c.url;
    EXPECT_EQ(dlt645_connect(ctx.get()), c.rc) << c.url;
    EXPECT_FALSE(dlt645_is_connected(ctx.get())) << c.url;
  }
}

// ---------------------------------------------------------------------------
// Settings and error texts.

TEST(ApiSettings, TakesValidValuesOnly) {
  struct Case {
    const char* what;
    int (*set)(dlt645_ctx*);
    int rc;
  };
  const Case cases[] = {
      {"baud 1200", [](dlt645_ctx* c) { return dlt645_set_baud(c, 1200); },
       DLT645_OK},
      {"baud 19200", [](dlt645_ctx* c) { return dlt645_set_baud(c, 19200); },
       DLT645_OK},
      {"baud 460800", [](dlt645_ctx* c) { return dlt645_set_baud(c, 460800); },
       DLT645_OK},
      {"baud 0", [](dlt645_ctx* c) { return dlt645_set_baud(c, 0); },
       DLT645_EARG},
      {"baud 2401", [](dlt645_ctx* c) { return dlt645_set_baud(c, 2401); },
       DLT645_EARG},
      {"baud 921600", [](dlt645_ctx* c) { return dlt645_set_baud(c, 921600); },
       DLT645_EARG},
      {"parity E", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'E'); },
       DLT645_OK},
      {"parity O", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'O'); },
       DLT645_OK},
      {"parity N", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'N'); },
       DLT645_OK},
      {"parity e", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'e'); },
       DLT645_EARG},
      {"parity M", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'M'); },
       DLT645_EARG},
      {"timeouts at their least",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 1, 1, 1); },
       DLT645_OK},
      {"timeouts at their most",
       [](dlt645_ctx* c) {
         return dlt645_set_timeouts(c, 60000, 60000, 60000);
       },
       DLT645_OK},
      {"first byte 0",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 0, 500, 3000); },
       DLT645_EARG},
      {"gap 0",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 500, 0, 3000); },
       DLT645_EARG},
      {"bound 60001",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 500, 500, 60001); },
       DLT645_EARG},
      {"bound counted for each exchange",
       [](dlt645_ctx* c) {
         return dlt645_set_timeouts(c, 500, 500, DLT645_BOUND_AUTO);
       },
       DLT645_OK},
      {"bound counted, first byte 0",
       [](dlt645_ctx* c) {
         return dlt645_set_timeouts(c, 0, 500, DLT645_BOUND_AUTO);
       },
       DLT645_EARG},
      {"bound -1",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 500, 500, -1); },
       DLT645_EARG},
      {"bound shorter than the first byte",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 600, 500, 599); },
       DLT645_EARG},
      {"bound shorter than the gap",
       [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 500, 600, 599); },
       DLT645_EARG},
      {"preamble 0", [](dlt645_ctx* c) { return dlt645_set_preamble(c, 0); },
       DLT645_OK},
      {"preamble 4", [](dlt645_ctx* c) { return dlt645_set_preamble(c, 4); },
       DLT645_OK},
      {"preamble 5", [](dlt645_ctx* c) { return dlt645_set_preamble(c, 5); },
       DLT645_EARG},
      {"preamble -1", [](dlt645_ctx* c) { return dlt645_set_preamble(c, -1); },
       DLT645_EARG},
      {"connect 1 ms",
       [](dlt645_ctx* c) { return dlt645_set_connect_timeout(c, 1); },
       DLT645_OK},
      {"connect 60000 ms",
       [](dlt645_ctx* c) { return dlt645_set_connect_timeout(c, 60000); },
       DLT645_OK},
      {"connect 0 ms",
       [](dlt645_ctx* c) { return dlt645_set_connect_timeout(c, 0); },
       DLT645_EARG},
      {"connect 60001 ms",
       [](dlt645_ctx* c) { return dlt645_set_connect_timeout(c, 60001); },
       DLT645_EARG},
      {"rs485 delays 1000 ms",
       [](dlt645_ctx* c) { return dlt645_set_rs485(c, 1, 1000, 1000); },
       DLT645_OK},
      {"rs485 delay 1001 ms",
       [](dlt645_ctx* c) { return dlt645_set_rs485(c, 1, 0, 1001); },
       DLT645_EARG},
      {"rs485 delay -1 ms",
       [](dlt645_ctx* c) { return dlt645_set_rs485(c, 1, -1, 0); },
       DLT645_EARG},
  };
  for (const Case& c : cases) {
    Ctx ctx(dlt645_new("/dev/null"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(c.set(ctx.get()), c.rc) << c.what;
  }
}

TEST(ApiSettings, ARefusedValueLeavesTheSettingAsItWas) {
  ScriptedLine meter(Script{});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 150, 150, 1000), DLT645_OK);
  // Refused because the bound of 1000 is below the other two; the 5000s must not have been stored
  // on the way.
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 5000, 5000, 1000), DLT645_EARG);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ETIMEOUT);
  // With 150 ms kept the read ends well before this; with 5000 stored it would run to the bound of
  // 1000 and fail here.
  EXPECT_LT(MsSince(t0), 900);
}

TEST(ApiSettings, BaudReachesTheLine) {
  ScriptedLine meter(Script{Send(kVoltage230)});
  Ctx ctx(dlt645_new(meter.path()));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_baud(ctx.get(), 9600), DLT645_OK);
  ASSERT_EQ(dlt645_connect(ctx.get()), DLT645_OK);
  ASSERT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  ASSERT_EQ(meter.request_count(), 1u);
  // The line's settings as they were when the request came in, seen from the meter's side of the
  // pty.
  termios line = meter.requests()[0].line;
  EXPECT_EQ(cfgetispeed(&line), speed_t(B9600));
  EXPECT_EQ(cfgetospeed(&line), speed_t(B9600));
}

TEST(ApiSettings, GettersTellTheDefaultsAndWhatWasSet) {
  Ctx ctx(dlt645_new("/dev/null"));
  ASSERT_TRUE(ctx);
  dlt645_ctx* c = ctx.get();
  int first = 0, gap = 0, bound = 0, before = -1, after = -1;
  // The defaults the header documents.
  EXPECT_EQ(dlt645_get_baud(c), 2400);
  EXPECT_EQ(dlt645_get_parity(c), 'E');
  EXPECT_EQ(dlt645_get_rs485(c, &before, &after), 0);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  dlt645_get_timeouts(c, &first, &gap, &bound);
  EXPECT_EQ(first, 500);
  EXPECT_EQ(gap, 500);
  EXPECT_EQ(bound, DLT645_BOUND_AUTO);
  EXPECT_EQ(dlt645_get_connect_timeout(c), 3000);
  EXPECT_EQ(dlt645_get_preamble(c), 4);
  EXPECT_STREQ(dlt645_get_registration(c), "");
  EXPECT_STREQ(dlt645_get_heartbeat(c), "");
  void* user = &first;
  EXPECT_EQ(dlt645_get_trace(c, &user), nullptr);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(dlt645_get_retries(c), 1);
  EXPECT_EQ(dlt645_get_pause(c), DLT645_PAUSE_AUTO);

  // Each as set.
  ASSERT_EQ(dlt645_set_baud(c, 9600), DLT645_OK);
  ASSERT_EQ(dlt645_set_parity(c, 'N'), DLT645_OK);
  ASSERT_EQ(dlt645_set_rs485(c, 1, 3, 7), DLT645_OK);
  ASSERT_EQ(dlt645_set_timeouts(c, 120, 40, 900), DLT645_OK);
  ASSERT_EQ(dlt645_set_connect_timeout(c, 1500), DLT645_OK);
  ASSERT_EQ(dlt645_set_preamble(c, 0), DLT645_OK);
  ASSERT_EQ(dlt645_set_registration(c, "REG01"), DLT645_OK);
  ASSERT_EQ(dlt645_set_heartbeat(c, "hb"), DLT645_OK);
  const dlt645_trace_fn fn = [](void*, int, const unsigned char*, size_t) {};
  ASSERT_EQ(dlt645_set_trace(c, fn, &gap), DLT645_OK);
  EXPECT_EQ(dlt645_get_baud(c), 9600);
  EXPECT_EQ(dlt645_get_parity(c), 'N');
  EXPECT_EQ(dlt645_get_rs485(c, &before, &after), 1);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 7);
  EXPECT_EQ(dlt645_get_rs485(c, nullptr, nullptr), 1);
  dlt645_get_timeouts(c, &first, &gap, &bound);
  EXPECT_EQ(first, 120);
  EXPECT_EQ(gap, 40);
  EXPECT_EQ(bound, 900);
  dlt645_get_timeouts(c, nullptr, nullptr, nullptr);
  EXPECT_EQ(dlt645_get_connect_timeout(c), 1500);
  EXPECT_EQ(dlt645_get_preamble(c), 0);
  EXPECT_STREQ(dlt645_get_registration(c), "REG01");
  EXPECT_STREQ(dlt645_get_heartbeat(c), "hb");
  EXPECT_EQ(dlt645_get_trace(c, &user), fn);
  EXPECT_EQ(user, &gap);
  EXPECT_EQ(dlt645_get_trace(c, nullptr), fn);
  EXPECT_STREQ(dlt645_version(), DLT645API_VERSION_STRING);
}

TEST(ApiSettings, NewNeedsADevice) {
  // Cleared first, so EINVAL must come from the call right after.
  errno = 0;
  EXPECT_EQ(dlt645_new(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(dlt645_new(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Like free(), it takes null and does nothing.
  dlt645_free(nullptr);
}

TEST(ApiErrors, EveryCodeHasANameAndASentence) {
  const char* names[] = {"ok",        "argument",      "timeout",
                         "gap",       "bound",         "check-sum",
                         "bad-frame", "abnormal",      "hang-up",
                         "io",        "not-bcd",       "not-connected",
                         "unknown",   "rs485",         "bad-date",
                         "not-ours",  "host",          "port",
                         "absent",    "silent",        "no-peer",
                         "canceled",  "busy",          "in-progress",
                         "babbling",  "endless-chain", "collision"};
  constexpr int kCodes = int(sizeof names / sizeof names[0]);
  std::vector<std::string> sentences;
  for (int code = 0; code > -kCodes; --code) {
    EXPECT_STREQ(dlt645_error_name(code), names[-code]) << code;
    const std::string s = dlt645_strerror(code);
    EXPECT_NE(s, "") << code;
    EXPECT_NE(s, "unknown error") << code;
    EXPECT_EQ(std::count(sentences.begin(), sentences.end(), s), 0) << s;
    sentences.push_back(s);
  }
  EXPECT_STREQ(dlt645_strerror(DLT645_ETIMEOUT), "timeout: no reply");
  EXPECT_STREQ(dlt645_strerror(DLT645_EGAP), "silence between bytes");
  EXPECT_STREQ(dlt645_strerror(DLT645_EVALUE), "not a valid date");
  EXPECT_STREQ(dlt645_strerror(DLT645_ENOTOURS),
               "frames heard, none from the addressed meter");
  for (int code : {1, -kCodes, -1000})
    EXPECT_STREQ(dlt645_strerror(code), "unknown error") << code;
}

TEST(ApiErrors, MeterErrorBitsAndDescriptions) {
  const struct {
    int bit;
    const char* text;
  } bits[] = {
      {0x01, "other error"},
      {0x02, "no requested data"},
      {0x04, "password wrong or not authorised"},
      {0x08, "speed cannot be changed"},
      {0x10, "too many yearly time zones"},
      {0x20, "too many daily periods"},
      {0x40, "too many tariffs"},
  };
  for (const auto& b : bits)
    EXPECT_STREQ(dlt645_meter_error_text(b.bit), b.text) << b.bit;

  char buf[160];
  EXPECT_STREQ(dlt645_describe(DLT645_EABNORMAL, 0x04, 0, buf, sizeof buf),
               "abnormal reply: password wrong or not authorised (error byte "
               "0x04)");
  // Every bit set is named, in order, and the byte with them.
  EXPECT_STREQ(dlt645_describe(DLT645_EABNORMAL, 0x06, 0, buf, sizeof buf),
               "abnormal reply: no requested data, password wrong or not "
               "authorised (error byte 0x06)");
  EXPECT_STREQ(dlt645_describe(DLT645_EABNORMAL, 0x80, 0, buf, sizeof buf),
               "abnormal reply: unspecified error (error byte 0x80)");
  // A reply that said nothing more is not a byte without bits.
  EXPECT_STREQ(dlt645_describe(DLT645_EABNORMAL, DLT645_NO_ERROR_BYTE, 0, buf,
                               sizeof buf),
               "abnormal reply: no error byte came");
  EXPECT_STREQ(dlt645_meter_error_text(DLT645_NO_ERROR_BYTE),
               "no error byte came");
  EXPECT_EQ(std::string(
                dlt645_describe(DLT645_EIO, 0, ECONNREFUSED, buf, sizeof buf)),
            std::string("I/O error: ") + strerror(ECONNREFUSED));
  EXPECT_STREQ(dlt645_describe(DLT645_EGAP, 0, 0, buf, sizeof buf),
               "silence between bytes");
  char small[6];
  EXPECT_STREQ(dlt645_describe(DLT645_ETIMEOUT, 0, 0, small, sizeof small),
               "timeo");
}

// ---------------------------------------------------------------------------
// The trace.

struct Traced {
  // 1 for a frame the library sent, 0 for one it received.
  int sent;
  Bytes frame;
};

// Before its own reply the reader meets the echo of its request, a reply of another meter and a
// refusal by that other meter. It passes over these three, and the trace still shows them.
TEST(ApiTrace, SeesTheRequestAndEveryFrameInOrder) {
  TestReply other = Reply(kDiVoltageA, {0x99, 0x09});
  other.addr = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  TestReply refused = Abnormal(0x02);
  refused.addr = other.addr;
  ScriptedLine meter(Script{Send(Concat({kWakeUps, kReadVoltageA})),
                            Send(TestFrame(other)), Send(TestFrame(refused)),
                            Send(kVoltage230)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  std::vector<Traced> seen;
  dlt645_set_trace(
      ctx.get(),
      [](void* user, int sent, const unsigned char* frame, size_t len) {
        static_cast<std::vector<Traced>*>(user)->push_back(
            {sent, Bytes(frame, frame + len)});
      },
      &seen);
  ASSERT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  // The sent frame is shown with its wake-up bytes, received ones without: the echo came with four
  // of them and is listed as the bare kReadVoltageA.
  const Traced expected[] = {
      {1, Concat({kWakeUps, kReadVoltageA})},
      {0, kReadVoltageA},
      {0, Body(other)},
      {0, Body(refused)},
      {0, Body(Reply(kDiVoltageA, {0x00, 0x23}))},
  };
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sent, expected[i].sent) << i;
    EXPECT_EQ(Hex(seen[i].frame), Hex(expected[i].frame)) << i;
  }
  dlt645_set_trace(ctx.get(), nullptr, nullptr);
  ASSERT_EQ(ReadOne(ctx.get(), 0x02010100).rc, 1);
  EXPECT_EQ(seen.size(), 5u);
}

// ---------------------------------------------------------------------------
// Threads and signals.

TEST(ApiThreads, ContextsOnSeveralLinesAtOnce) {
  // Voltage A of each meter: 220.0, 221.0, 222.0, 223.0.
  const Bytes fields[] = {
      {0x00, 0x22}, {0x10, 0x22}, {0x20, 0x22}, {0x30, 0x22}};
  constexpr int kMeters = 4, kReadings = 25;
  std::vector<std::unique_ptr<ScriptedLine>> meters;
  for (const Bytes& f : fields)
    meters.emplace_back(new ScriptedLine(
        Script{Pause(1), Send(TestFrame(Reply(kDiVoltageA, f)))}));
  std::atomic<int> good{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int m = 0; m < kMeters; ++m) {
    // m is captured by value, because the loop may have moved on by the time the thread uses it.
    threads.emplace_back([&, m] {
      Ctx ctx(dlt645_new(meters[m]->path()));
      if (!ctx || dlt645_connect(ctx.get()) != DLT645_OK) return;
      for (int i = 0; i < kReadings; ++i) {
        Read1 r = ReadOne(ctx.get(), 0x02010100);
        if (r.rc != 1) continue;
        (r.v.number == 220.0 + m ? good : wrong)++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(good, kMeters * kReadings);
}

TEST(ApiThreads, AContextUsedFromTwoThreadsAnswersBusy) {
  ScriptedLine meter(Script{Pause(1), Send(kVoltage230)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_ctx* c = ctx.get();
  // Limits no slow machine (or valgrind) reaches: every read is answered.
  ASSERT_EQ(dlt645_set_timeouts(c, 20000, 20000, 60000), DLT645_OK);
  constexpr int kReadings = 30;
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, wrong{0}, busy{0}, other{0};
  std::mutex mu;
  std::set<int> other_codes;
  // Every read that reports a value has the meter's; one that finds the
  // context taken says so and leaves it alone.
  auto check = [&](const Read1& r) {
    if (r.rc == 1)
      (r.v.number == 230.0 && r.v.di == 0x02010100 ? good : wrong)++;
    else if (r.rc == DLT645_EBUSY)
      busy++;
    else {
      other++;
      std::lock_guard<std::mutex> lock(mu);
      other_codes.insert(r.rc);
    }
  };
  std::thread reader([&] {
    for (int i = 0; i < kReadings; ++i) check(ReadOne(c, 0x02010100));
    done = true;
  });
  int setter_busy = 0;
  for (int i = 0; !done; ++i) {
    // Of eight rounds the first reads and the others set, in turn the retries and the timeouts.
    // The values set are those already in force, so the reader's limits do not change under it.
    if (i % 8 == 0) {
      check(ReadOne(c, 0x02010100));
      continue;
    }
    const int rc = i % 2 ? dlt645_set_retries(c, 1)
                         : dlt645_set_timeouts(c, 20000, 20000, 60000);
    if (rc == DLT645_EBUSY) ++setter_busy;
    EXPECT_TRUE(rc == DLT645_OK || rc == DLT645_EBUSY) << rc;
    // Leave the reader the processor now and then.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(other, 0) << [&] {
    std::string codes;
    for (int code : other_codes)
      codes += std::string(" ") + dlt645_error_name(code);
    return codes;
  }();
  EXPECT_GT(good, 0);
  // Without one collision the test would have shown nothing about two threads.
  EXPECT_GE(busy + setter_busy, 1);
  // Free again: nothing stays taken.
  EXPECT_EQ(dlt645_set_retries(c, 1), DLT645_OK);
  EXPECT_EQ(ReadOne(c, 0x02010100).rc, 1);
}

TEST(ApiSignal, NeitherEndsNorStretchesAWait) {
  {
    Interrupter signals;
    // The reply comes at 300 ms, inside the default first-byte limit of 500. A signal makes poll
    // fail with EINTR, which link_poll reports as a timeout with time still left, and the read has
    // to go on waiting instead of giving up.
    ScriptedLine meter(Script{Pause(300), Send(kVoltage230)});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    signals.Start();
    Read1 r = ReadOne(ctx.get(), 0x02010100);
    EXPECT_EQ(r.rc, 1) << dlt645_error_name(r.rc);
    EXPECT_EQ(r.v.number, 230.0);
  }
  {
    Interrupter signals;
    // Now no reply at all: the waiting must end at its limit. A wait that began anew after each
    // signal would not end while signals keep coming.
    ScriptedLine meter(Script{});
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 300, 300, 3000), DLT645_OK);
    signals.Start();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadOne(ctx.get(), 0x02010100).rc, DLT645_ETIMEOUT);
    const double ms = MsSince(t0);
    // Not earlier than the 300 ms limit, and the upper bound leaves room for the one retry that is
    // the default.
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 1200);
  }
}

}  // namespace
