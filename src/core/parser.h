// parser.h - the reply parser. It is fed the bytes of one field at a time,
// says how many it awaits next, and owns no descriptor, so that any loop
// (a serial line, a socket, a fuzzer) can drive it.
//
// It hunts for a frame start (skipping wake-up bytes and noise), takes the
// frame apart field by field, checks its sum, and then decides:
//   - a frame from a master (direction bit clear: the echo of our own request
//     on a two-wire adapter, or another master's request), a frame from
//     another address, a reply to another function or another identifier:
//     passed over (RxStatus::skipped), and the hunt goes on;
//   - a reply from the addressed meter to the question asked: done, with its
//     kind (normal, more frames to follow, abnormal with the error byte).
// A frame that cannot be taken apart fails with the field that failed and
// what was found there.
#ifndef DLT645_CORE_PARSER_H
#define DLT645_CORE_PARSER_H

#include <stdint.h>

#include "frame.h"

namespace dlt645 {

// Receive bounds: the usual four wake-up bytes, and some to spare.
constexpr int kMaxWakeUps = 8;

// What a reply is expected to answer.
struct Question {
  uint8_t addr[kAddrLen];  // AA bytes match any byte
  uint8_t function;        // kReadData, kReadFollowUp, kReadAddress
  bool match_function;     // false: bits 4..0 of the control byte not examined
  bool has_di;             // the reply echoes this identifier first
  uint8_t di[kDiLen];
  int max_data_len;  // longer data lengths fail (at most kMaxDataLen)
  int min_data_len;  // shorter normal replies fail (at least 0)
};

enum class RxStatus { more, skipped, done, failed };

// Which field failed, for RxStatus::failed.
enum class RxFailure {
  none,
  wake_ups,      // more than kMaxWakeUps 0xFE before a frame start
  second_start,  // the byte after the address was not 0x68 (`found`)
  short_data,    // data length below the question's minimum (`found`)
  long_data,     // data length above the question's maximum (`found`)
  check_sum,     // `computed` over the frame, `found` as sent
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

  // Set when a frame ends (skipped or done).
  ReplyKind kind;
  uint8_t error_byte;
  uint8_t data[kMaxDataLen];  // the DATA field with the offset removed
  int data_len;

  // Set on RxStatus::failed.
  RxFailure failure;
  int found;
  int computed;
};

// Starts a new reception. The wake-up count starts at zero. After done,
// skipped or failed the parser hunts for the next frame; the frame and its
// verdict stay readable until the next start byte is fed.
void reply_begin(ReplyParser* p, const Question& q);
// How many bytes the parser awaits now (at least 1).
int reply_awaits(const ReplyParser* p);
// The fewest bytes that must still come before the frame being received can
// end: after a wake-up byte or a start byte at least the rest of a frame,
// once the length is known the rest of that frame; 1 while hunting through
// noise. A waiting loop on a paced line sleeps their line time instead of
// waking for every byte.
int reply_least_to_end(const ReplyParser* p);
// Feeds n bytes, 1 to reply_awaits(p).
RxStatus reply_feed(ReplyParser* p, const uint8_t* bytes, int n);

// The value bytes of a normal reply to a read: the data after the echoed
// identifier.
inline const uint8_t* reply_values(const ReplyParser* p) {
  return p->data + (p->q.has_di ? kDiLen : 0);
}
inline int reply_values_len(const ReplyParser* p) {
  const int n = p->data_len - (p->q.has_di ? kDiLen : 0);
  return n > 0 ? n : 0;
}

}  // namespace dlt645

#endif
