// SPDX-License-Identifier: Apache-2.0
// The heartbeat filter of a DTU's connection, without a line: which bytes
// are a heartbeat and go, which are a frame or noise and pass. Frames and
// expected outputs are written out by hand; every case is fed whole, a
// byte at a time and split at every point in two reads, which must all
// give the same bytes.
#include "heartbeat.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace dlt645;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

const Bytes kWakeUps = {0xFE, 0xFE, 0xFE, 0xFE};
// Meter 000000000001 answers voltage A (00 01 01 02) with 230.0 V.
const Bytes kReply = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x91,
                      0x06, 0x33, 0x34, 0x34, 0x35, 0x33, 0x56, 0xC1, 0x16};
// Meter 000000000062: its first two bytes are "hb".
const Bytes kReplyOf62 = {0x68, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x91,
                          0x06, 0x33, 0x34, 0x34, 0x35, 0x33, 0x56, 0x22, 0x16};
// A reply whose data holds "hb" three times.
const Bytes kReplyHoldingHb = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x68, 0x91, 0x06, 0x68, 0x62,
                               0x68, 0x62, 0x68, 0x62, 0xC6, 0x16};
// A reply with "ping" in its data.
const Bytes kReplyHoldingPing = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x68, 0x91, 0x04, 0x70, 0x69,
                                 0x6E, 0x67, 0x14, 0x16};
// A start byte that begins no frame (+7 is not 0x68), and noise.
const Bytes kFalseStart = {0x68, 0x01, 0x02, 0x03, 0x04,
                           0x05, 0x06, 0x07, 0x08};

// Noise that looks like a frame's start (+7 is 0x68) with a wrong sum.
const Bytes kFalseFrame = {0x68, 0x01, 0x02, 0x03, 0x04, 0x05,
                           0x06, 0x68, 0x91, 0x00, 0x00, 0x16};

struct Case {
  const char* what;
  const char* text;
  Bytes in;
  Bytes out;
};

const Case kCases[] = {
    {"no text passes everything", "", Cat({Text("hb"), kWakeUps, kReply}),
     Cat({Text("hb"), kWakeUps, kReply})},
    {"ping before a frame", "ping", Cat({Text("ping"), kWakeUps, kReply}),
     Cat({kWakeUps, kReply})},
    {"ping after a frame and between two", "ping",
     Cat({kReply, Text("ping"), Text("ping"), kWakeUps, kReply, Text("ping"),
          kReply}),
     Cat({kReply, kWakeUps, kReply, kReply})},
    {"ping inside a frame passes", "ping",
     Cat({Text("ping"), kReplyHoldingPing, Text("ping")}), kReplyHoldingPing},
    {"a partial ping passes", "ping", Cat({Text("pin"), kReply, Text("pi")}),
     Cat({Text("pin"), kReply})},
    {"hb before a frame", "hb", Cat({Text("hb"), kWakeUps, kReply}),
     Cat({kWakeUps, kReply})},
    {"hb straight before a frame", "hb", Cat({Text("hbhb"), kReply}), kReply},
    {"hb between frames", "hb",
     Cat({kReply, Text("hb"), kWakeUps, kReply, Text("hb"), kReply}),
     Cat({kReply, kWakeUps, kReply, kReply})},
    {"hb inside a frame passes", "hb",
     Cat({Text("hb"), kReplyHoldingHb, Text("hb"), kReply}),
     Cat({kReplyHoldingHb, kReply})},
    {"a frame that begins with hb passes", "hb",
     Cat({Text("hb"), kReplyOf62, Text("hb"), kReplyOf62}),
     Cat({kReplyOf62, kReplyOf62})},
    {"one-byte text h leaves frames whole", "h",
     Cat({Text("h"), kWakeUps, kReply, Text("hh"), kReply}),
     Cat({kWakeUps, kReply, kReply})},
    {"a long text with h", "heartbeat",
     Cat({Text("heartbeat"), kReply, Text("heartbeatheartbeat"), kReply}),
     Cat({kReply, kReply})},
    {"a failed match of a text with h passes", "hbq",
     Cat({Text("hb"), kReply, Text("hbq"), kReply}),
     Cat({Text("hb"), kReply, kReply})},
    {"a false start and noise around hb", "hb",
     Cat({kFalseStart,
          Text("hb"),
          {0x00, 0x68, 0x11, 0x22},
          Text("hb"),
          kWakeUps,
          kReply}),
     Cat({kFalseStart, {0x00, 0x68, 0x11, 0x22}, kWakeUps, kReply})},
    {"after a frame that proves none, nothing is taken for the text", "hb",
     Cat({kFalseFrame, Text("hb"), kReply, Text("hb"), kReply}),
     Cat({kFalseFrame, Text("hb"), kReply, kReply})},
    {"a text that begins like a false start", "hb",
     Cat({{0x68, 0x62, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, kReply}),
     Cat({{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, kReply})},
};

Bytes Feed(const char* text, const std::vector<Bytes>& reads) {
  HeartbeatFilter f;
  heartbeat_begin(&f, reinterpret_cast<const uint8_t*>(text),
                  int(strlen(text)));
  Bytes out;
  for (const Bytes& r : reads) {
    uint8_t passed[512 + kHeartbeatHeldMax];
    EXPECT_LE(r.size(), 512u);
    const int n = heartbeat_feed(&f, r.data(), int(r.size()), passed);
    EXPECT_LE(n, int(r.size()) + kHeartbeatHeldMax);
    out.insert(out.end(), passed, passed + n);
  }
  return out;
}

TEST(HeartbeatFilter, DropsTheTextBetweenFramesOnly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(Feed(c.text, {c.in})), Hex(c.out));
    std::vector<Bytes> bytes;
    for (uint8_t b : c.in) bytes.push_back({b});
    EXPECT_EQ(Hex(Feed(c.text, bytes)), Hex(c.out)) << "a byte at a time";
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      const Bytes a(c.in.begin(), c.in.begin() + long(cut));
      const Bytes b(c.in.begin() + long(cut), c.in.end());
      EXPECT_EQ(Hex(Feed(c.text, {a, b})), Hex(c.out)) << "cut at " << cut;
    }
  }
}

