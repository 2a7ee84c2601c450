// SPDX-License-Identifier: Apache-2.0
// parser.h - the reply parser. It takes the bytes of the line as they come,
// any number at a time, says how many it took, and owns no descriptor, so
// that any loop (a serial line, a socket, a fuzzer) can drive it.
//
// It hunts for a frame start (skipping wake-up bytes and noise), takes the
// frame apart field by field, checks its sum, and then decides:
//   - a frame from a master (direction bit clear: the echo of our own request
//     on a two-wire adapter, or another master's request), a frame from
//     another address, a reply to another function or another identifier:
//     passed over (RxStatus::skipped), and the hunt goes on;
//   - a reply from the addressed meter to the question asked: done, with its
//     kind (normal, more frames to follow, abnormal with the error byte).
// A frame that cannot be taken apart (a 0x68 that begins none, a wrong
// second start byte, length, check sum or end code) is a false start. As
// the question says, it either ends the reception (RxStatus::failed, with
// the field that failed and what was found there), or is passed over
// (RxStatus::rejected): the hunt then resumes at the byte after its start
// byte, over the bytes already taken, so that a good frame behind junk is
// still found.
#ifndef DLT645_CORE_PARSER_H
#define DLT645_CORE_PARSER_H

#include <stdint.h>

#include "frame.h"

namespace dlt645 {

// Receive bounds: the usual four wake-up bytes, and some to spare.
constexpr int kMaxWakeUps = 8;
// An abnormal reply without its error byte (a data length of 0): no bit
// can be read into what it did not say.
constexpr int kNoErrorByte = -1;

// What a reply is expected to answer.
struct Question {
  uint8_t addr[kAddrLen];  // AA bytes match any byte
  uint8_t function;        // kReadData, kReadFollowUp, kReadAddress
  bool match_function;     // false: bits 4..0 of the control byte not examined
  int di_len;  // the reply echoes this many bytes of `di` first (0: none)
  uint8_t di[kDiLen];
  int max_data_len;  // longer data lengths fail (at most kMaxDataLen)
  int min_data_len;  // shorter normal replies fail (at least 0)
  // The data length a normal reply to this question has (the identifier
  // and its values), 0 when not known: until a frame's length byte is in,
  // a paced line counts on it for the line time still to come.
  int expect_data_len;
  // After a false start, hunt on from the byte after its start (rejected)
  // rather than end the reception (failed); wake-up bytes are then not
  // counted either.
  bool hunt_on;
  bool check_end;  // a frame must end with kEndCode
};

enum class RxStatus { more, skipped, done, failed, rejected };

// Which field failed, for RxStatus::failed and RxStatus::rejected.
enum class RxFailure {
  none,
  wake_ups,      // more than kMaxWakeUps 0xFE before a frame start
  second_start,  // the byte after the address was not 0x68 (`found`)
  short_data,    // data length below the question's minimum (`found`)
  long_data,     // data length above the question's maximum (`found`)
  check_sum,     // `computed` over the frame, `found` as sent
  end_code,      // `found` in place of the end code
};

enum class ReplyKind {
  normal,     // the last (or only) frame of the answer
  follow_up,  // more frames to follow (control bit 5)
  abnormal,   // the meter refused; `error_byte` says why
};

enum class RxState {
  hunting,
  address,
  second_start,
  control,
  length,
  data,
  check_sum,
  end
};

struct ReplyParser {
  Question q;
  RxState state;
  int awaited;  // bytes of the current field
  int nread;    // of which have arrived
  int wake_ups;
  uint8_t field[kMaxFrameLen];  // the current field
  uint8_t frame[kMaxFrameLen];  // the frame from its start byte on
  int frame_len;
  long frame_pos;  // where frame[0] stands in the bytes fed since begin

  // Set when a frame ends (skipped or done).
  ReplyKind kind;
  int error_byte;  // abnormal: the meter's, kNoErrorByte when it sent none
  uint8_t data[kMaxDataLen];  // the DATA field with the offset removed
  int data_len;

  // Set on RxStatus::failed and RxStatus::rejected.
  RxFailure failure;
  int found;
  int computed;

  // What the reception has met so far, for a verdict when the line falls
  // silent before a reply: the most telling false start (a frame with a
  // wrong sum or end code before a wrong length before a lone 0x68),
  // frames of meters passed over, bytes that began no frame.
  RxFailure worst;
  int worst_found;
  int worst_computed;
  int others;
  // The address of the last whole frame from a meter that was not the
  // one addressed (others_seen): what answered in its place.
  bool others_seen;
  uint8_t other_addr[kAddrLen];
  bool noise;  // a false start
  int loose;   // bytes since the last whole frame that began none

  // Bytes taken already and to be searched again after a false start;
  // they are scanned before new input. pending[0] stands at pend_pos.
  uint8_t pending[kMaxFrameLen];
  int pend_at;
  int pend_len;
  long pend_pos;
  long pos;  // where the next new byte stands
};

// Starts a new reception. The wake-up count starts at zero. After done,
// skipped, failed or rejected the parser hunts on; the frame and its
// verdict stay readable until the next call.
void reply_begin(ReplyParser* p, const Question& q);
// How many bytes the current field still awaits (at least 1).
int reply_awaits(const ReplyParser* p);
// The fewest bytes that must still come before the frame being received can
// end: after a wake-up byte or a start byte at least the rest of a frame,
// once the length is known the rest of that frame; 1 while hunting through
// noise. A waiting loop on a paced line sleeps their line time instead of
// waking for every byte.
int reply_least_to_end(const ReplyParser* p);
// The same, counting on the question's expected data length until the
// frame's own is in: the bytes still to come if the reply is the normal
// one expected (an abnormal reply, or another meter's frame, may be
// shorter).
int reply_likely_to_end(const ReplyParser* p);
// Takes bytes, as many of the n as it can: bytes held from a false start
// first, then these. Stops at the first verdict, with *used the number of
// the n taken so far; `more` once every byte is taken and nothing is held.
// After a verdict, call again with the rest (n may be 0) until `more`.
RxStatus reply_feed(ReplyParser* p, const uint8_t* bytes, int n, int* used);
// Whether bytes are held to be searched again: after a verdict, call
// reply_feed until this is false (and it says `more`).
inline bool reply_holds(const ReplyParser* p) {
  return p->pend_at < p->pend_len;
}
// The line has fallen silent in the middle of a frame: with hunt_on, the
// frame is given up and what it held is held again for reply_feed (true);
// false when there is no frame in progress or the question does not hunt
// on.
bool reply_cut(ReplyParser* p);
// Whether bytes came that belong to no whole frame: a false start, or
// noise (wake-up bytes included) since the last whole frame.
bool reply_heard_noise(const ReplyParser* p);
// Whether the frame in progress is, as far as it came, a reply of the
// addressed meter to the question's function (its control byte is in).
bool reply_in_our_frame(const ReplyParser* p);

// The value bytes of a normal reply to a read: the data after the echoed
// identifier.
inline const uint8_t* reply_values(const ReplyParser* p) {
  return p->data + p->q.di_len;
}
inline int reply_values_len(const ReplyParser* p) {
  const int n = p->data_len - p->q.di_len;
  return n > 0 ? n : 0;
}

}  // namespace dlt645

#endif
