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
  r.sent_us = 0;
  r.ended_us = now_us();
  return r;
}

void show(const Observer* o, bool sent, const uint8_t* bytes, int n) {
  if (o != nullptr && o->frame != nullptr && n > 0)
    o->frame(o->user, sent, bytes, n);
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
    case LinkStatus::canceled:
      return result(ExchangeStatus::canceled, 0, sent);
    case LinkStatus::error:
      break;
  }
  return result(ExchangeStatus::write_failed, link->err, sent);
}

// Feeds what has arrived (n may be 0: only what the parser holds) and
// shows every frame it ends; true once ours is done, or once the parser
// fails (*failed).
bool take(ReplyParser* p, const uint8_t* in, int n, const Observer* o,
          bool* failed) {
  for (int at = 0;;) {
    int used = 0;
    const RxStatus rx = reply_feed(p, in + at, n - at, &used);
    at += used;
    switch (rx) {
      case RxStatus::more:
        return false;
      case RxStatus::skipped:
      case RxStatus::rejected:
        show(o, false, p->frame, p->frame_len);
        break;
      case RxStatus::done:
        show(o, false, p->frame, p->frame_len);
        return true;
      case RxStatus::failed:
        // A frame cut short, as far as it came (none before a start byte).
        if (p->failure != RxFailure::wake_ups)
          show(o, false, p->frame, p->frame_len);
        *failed = true;
        return true;
    }
  }
}

// The line fell silent, failed or ran out of time before a reply: the
// frame in progress is shown as far as it came and, where the question
// hunts on, searched again with everything it held. `r` is what the
// exchange ends with if that finds nothing, unless it ended in silence
// (`silence`): that is judged by what the line brought.
ExchangeResult give_up(ReplyParser* p, const Observer* o, ExchangeResult r,
                       bool silence) {
  const bool ours_cut = reply_in_our_frame(p);
  if (p->state != RxState::hunting) show(o, false, p->frame, p->frame_len);
  bool failed = false;
  while (reply_cut(p)) {
    if (take(p, nullptr, 0, o, &failed) && !failed) {
      r.status = ExchangeStatus::ok;
      return r;
    }
  }
  if (!silence) return r;
  if (ours_cut) {
    r.status = ExchangeStatus::gap;
  } else if (p->worst != RxFailure::none) {
    p->failure = p->worst;
    p->found = p->worst_found;
    p->computed = p->worst_computed;
    r.status = ExchangeStatus::bad_frame;
  } else if (p->others > 0) {
    r.status = ExchangeStatus::others;
  } else if (reply_heard_noise(p)) {
    r.status = ExchangeStatus::gap;
  } else {
    r.status = ExchangeStatus::no_answer;
  }
  return r;
}

// Waits until nothing has arrived for `quiet_ms`, dropping what does, by
// the deadline. The clock counts whole milliseconds: a quiet spell is taken
// to begin at the next one, so that it is never shorter than asked.
ExchangeStatus settle(Link* link, int quiet_ms, int64_t deadline) {
  int64_t quiet_since = now_ms() + 1;
  for (;;) {
    const int64_t until = quiet_since + quiet_ms;
    const LinkStatus w = link->ops->wait(link, earliest(until, deadline));
    if (w == LinkStatus::hang_up) return ExchangeStatus::hang_up;
    if (w == LinkStatus::error) return ExchangeStatus::read_failed;
    if (w == LinkStatus::canceled) return ExchangeStatus::canceled;
    if (w == LinkStatus::ok) {
      uint8_t sink[256];
      int got = 0;
      LinkStatus r;
      while ((r = link->ops->read(link, sink, int(sizeof sink), &got)) ==
             LinkStatus::ok) {
      }
      if (r == LinkStatus::hang_up) return ExchangeStatus::hang_up;
      if (r == LinkStatus::error) return ExchangeStatus::read_failed;
      quiet_since = now_ms() + 1;
    }
    const int64_t now = now_ms();
    if (now >= quiet_since + quiet_ms) return ExchangeStatus::ok;
    if (now >= deadline) return ExchangeStatus::too_slow;
    // A signal ended the wait early, or bytes came: wait on.
  }
}

