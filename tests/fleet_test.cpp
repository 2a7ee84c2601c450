// SPDX-License-Identifier: Apache-2.0
// The public API on fleets as they are: 1997 meters, retries of requests
// that drew no reply, the pause between a reply and the next request, a
// meter's clock and the time-setting broadcast. The meters are written out
// byte for byte.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "meter.h"
#include "pty_line.h"
#include "test_support.h"

namespace {

// The same address twice: as the text the API takes, and in kAddr3Line as the six bytes on the
// line, lowest byte first, so the final 3 of the text becomes the leading 0x03. Change both
// together.
constexpr char kAddr3[] = "000000000003";
const Bytes kAddr3Line = {0x03, 0, 0, 0, 0, 0};

// The 1997 capture: voltage A (B611) of 000000000003 asked, 100 V answered.
const Bytes kRead1997VoltageA = {0x68, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x68, 0x01, 0x02, 0x44, 0xE9, 0x03, 0x16};
// The data bytes carry an offset of 0x33: 44 E9 is identifier 11 B6, low byte first (B611), and 33
// 34 is 00 01, which read high byte first is 0100, or 100 V. EC is the sum of the bytes before it,
// modulo 256.
const Bytes kReply1997VoltageA = {0x68, 0x03, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x68, 0x81, 0x04, 0x44, 0xE9,
                                  0x33, 0x34, 0xEC, 0x16};

// Takes the identifier and value low byte first and without the 0x33 offset. The control byte
// decides the kind of reply: 0x81 and 0x91 are normal ones, 0x20 added says more data follows,
// 0x40 added marks an abnormal reply.
TestReply Reply3(Bytes di, Bytes value, uint8_t control) {
  TestReply r;
  r.addr = kAddr3Line;
  r.di = std::move(di);
  r.value = std::move(value);
  r.control = control;
  return r;
}

// `len` must be the identifier length of the edition in use, 2 bytes for 1997 and 4 for 2007, and
// the request must carry at least that much data. The result stays in line order, so it compares
// directly with the `di` given to Reply3.
Bytes DiOf(const Request& r, size_t len) {
  Bytes di(r.frame.begin() + frame_at::kData,
           r.frame.begin() + frame_at::kData + long(len));
  // The subtraction is done in int, and the cast brings it back to a byte, modulo 256: 0xE9 gives
  // 0xB6.
  for (uint8_t& b : di) b = uint8_t(b - 0x33);
  return di;
}

TEST(Api1997, ReadsAMeterOfTheOlderEdition) {
  ScriptedLine meter(Script{Send(kReply1997VoltageA)});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  // A new context speaks the 2007 edition, so a 1997 meter needs the explicit switch that follows.
  EXPECT_EQ(dlt645_get_edition(ctx.get()), DLT645_EDITION_2007);
  ASSERT_EQ(dlt645_set_edition(ctx.get(), DLT645_EDITION_1997), DLT645_OK);
  // A refused edition must leave the current one in force: the read below still goes out as a 1997
  // request.
  EXPECT_EQ(dlt645_set_edition(ctx.get(), 2000), DLT645_EARG);
  // With no preamble, nothing precedes the frame, and the line carries just the 14 bytes of the
  // capture.
  ASSERT_EQ(dlt645_set_preamble(ctx.get(), 0), DLT645_OK);
  dlt645_value v;
  // A successful read returns the number of values it stored, here 1, so success is compared with
  // a count and not with DLT645_OK.
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr3, 0xB611, &v, 1), 1);
  EXPECT_EQ(v.di, 0xB611u);
  EXPECT_STREQ(v.name, "voltage-a");
  EXPECT_EQ(v.number, 100.0);
  EXPECT_STREQ(v.text, "100");
  EXPECT_STREQ(v.unit, "V");
  ASSERT_EQ(meter.request_count(), 1u);
  EXPECT_EQ(Hex(meter.requests()[0].frame), Hex(kRead1997VoltageA));
  // A 2007 identifier is not one of 1997.
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr3, 0x02010100, &v, 1), DLT645_EUNKNOWN);
}

