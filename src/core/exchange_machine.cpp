// SPDX-License-Identifier: Apache-2.0
#include "exchange_machine.h"

#include "deadline.h"

namespace dlt645 {

namespace {

void show(const Observer* o, bool sent, const uint8_t* bytes, int n) {
  if (o != nullptr && o->frame != nullptr && n > 0)
    o->frame(o->user, sent, bytes, n);
}

void want(ExchangeMachine* m, ExchangeWant what, int64_t until = 0,
          bool check_cancel = false) {
  m->next.what = what;
  m->next.check_cancel = check_cancel;
  m->next.bytes = nullptr;
  m->next.len = 0;
  m->next.until = until;
}

void finish(ExchangeMachine* m, ExchangeStatus status, int64_t now,
            int err = 0) {
  m->result.status = status;
  m->result.err = err;
  m->step = ExchangeStep::done;
  m->ended_ms = now;
  want(m, ExchangeWant::done);
}

// Feeds what has arrived (n may be 0: only what the parser holds) and
// shows every frame it ends; true once ours is done, or once the parser
// fails (*failed). *used: how many of the n it took.
bool take(ReplyParser* p, const uint8_t* in, int n, const Observer* o,
          bool* failed, int* used) {
  *used = 0;
  for (;;) {
    int k = 0;
    const RxStatus rx = reply_feed(p, in + *used, n - *used, &k);
    *used += k;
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
// hunts on, searched again with everything it held. `status` is what the
// exchange ends with if that finds nothing, unless it ended in silence
// (`silence`): that is judged by what the line brought.
void give_up(ExchangeMachine* m, ExchangeStatus status, int64_t now,
             bool silence, int err = 0) {
  ReplyParser* p = m->parser;
  const Observer* o = m->observer;
  const bool ours_cut = reply_in_our_frame(p);
  if (p->state != RxState::hunting) show(o, false, p->frame, p->frame_len);
  bool failed = false;
  int used = 0;
  while (reply_cut(p)) {
    if (take(p, nullptr, 0, o, &failed, &used) && !failed)
      return finish(m, ExchangeStatus::ok, now, err);
  }
  if (!silence) return finish(m, status, now, err);
  if (ours_cut) {
    status = ExchangeStatus::gap;
  } else if (p->worst != RxFailure::none) {
    p->failure = p->worst;
    p->found = p->worst_found;
    p->computed = p->worst_computed;
    status = ExchangeStatus::bad_frame;
  } else if (p->others > 0) {
    status = ExchangeStatus::others;
  } else if (reply_heard_noise(p)) {
    status = ExchangeStatus::gap;
  } else {
    status = ExchangeStatus::no_answer;
  }
  finish(m, status, now);
}

void start_write(ExchangeMachine* m) {
  show(m->observer, true, m->request, m->request_len);
  m->step = ExchangeStep::writing;
  want(m, ExchangeWant::write, m->settings.limits.deadline);
  m->next.bytes = m->request;
  m->next.len = m->request_len;
}

// The wait of a quiet spell, or its end. The clock counts whole
// milliseconds: a quiet spell is taken to begin at the next one, so that it
// is never shorter than asked.
void settle(ExchangeMachine* m, int64_t now) {
  const Limits& l = m->settings.limits;
  const int64_t quiet_until = m->quiet_since + l.quiet_ms;
  if (now >= quiet_until) return start_write(m);
  if (now >= l.deadline) return finish(m, ExchangeStatus::too_slow, now);
  // A signal ended the wait early, or bytes came: wait on.
  m->step = ExchangeStep::settle_waiting;
  want(m, ExchangeWant::wait_input, earliest(quiet_until, l.deadline));
}

// After the discard: the quiet spell the limits ask for, or the request.
void prepare(ExchangeMachine* m, int64_t now) {
  const Limits& l = m->settings.limits;
  if (l.quiet_ms <= 0) return start_write(m);
  m->quiet_since = now + 1;
  m->step = ExchangeStep::settle_waiting;
  want(m, ExchangeWant::wait_input,
       earliest(m->quiet_since + l.quiet_ms, l.deadline));
}

// A read of the reply has come back, with bytes (`got`) or without.
void after_read(ExchangeMachine* m, bool got, int64_t now) {
  const Limits& l = m->settings.limits;
  const int limit = m->heard ? l.gap_ms : l.first_byte_ms;
  if (now - m->last_activity > limit)
    return give_up(m, ExchangeStatus::no_answer, now, true);
  if (now >= l.deadline)
    return give_up(m, ExchangeStatus::too_slow, now, false);
  if (!got) {
    m->step = ExchangeStep::waiting;
    want(m, ExchangeWant::wait_input,
         earliest(m->last_activity + limit + 1, l.deadline));
    return;
  }
  // On a paced line the bytes still to come cannot all be there before
  // their line time: sleep it (never past the limits) rather than wake for
  // each byte. More may be queued already otherwise.
  const int least = reply_likely_to_end(m->parser);
  const int char_us = m->settings.char_us;
  if (char_us > 0 && least > 1) {
    const int64_t until =
        earliest(now + int64_t{least - 1} * char_us / 1000,
                 earliest(m->last_activity + limit, l.deadline));
    if (until > now) {
      m->step = ExchangeStep::sleeping;
      want(m, ExchangeWant::sleep, until);
      return;
    }
    m->step = ExchangeStep::reading;
    want(m, ExchangeWant::read);
    return;
  }
  if (char_us > 0) {
    // What had come was all read: the next byte is waited for.
    m->step = ExchangeStep::waiting;
    want(m, ExchangeWant::wait_input,
         earliest(m->last_activity + limit + 1, l.deadline));
    return;
  }
  // A line that never stops talking still gives way to a cancel.
  m->step = ExchangeStep::reading;
  want(m, ExchangeWant::read, 0, true);
}

bool settling(const ExchangeMachine* m) {
  return m->step == ExchangeStep::settle_waiting ||
         m->step == ExchangeStep::settle_reading;
}

bool sending(const ExchangeMachine* m) {
  return m->step == ExchangeStep::writing || m->step == ExchangeStep::draining;
}

bool receiving(const ExchangeMachine* m) {
  return m->step == ExchangeStep::reading || m->step == ExchangeStep::waiting ||
         m->step == ExchangeStep::sleeping;
}

}  // namespace

void exchange_begin(ExchangeMachine* m, const uint8_t* request, int request_len,
                    ReplyParser* parser, const ExchangeSettings& settings,
                    const Observer* observer, int64_t now) {
  m->request = request;
  m->request_len = request_len;
  m->parser = parser;
  m->settings = settings;
  m->observer = observer;
  m->result.status = ExchangeStatus::ok;
  m->result.err = 0;
  m->result.sent = 0;
  m->result.sent_us = 0;
  m->result.ended_us = 0;
  m->result.babbled = false;
  m->quiet_since = 0;
  m->last_activity = 0;
  m->heard = false;
  m->sent_ms = 0;
  m->ended_ms = 0;
  if (settings.discard) {
    m->step = ExchangeStep::discarding;
    want(m, ExchangeWant::discard);
  } else {
    prepare(m, now);
  }
  // Nothing goes out once the exchange has been canceled.
  m->next.check_cancel = true;
}

int exchange_arrived(ExchangeMachine* m, const uint8_t* bytes, int n,
                     int64_t now) {
  m->next.check_cancel = false;
  if (settling(m)) {
    // Dropped: the line is not yet quiet. Once nothing more is there, the
    // quiet spell begins again.
    if (n > 0) {
      m->step = ExchangeStep::settle_reading;
      want(m, ExchangeWant::read);
      return n;
    }
    m->quiet_since = now + 1;
    settle(m, now);
    return 0;
  }
  if (!receiving(m)) return 0;
  if (n <= 0) {
    after_read(m, false, now);
    return 0;
  }
  m->last_activity = now;
  m->heard = true;
  const Observer* o = m->observer;
  if (o != nullptr && o->arrived != nullptr) o->arrived(o->user);
  bool failed = false;
  int used = 0;
  // Bytes after our reply go with the rest of the line's input, which is
  // dropped before the next request (or at opening).
  if (take(m->parser, bytes, n, o, &failed, &used)) {
    finish(m, failed ? ExchangeStatus::bad_frame : ExchangeStatus::ok, now);
    return used;
  }
  after_read(m, true, now);
  return n;
}

void exchange_written(ExchangeMachine* m, int n, int64_t) {
  m->next.check_cancel = false;
  if (m->step != ExchangeStep::writing || n <= 0) return;
  m->result.sent += n;
  if (m->result.sent < m->request_len) {
    m->next.bytes = m->request + m->result.sent;
    m->next.len = m->request_len - m->result.sent;
    return;
  }
  m->step = ExchangeStep::draining;
  want(m, ExchangeWant::drain, m->settings.limits.deadline);
}

void exchange_drained(ExchangeMachine* m, int64_t now) {
  m->next.check_cancel = false;
  if (m->step != ExchangeStep::draining) return;
  m->sent_ms = now;
  if (m->parser == nullptr) return finish(m, ExchangeStatus::ok, now);
  m->last_activity = now;
  m->heard = false;
  // Nothing can have come yet: the reply is waited for, then read. Past
  // the deadline, what is there is read before the verdict.
  if (now >= m->settings.limits.deadline) {
    m->step = ExchangeStep::reading;
    want(m, ExchangeWant::read);
    return;
  }
  m->step = ExchangeStep::waiting;
  want(m, ExchangeWant::wait_input,
       earliest(now + m->settings.limits.first_byte_ms + 1,
                m->settings.limits.deadline));
}

void exchange_discarded(ExchangeMachine* m, int64_t now) {
  m->next.check_cancel = false;
  if (m->step == ExchangeStep::discarding) prepare(m, now);
}

void exchange_readable(ExchangeMachine* m, int64_t) {
  m->next.check_cancel = false;
  if (m->step == ExchangeStep::settle_waiting) {
    m->step = ExchangeStep::settle_reading;
    want(m, ExchangeWant::read);
  } else if (m->step == ExchangeStep::waiting ||
             m->step == ExchangeStep::sleeping) {
    m->step = ExchangeStep::reading;
    want(m, ExchangeWant::read);
  }
}

void exchange_waited(ExchangeMachine* m, int64_t now) {
  m->next.check_cancel = false;
  switch (m->step) {
    case ExchangeStep::settle_waiting:
      return settle(m, now);
    case ExchangeStep::writing: {
      const int sent = m->result.sent;
      return finish(m,
                    sent > 0 && sent < m->request_len
                        ? ExchangeStatus::write_short
                        : ExchangeStatus::write_timeout,
                    now);
    }
    case ExchangeStep::draining:
      return finish(m, ExchangeStatus::write_timeout, now);
    case ExchangeStep::waiting:
    case ExchangeStep::sleeping:
      // What is there is read before the limits are judged.
      m->step = ExchangeStep::reading;
      want(m, ExchangeWant::read);
      return;
    default:
      return;
  }
}

void exchange_hung_up(ExchangeMachine* m, int64_t now) {
  m->next.check_cancel = false;
  if (receiving(m)) return give_up(m, ExchangeStatus::hang_up, now, false);
  if (m->step != ExchangeStep::done) finish(m, ExchangeStatus::hang_up, now);
}

void exchange_failed(ExchangeMachine* m, int err, int64_t now) {
  m->next.check_cancel = false;
  if (receiving(m))
    return give_up(m, ExchangeStatus::read_failed, now, false, err);
  if (sending(m)) return finish(m, ExchangeStatus::write_failed, now, err);
  if (m->step != ExchangeStep::done)
    finish(m, ExchangeStatus::read_failed, now, err);
}

void exchange_canceled(ExchangeMachine* m, int64_t now) {
  m->next.check_cancel = false;
  if (receiving(m)) return give_up(m, ExchangeStatus::canceled, now, false);
  if (m->step != ExchangeStep::done) finish(m, ExchangeStatus::canceled, now);
}

}  // namespace dlt645
