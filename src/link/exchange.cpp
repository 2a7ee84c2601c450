// SPDX-License-Identifier: Apache-2.0
#include "exchange.h"

#include <errno.h>
#include <poll.h>

#include "deadline.h"

namespace dlt645 {

namespace {

using Waiting = ExchangeDrive::Waiting;

// The step waits for `events` on fd (none: -1) until `until`, or the
// cancel descriptor.
bool await(ExchangeDrive* d, WaitSet* ws, Waiting what, int fd, short events,
           int64_t until) {
  waitset_clear(ws);
  waitset_add(ws, d->link->cancel_fd, POLLIN);
  waitset_add(ws, fd, events);
  waitset_due(ws, until);
  d->waiting = what;
  return false;
}

// What the wait of the last step came to, told to the machine; a wait for
// output or for time leaves the next step to look again.
void woken(ExchangeDrive* d, const WaitSet* ws) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  const Waiting was = d->waiting;
  d->waiting = Waiting::none;
  if (was == Waiting::none) return;
  const int64_t now = now_ms();
  if (waitset_revents(ws, link->cancel_fd) != 0) {
    exchange_canceled(m, now);
    return;
  }
  if (was == Waiting::output) {
    d->output_error =
        (waitset_revents(ws, link->fd) & (POLLERR | POLLNVAL)) != 0;
    return;
  }
  if (was != Waiting::input) return;
  switch (link->ops->input_event(link, waitset_revents(ws, d->input.fd), now)) {
    case LinkStatus::ok:
      exchange_readable(m, now);
      return;
    case LinkStatus::timeout:
    case LinkStatus::canceled:
      exchange_waited(m, now);
      return;
    case LinkStatus::hang_up:
      exchange_hung_up(m, now);
      return;
    case LinkStatus::error:
      exchange_failed(m, link->err, now);
      return;
  }
}

// What the link said of a failure, told to the machine: the end of input,
// the cancel, or the errno of an error.
void tell_failure(ExchangeMachine* m, const Link* link, LinkStatus s,
                  int64_t now) {
  if (s == LinkStatus::hang_up)
    exchange_hung_up(m, now);
  else if (s == LinkStatus::canceled)
    exchange_canceled(m, now);
  else
    exchange_failed(m, link->err, now);
}

// The request handed to the line as far as it takes it now.
bool write_step(ExchangeDrive* d, WaitSet* ws, const ExchangeNext& next) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  int sent = 0;
  const LinkStatus s = link->ops->send(link, next.bytes, next.len, &sent);
  const int64_t now = now_ms();
  switch (s) {
    case LinkStatus::ok:
      d->output_error = false;
      exchange_written(m, sent, now);
      return true;
    case LinkStatus::timeout:
      // Woken for output that still cannot go: the device is gone wrong.
      if (d->output_error) {
        exchange_failed(m, EIO, now);
      } else if (now >= next.until) {
        exchange_waited(m, now);
      } else {
        return await(d, ws, Waiting::output, link->fd, POLLOUT, next.until);
      }
      return true;
    case LinkStatus::hang_up:
    case LinkStatus::canceled:
    case LinkStatus::error:
      tell_failure(m, link, s, now);
      return true;
  }
  return true;
}

// The request has left once the output queue is empty, looked at when the
// line time of what it holds is over; where it cannot be asked, the
// request is given its line time.
bool drain_step(ExchangeDrive* d, WaitSet* ws, const ExchangeNext& next) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  const int queued = link->ops->queued(link);
  const int64_t now = now_ms();
  bool drained = queued == 0;
  if (queued < 0) {
    if (d->line_time_end == 0) {
      const int64_t line_ms =
          (int64_t{m->request_len} * link->char_us + 999) / 1000;
      d->line_time_end = earliest(next.until, now + line_ms);
    }
    if (now < d->line_time_end)
      return await(d, ws, Waiting::time, -1, 0, d->line_time_end);
    drained = true;
  }
  if (drained) {
    exchange_drained(m, now);
    if (m->sent_ms != 0) d->sent_us = now_us();
    // A request that needs no reply ends as it leaves.
    if (exchange_done(m) && m->sent_ms != 0) d->ended_us = d->sent_us;
    return true;
  }
  if (now >= next.until) {
    exchange_waited(m, now);
    return true;
  }
  int64_t ms = (int64_t{queued} * link->char_us + 999) / 1000;
  if (ms < 1) ms = 1;
  return await(d, ws, Waiting::time, -1, 0, earliest(next.until, now + ms));
}

