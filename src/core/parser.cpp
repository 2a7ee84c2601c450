// SPDX-License-Identifier: Apache-2.0
#include "parser.h"

#include <string.h>

namespace dlt645 {

namespace {

void expect(ReplyParser* p, RxState state, int awaited) {
  p->state = state;
  p->awaited = awaited;
  p->nread = 0;
}

// How much a false start tells about the line, for the verdict when no
// reply follows: a whole frame that failed its sum or end code says most.
int weight(RxFailure f) {
  switch (f) {
    case RxFailure::check_sum:
    case RxFailure::end_code:
      return 3;
    case RxFailure::short_data:
    case RxFailure::long_data:
      return 2;
    case RxFailure::second_start:
      return 1;
    default:
      return 0;
  }
}

// Holds the frame as far as it came, less its start byte, to be searched
// again before anything still held and before new input. The frame's
// bytes are either all taken from what was held (whose rest follows them
// on the line) or end in new input (nothing is held then), so the two
// together never exceed one frame.
void hold_again(ReplyParser* p) {
  const int again = p->frame_len - 1;
  int rest = p->pend_len - p->pend_at;
  if (again + rest > kMaxFrameLen) rest = kMaxFrameLen - again;
  memmove(p->pending + again, p->pending + p->pend_at, size_t(rest));
  memcpy(p->pending, p->frame + 1, size_t(again));
  p->pend_at = 0;
  p->pend_len = again + rest;
  p->pend_pos = p->frame_pos + 1;
  p->noise = true;
  expect(p, RxState::hunting, 1);
}

// A frame that cannot be taken apart. Without hunt_on the reception ends
// there; with it, the frame is passed over and searched again from its
// second byte. Either way the parser hunts next, and the frame stays as it
// was until the next call.
RxStatus fail(ReplyParser* p, RxFailure why, int found, int computed = 0) {
  p->failure = why;
  p->found = found;
  p->computed = computed;
  if (!p->q.hunt_on || why == RxFailure::wake_ups) {
    expect(p, RxState::hunting, 1);
    return RxStatus::failed;
  }
  if (weight(why) >= weight(p->worst)) {
    p->worst = why;
    p->worst_found = found;
    p->worst_computed = computed;
  }
  hold_again(p);
  return RxStatus::rejected;
}

bool address_matches(const ReplyParser* p) {
  const uint8_t* addr = p->frame + kFrameAddrAt;
  for (int i = 0; i < kAddrLen; ++i)
    if (p->q.addr[i] != kWildcard && p->q.addr[i] != addr[i]) return false;
  return true;
}

// A frame that could be the answer, as far as its head tells: from a meter,
// from the addressed one, to the function asked for. Whether it is ours
// also depends on its identifier, in the data.
bool may_be_ours(const ReplyParser* p) {
  const uint8_t control = p->frame[kFrameControlAt];
  return (control & kCtrlFromMeter) && address_matches(p) &&
         (!p->q.match_function || (control & kCtrlFunction) == p->q.function);
}

// A whole frame with a correct sum: ours, or one to pass over.
RxStatus judge(ReplyParser* p) {
  const uint8_t control = p->frame[kFrameControlAt];
  const int len = p->frame[kFrameLengthAt];
  for (int i = 0; i < len; ++i)
    p->data[i] = static_cast<uint8_t>(p->frame[kFrameDataAt + i] - kDataOffset);
  p->data_len = len;
  p->error_byte = 0;
  p->kind = (control & kCtrlAbnormal)   ? ReplyKind::abnormal
            : (control & kCtrlFollowUp) ? ReplyKind::follow_up
                                        : ReplyKind::normal;

  expect(p, RxState::hunting, 1);
  p->loose = 0;
  bool ours = may_be_ours(p);
  if (ours && p->kind == ReplyKind::abnormal) {
    p->error_byte = len > 0 ? p->data[0] : kNoErrorByte;
    return RxStatus::done;
  }
  // A reply to another identifier: a late answer to an earlier question.
  if (ours && p->q.di_len > 0 &&
      (len < p->q.di_len || memcmp(p->data, p->q.di, size_t(p->q.di_len)) != 0))
    ours = false;
  if (ours) return RxStatus::done;
  if (control & kCtrlFromMeter) {
    ++p->others;
    if (!address_matches(p)) {
      p->others_seen = true;
      memcpy(p->other_addr, p->frame + kFrameAddrAt, kAddrLen);
    }
  }
  return RxStatus::skipped;
}

RxStatus on_field(ReplyParser* p, long at) {
  const uint8_t b = p->field[0];
  if (p->state != RxState::hunting) {
    memcpy(p->frame + p->frame_len, p->field, size_t(p->awaited));
    p->frame_len += p->awaited;
  }
  switch (p->state) {
    case RxState::hunting:
      if (b == kFrameStart) {
        p->frame[0] = b;
        p->frame_len = 1;
        p->frame_pos = at;
        p->wake_ups = 0;
        expect(p, RxState::address, kAddrLen);
        return RxStatus::more;
      }
      // Wake-up bytes and noise: only wake-up bytes count. Those before a
      // whole frame were its preamble, or are forgiven with it.
      ++p->loose;
      if (b == kWakeUp && ++p->wake_ups > kMaxWakeUps && !p->q.hunt_on)
        return fail(p, RxFailure::wake_ups, p->wake_ups);
      expect(p, RxState::hunting, 1);
      return RxStatus::more;
    case RxState::address:
      expect(p, RxState::second_start, 1);
      return RxStatus::more;
    case RxState::second_start:
      if (b != kFrameStart) return fail(p, RxFailure::second_start, b);
      expect(p, RxState::control, 1);
      return RxStatus::more;
    case RxState::control:
      expect(p, RxState::length, 1);
      return RxStatus::more;
    case RxState::length: {
      // The minimum is for what could answer us: a normal reply or a
      // follow-up from the addressed meter. Requests, abnormal replies and
      // other meters' frames are passed over whatever their length.
      const bool could_answer =
          may_be_ours(p) && !(p->frame[kFrameControlAt] & kCtrlAbnormal);
      if (could_answer && b < p->q.min_data_len)
        return fail(p, RxFailure::short_data, b);
      if (b > p->q.max_data_len) return fail(p, RxFailure::long_data, b);
      if (b == 0) {
        expect(p, RxState::check_sum, 1);
      } else {
        expect(p, RxState::data, b);
      }
      return RxStatus::more;
    }
    case RxState::data:
      expect(p, RxState::check_sum, 1);
      return RxStatus::more;
    case RxState::check_sum: {
      const uint8_t sum = check_sum(p->frame, p->frame_len - 1);
      if (sum != b) return fail(p, RxFailure::check_sum, b, sum);
      expect(p, RxState::end, 1);
      return RxStatus::more;
    }
    case RxState::end:
      // Meters differ; where the question does not ask for the end code,
      // the sum has held and that is enough.
      if (p->q.check_end && b != kEndCode)
        return fail(p, RxFailure::end_code, b);
      break;
  }
  return judge(p);
}

}  // namespace

void reply_begin(ReplyParser* p, const Question& q) {
  p->q = q;
  if (p->q.max_data_len > kMaxDataLen) p->q.max_data_len = kMaxDataLen;
  p->frame_len = 0;
  p->frame_pos = 0;
  p->wake_ups = 0;
  p->data_len = 0;
  p->failure = RxFailure::none;
  p->found = p->computed = 0;
  p->worst = RxFailure::none;
  p->worst_found = p->worst_computed = 0;
  p->others = 0;
  p->others_seen = false;
  p->noise = false;
  p->loose = 0;
  p->pend_at = p->pend_len = 0;
  p->pend_pos = p->pos = 0;
  expect(p, RxState::hunting, 1);
}

int reply_awaits(const ReplyParser* p) { return p->awaited - p->nread; }

int reply_least_to_end(const ReplyParser* p) {
  // After the address: start, control, length, check sum, end.
  constexpr int kAfterAddress = 1 + 1 + 1 + 1 + 1;
  const int here = p->awaited - p->nread;  // of the current field
  switch (p->state) {
    case RxState::hunting:
      // A wake-up byte comes before a frame: its start and the rest.
      return p->wake_ups > 0 ? kFrameOverhead : 1;
    case RxState::address:
      return here + kAfterAddress;
    case RxState::second_start:
      return here + kAfterAddress - 1;
    case RxState::control:
      return here + kAfterAddress - 2;
    case RxState::length:
      return here + 2;
    case RxState::data:
      return here + 2;
    case RxState::check_sum:
      return here + 1;
    case RxState::end:
      return here;
  }
  return 1;
}

int reply_likely_to_end(const ReplyParser* p) {
  const int least = reply_least_to_end(p);
  const int expect = p->q.expect_data_len;
  if (expect <= 0) return least;
  switch (p->state) {
    case RxState::hunting:
      return p->wake_ups > 0 ? least + expect : least;
    case RxState::address:
    case RxState::second_start:
    case RxState::control:
    case RxState::length:
      return least + expect;
    case RxState::data:
    case RxState::check_sum:
    case RxState::end:
      break;
  }
  return least;
}

RxStatus reply_feed(ReplyParser* p, const uint8_t* bytes, int n, int* used) {
  *used = 0;
  for (;;) {
    const bool held = p->pend_at < p->pend_len;
    if (!held && *used >= n) return RxStatus::more;
    const uint8_t* from = held ? p->pending + p->pend_at : bytes + *used;
    const int have = held ? p->pend_len - p->pend_at : n - *used;
    const long at = held ? p->pend_pos + p->pend_at : p->pos;
    const int want = p->awaited - p->nread;
    const int k = have < want ? have : want;
    memcpy(p->field + p->nread, from, size_t(k));
    p->nread += k;
    if (held) {
      p->pend_at += k;
    } else {
      *used += k;
      p->pos += k;
    }
    if (p->nread < p->awaited) continue;
    const RxStatus s = on_field(p, at);
    if (s != RxStatus::more) return s;
  }
}

bool reply_cut(ReplyParser* p) {
  if (!p->q.hunt_on || p->state == RxState::hunting) return false;
  memcpy(p->frame + p->frame_len, p->field, size_t(p->nread));
  p->frame_len += p->nread;
  hold_again(p);
  return true;
}

bool reply_heard_noise(const ReplyParser* p) {
  return p->noise || p->loose > 0;
}

bool reply_in_our_frame(const ReplyParser* p) {
  return p->state != RxState::hunting && p->frame_len > kFrameControlAt &&
         may_be_ours(p);
}

}  // namespace dlt645