// What is held at the end of the input stays held, and a reset (the
// input before is discarded) forgets it.
TEST(HeartbeatFilter, HoldsAnUnfinishedMatchUntilReset) {
  const uint8_t text[] = {'h', 'b'};
  HeartbeatFilter f;
  heartbeat_begin(&f, text, 2);
  uint8_t out[64 + kHeartbeatHeldMax];
  const uint8_t part[] = {0xFE, 'h', 'b', 0xFE};
  EXPECT_EQ(heartbeat_feed(&f, part, 4, out), 1);
  EXPECT_EQ(out[0], 0xFE);
  heartbeat_reset(&f);
  const uint8_t next[] = {0x01, 0x02};
  ASSERT_EQ(heartbeat_feed(&f, next, 2, out), 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
}

// The line falls quiet with bytes held: a whole text goes, what may be a
// meter's passes. With "h\0\0hh\0\0" before it, the reply of a meter
// whose address holds 68 seems to begin inside the text; its end would be
// held for ever.
TEST(HeartbeatFilter, QuietSettlesWhatIsHeld) {
  const Bytes kReplyOf68 = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00,
                            0x68, 0x68, 0x91, 0x00, 0xCA, 0x16};
  const struct {
    const char* what;
    Bytes text;
    Bytes in;
    Bytes out;  // what the feed and the quiet pass together
  } kCases[] = {
      {"a whole hb waiting for its +7", Text("hb"), Text("hb"), {}},
      {"a part of a text", Text("ping"), Text("pi"), Text("pi")},
      {"a frame's first bytes",
       Text("hb"),
       {0xFE, 0x68, 0x01, 0x02},
       {0xFE, 0x68, 0x01, 0x02}},
      {"a reply that seemed to begin in the text",
       {0x68, 0x00, 0x00, 0x68, 0x68, 0x00, 0x00},
       Cat({{0x68, 0x00, 0x00, 0x68, 0x68, 0x00, 0x00}, kReplyOf68}),
       Cat({{0x68, 0x00, 0x00, 0x68, 0x68, 0x00, 0x00}, kReplyOf68})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HeartbeatFilter f;
    heartbeat_begin(&f, c.text.data(), int(c.text.size()));
    uint8_t out[64 + 2 * kHeartbeatHeldMax];
    int n = heartbeat_feed(&f, c.in.data(), int(c.in.size()), out);
    n += heartbeat_quiet(&f, out + n);
    EXPECT_EQ(Hex(Bytes(out, out + n)), Hex(c.out));
    EXPECT_EQ(f.held_len, 0);
    EXPECT_EQ(heartbeat_quiet(&f, out), 0);
  }
}

}  // namespace