TEST(Api1997, BlocksFollowUpsAndAbnormalReplies) {
  // B61F in two frames: A1 with voltages A and B, then (on 02 with the
  // identifier alone) 82 with voltage C; then an abnormal C1 for C032.
  std::atomic<int> n{0};
  ScriptedLine meter([&](const Request&) {
    // The counter runs across both reads of the test: requests 0 and 1 belong to the block read,
    // request 2 to the read of C032.
    switch (n++) {
      case 0:
        return Script{Send(
            TestFrame(Reply3({0x1F, 0xB6}, {0x30, 0x02, 0x31, 0x02}, 0xA1)))};
      case 1:
        return Script{
            Send(TestFrame(Reply3({0x1F, 0xB6}, {0x29, 0x02}, 0x82)))};
      // An abnormal reply has no identifier, just the error byte, hence the empty `di`. 0xC1 is
      // 0x81 with the error bit 0x40.
      default:
        return Script{Send(TestFrame(Reply3({}, {0x02}, 0xC1)))};
    }
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_edition(ctx.get(), DLT645_EDITION_1997), DLT645_OK);
  ASSERT_EQ(dlt645_set_pause(ctx.get(), 0), DLT645_OK);
  EXPECT_EQ(dlt645_edition_is_block(DLT645_EDITION_1997, 0xB61F), 1);
  dlt645_value v[3];
  // One call joins both frames: 30 02 and 31 02 give 230 and 231 from the first, 29 02 gives 229
  // from the second. The array has room for exactly these three.
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr3, 0xB61F, v, 3), 3);
  EXPECT_STREQ(v[0].text, "230");
  EXPECT_STREQ(v[1].text, "231");
  EXPECT_STREQ(v[2].text, "229");
  EXPECT_EQ(dlt645_read(ctx.get(), kAddr3, 0xC032, v, 1), DLT645_EABNORMAL);
  // The call returns an error code, yet the meter's own error byte is still handed over in the
  // first value.
  EXPECT_EQ(v[0].meter_error, 0x02);
  const std::vector<Request> seen = meter.requests();
  // Two for the block and one for C032: the abnormal reply is an answer, so it is not asked for
  // again.
  ASSERT_EQ(seen.size(), 3u);
  const uint8_t controls[] = {0x01, 0x02, 0x01};
  // The follow-up is 2 bytes long like a plain read, because in 1997 it repeats the identifier
  // without the frame number that a 2007 follow-up adds.
  const size_t lengths[] = {2, 2, 2};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].frame[frame_at::kControl], controls[i]) << i;
    EXPECT_EQ(seen[i].frame[frame_at::kLength], lengths[i]) << i;
  }
  EXPECT_EQ(Hex(DiOf(seen[1], 2)), Hex(Bytes{0x1F, 0xB6}));
}

