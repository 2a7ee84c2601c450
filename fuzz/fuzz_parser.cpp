// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the protocol core's reply parser on its own, under every
// kind of question (read data, read follow-up, read address; function
// examined or not; with or without an echoed identifier; the meter's own
// address, the wildcard or half of it; both data limits; hunting on after
// a false start or not), fed one byte, pieces of random sizes or everything
// at a time.
// Every verdict is checked against the bytes themselves:
//   - skipped, done, rejected, failed: the frame is exactly the bytes fed
//     at frame_pos;
//   - skipped and done: it has its start bytes, a length that agrees with
//     its size and a correct sum (and end code, where asked); data[] is its
//     DATA less the offset and the kind follows the control bits; fed to a
//     new parser it gives the same verdict, frame and data;
//   - done: a meter's reply (direction bit) from the asked address, to the
//     asked function when that is examined, echoing the identifier when
//     asked for one (unless abnormal), the error byte the first data byte of
//     an abnormal reply;
//   - skipped: the frame answers another question (a master's frame,
//     another address, another function, another identifier);
//   - failed and rejected: the field that failed holds what the failure
//     says (the check sum's `computed` is the sum of the frame as received).
// Hunting on, the input is then fed again with a good reply of ours after
// it, and the line falling silent at the end: the parser must find a reply
// of ours, unless a whole frame passed over began before the good one and
// ran into it.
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
//          bit 3     the reply echoes the identifier
//          bits 4-5  address: the meter's own, the wildcard, half wildcard
//          bit 6     max_data_len 200 (else 116)
//          bit 7     identifier 0001FF00 (else 02010100)
//   byte 1 bits 0-3  min_data_len 0 to 15
//          bit 4     hunt on after a false start, the end code examined
//          bit 5     with bit 3: a two-byte identifier (1997), else four
//          bits 6-7  feed a byte, a piece of 1 to 64 bytes, all that is
//                    left at a time (3: a piece)
enum class Pieces { byte, piece, all };
struct Setup {
  Question q;
  Pieces pieces;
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
  s.q.di_len = (b0 & 0x08) ? ((b1 & 0x20) ? 2 : kDiLen) : 0;
  memcpy(s.q.addr, kAddrs[((b0 >> 4) & 0x03) % 3], 6);
  s.q.max_data_len = (b0 & 0x40) ? 200 : 116;
  memcpy(s.q.di, kDis[b0 >> 7], 4);
  s.q.min_data_len = b1 & 0x0F;
  s.q.hunt_on = b1 & 0x10;
  s.q.check_end = s.q.hunt_on;
  static const Pieces kPieces[4] = {Pieces::byte, Pieces::piece, Pieces::all,
                                    Pieces::piece};
  s.pieces = kPieces[b1 >> 6];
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

// The bytes fed to the current reception, from `begin`.
struct Input {
  const uint8_t* bytes;
  size_t size;
  size_t begin;
  size_t pos;  // fed so far (absolute)
};

// The verdict's frame is the bytes fed at its position.
void check_position(const ReplyParser& p, const Input& in) {
  FUZZ_CHECK(p.frame_pos >= 0 && p.frame_len >= 1);
  FUZZ_CHECK(in.begin + size_t(p.frame_pos) + size_t(p.frame_len) <= in.pos);
  FUZZ_CHECK(memcmp(p.frame, in.bytes + in.begin + p.frame_pos,
                    size_t(p.frame_len)) == 0);
}

// What every whole frame (skipped or done) must be.
void check_frame(const ReplyParser& p, const Input& in) {
  const uint8_t* f = p.frame;
  const int len = p.frame_len;
  check_position(p, in);
  FUZZ_CHECK(len >= kOverhead && len <= kOverhead + p.q.max_data_len);
  FUZZ_CHECK(f[0] == 0x68 && f[7] == 0x68);
  const int data_len = f[9];
  FUZZ_CHECK(len == kOverhead + data_len);
  FUZZ_CHECK(sum_of(f, 10 + data_len) == f[10 + data_len]);
  if (p.q.check_end) FUZZ_CHECK(f[11 + data_len] == 0x16);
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
  if (p.data_len < p.q.di_len) return false;
  for (int i = 0; i < p.q.di_len; ++i)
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
    FUZZ_CHECK(p.error_byte == (p.data_len > 0 ? p.data[0] : kNoErrorByte));
    return;
  }
  FUZZ_CHECK(p.error_byte == 0);
  FUZZ_CHECK(p.data_len >= q.min_data_len);
  if (q.di_len > 0) FUZZ_CHECK(answers_di(p));
  const int values = p.data_len - q.di_len;
  FUZZ_CHECK(reply_values_len(&p) == values);
  FUZZ_CHECK(reply_values(&p) == p.data + q.di_len);
}

