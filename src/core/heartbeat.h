// SPDX-License-Identifier: Apache-2.0
// heartbeat.h - a DTU's heartbeat taken out of what its connection brings,
// sans I/O. A DTU that dials in sends a text of its own (its heartbeat) on
// the connection between the bus's frames, now and then, and also while a
// reply is awaited; the text may hold any byte, the start byte 0x68 ('h')
// too. The filter removes every whole occurrence of the text that stands
// between frames and passes everything else on in order, frames untouched.
//
// The rule, byte by byte:
//   - Outside a frame, a byte equal to the text's first byte begins a
//     match, and the bytes after it continue it while they equal the
//     text's. A match that fails gives its bytes back in order: the first
//     is taken as an ordinary byte (it does not begin a match again), and
//     every one after it, the byte that failed included, is judged again
//     from the start.
//   - A whole match is dropped, and what came after it judged again, once
//     it is sure to begin no frame: where a 0x68 of the text could begin
//     one whose second 0x68 (+7) lies past the text, the match is held
//     until that byte is in. A 0x68 there makes it a failed match (the
//     frame wins); where the text holds no 0x68, it is dropped at once. So
//     a text "h" or "hb" leaves a frame of meter ...62 whole.
//   - Outside a frame, a 0x68 that begins no match (or whose match failed)
//     begins a frame: 68 A0..A5 68 C L DATA CS 16, 12 + L bytes. Its first
//     ten bytes are held until L is in; then the whole frame passes, its
//     data, check sum and end code as they come, none of it matched against
//     the text. Where the byte at +7 is not 0x68, there is no frame: the
//     0x68 passes as an ordinary byte and the bytes after it are judged
//     again.
//   - Any other byte (wake-up bytes 0xFE, noise) passes.
//   - A frame's check sum and end code are checked as it passes. A frame
//     that proves none (a 0x68 of noise or of a text, whose +7 happened to
//     be 0x68) may have ended inside a real one: until a good frame has
//     passed or the line falls quiet, no byte is taken for the text, so
//     that nothing of a meter's is ever dropped; the reply parser passes
//     over what was the text.
// Bytes held by an unfinished match or frame start at the end of the input
// stay held until more comes, or until the line falls quiet
// (heartbeat_quiet): a whole match then was the text, and goes; a part of
// one, or a frame's first bytes, pass as they are, since they may be a
// meter's (a text that holds a 0x68 can be judged to begin a frame whose
// bytes are the text and the start of the reply after it, leaving the
// reply's end held). A text that itself holds both start bytes of a frame
// (0x68 and 0x68 seven bytes on) is taken for the text wherever it comes.
// A text that holds a 0x68, right before a frame whose address holds a
// 0x68 too, can still be misjudged (a frame seen where there is none, or
// none where there is one); the text is then left in, or a part of that
// frame taken out: the reply parser rejects what is left and that value
// fails. Texts without a 0x68 (no lower-case h: "PING", a serial number
// in digits) never are.
#ifndef DLT645_CORE_HEARTBEAT_H
#define DLT645_CORE_HEARTBEAT_H

#include <stdint.h>

#include "frame.h"

namespace dlt645 {

// The longest heartbeat text.
constexpr int kMaxHeartbeatLen = 64;
// The most bytes a filter holds between two feeds: a match and the bytes
// after it up to a frame's second start byte, or a frame's start up to its
// length byte.
constexpr int kHeartbeatHeldMax = kMaxHeartbeatLen + kFrameSecondStartAt + 1;

enum class BeatState : uint8_t {
  between,   // nothing held
  text,      // held: a match of the text so far
  settling,  // held: a whole match and what came after it, until it is
             // sure to begin no frame
  header,    // held: a frame's first bytes, up to its length byte
  body,      // in a frame after its length byte: body_left bytes pass
};

struct HeartbeatFilter {
  uint8_t text[kMaxHeartbeatLen];
  int text_len;  // 0: no heartbeat, every byte passes
  // Bit j: text[j] is 0x68 and its +7 lies past the text; the highest such
  // j, or -1.
  uint64_t frame_starts;
  int last_frame_start;
  BeatState state;
  uint8_t held[kHeartbeatHeldMax];
  int held_len;
  int body_left;
  uint8_t sum;    // of the frame passing, so far
  bool frame_ok;  // its check sum (and then end code) right
  // A frame that passed was none (its check sum or end code wrong): where
  // frames stand is not known, so nothing is taken for the text until a
  // good frame has passed or the line has fallen quiet.
  bool lost;
};

// A filter for `text` (len 0 to kMaxHeartbeatLen bytes; more are cut), with
// nothing held.
void heartbeat_begin(HeartbeatFilter* f, const uint8_t* text, int len);
// Drops what is held, as when the input before is discarded.
void heartbeat_reset(HeartbeatFilter* f);
// Takes n bytes and writes what passes to `out`, which has room for
// n + kHeartbeatHeldMax bytes; returns how many it wrote.
int heartbeat_feed(HeartbeatFilter* f, const uint8_t* in, int n, uint8_t* out);
// The line has fallen quiet: what is held is settled (see above) into
// `out`, which has room for kHeartbeatHeldMax bytes; returns how many it
// wrote, nothing being held after.
int heartbeat_quiet(HeartbeatFilter* f, uint8_t* out);

}  // namespace dlt645

#endif