// A 1997 meter on the line as the field has it: what comes before its
// reply is passed over, a broken reply is an error, never a value.
TEST(Api1997, TheLineAsTheFieldHasIt) {
  const struct {
    dlt645sim::Fault fault;
    int rc;  // of every read
  } kCases[] = {
      {dlt645sim::Fault::junk, 1},
      {dlt645sim::Fault::noise, 1},
      {dlt645sim::Fault::echo, 1},
      {dlt645sim::Fault::stale, 1},
      {dlt645sim::Fault::bad_sum, DLT645_ECHECKSUM},
      {dlt645sim::Fault::bad_end, DLT645_EFRAME},
  };
  // Meter, line and context are built anew for each fault, so bytes left over from one case cannot
  // reach the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(dlt645sim::FaultName(c.fault));
    dlt645sim::MeterOptions o;
    o.edition = dlt645::Edition::e1997;
    dlt645sim::ParseAddress(kAddr3, &o.address);
    o.faults = {c.fault};
    dlt645sim::Meter meter(o);
    ASSERT_TRUE(meter.Set("voltage-a", "229"));
    // Locals are destroyed in reverse order: the context goes first, then the line, and last the
    // meter whose responder the line uses. Keep the declarations in this order.
    dlt645sim::PtyLine line(meter.Responder());
    Ctx ctx = Connected(line.path());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_edition(ctx.get(), DLT645_EDITION_1997), DLT645_OK);
    ASSERT_EQ(dlt645_set_pause(ctx.get(), 0), DLT645_OK);
    ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 200, 200, 2000), DLT645_OK);
    // Each read draws its own false start (junk of several kinds).
    const int reads = c.rc == 1 ? 6 : 2;
    // Where an error is expected, the second read must give the same code as the first: a broken
    // reply must not put the exchange after it out of step.
    for (int i = 0; i < reads; ++i) {
      dlt645_value v;
      const int rc = dlt645_read(ctx.get(), kAddr3, 0xB611, &v, 1);
      EXPECT_EQ(rc, c.rc) << dlt645_error_name(rc) << " read " << i;
      // The test does not initialise `v`, so its text is looked at only after a read that reported
      // a value.
      if (rc == 1) {
        EXPECT_STREQ(v.text, "229");
      }
    }
  }
}

// One name leads to a different identifier in each edition, and an identifier written as hex text
// is found only in the edition it belongs to.
TEST(Api1997, TheDictionaryOfEachEdition) {
  dlt645_item item;
  ASSERT_EQ(dlt645_edition_lookup(DLT645_EDITION_1997, "voltage-a", &item),
            DLT645_OK);
  EXPECT_EQ(item.di, 0xB611u);
  EXPECT_STREQ(item.format, "XXX");
  ASSERT_EQ(dlt645_edition_lookup(DLT645_EDITION_2007, "voltage-a", &item),
            DLT645_OK);
  EXPECT_EQ(item.di, 0x02010100u);
  EXPECT_EQ(dlt645_edition_lookup(DLT645_EDITION_1997, "B611", &item),
            DLT645_OK);
  EXPECT_EQ(dlt645_edition_lookup(DLT645_EDITION_1997, "02010100", &item),
            DLT645_EUNKNOWN);
  EXPECT_EQ(dlt645_edition_lookup(1996, "voltage-a", &item), DLT645_EARG);
  const size_t n = dlt645_edition_dictionary_size(DLT645_EDITION_1997);
  EXPECT_GT(n, 30u);
  EXPECT_EQ(dlt645_edition_dictionary_size(DLT645_EDITION_2007),
            dlt645_dictionary_size());
  // The size is unsigned and has no room for an error code, so an unknown edition shows as an
  // empty dictionary.
  EXPECT_EQ(dlt645_edition_dictionary_size(1996), 0u);
  // Starting from 0 and demanding a strictly greater identifier each time proves that the items
  // are sorted, without duplicates, and that none is 0.
  uint32_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(dlt645_edition_dictionary_item(DLT645_EDITION_1997, i, &item),
              DLT645_OK);
    EXPECT_LE(item.di, 0xFFFFu);
    EXPECT_GT(item.di, last);
    last = item.di;
  }
  // Index n is one past the last item.
  EXPECT_EQ(dlt645_edition_dictionary_item(DLT645_EDITION_1997, n, &item),
            DLT645_EARG);
}

// ---------------------------------------------------------------------------
// Retries.

const Bytes kVoltage230 = TestFrame([] {
  TestReply r;
  // Identifier 02010100, low byte first. The value 00 23 reads as 2300 with one decimal, so 230.0
  // V. Address and control stay at the defaults of TestReply, which the reads of 000000000001
  // accept.
  r.di = {0x00, 0x01, 0x01, 0x02};
  r.value = {0x00, 0x23};
  return r;
}());

