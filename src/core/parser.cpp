#include "parser.h"

#include <string.h>

namespace dlt645 {

namespace {

void expect(ReplyParser* p, RxState state, int awaited) {
  p->state = state;
  p->awaited = awaited;
  p->nread = 0;
}

// After a verdict the parser hunts again, so that bytes fed to it by
// mistake never run past its buffers; the frame stays as it was until the
// next start byte.
RxStatus fail(ReplyParser* p, RxFailure why, int found, int computed = 0) {
  p->failure = why;
  p->found = found;
  p->computed = computed;
  expect(p, RxState::hunting, 1);
  return RxStatus::failed;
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
  if (!may_be_ours(p)) return RxStatus::skipped;
  if (p->kind == ReplyKind::abnormal) {
    p->error_byte = len > 0 ? p->data[0] : 0;
    return RxStatus::done;
  }
  // A reply to another identifier: a late answer to an earlier question.
  if (p->q.has_di && (len < kDiLen || memcmp(p->data, p->q.di, kDiLen) != 0))
    return RxStatus::skipped;
  return RxStatus::done;
}

RxStatus on_field(ReplyParser* p) {
  const uint8_t b = p->field[0];
  if (p->state != RxState::hunting) {
    memcpy(p->frame + p->frame_len, p->field, p->awaited);
    p->frame_len += p->awaited;
  }
  switch (p->state) {
    case RxState::hunting:
      if (b == kWakeUp) {
        if (++p->wake_ups > kMaxWakeUps)
          return fail(p, RxFailure::wake_ups, p->wake_ups);
      } else if (b == kFrameStart) {
        p->frame[0] = b;
        p->frame_len = 1;
        p->wake_ups = 0;
        expect(p, RxState::address, kAddrLen);
        return RxStatus::more;
      }
      expect(p, RxState::hunting, 1);  // noise: neither counts nor resets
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
      break;
  }
  // The end code is not examined: meters differ, and the sum has held.
  return judge(p);
}

}  // namespace

void reply_begin(ReplyParser* p, const Question& q) {
  p->q = q;
  if (p->q.max_data_len > kMaxDataLen) p->q.max_data_len = kMaxDataLen;
  p->frame_len = 0;
  p->wake_ups = 0;
  p->data_len = 0;
  p->failure = RxFailure::none;
  p->found = p->computed = 0;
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

RxStatus reply_feed(ReplyParser* p, const uint8_t* bytes, int n) {
  memcpy(p->field + p->nread, bytes, n);
  p->nread += n;
  if (p->nread < p->awaited) return RxStatus::more;
  return on_field(p);
}

}  // namespace dlt645
