#include "exchange.h"

#include "deadline.h"

namespace dlt645 {

namespace {

// What the link's write came to. The write of a link hands over every byte
// and waits for the output to drain, so a request that is all taken has
// left once it says ok.
void written(Link* link, ExchangeMachine* m, LinkStatus s, int sent,
             int64_t now) {
  exchange_written(m, sent, now);
  switch (s) {
    case LinkStatus::ok:
      exchange_drained(m, now);
      return;
    case LinkStatus::timeout:
      exchange_waited(m, now);
      return;
    case LinkStatus::hang_up:
      exchange_hung_up(m, now);
      return;
    case LinkStatus::canceled:
      exchange_canceled(m, now);
      return;
    case LinkStatus::error:
      exchange_failed(m, link->err, now);
      return;
  }
}

// The machine driven over the link until it is done, each of its waits a
// wait of the link.
ExchangeResult drive(Link* link, ExchangeMachine* m) {
  int64_t sent_us = 0;
  int64_t ended_us = 0;
  // What is there, up to a frame in one read; what the machine leaves of a
  // read stays with the line's input, dropped before the next request.
  uint8_t in[kMaxFrameLen];
  while (!exchange_done(m)) {
    const ExchangeNext& next = exchange_want(m);
    if (next.check_cancel && link_canceled(link)) {
      exchange_canceled(m, now_ms());
      continue;
    }
    switch (next.what) {
      case ExchangeWant::discard:
        link->ops->discard_input(link);
        exchange_discarded(m, now_ms());
        break;
      case ExchangeWant::write: {
        int sent = 0;
        const LinkStatus s =
            link->ops->write(link, next.bytes, next.len, next.until, &sent);
        written(link, m, s, sent, now_ms());
        if (m->sent_ms != 0) sent_us = now_us();
        // A request that needs no reply ends as it leaves.
        if (exchange_done(m) && m->sent_ms != 0) ended_us = sent_us;
        break;
      }
      case ExchangeWant::drain:
        // The link's write has drained the output already.
        exchange_drained(m, now_ms());
        break;
      case ExchangeWant::read: {
        int got = 0;
        const LinkStatus s = link->ops->read(link, in, int(sizeof in), &got);
        const int64_t now = now_ms();
        if (s == LinkStatus::ok) {
          exchange_arrived(m, in, got, now);
        } else if (s == LinkStatus::hang_up) {
          exchange_hung_up(m, now);
        } else if (s == LinkStatus::error) {
          exchange_failed(m, link->err, now);
        } else {
          exchange_arrived(m, nullptr, 0, now);
        }
        break;
      }
      case ExchangeWant::wait_input: {
        const LinkStatus s = link->ops->wait(link, next.until);
        const int64_t now = now_ms();
        if (s == LinkStatus::ok) {
          exchange_readable(m, now);
        } else if (s == LinkStatus::timeout) {
          exchange_waited(m, now);
        } else if (s == LinkStatus::hang_up) {
          exchange_hung_up(m, now);
        } else if (s == LinkStatus::canceled) {
          exchange_canceled(m, now);
        } else {
          exchange_failed(m, link->err, now);
        }
        break;
      }
      case ExchangeWant::sleep:
        if (link_sleep(link, next.until) == LinkStatus::canceled) {
          exchange_canceled(m, now_ms());
        } else {
          exchange_waited(m, now_ms());
        }
        break;
      case ExchangeWant::done:
        break;
    }
  }
  ExchangeResult r = exchange_result(m);
  r.sent_us = sent_us;
  r.ended_us = ended_us != 0 ? ended_us : now_us();
  return r;
}

ExchangeResult run(Link* link, const uint8_t* request, int request_len,
                   bool discard, ReplyParser* parser, const Limits& limits,
                   const Observer* o) {
  ExchangeSettings settings;
  settings.limits = limits;
  settings.char_us = link->char_us;
  settings.discard = discard;
  ExchangeMachine m;
  exchange_begin(&m, request, request_len, parser, settings, o, now_ms());
  return drive(link, &m);
}

}  // namespace

ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* o) {
  return run(link, request, request_len, discard, parser, limits, o);
}

ExchangeResult send_only(Link* link, const uint8_t* request, int request_len,
                         const Limits& limits, const Observer* o) {
  return run(link, request, request_len, true, nullptr, limits, o);
}

}  // namespace dlt645