TEST(ApiRetries, OnlyARequestThatDrewNoReplyIsSentAgain) {
  TestReply other;  // a reply of 000000000002
  other.addr = {0x02, 0, 0, 0, 0, 0};
  other.di = {0x00, 0x01, 0x01, 0x02};
  other.value = {0x00, 0x23};
  TestReply bad_sum;
  bad_sum.di = {0x00, 0x01, 0x01, 0x02};
  bad_sum.value = {0x00, 0x23};
  bad_sum.sum_delta = 1;
  TestReply abnormal;
  abnormal.di = {};
  abnormal.value = {0x02};
  abnormal.control = 0xD1;
  const Script kSilence = {};
  const struct {
    const char* what;
    int retries;
    std::vector<Script> answers;  // per request; silence after the last
    int rc;
    size_t requests;
  } kCases[] = {
      {"silence, then the reply", 1, {kSilence, {Send(kVoltage230)}}, 1, 2},
      {"another meter's frame, then the reply",
       1,
       {{Send(TestFrame(other))}, {Send(kVoltage230)}},
       1,
       2},
      {"silence twice, one retry", 1, {}, DLT645_ETIMEOUT, 2},
      {"silence three times, two retries",
       2,
       {kSilence, kSilence, {Send(kVoltage230)}},
       1,
       3},
      {"no retries", 0, {kSilence, {Send(kVoltage230)}}, DLT645_ETIMEOUT, 1},
      {"an abnormal reply",
       1,
       {{Send(TestFrame(abnormal))}},
       DLT645_EABNORMAL,
       1},
      {"a wrong check sum",
       1,
       {{Send(TestFrame(bad_sum))}},
       DLT645_ECHECKSUM,
       1},
      {"a reply cut short",
       1,
       {{Send(Bytes(kVoltage230.begin(), kVoltage230.end() - 3))}},
       DLT645_EGAP,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<size_t> n{0};
    ScriptedLine meter([&](const Request&) {
      const size_t i = n++;
      return i < c.answers.size() ? c.answers[i] : Script{};
    });
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(dlt645_get_retries(ctx.get()), 1);
    // A silence costs a second: no answer races that on a loaded machine.
    ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 1000, 80, 3000), DLT645_OK);
    ASSERT_EQ(dlt645_set_retries(ctx.get(), c.retries), DLT645_OK);
    dlt645_value v;
    const int rc = dlt645_read(ctx.get(), "000000000001", 0x02010100, &v, 1);
    EXPECT_EQ(rc, c.rc) << dlt645_error_name(rc);
    if (rc == 1) {
      EXPECT_EQ(v.number, 230.0);
    }
    EXPECT_EQ(meter.request_count(), c.requests);
    EXPECT_EQ(dlt645_exchanges(ctx.get()), c.requests);
  }
  Ctx ctx(dlt645_new("/dev/null"));
  EXPECT_EQ(dlt645_set_retries(ctx.get(), -1), DLT645_EARG);
  EXPECT_EQ(dlt645_set_retries(ctx.get(), 6), DLT645_EARG);
}

// ---------------------------------------------------------------------------
// The pause between a reply and the next request.

// The time between the reply to the first of two reads and the second
// request, in ms, as the test meter sees it.
double GapBetweenTwoReads(int edition, int pause_ms, const Bytes& reply,
                          uint32_t di, int bound_ms = -1) {
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex mu;
  ScriptedLine meter([&](const Request&) {
    std::lock_guard<std::mutex> lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    return Script{Send(reply)};
  });
  Ctx ctx = Connected(meter.path());
  if (!ctx) return -1;
  dlt645_set_edition(ctx.get(), edition);
  if (pause_ms != -2) dlt645_set_pause(ctx.get(), pause_ms);
  if (bound_ms > 0) dlt645_set_timeouts(ctx.get(), 500, 500, bound_ms);
  const char* addr = edition == DLT645_EDITION_1997 ? kAddr3 : "000000000001";
  dlt645_value v;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(dlt645_read(ctx.get(), addr, di, &v, 1), 1);
  std::lock_guard<std::mutex> lock(mu);
  if (at.size() != 2) return -1;
  return std::chrono::duration<double, std::milli>(at[1] - at[0]).count();
}

