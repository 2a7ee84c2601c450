#include "exchange.h"

#include <poll.h>

#include "deadline.h"

namespace dlt645 {

namespace {

ExchangeResult result(ExchangeStatus status, int err = 0, int sent = 0) {
  ExchangeResult r;
  r.status = status;
  r.err = err;
  r.sent = sent;
  return r;
}

void show(const Observer* o, bool sent, const uint8_t* bytes, int n) {
  if (o != nullptr && o->frame != nullptr && n > 0)
    o->frame(o->user, sent, bytes, n);
}

// A frame the line stopped in the middle of, as far as it came.
ExchangeResult cut_short(const Observer* o, const ReplyParser* p,
                         ExchangeResult r) {
  if (p->state != RxState::hunting) show(o, false, p->frame, p->frame_len);
  return r;
}

ExchangeResult send_request(Link* link, const uint8_t* request, int n,
                            const Limits& limits, const Observer* o) {
  show(o, true, request, n);
  int sent = 0;
  switch (link->ops->write(link, request, n, limits.deadline, &sent)) {
    case LinkStatus::ok:
      return result(ExchangeStatus::ok, 0, sent);
    case LinkStatus::timeout:
      return result(sent > 0 && sent < n ? ExchangeStatus::write_short
                                         : ExchangeStatus::write_timeout,
                    0, sent);
    case LinkStatus::hang_up:
      return result(ExchangeStatus::hang_up, 0, sent);
    case LinkStatus::error:
      break;
  }
  return result(ExchangeStatus::write_failed, link->err, sent);
}

}  // namespace

ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* o) {
  if (discard) link->ops->discard_input(link);
  const ExchangeResult sent =
      send_request(link, request, request_len, limits, o);
  if (sent.status != ExchangeStatus::ok) return sent;

  int64_t last_activity = now_ms();
  bool heard = false;
  for (;;) {
    // What is there, up to a frame in one read, fed to the parser a field
    // at a time. Bytes after our reply go with the rest of the line's
    // input, which is dropped before the next request (or at opening).
    uint8_t in[kMaxFrameLen];
    int got = 0;
    const LinkStatus s = link->ops->read(link, in, int(sizeof in), &got);
    const int64_t now = now_ms();
    if (s == LinkStatus::ok) {
      last_activity = now;
      heard = true;
      if (o != nullptr && o->arrived != nullptr) o->arrived(o->user);
      for (int at = 0; at < got;) {
        const int left = got - at, awaited = reply_awaits(parser);
        const int k = left < awaited ? left : awaited;
        const RxStatus rx = reply_feed(parser, in + at, k);
        at += k;
        if (rx == RxStatus::skipped || rx == RxStatus::done)
          show(o, false, parser->frame, parser->frame_len);
        if (rx == RxStatus::done)
          return result(ExchangeStatus::ok, 0, sent.sent);
        if (rx == RxStatus::failed) {
          // A frame cut short, as far as it came (none before a start byte).
          if (parser->failure != RxFailure::wake_ups)
            show(o, false, parser->frame, parser->frame_len);
          return result(ExchangeStatus::bad_frame, 0, sent.sent);
        }
      }
    } else if (s == LinkStatus::hang_up) {
      return cut_short(o, parser,
                       result(ExchangeStatus::hang_up, 0, sent.sent));
    } else if (s == LinkStatus::error) {
      return cut_short(
          o, parser, result(ExchangeStatus::read_failed, link->err, sent.sent));
    }

    const int limit = heard ? limits.gap_ms : limits.first_byte_ms;
    if (now - last_activity > limit) {
      return cut_short(
          o, parser,
          result(heard ? ExchangeStatus::gap : ExchangeStatus::no_answer, 0,
                 sent.sent));
    }
    if (now >= limits.deadline)
      return cut_short(o, parser,
                       result(ExchangeStatus::too_slow, 0, sent.sent));
    if (s == LinkStatus::ok) {
      // On a paced line the bytes still to come cannot all be there before
      // their line time: sleep it (never past the limits) rather than wake
      // for each byte. More may be queued already otherwise.
      const int least = reply_least_to_end(parser);
      if (link->char_us > 0 && least > 1) {
        const int64_t until =
            earliest(now + int64_t{least - 1} * link->char_us / 1000,
                     earliest(last_activity + limit, limits.deadline));
        if (until > now) poll(nullptr, 0, int(until - now));
      }
      continue;
    }

    const LinkStatus w = link->ops->wait(
        link, earliest(last_activity + limit + 1, limits.deadline));
    if (w == LinkStatus::hang_up)
      return cut_short(o, parser,
                       result(ExchangeStatus::hang_up, 0, sent.sent));
    if (w == LinkStatus::error)
      return cut_short(
          o, parser, result(ExchangeStatus::read_failed, link->err, sent.sent));
  }
}

}  // namespace dlt645