// Drops stale input where asked, waits for the quiet line the limits ask
// for, and writes the request.
ExchangeResult prepare_and_send(Link* link, const uint8_t* request,
                                int request_len, bool discard,
                                const Limits& limits, const Observer* o) {
  if (link_canceled(link)) return result(ExchangeStatus::canceled);
  if (discard) link->ops->discard_input(link);
  if (limits.quiet_ms > 0) {
    const ExchangeStatus quiet = settle(link, limits.quiet_ms, limits.deadline);
    if (quiet == ExchangeStatus::read_failed) return result(quiet, link->err);
    if (quiet != ExchangeStatus::ok) return result(quiet);
  }
  ExchangeResult sent = send_request(link, request, request_len, limits, o);
  if (sent.status == ExchangeStatus::ok) sent.sent_us = sent.ended_us;
  return sent;
}

}  // namespace

ExchangeResult send_only(Link* link, const uint8_t* request, int request_len,
                         const Limits& limits, const Observer* o) {
  return prepare_and_send(link, request, request_len, true, limits, o);
}

namespace {

// The reply to a request that has left, into the parser.
ExchangeResult receive(Link* link, ReplyParser* parser, const Limits& limits,
                       const Observer* o, const ExchangeResult& sent) {
  int64_t last_activity = now_ms();
  bool heard = false;
  for (;;) {
    // What is there, up to a frame in one read. Bytes after our reply go
    // with the rest of the line's input, which is dropped before the next
    // request (or at opening).
    uint8_t in[kMaxFrameLen];
    int got = 0;
    const LinkStatus s = link->ops->read(link, in, int(sizeof in), &got);
    const int64_t now = now_ms();
    if (s == LinkStatus::ok) {
      last_activity = now;
      heard = true;
      if (o != nullptr && o->arrived != nullptr) o->arrived(o->user);
      bool failed = false;
      if (take(parser, in, got, o, &failed))
        return result(failed ? ExchangeStatus::bad_frame : ExchangeStatus::ok,
                      0, sent.sent);
    } else if (s == LinkStatus::hang_up) {
      return give_up(parser, o, result(ExchangeStatus::hang_up, 0, sent.sent),
                     false);
    } else if (s == LinkStatus::error) {
      return give_up(parser, o,
                     result(ExchangeStatus::read_failed, link->err, sent.sent),
                     false);
    }

    const int limit = heard ? limits.gap_ms : limits.first_byte_ms;
    if (now - last_activity > limit)
      return give_up(parser, o, result(ExchangeStatus::no_answer, 0, sent.sent),
                     true);
    if (now >= limits.deadline)
      return give_up(parser, o, result(ExchangeStatus::too_slow, 0, sent.sent),
                     false);
    if (s == LinkStatus::ok) {
      // On a paced line the bytes still to come cannot all be there before
      // their line time: sleep it (never past the limits) rather than wake
      // for each byte. More may be queued already otherwise.
      const int least = reply_least_to_end(parser);
      if (link->char_us > 0 && least > 1) {
        const int64_t until =
            earliest(now + int64_t{least - 1} * link->char_us / 1000,
                     earliest(last_activity + limit, limits.deadline));
        if (until > now && link_sleep(link, until) == LinkStatus::canceled)
          return give_up(parser, o,
                         result(ExchangeStatus::canceled, 0, sent.sent), false);
      } else if (link_canceled(link)) {
        // A line that never stops talking still gives way to a cancel.
        return give_up(parser, o,
                       result(ExchangeStatus::canceled, 0, sent.sent), false);
      }
      continue;
    }

    const LinkStatus w = link->ops->wait(
        link, earliest(last_activity + limit + 1, limits.deadline));
    if (w == LinkStatus::hang_up)
      return give_up(parser, o, result(ExchangeStatus::hang_up, 0, sent.sent),
                     false);
    if (w == LinkStatus::canceled)
      return give_up(parser, o, result(ExchangeStatus::canceled, 0, sent.sent),
                     false);
    if (w == LinkStatus::error)
      return give_up(parser, o,
                     result(ExchangeStatus::read_failed, link->err, sent.sent),
                     false);
  }
}

}  // namespace

ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* o) {
  const ExchangeResult sent =
      prepare_and_send(link, request, request_len, discard, limits, o);
  if (sent.status != ExchangeStatus::ok) return sent;
  ExchangeResult r = receive(link, parser, limits, o, sent);
  r.sent_us = sent.sent_us;
  return r;
}

}  // namespace dlt645