TEST(ApiPause, TheLineIsQuietBeforeTheNextRequest) {
  // Lower bounds only: a pause is at least what was asked.
  EXPECT_GE(
      GapBetweenTwoReads(DLT645_EDITION_2007, 300, kVoltage230, 0x02010100),
      300);
  // The bound is counted from the end of the pause: one as long as the
  // bound leaves the request all of it.
  EXPECT_GE(GapBetweenTwoReads(DLT645_EDITION_2007, 2000, kVoltage230,
                               0x02010100, 2000),
            2000);
  // By default, 100 ms before a 1997 request.
  EXPECT_GE(GapBetweenTwoReads(DLT645_EDITION_1997, DLT645_PAUSE_AUTO,
                               kReply1997VoltageA, 0xB611),
            100);
  Ctx ctx(dlt645_new("/dev/null"));
  EXPECT_EQ(dlt645_get_pause(ctx.get()), DLT645_PAUSE_AUTO);
  EXPECT_EQ(dlt645_set_pause(ctx.get(), 10001), DLT645_EARG);
  EXPECT_EQ(dlt645_set_pause(ctx.get(), -2), DLT645_EARG);
  EXPECT_EQ(dlt645_set_pause(ctx.get(), 250), DLT645_OK);
  EXPECT_EQ(dlt645_get_pause(ctx.get()), 250);
}

// ---------------------------------------------------------------------------
// Clocks.

double RealNow() {
  struct timespec ts;
  // Wall clock time, to be comparable with `read_at`. As a double, seconds of this size still
  // resolve to less than a microsecond, enough for the strict comparisons in the clock test.
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(ApiClock, ReadsTheMetersDateAndTime) {
  const struct {
    int edition;
    Bytes date_di, time_di;
    uint8_t control;
  } kCases[] = {
      {DLT645_EDITION_2007,
       {0x01, 0x01, 0x00, 0x04},
       {0x02, 0x01, 0x00, 0x04},
       0x91},
      {DLT645_EDITION_1997, {0x10, 0xC0}, {0x11, 0xC0}, 0x81},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.edition);
    // 2026-12-21, a Monday, at 09:30:07.
    const Bytes date =
        TestFrame(Reply3(c.date_di, {0x01, 0x21, 0x12, 0x26}, c.control));
    const Bytes time =
        TestFrame(Reply3(c.time_di, {0x07, 0x30, 0x09}, c.control));
    ScriptedLine meter([&](const Request& r) {
      // Both editions read date and time with separate requests, and the identifier tells which
      // one this is. Its length comes from the table: 4 bytes in 2007, 2 in 1997.
      const Bytes di = DiOf(r, c.date_di.size());
      return Script{Send(di == c.date_di ? date : time)};
    });
    Ctx ctx = Connected(meter.path());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(dlt645_set_edition(ctx.get(), c.edition), DLT645_OK);
    ASSERT_EQ(dlt645_set_pause(ctx.get(), 0), DLT645_OK);
    dlt645_clock clock;
    const double before = RealNow();
    ASSERT_EQ(dlt645_read_clock(ctx.get(), kAddr3, &clock), DLT645_OK);
    const double after = RealNow();
    // The meter sends two digits of the year, 26, which are taken as 2026. The date bytes are
    // weekday, day, month, year, and the time bytes second, minute, hour.
    EXPECT_EQ(clock.year, 2026);
    EXPECT_EQ(clock.month, 12);
    EXPECT_EQ(clock.day, 21);
    EXPECT_EQ(clock.weekday, 1);
    EXPECT_EQ(clock.hour, 9);
    EXPECT_EQ(clock.minute, 30);
    EXPECT_EQ(clock.second, 7);
    EXPECT_GT(clock.read_at, before);
    EXPECT_LT(clock.read_at, after);
    // One request for the date and one for the time: at 09:30:07 there is no midnight near that
    // would call for a second look at the date.
    EXPECT_EQ(meter.request_count(), 2u);
  }
}