void check_skipped(const ReplyParser& p) {
  const Question& q = p.q;
  const uint8_t c = p.frame[8];
  const bool master = !(c & 0x80);
  const bool other_address = !address_matches(q, p.frame + 1);
  const bool other_function = q.match_function && (c & 0x1F) != q.function;
  const bool other_di =
      q.di_len > 0 && p.kind != ReplyKind::abnormal && !answers_di(p);
  FUZZ_CHECK(master || other_address || other_function || other_di);
}

// A failed or rejected frame, as far as it came: its last byte is the
// field that failed.
void check_failed(const ReplyParser& p, const Input& in) {
  const uint8_t* f = p.frame;
  if (p.failure == RxFailure::wake_ups) {
    FUZZ_CHECK(!p.q.hunt_on);
    FUZZ_CHECK(in.pos > in.begin && in.bytes[in.pos - 1] == 0xFE &&
               p.found == kMaxWake + 1);
    return;
  }
  check_position(p, in);
  const uint8_t last = f[p.frame_len - 1];
  FUZZ_CHECK(p.frame_len >= 8);
  FUZZ_CHECK(f[0] == 0x68);
  FUZZ_CHECK(p.found == last);
  switch (p.failure) {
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
    case RxFailure::end_code:
      FUZZ_CHECK(p.q.check_end);
      FUZZ_CHECK(p.frame_len == 12 + f[9] && last != 0x16);
      FUZZ_CHECK(sum_of(f, p.frame_len - 2) == f[p.frame_len - 2]);
      break;
    default:
      FUZZ_CHECK(false);
  }
}

// The sizes of the pieces: a generator seeded from the input, so that a
// finding replays. Where a read ends falls anywhere in a frame.
uint32_t g_piece_state;
size_t piece_size() {
  g_piece_state = g_piece_state * 1103515245u + 12345u;
  return 1 + (g_piece_state >> 16) % 64;
}

// Feeds `bytes` to `p` in the pieces asked for; the status when they run
// out or the parser answers something else than `more`, and how many it
// took.
RxStatus feed(ReplyParser* p, const uint8_t* bytes, size_t n, Pieces pieces,
              size_t* fed) {
  RxStatus s = RxStatus::more;
  *fed = 0;
  do {
    const int awaited = reply_awaits(p);
    FUZZ_CHECK(awaited >= 1 && awaited <= kMaxFrameLen);
    size_t k = pieces == Pieces::byte    ? 1
               : pieces == Pieces::piece ? piece_size()
                                         : n - *fed;
    if (k > n - *fed) k = n - *fed;
    int used = 0;
    s = reply_feed(p, bytes + *fed, int(k), &used);
    FUZZ_CHECK(used >= 0 && size_t(used) <= k);
    FUZZ_CHECK(s != RxStatus::more || size_t(used) == k);
    *fed += size_t(used);
  } while (s == RxStatus::more && *fed < n);
  return s;
}

// The frame of a verdict, fed to a new parser with the same question,
// must end with the same verdict on its last byte and give the same frame,
// kind and data.
void check_replay(const ReplyParser& from, RxStatus want, Pieces pieces) {
  ReplyParser to;
  reply_begin(&to, from.q);
  size_t fed = 0;
  FUZZ_CHECK(feed(&to, from.frame, size_t(from.frame_len), pieces, &fed) ==
             want);
  FUZZ_CHECK(fed == size_t(from.frame_len));
  FUZZ_CHECK(to.frame_len == from.frame_len &&
             memcmp(to.frame, from.frame, size_t(from.frame_len)) == 0);
  FUZZ_CHECK(to.data_len == from.data_len &&
             memcmp(to.data, from.data, size_t(from.data_len)) == 0);
  FUZZ_CHECK(to.kind == from.kind && to.error_byte == from.error_byte);
}

