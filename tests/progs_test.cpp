// SPDX-License-Identifier: Apache-2.0
// The programs' helper library: timeouts, JSON numbers and times, hex,
// HOST:PORT.
#include <gtest/gtest.h>

#include <cstring>

#include "progs_clock.h"
#include "progs_hex.h"
#include "progs_json.h"
#include "progs_net.h"
#include "progs_timeouts.h"

namespace {

// Table-driven checks of the program helpers: most tables pair an input with the exact result
// expected, and one loop runs the rows and labels a failure with its row's input. The remaining
// helpers get direct calls on fixed values. Refusals are tested as closely as results, since a
// refused HOST:PORT must leave the caller's variables alone. The tests share no state, so they can
// run in any order.
struct TimeoutCase {
  int timeout_ms, retries, pause_ms;
  int exchange_ms;
  long long request_ms, silent_ms;
};

// A request is bounded by retries + 1 exchanges, with the pause added once however many retries
// there are: 1000 ms, 2 retries and a 50 ms pause give 3 * 3500 + 50 = 10550. A silent request
// counts the timeout in place of the exchange: 3 * 1000 + 50 = 3050. The 500 ms row expects the
// automatic pause to add 100 ms: 2 * 3000 + 100 = 6100.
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
    // Unlike the exchange bound, the gap does not follow the timeout given: it stays at its
    // default in each row.
    EXPECT_EQ(t.gap_ms, progs::Defaults().gap_ms);
    EXPECT_EQ(t.exchange_ms, c.exchange_ms);
    EXPECT_EQ(progs::RequestBoundMs(t, c.retries, c.pause_ms), c.request_ms);
    EXPECT_EQ(progs::SilentRequestMs(t, c.retries, c.pause_ms), c.silent_ms);
  }
}

// The text, number and decimals are set independently, so a case can make them disagree and show
// which one was printed. Fields not set here stay zero, and text too long for the field is cut.
dlt645_value Value(const char* text, double number, int decimals) {
  dlt645_value v{};
  snprintf(v.text, sizeof v.text, "%s", text);
  v.number = number;
  v.decimals = decimals;
  return v;
}

// Text that is already a JSON number goes out as it stands, so "0.980" keeps its last zero. JSON
// forbids forms such as "007" and "1.", so those are printed from the number with the given
// decimals: 1 with 2 decimals becomes "1.00".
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

TEST(ProgsJson, StringsAlwaysValid) {
  EXPECT_EQ(progs::JsonString("voltage-a"), "\"voltage-a\"");
  EXPECT_EQ(progs::JsonString("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u0001\"");
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD) and the "!" after it
  // survives.
  EXPECT_EQ(progs::JsonString("\xFF!"), "\"\xEF\xBF\xBD!\"");
}