TEST(ApiClock, TheStampIsTheMidpointOfTheTimesExchange) {
  // The time's reply comes 2 s after its request: the meter's clock was
  // read in between, about 1 s after the request.
  const Bytes date_di = {0x01, 0x01, 0x00, 0x04};
  const Bytes date = TestFrame(Reply3(date_di, {0x01, 0x21, 0x12, 0x26}, 0x91));
  const Bytes time =
      TestFrame(Reply3({0x02, 0x01, 0x00, 0x04}, {0x07, 0x30, 0x09}, 0x91));
  std::atomic<double> asked{0};
  ScriptedLine meter([&](const Request& r) {
    if (DiOf(r, 4) == date_di) return Script{Send(date)};
    asked = RealNow();
    return Script{Pause(2000), Send(time)};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 5000, 500, DLT645_BOUND_AUTO),
            DLT645_OK);
  dlt645_clock clock;
  ASSERT_EQ(dlt645_read_clock(ctx.get(), kAddr3, &clock), DLT645_OK);
  const double returned = RealNow();
  // Neither the request's end nor the reply's: half a second from each,
  // a margin that a loaded machine only widens (a late reply moves the
  // midpoint half as far as the reply's end).
  EXPECT_GE(clock.read_at, asked + 0.5);
  EXPECT_LE(clock.read_at, returned - 0.5);
}

TEST(ApiClock, ADateReadJustBeforeMidnightIsReadAgain) {
  // The date still says the 20th; the time is already 00:00:02, and the
  // date read again says the 21st.
  std::atomic<int> dates{0};
  const Bytes date_di = {0x01, 0x01, 0x00, 0x04};
  ScriptedLine meter([&](const Request& r) {
    if (DiOf(r, 4) == date_di) {
      // Counts date requests alone, so the time request between them does not move the day on.
      const uint8_t day = dates++ == 0 ? 0x20 : 0x21;
      return Script{
          Send(TestFrame(Reply3(date_di, {0x00, day, 0x12, 0x26}, 0x91)))};
    }
    return Script{Send(
        TestFrame(Reply3({0x02, 0x01, 0x00, 0x04}, {0x02, 0x00, 0x00}, 0x91)))};
  });
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  dlt645_clock clock;
  ASSERT_EQ(dlt645_read_clock(ctx.get(), kAddr3, &clock), DLT645_OK);
  // The first date joined with the time 00:00:02 would be a whole day behind.
  EXPECT_EQ(clock.day, 21);
  EXPECT_EQ(clock.second, 2);
  EXPECT_EQ(dates.load(), 2);
}