bool read_step(ExchangeDrive* d) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  // What is there, up to a frame in one read; what the machine leaves of a
  // read stays with the line's input, dropped before the next request.
  uint8_t in[kMaxFrameLen];
  int got = 0;
  const LinkStatus s = link->ops->read(link, in, int(sizeof in), &got);
  const int64_t now = now_ms();
  if (s == LinkStatus::ok) {
    d->turn_bytes += got;
    d->unread = got - exchange_arrived(m, in, got, now);
  } else if (s == LinkStatus::hang_up) {
    exchange_hung_up(m, now);
  } else if (s == LinkStatus::error) {
    exchange_failed(m, link->err, now);
  } else {
    exchange_arrived(m, nullptr, 0, now);
  }
  return true;
}

// The line has brought a turn's worth of bytes: the rest is read once the
// caller's loop has seen to its other lines, as the line's descriptor is
// readable (at once, for one that keeps talking: a blocking caller only
// polls once more). A timer due at once would not do: an event loop may
// run such timers again before it looks at any descriptor. What the link
// holds already is read on; it holds less than a turn.
bool yield_step(ExchangeDrive* d, WaitSet* ws) {
  Link* link = d->link;
  d->babbled = true;
  const LinkStatus s = link->ops->await_input(
      link, d->m.settings.limits.deadline, now_ms(), &d->input);
  // Held input, or a line gone or failed: the read finds which.
  if (s != LinkStatus::timeout) return read_step(d);
  return await(d, ws, Waiting::input, d->input.fd, d->input.events,
               d->input.until);
}

bool wait_step(ExchangeDrive* d, WaitSet* ws, const ExchangeNext& next) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  const int64_t now = now_ms();
  const LinkStatus s = link->ops->await_input(link, next.until, now, &d->input);
  switch (s) {
    case LinkStatus::ok:
      exchange_readable(m, now);
      return true;
    case LinkStatus::timeout:
      // Even when the time has come: what is there is looked at first.
      return await(d, ws, Waiting::input, d->input.fd, d->input.events,
                   d->input.until);
    case LinkStatus::hang_up:
    case LinkStatus::canceled:
    case LinkStatus::error:
      tell_failure(m, link, s, now);
      return true;
  }
  return true;
}

bool finished(ExchangeDrive* d) {
  d->result = exchange_result(&d->m);
  d->result.sent_us = d->sent_us;
  d->result.ended_us = d->ended_us != 0 ? d->ended_us : now_us();
  d->result.babbled = d->babbled;
  d->waiting = Waiting::none;
  return true;
}

}  // namespace

void exchange_start(ExchangeDrive* d, Link* link, const uint8_t* request,
                    int request_len, bool discard, ReplyParser* parser,
                    const Limits& limits, const Observer* o) {
  ExchangeSettings settings;
  settings.limits = limits;
  settings.char_us = link->char_us;
  settings.discard = discard;
  d->link = link;
  d->waiting = Waiting::none;
  d->input = {-1, 0, 0};
  d->output_error = false;
  d->line_time_end = 0;
  d->sent_us = 0;
  d->ended_us = 0;
  d->turn_bytes = 0;
  d->babbled = false;
  d->unread = 0;
  d->result = {};
  exchange_begin(&d->m, request, request_len, parser, settings, o, now_ms());
}

bool exchange_drive(ExchangeDrive* d, WaitSet* ws) {
  Link* link = d->link;
  ExchangeMachine* m = &d->m;
  woken(d, ws);
  waitset_consumed(ws);
  d->turn_bytes = 0;
  while (!exchange_done(m)) {
    const ExchangeNext& next = exchange_want(m);
    if (next.check_cancel && link_canceled(link)) {
      exchange_canceled(m, now_ms());
      continue;
    }
    bool on = true;
    switch (next.what) {
      case ExchangeWant::discard:
        link->ops->discard_input(link);
        exchange_discarded(m, now_ms());
        break;
      case ExchangeWant::write:
        on = write_step(d, ws, next);
        break;
      case ExchangeWant::drain:
        on = drain_step(d, ws, next);
        break;
      case ExchangeWant::read:
        on = d->turn_bytes < kTurnBytes ? read_step(d) : yield_step(d, ws);
        break;
      case ExchangeWant::wait_input:
        on = wait_step(d, ws, next);
        break;
      case ExchangeWant::sleep: {
        const int64_t now = now_ms();
        if (now >= next.until) {
          exchange_waited(m, now);
        } else {
          on = await(d, ws, Waiting::time, -1, 0, next.until);
        }
        break;
      }
      case ExchangeWant::done:
        break;
    }
    if (!on) return false;
  }
  return finished(d);
}

void exchange_abandon(ExchangeDrive* d) {
  if (exchange_done(&d->m)) return;
  exchange_canceled(&d->m, now_ms());
  // A reply begun may still be complete: the machine's verdict stands.
  finished(d);
}

ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* o) {
  ExchangeDrive d;
  exchange_start(&d, link, request, request_len, discard, parser, limits, o);
  WaitSet ws;
  while (!exchange_drive(&d, &ws)) waitset_poll(&ws);
  return d.result;
}

}  // namespace dlt645
