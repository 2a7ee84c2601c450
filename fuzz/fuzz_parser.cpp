// Fuzz target: the protocol core's reply parser on its own, under every
// kind of question (read data, read follow-up, read address; function
// examined or not; with or without an echoed identifier; the meter's own
// address, the wildcard or half of it; both data limits), fed field by
// field as it asks. Every verdict is checked against the bytes themselves:
//   - skipped and done: the frame is exactly the last frame_len bytes fed,
//     with its start bytes, a length that agrees with its size and a correct
//     sum; data[] is its DATA less the offset and the kind follows the
//     control bits;
//   - done: a meter's reply (direction bit) from the asked address, to the
//     asked function when that is examined, echoing the identifier when
//     asked for one (unless abnormal), the error byte the first data byte of
//     an abnormal reply; fed again to a new parser it gives the same;
//   - skipped: the frame answers another question (a master's frame,
//     another address, another function, another identifier); fed again,
//     it is skipped again, and the hunt goes on with the rest of the input;
//   - failed: the field that failed holds what the failure says (the check
//     sum's `computed` is the sum of the frame as received).
// After done or failed a new reception begins on the rest of the input.
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "parser.h"

namespace {

using namespace dlt645;

// Written out here from the frame layout, not taken from the core.
constexpr int kOverhead = 12;  // 68 A0..A5 68 C L ... CS 16
constexpr int kMaxWake = 8;

// The first two input bytes choose the question:
//   byte 0 bits 0-1  function 0x11, 0x12, 0x13 (3: 0x11 again)
//          bit 2     match_function
//          bit 3     has_di
//          bits 4-5  address: the meter's own, the wildcard, half wildcard
//          bit 6     max_data_len 200 (else 116)
//          bit 7     identifier 0001FF00 (else 02010100)
//   byte 1 bits 0-3  min_data_len 0 to 15
//          bit 7     feed one byte at a time (else a whole field)
struct Setup {
  Question q;
  bool by_byte;
};

Setup setup(uint8_t b0, uint8_t b1) {
  static const uint8_t kFunctions[4] = {0x11, 0x12, 0x13, 0x11};
  static const uint8_t kAddrs[3][6] = {{0x56, 0x34, 0x12, 0x00, 0x00, 0x00},
                                       {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
                                       {0x56, 0x34, 0x12, 0xAA, 0xAA, 0xAA}};
  static const uint8_t kDis[2][4] = {{0x00, 0x01, 0x01, 0x02},
                                     {0x00, 0xFF, 0x01, 0x00}};
  Setup s;
  memset(&s, 0, sizeof s);
  s.q.function = kFunctions[b0 & 0x03];
  s.q.match_function = b0 & 0x04;
  s.q.has_di = b0 & 0x08;
  memcpy(s.q.addr, kAddrs[((b0 >> 4) & 0x03) % 3], 6);
  s.q.max_data_len = (b0 & 0x40) ? 200 : 116;
  memcpy(s.q.di, kDis[b0 >> 7], 4);
  s.q.min_data_len = b1 & 0x0F;
  s.by_byte = b1 & 0x80;
  return s;
}

bool address_matches(const Question& q, const uint8_t* got) {
  for (int i = 0; i < 6; ++i)
    if (q.addr[i] != 0xAA && q.addr[i] != got[i]) return false;
  return true;
}

unsigned sum_of(const uint8_t* b, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) sum += b[i];
  return sum & 0xFF;
}

// The input bytes fed to the current reception: [begin, pos).
struct Input {
  const uint8_t* bytes;
  size_t size;
  size_t begin;
  size_t pos;
};

// What every whole frame (skipped or done) must be.
void check_frame(const ReplyParser& p, const Input& in) {
  const uint8_t* f = p.frame;
  const int len = p.frame_len;
  FUZZ_CHECK(len >= kOverhead && len <= kOverhead + p.q.max_data_len);
  FUZZ_CHECK(in.pos - in.begin >= size_t(len));
  FUZZ_CHECK(memcmp(f, in.bytes + in.pos - len, size_t(len)) == 0);
  FUZZ_CHECK(f[0] == 0x68 && f[7] == 0x68);
  const int data_len = f[9];
  FUZZ_CHECK(len == kOverhead + data_len);
  FUZZ_CHECK(sum_of(f, 10 + data_len) == f[10 + data_len]);
  FUZZ_CHECK(p.data_len == data_len);
  for (int i = 0; i < data_len; ++i)
    FUZZ_CHECK(p.data[i] == uint8_t(f[10 + i] - 0x33));
  const uint8_t c = f[8];
  const ReplyKind kind = (c & 0x40)   ? ReplyKind::abnormal
                         : (c & 0x20) ? ReplyKind::follow_up
                                      : ReplyKind::normal;
  FUZZ_CHECK(p.kind == kind);
}

bool answers_di(const ReplyParser& p) {
  if (p.data_len < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (p.data[i] != p.q.di[i]) return false;
  return true;
}

void check_done(const ReplyParser& p) {
  const Question& q = p.q;
  const uint8_t c = p.frame[8];
  FUZZ_CHECK(c & 0x80);
  if (q.match_function) FUZZ_CHECK((c & 0x1F) == q.function);
  FUZZ_CHECK(address_matches(q, p.frame + 1));
  if (p.kind == ReplyKind::abnormal) {
    FUZZ_CHECK(p.error_byte == (p.data_len > 0 ? p.data[0] : 0));
    return;
  }
  FUZZ_CHECK(p.error_byte == 0);
  FUZZ_CHECK(p.data_len >= q.min_data_len);
  if (q.has_di) FUZZ_CHECK(answers_di(p));
  const int values = p.data_len - (q.has_di ? 4 : 0);
  FUZZ_CHECK(reply_values_len(&p) == values);
  FUZZ_CHECK(reply_values(&p) == p.data + (q.has_di ? 4 : 0));
}

void check_skipped(const ReplyParser& p) {
  const Question& q = p.q;
  const uint8_t c = p.frame[8];
  const bool master = !(c & 0x80);
  const bool other_address = !address_matches(q, p.frame + 1);
  const bool other_function = q.match_function && (c & 0x1F) != q.function;
  const bool other_di =
      q.has_di && p.kind != ReplyKind::abnormal && !answers_di(p);
  FUZZ_CHECK(master || other_address || other_function || other_di);
}

void check_failed(const ReplyParser& p, const Input& in) {
  FUZZ_CHECK(in.pos > in.begin);
  const uint8_t last = in.bytes[in.pos - 1];
  const uint8_t* f = p.frame;
  if (p.failure != RxFailure::wake_ups) {
    // The frame so far is the tail of the input, its last byte the field
    // that failed.
    FUZZ_CHECK(p.frame_len >= 8);
    FUZZ_CHECK(in.pos - in.begin >= size_t(p.frame_len));
    FUZZ_CHECK(
        memcmp(f, in.bytes + in.pos - p.frame_len, size_t(p.frame_len)) == 0);
    FUZZ_CHECK(f[0] == 0x68);
    FUZZ_CHECK(p.found == last);
  }
  switch (p.failure) {
    case RxFailure::wake_ups:
      FUZZ_CHECK(last == 0xFE && p.found == kMaxWake + 1);
      break;
    case RxFailure::second_start:
      FUZZ_CHECK(p.frame_len == 8 && last != 0x68);
      break;
    case RxFailure::short_data:
      FUZZ_CHECK(p.frame_len == 10);
      // Only what may answer us is held to the minimum.
      FUZZ_CHECK((f[8] & 0x80) && !(f[8] & 0x40));
      FUZZ_CHECK(address_matches(p.q, f + 1));
      FUZZ_CHECK(!p.q.match_function || (f[8] & 0x1F) == p.q.function);
      FUZZ_CHECK(p.found < p.q.min_data_len);
      break;
    case RxFailure::long_data:
      FUZZ_CHECK(p.frame_len == 10 && p.found > p.q.max_data_len);
      break;
    case RxFailure::check_sum:
      FUZZ_CHECK(p.frame_len == 11 + f[9]);
      FUZZ_CHECK(p.computed == int(sum_of(f, p.frame_len - 1)));
      FUZZ_CHECK(p.found != p.computed);
      break;
    case RxFailure::none:
      FUZZ_CHECK(false);
  }
}

// Feeds `bytes` to `p` as it asks; the status when they run out or the
// parser answers something else than `more`, and how many were fed.
RxStatus feed(ReplyParser* p, const uint8_t* bytes, size_t n, bool by_byte,
              size_t* fed) {
  RxStatus s = RxStatus::more;
  *fed = 0;
  while (s == RxStatus::more && *fed < n) {
    const int awaited = reply_awaits(p);
    FUZZ_CHECK(awaited >= 1 && awaited <= kMaxFrameLen);
    size_t k = by_byte ? 1 : size_t(awaited);
    if (k > n - *fed) k = n - *fed;
    s = reply_feed(p, bytes + *fed, int(k));
    *fed += k;
  }
  return s;
}

// The frame of a verdict in `from`, fed again to `to` (hunting: the same
// parser after a skip, a new one after done), must end with the same
// verdict on its last byte and give the same frame, kind and data.
void check_replay(const ReplyParser& from, ReplyParser* to, RxStatus want,
                  bool by_byte) {
  uint8_t frame[kMaxFrameLen];
  uint8_t data[kMaxDataLen];
  const int len = from.frame_len;
  const int data_len = from.data_len;
  memcpy(frame, from.frame, size_t(len));
  memcpy(data, from.data, size_t(data_len));
  const ReplyKind kind = from.kind;
  const uint8_t error_byte = from.error_byte;
  size_t fed = 0;
  FUZZ_CHECK(feed(to, frame, size_t(len), by_byte, &fed) == want);
  FUZZ_CHECK(fed == size_t(len));
  FUZZ_CHECK(to->frame_len == len &&
             memcmp(to->frame, frame, size_t(len)) == 0);
  FUZZ_CHECK(to->data_len == data_len &&
             memcmp(to->data, data, size_t(data_len)) == 0);
  FUZZ_CHECK(to->kind == kind && to->error_byte == error_byte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Setup s = setup(data[0], data[1]);
  Input in = {data, size, 2, 2};

  ReplyParser p;
  reply_begin(&p, s.q);
  while (in.pos < in.size) {
    size_t fed = 0;
    const RxStatus st =
        feed(&p, in.bytes + in.pos, in.size - in.pos, s.by_byte, &fed);
    in.pos += fed;
    switch (st) {
      case RxStatus::more:
        break;  // the input ended
      case RxStatus::skipped:
        check_frame(p, in);
        check_skipped(p);
        check_replay(p, &p, RxStatus::skipped, s.by_byte);
        break;  // the hunt goes on
      case RxStatus::done: {
        check_frame(p, in);
        check_done(p);
        ReplyParser again;
        reply_begin(&again, s.q);
        check_replay(p, &again, RxStatus::done, s.by_byte);
        reply_begin(&p, s.q);
        in.begin = in.pos;
        break;
      }
      case RxStatus::failed:
        check_failed(p, in);
        reply_begin(&p, s.q);
        in.begin = in.pos;
        break;
    }
  }
  return 0;
}