TEST(ApiClock, TheTimeBroadcastGoesToEveryMeterAndWaitsForNone) {
  // An empty script never answers, so a broadcast that waited for a reply would run into its
  // timeout.
  ScriptedLine meter(Script{});
  Ctx ctx = Connected(meter.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_preamble(ctx.get(), 0), DLT645_OK);
  struct tm when = {};
  when.tm_year = 126;  // 2026
  // `tm_mon` counts from 0, so 11 is December, as `tm_year` counts from 1900.
  when.tm_mon = 11;
  when.tm_mday = 21;
  when.tm_hour = 9;
  when.tm_min = 30;
  when.tm_sec = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int edition : {DLT645_EDITION_2007, DLT645_EDITION_1997}) {
    ASSERT_EQ(dlt645_set_edition(ctx.get(), edition), DLT645_OK);
    ASSERT_EQ(dlt645_set_pause(ctx.get(), 0), DLT645_OK);
    EXPECT_EQ(dlt645_broadcast_time(ctx.get(), &when), DLT645_OK);
  }
  // No reply is awaited: far less than a first-byte timeout each.
  EXPECT_LT(MsSince(t0), 5000);
  // Address 99 99 99 99 99 99 means all meters, 08 is the broadcast and 06 its length. Less 0x33,
  // the data is 00 30 09 21 12 26: second, minute, hour, day, month, year. Both editions must send
  // these same bytes.
  const Bytes kFrame = {0x68, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x68, 0x08,
                        0x06, 0x33, 0x63, 0x3C, 0x54, 0x45, 0x59, 0x38, 0x16};
  // The broadcast returns without an answer, so the meter may not have taken in the frame yet;
  // this waits up to about a second for both.
  for (int i = 0; i < 100 && meter.request_count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<Request> seen = meter.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const Request& r : seen) EXPECT_EQ(Hex(r.frame), Hex(kFrame));
  // A broadcast counts as an exchange although nothing comes back.
  EXPECT_EQ(dlt645_exchanges(ctx.get()), 2u);
  when.tm_year = 99;  // 1999
  EXPECT_EQ(dlt645_broadcast_time(ctx.get(), &when), DLT645_EARG);
  // The year is made valid again so that the month, one past December, is the sole reason for the
  // next refusal.
  when.tm_year = 126;
  when.tm_mon = 12;
  EXPECT_EQ(dlt645_broadcast_time(ctx.get(), &when), DLT645_EARG);
  EXPECT_EQ(dlt645_broadcast_time(ctx.get(), nullptr), DLT645_EARG);
}

}  // namespace

// ---------------------------------------------------------------------------
// A mixed bus of simulated meters.

TEST(ApiMixedBus, EachEditionReadAndFoundThroughOneContext) {
  dlt645sim::Bus bus;
  dlt645sim::MeterOptions o;
  dlt645sim::ParseAddress("000000000001", &o.address);
  // Add returns the meter just added, so its value can be set in the same statement.
  bus.Add(o).Set("voltage-a", "231.4");
  dlt645sim::MeterOptions old;
  old.edition = dlt645::Edition::e1997;
  dlt645sim::ParseAddress(kAddr3, &old.address);
  bus.Add(old).Set("voltage-a", "229");
  dlt645sim::PtyLine line(bus.Responder());
  Ctx ctx = Connected(line.path());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_timeouts(ctx.get(), 200, 200, 1000), DLT645_OK);
  dlt645_value v;
  ASSERT_EQ(dlt645_read(ctx.get(), "000000000001", 0x02010100, &v, 1), 1);
  EXPECT_STREQ(v.text, "231.4");
  // The edition changes on the open connection; the requests after this, the scan included, are
  // 1997 ones.
  ASSERT_EQ(dlt645_set_edition(ctx.get(), DLT645_EDITION_1997), DLT645_OK);
  ASSERT_EQ(dlt645_read(ctx.get(), kAddr3, 0xB611, &v, 1), 1);
  EXPECT_STREQ(v.text, "229");
  // A 1997 meter does not answer a 2007 request, nor the other way round.
  EXPECT_EQ(dlt645_read(ctx.get(), "000000000001", 0xB611, &v, 1),
            DLT645_ETIMEOUT);
  // The scan of a 1997 line finds its 1997 meter (by its date), which the
  // 2007 one does not answer.
  std::vector<std::string> found;
  const int n = dlt645_scan(
      ctx.get(),
      [](void* user, int event, const char* address) {
        // The scan reports other events too, and only meters found are kept. The callback has no
        // captures, so the list reaches it through `user`; push_back makes a string of its own
        // from `address`.
        if (event == DLT645_SCAN_FOUND)
          static_cast<std::vector<std::string>*>(user)->push_back(address);
      },
      &found);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(found, (std::vector<std::string>{kAddr3}));
}