TEST(ProgsJson, UtcTimeWithMilliseconds) {
  EXPECT_EQ(progs::UtcTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(progs::UtcTime(1798246923456LL), "2026-12-26T01:02:03.456Z");
  // Times before 1970 must round down to the second: -1 ms is second -1 plus 999 ms. Division that
  // truncates towards zero would give second 0 and -1 ms.
  EXPECT_EQ(progs::UtcTime(-1), "1969-12-31T23:59:59.999Z");
  // The current time cannot be predicted, so only the length is compared.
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
  // The edition sets a minimum width, 8 digits or 4, and a wider identifier is not cut: these 7
  // digits all appear under the 1997 edition.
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
  // Checked before timegm, which may rewrite the tm. With -1, mktime works out for itself whether
  // summer time applies.
  EXPECT_EQ(t.tm_isdst, -1);
  const time_t shown = timegm(&t);
  EXPECT_EQ(shown, 1797814923);
  // The meter shows whole seconds, so its time is taken as shown + 0.5; less the reading at shown
  // + 2.0, that leaves -1.5. A negative offset means the meter is behind.
  c.read_at = double(shown) + 2.0;  // read 2 s later: 1.5 s behind
  EXPECT_DOUBLE_EQ(progs::ClockOffset(shown, c), -1.5);
}

struct HostPortCase {
  const char* text;
  progs::HostPortForm form;
  const char* host;  // nullptr: refused
  int port;
};

// Every form the programs took before they shared one splitter: a bus's
// device and metrics.listen, mqtt.url's HOST[:PORT], the HTTP listener,
// dlt645-sim's --listen and --connect.
TEST(ProgsNet, HostPort) {
  using progs::kAnyListener;
  using progs::kFreePort;
  using progs::kPeer;
  const progs::HostPortForm mqtt = progs::OrPort(1883);
  const HostPortCase cases[] = {
      {"127.0.0.1:4001", kPeer, "127.0.0.1", 4001},
      {"meter-gw.local:65535", kPeer, "meter-gw.local", 65535},
      {"[::1]:80", kPeer, "::1", 80},
      {"[fe80::1%eth0]:502", kPeer, "fe80::1%eth0", 502},
      {"host:00080", kPeer, "host", 80},
      // Ports.
      {"host:0", kPeer, nullptr, 0},
      {"host:65536", kPeer, nullptr, 0},
      {"host:123456", kPeer, nullptr, 0},
      {"host:", kPeer, nullptr, 0},
      {"host:-1", kPeer, nullptr, 0},
      {"host:+80", kPeer, nullptr, 0},
      {"host: 80", kPeer, nullptr, 0},
      {"host", kPeer, nullptr, 0},
      {"nowhere", kFreePort, nullptr, 0},
      {"[::1]", kPeer, nullptr, 0},
      {"[::1]:", kPeer, nullptr, 0},
      // Hosts.
      {":80", kPeer, nullptr, 0},
      {":80", kFreePort, nullptr, 0},
      {"[]:80", kPeer, nullptr, 0},
      {"::1:80", kPeer, nullptr, 0},
      {"::1", mqtt, nullptr, 0},
      {"a:b:80", kPeer, nullptr, 0},
      {"[::1:80", kPeer, nullptr, 0},
      {"x[::1]:80", kPeer, nullptr, 0},
      {"a]b:80", kPeer, nullptr, 0},
      {"user@broker:1883", kPeer, nullptr, 0},
      {"host name:80", kPeer, nullptr, 0},
      // Trailing junk.
      {"host:80x", kPeer, nullptr, 0},
      {"host:80 ", kPeer, nullptr, 0},
      {"host:80/", kPeer, nullptr, 0},
      {"[::1]80", kPeer, nullptr, 0},
      {"[::1]:80]", kPeer, nullptr, 0},
      {"[::1]x", mqtt, nullptr, 0},
      {"broker/topic", mqtt, nullptr, 0},
      // mqtt.url: the scheme's port where none is given, never an empty one.
      {"broker", mqtt, "broker", 1883},
      {"[::1]", mqtt, "::1", 1883},
      {"broker:8884", mqtt, "broker", 8884},
      {"broker:", mqtt, nullptr, 0},
      {"broker:x", mqtt, nullptr, 0},
      {"", mqtt, nullptr, 0},
      // Listeners: the kernel's port, every address.
      {"127.0.0.1:0", kFreePort, "127.0.0.1", 0},
      {"[::1]:0", kFreePort, "::1", 0},
      {"127.0.0.1:0", kPeer, nullptr, 0},
      {":8080", kAnyListener, "", 8080},
      {"[]:8080", kAnyListener, "", 8080},
      {"[::]:0", kAnyListener, "::", 0},
      {"127.0.0.1:65536", kAnyListener, nullptr, 0},
      {"8080", kAnyListener, nullptr, 0},
  };
  for (const HostPortCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Values that no accepted row expects, so a refused text that still wrote to host or port
    // shows up below.
    std::string host = "unchanged";
    int port = -1;
    const bool split = progs::SplitHostPort(c.text, &host, &port, c.form);
    if (c.host == nullptr) {
      EXPECT_FALSE(split);
      EXPECT_EQ(host, "unchanged");
      EXPECT_EQ(port, -1);
    } else {
      EXPECT_TRUE(split);
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
