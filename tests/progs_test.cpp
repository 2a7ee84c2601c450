// SPDX-License-Identifier: Apache-2.0
// The programs' helper library: timeouts, JSON numbers and times, hex.
#include <gtest/gtest.h>

#include <cstring>

#include "progs_clock.h"
#include "progs_hex.h"
#include "progs_json.h"
#include "progs_timeouts.h"

namespace {

struct TimeoutCase {
  int timeout_ms, retries, pause_ms;
  int exchange_ms;
  long long request_ms, silent_ms;
};

TEST(ProgsTimeouts, ExchangeAndRequestBounds) {
  const TimeoutCase cases[] = {
      // The exchange is at least 3 s, else the timeout and 2.5 s for the
      // reply, at most 60 s.
      {1, 0, 0, 3000, 3000, 1},
      {500, 1, DLT645_PAUSE_AUTO, 3000, 6100, 1100},
      {1000, 2, 50, 3500, 10550, 3050},
      {57500, 0, 0, 60000, 60000, 57500},
      {60000, 5, 10000, 60000, 370000, 370000},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    const progs::LineTimeouts t = progs::TimeoutsFor(c.timeout_ms);
    EXPECT_EQ(t.first_byte_ms, c.timeout_ms);
    EXPECT_EQ(t.gap_ms, progs::Defaults().gap_ms);
    EXPECT_EQ(t.exchange_ms, c.exchange_ms);
    EXPECT_EQ(progs::RequestBoundMs(t, c.retries, c.pause_ms), c.request_ms);
    EXPECT_EQ(progs::SilentRequestMs(t, c.retries, c.pause_ms), c.silent_ms);
  }
}

dlt645_value Value(const char* text, double number, int decimals) {
  dlt645_value v{};
  snprintf(v.text, sizeof v.text, "%s", text);
  v.number = number;
  v.decimals = decimals;
  return v;
}

TEST(ProgsJson, NumbersKeepTheMetersDigits) {
  const struct {
    const char* text;
    double number;
    int decimals;
    const char* json;
  } cases[] = {
      {"0.980", 0.98, 3, "0.980"},
      {"-12.5", -12.5, 1, "-12.5"},
      {"0", 0, 0, "0"},
      {"007", 7, 0, "7"},
      {"1.", 1, 2, "1.00"},
      {"", 2.5, 1, "2.5"},
      {"12.34.5", 12.34, 2, "12.34"},
      {"-", -1, 0, "-1"},
  };
  for (const auto& c : cases) {
    std::string out;
    progs::AppendNumber(&out, Value(c.text, c.number, c.decimals));
    EXPECT_EQ(out, c.json) << c.text;
  }
}

TEST(ProgsJson, UtcTimeWithMilliseconds) {
  EXPECT_EQ(progs::UtcTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(progs::UtcTime(1798246923456LL), "2026-12-26T01:02:03.456Z");
  EXPECT_EQ(progs::UtcTime(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(progs::UtcNow().size(), strlen("2026-12-21T01:02:03.456Z"));
}

TEST(ProgsHex, FramesIdentifiersAndDigits) {
  const unsigned char frame[] = {0x68, 0xAA, 0x0F, 0x16};
  EXPECT_EQ(progs::HexBytes(frame, sizeof frame), "68 AA 0F 16");
  EXPECT_EQ(progs::HexBytes(frame, 0), "");
  EXPECT_EQ(progs::DiHex(DLT645_EDITION_2007, 0x02010100), "02010100");
  EXPECT_EQ(progs::DiHex(DLT645_EDITION_1997, 0xB611), "B611");
  EXPECT_EQ(progs::DiHex(DLT645_EDITION_2007, 0x1), "00000001");
  EXPECT_EQ(progs::DiHex(DLT645_EDITION_1997, 0x1), "0001");
  EXPECT_EQ(progs::DiHex(DLT645_EDITION_1997, 0x2010100), "2010100");
  EXPECT_TRUE(progs::IsHex("0201ff00", 8));
  EXPECT_FALSE(progs::IsHex("0201FF0", 8));
  EXPECT_FALSE(progs::IsHex("0201FG00", 8));
  EXPECT_TRUE(progs::AllHex(""));
}

TEST(ProgsClock, OffsetFromTheMiddleOfTheSecondShown) {
  dlt645_clock c{};
  c.year = 2026;
  c.month = 12;
  c.day = 21;
  c.hour = 1;
  c.minute = 2;
  c.second = 3;
  tm t = progs::ClockTm(c);
  EXPECT_EQ(t.tm_isdst, -1);
  const time_t shown = timegm(&t);
  EXPECT_EQ(shown, 1797814923);
  c.read_at = double(shown) + 2.0;  // read 2 s later: 1.5 s behind
  EXPECT_DOUBLE_EQ(progs::ClockOffset(shown, c), -1.5);
}

}  // namespace
