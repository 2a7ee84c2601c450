// SPDX-License-Identifier: Apache-2.0
// fuzz_heartbeat: the filter that takes a DTU's heartbeat text out of what
// its connection brings, on any text and any bytes.
//
// Each stream ends with the line falling quiet (heartbeat_quiet).
//
// Input: byte 0 bits 0-2 the text's length less one (1 to 8 bytes, taken
// from the input after byte 1), byte 1 the sizes of the pieces the stream
// is fed in; the rest is the stream. Checked:
//   - what passes never exceeds what the filter was given, nor the room
//     the header promises per feed;
//   - the pieces the stream comes in change nothing: fed whole, byte by
//     byte, or in pieces, the same bytes pass;
//   - for a text without 0x68, frames built from the stream, each after
//     the text, pass whole and in order, and nothing else does.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "heartbeat.h"

namespace {

using namespace dlt645;
using Bytes = std::vector<uint8_t>;

// Written out here from the frame layout, not taken from the core.
constexpr uint8_t kStart = 0x68;
constexpr uint8_t kEnd = 0x16;

// Feeds the stream whole (pieces < 0), a byte at a time (0), or in pieces
// of 1 to 8 bytes from the bits of `pieces`, in turn.
Bytes run(const Bytes& text, const Bytes& stream, int pieces) {
  HeartbeatFilter f;
  heartbeat_begin(&f, text.data(), int(text.size()));
  Bytes out;
  size_t at = 0;
  int k = 0;
  while (at < stream.size()) {
    size_t n = pieces < 0    ? stream.size() - at
               : pieces == 0 ? 1
                             : size_t(1 + ((pieces >> (k++ % 6)) & 0x07));
    if (n > stream.size() - at) n = stream.size() - at;
    uint8_t buf[1024 + kHeartbeatHeldMax];
    FUZZ_CHECK(n <= 1024);
    const int got = heartbeat_feed(&f, stream.data() + at, int(n), buf);
    FUZZ_CHECK(got >= 0 && got <= int(n) + kHeartbeatHeldMax);
    out.insert(out.end(), buf, buf + got);
    at += n;
  }
  uint8_t rest[kHeartbeatHeldMax];
  const int left = heartbeat_quiet(&f, rest);  // the line falls quiet
  FUZZ_CHECK(left >= 0 && left <= kHeartbeatHeldMax && f.held_len == 0);
  out.insert(out.end(), rest, rest + left);
  FUZZ_CHECK(out.size() <= stream.size());
  return out;
}

bool holds(const Bytes& text, uint8_t b) {
  for (uint8_t t : text)
    if (t == b) return true;
  return false;
}

// Frames of 0 to 7 data bytes from the input (a length, six address
// bytes, a control byte, the data), each after the text; the stream and
// the frames alone.
void frames_after_text(const Bytes& text, const uint8_t* d, size_t n,
                       Bytes* stream, std::vector<Bytes>* frames) {
  constexpr size_t kHead = 8;  // length, address, control
  while (n >= kHead) {
    const size_t len = d[0] & 0x07;
    if (n < kHead + len) break;
    Bytes f = {kStart};
    f.insert(f.end(), d + 1, d + 7);
    f.push_back(kStart);
    f.push_back(d[7]);
    f.push_back(uint8_t(len));
    f.insert(f.end(), d + kHead, d + kHead + len);
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(uint8_t(sum));
    f.push_back(kEnd);
    stream->insert(stream->end(), text.begin(), text.end());
    stream->insert(stream->end(), f.begin(), f.end());
    frames->push_back(f);
    d += kHead + len;
    n -= kHead + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t text_len = 1 + (data[0] & 0x07);
  if (size < 2 + text_len) return 0;
  const int pieces = data[1];
  const Bytes text(data + 2, data + 2 + text_len);
  const Bytes stream(data + 2 + text_len, data + size);
  if (stream.size() > 1024) return 0;

  const Bytes whole = run(text, stream, -1);
  FUZZ_CHECK(run(text, stream, 0) == whole);
  FUZZ_CHECK(run(text, stream, pieces) == whole);

  Bytes built;
  std::vector<Bytes> frames;
  frames_after_text(text, stream.data(), stream.size(), &built, &frames);
  if (built.size() > 1024) return 0;
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  // A text with a 0x68 beside a frame with 0x68 in its address can make
  // the filter misjudge where frames stand (the header says so): only
  // texts without one are held to the frames.
  if (holds(text, kStart)) return 0;
  for (int p : {-1, 0, pieces}) FUZZ_CHECK(run(text, built, p) == all);
  return 0;
}