// One reception over the input from in->begin: every verdict checked.
// Returns whether a reply of ours was found; *hidden tells that a frame
// passed over began before `mark` and ran past it.
bool receive(const Setup& s, Input* in, bool restart, size_t mark,
             bool* hidden) {
  ReplyParser p;
  reply_begin(&p, s.q);
  bool found = false;
  auto judge = [&](RxStatus st) {
    switch (st) {
      case RxStatus::more:
        break;
      case RxStatus::skipped: {
        check_frame(p, *in);
        check_skipped(p);
        check_replay(p, RxStatus::skipped, s.pieces);
        const size_t from = in->begin + size_t(p.frame_pos);
        if (from < mark && from + size_t(p.frame_len) > mark) *hidden = true;
        break;
      }
      case RxStatus::done:
        check_frame(p, *in);
        check_done(p);
        check_replay(p, RxStatus::done, s.pieces);
        found = true;
        if (restart) {
          in->begin = in->pos;
          reply_begin(&p, s.q);
        }
        break;
      case RxStatus::rejected:
        FUZZ_CHECK(s.q.hunt_on);
        check_failed(p, *in);
        break;
      case RxStatus::failed:
        FUZZ_CHECK(!s.q.hunt_on);
        check_failed(p, *in);
        in->begin = in->pos;
        reply_begin(&p, s.q);
        break;
    }
  };
  while ((in->pos < in->size || reply_holds(&p)) && (restart || !found)) {
    size_t fed = 0;
    const RxStatus st =
        feed(&p, in->bytes + in->pos, in->size - in->pos, s.pieces, &fed);
    in->pos += fed;
    judge(st);
  }
  // The line falls silent: a frame in progress is searched again.
  while ((restart || !found) && reply_cut(&p)) {
    RxStatus st;
    int used = 0;
    while ((restart || !found) &&
           (st = reply_feed(&p, nullptr, 0, &used)) != RxStatus::more) {
      FUZZ_CHECK(used == 0);
      judge(st);
    }
  }
  return found;
}

// A good reply to the question, as the addressed meter would send it.
size_t good_reply(const Question& q, uint8_t* out) {
  size_t n = 0;
  out[n++] = 0x68;
  for (int i = 0; i < 6; ++i) out[n++] = q.addr[i] == 0xAA ? 0x01 : q.addr[i];
  out[n++] = 0x68;
  out[n++] = uint8_t(0x80 | q.function);
  int len = q.di_len;
  if (len < q.min_data_len) len = q.min_data_len;
  out[n++] = uint8_t(len);
  for (int i = 0; i < len; ++i)
    out[n++] = uint8_t((i < q.di_len ? q.di[i] : 0x12) + 0x33);
  out[n] = uint8_t(sum_of(out, int(n)));
  ++n;
  out[n++] = 0x16;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Setup s = setup(data[0], data[1]);
  g_piece_state = uint32_t(size) * 2654435761u ^ data[0] ^ data[1] << 8;
  Input in = {data, size, 2, 2};
  bool hidden = false;
  receive(s, &in, true, 0, &hidden);

  if (!s.q.hunt_on) return 0;
  // Junk, then a good reply: found, unless a frame passed over hid it.
  static uint8_t line[4096 + kMaxFrameLen];
  const size_t junk = size - 2 > 4096 ? 4096 : size - 2;
  memcpy(line, data + 2, junk);
  const size_t n = junk + good_reply(s.q, line + junk);
  Input again = {line, n, 0, 0};
  hidden = false;
  const bool found = receive(s, &again, false, junk, &hidden);
  FUZZ_CHECK(found || hidden);
  return 0;
}
