// SPDX-License-Identifier: Apache-2.0
#include "heartbeat.h"

#include <string.h>

namespace dlt645 {

namespace {

static_assert(kFrameDataAt <= kHeartbeatHeldMax, "a frame's start is held");
static_assert(kMaxHeartbeatLen <= 64, "frame_starts has a bit per byte");

// After the length byte: the data, the check sum and the end code.
constexpr int kFrameTail = kFrameOverhead - kFrameDataAt;

// Bytes still to be judged: what a failed match or frame start gave back,
// ahead of what came after it. The held bytes and the queue together never
// exceed what was held before plus the one new byte.
struct Queue {
  uint8_t bytes[kHeartbeatHeldMax + 1];
  int at;
  int len;
};

// Puts held[from..held_len) ahead of what the queue has left, and empties
// the hold.
void give_back(HeartbeatFilter* f, int from, Queue* q) {
  uint8_t again[kHeartbeatHeldMax + 1];
  const int back = f->held_len - from;
  const int rest = q->len - q->at;
  memcpy(again, f->held + from, size_t(back));
  memcpy(again + back, q->bytes + q->at, size_t(rest));
  memcpy(q->bytes, again, size_t(back + rest));
  q->at = 0;
  q->len = back + rest;
  f->held_len = 0;
  f->state = BeatState::between;
}

void hold(HeartbeatFilter* f, BeatState state, uint8_t b) {
  f->state = state;
  f->held[0] = b;
  f->held_len = 1;
}

// A byte outside a frame that may not begin a match: a frame's start
// byte, or one that passes.
int ordinary(HeartbeatFilter* f, uint8_t b, uint8_t* out) {
  if (b == kFrameStart) {
    hold(f, BeatState::header, b);
    return 0;
  }
  out[0] = b;
  return 1;
}

// The match held fails: its first byte is ordinary, the rest is judged
// again.
int fail_match(HeartbeatFilter* f, Queue* q, uint8_t* out) {
  const uint8_t head = f->held[0];
  give_back(f, 1, q);
  return ordinary(f, head, out);
}

// A whole match: dropped, or held on while a frame may begin in it.
void matched(HeartbeatFilter* f, Queue* q) {
  if (f->last_frame_start >= 0) {
    f->state = BeatState::settling;
    return;
  }
  f->held_len = f->text_len;
  give_back(f, f->text_len, q);
}

// One byte of the input, with what it gives back judged again.
int step(HeartbeatFilter* f, uint8_t first, uint8_t* out) {
  Queue q;
  q.bytes[0] = first;
  q.at = 0;
  q.len = 1;
  int n = 0;
  while (q.at < q.len) {
    const uint8_t b = q.bytes[q.at++];
    switch (f->state) {
      case BeatState::between:
        if (b != f->text[0] || f->lost) {
          n += ordinary(f, b, out + n);
        } else {
          hold(f, BeatState::text, b);
          if (f->text_len == 1) matched(f, &q);
        }
        break;
      case BeatState::text:
        if (b != f->text[f->held_len]) {
          --q.at;  // judged again after the match's bytes
          n += fail_match(f, &q, out + n);
          break;
        }
        f->held[f->held_len++] = b;
        if (f->held_len == f->text_len) matched(f, &q);
        break;
      case BeatState::settling: {
        f->held[f->held_len++] = b;
        // The text's 0x68 at j whose +7 this byte is.
        const int j = f->held_len - 1 - kFrameSecondStartAt;
        if (b == kFrameStart && j >= 0 && (f->frame_starts >> j & 1u)) {
          n += fail_match(f, &q, out + n);
        } else if (j == f->last_frame_start) {
          give_back(f, f->text_len, &q);  // no frame: the text is dropped
        }
        break;
      }
      case BeatState::header:
        f->held[f->held_len++] = b;
        if (f->held_len == kFrameSecondStartAt + 1 && b != kFrameStart) {
          // No frame: the start byte passes, the rest is judged again.
          out[n++] = f->held[0];
          give_back(f, 1, &q);
        } else if (f->held_len == kFrameDataAt) {
          memcpy(out + n, f->held, size_t(kFrameDataAt));
          n += kFrameDataAt;
          f->sum = check_sum(f->held, kFrameDataAt);
          f->body_left = f->held[kFrameLengthAt] + kFrameTail;
          f->held_len = 0;
          f->state = BeatState::body;
        }
        break;
      case BeatState::body:
        out[n++] = b;
        if (f->body_left > kFrameTail) {
          f->sum = uint8_t(f->sum + b);
        } else if (f->body_left == kFrameTail) {
          f->frame_ok = b == f->sum;
        } else {
          f->frame_ok = f->frame_ok && b == kEndCode;
        }
        if (--f->body_left == 0) {
          f->state = BeatState::between;
          f->lost = !f->frame_ok;
        }
        break;
    }
  }
  return n;
}

}  // namespace

void heartbeat_begin(HeartbeatFilter* f, const uint8_t* text, int len) {
  if (len < 0) len = 0;
  if (len > kMaxHeartbeatLen) len = kMaxHeartbeatLen;
  if (len > 0) memcpy(f->text, text, size_t(len));
  f->text_len = len;
  f->frame_starts = 0;
  f->last_frame_start = -1;
  for (int j = 0; j < len; ++j) {
    if (text[j] != kFrameStart || j + kFrameSecondStartAt < len) continue;
    f->frame_starts |= uint64_t{1} << j;
    f->last_frame_start = j;
  }
  heartbeat_reset(f);
}

void heartbeat_reset(HeartbeatFilter* f) {
  f->state = BeatState::between;
  f->held_len = 0;
  f->body_left = 0;
  f->lost = false;
}

int heartbeat_quiet(HeartbeatFilter* f, uint8_t* out) {
  int n = 0;
  // A whole match waiting for its +7 begins no frame: the text goes, and
  // what came after it is judged again (another text, say).
  while (f->state == BeatState::settling) {
    uint8_t rest[kHeartbeatHeldMax];
    const int len = f->held_len - f->text_len;
    memcpy(rest, f->held + f->text_len, size_t(len));
    f->held_len = 0;
    f->state = BeatState::between;
    for (int i = 0; i < len; ++i) n += step(f, rest[i], out + n);
  }
  // A part of a text, or a frame's first bytes: as they are.
  if (f->held_len > 0) memcpy(out + n, f->held, size_t(f->held_len));
  n += f->held_len;
  f->held_len = 0;
  f->state = f->state == BeatState::body ? BeatState::body : BeatState::between;
  f->lost = false;
  return n;
}

int heartbeat_feed(HeartbeatFilter* f, const uint8_t* in, int n, uint8_t* out) {
  if (n <= 0) return 0;
  if (f->text_len == 0) {
    memcpy(out, in, size_t(n));
    return n;
  }
  int written = 0;
  for (int i = 0; i < n; ++i) written += step(f, in[i], out + written);
  return written;
}

}  // namespace dlt645
