// SPDX-License-Identifier: Apache-2.0
// exchange.h - one exchange on a link: the request out, then the reply in
// through the parser, within the silence limits and a deadline. The
// decisions are the exchange machine's (exchange_machine.h); the driver
// below does what it asks on the link without ever waiting, and says what
// to wait for in a WaitSet (waitset.h). The blocking exchange() is that
// driver and a poll() of its set, in a loop.
#ifndef DLT645_LINK_EXCHANGE_H
#define DLT645_LINK_EXCHANGE_H

#include <stdint.h>

#include "dlt645_link.h"
#include "exchange_machine.h"
#include "parser.h"
#include "waitset.h"

namespace dlt645 {

// An exchange in progress on a link, driven without blocking.
struct ExchangeDrive {
  enum class Waiting : uint8_t { none, output, input, time };
  Link* link;
  ExchangeMachine m;
  Waiting waiting;
  LinkWait input;         // what the link watches for input (Waiting::input)
  bool output_error;      // the line's last watch for output found an error
  int64_t line_time_end;  // a drain without a queue to ask: when it is over
  int64_t sent_us, ended_us;
  // Bytes read since exchange_drive was last called: past kTurnBytes the
  // drive gives the caller's loop its turn.
  int turn_bytes;
  // The line brought more than kTurnBytes in one turn: it babbles (no
  // reply, echo and preamble together come near that).
  bool babbled;
  // Bytes of the last read that came after the reply: dropped with the
  // line's input, but a sign that more than one meter answered.
  int unread;
  ExchangeResult result;  // once done
};

// What one call of exchange_drive reads at most, so that a line that never
// stops talking costs a loop of many lines no more than its share: a few
// of the longest frames, any rescanning of false starts in them included.
constexpr int kTurnBytes = 4 * kMaxFrameLen;

// Starts the exchange that exchange() performs; nothing is done on the line
// until exchange_drive. request (and the parser, the observer) must stay
// valid until it is done.
void exchange_start(ExchangeDrive* d, Link* link, const uint8_t* request,
                    int request_len, bool discard, ReplyParser* parser,
                    const Limits& limits, const Observer* observer);
// Does what can be done now, with what ws found ready since the last call
// (waitset_poll or waitset_collect; nothing before the first). True once
// the exchange is done (d->result); false with ws holding what it waits
// for (the line, the cancel descriptor) and until when, not yet committed
// to its epoll descriptor (the caller does that, where it has one).
bool exchange_drive(ExchangeDrive* d, WaitSet* ws);
// Ends the exchange now, as a cancel does: nothing more is sent or read.
void exchange_abandon(ExchangeDrive* d);

// Drops stale input when `discard` is set, waits for a quiet line if the
// limits ask for it, writes `request` and receives the reply into `parser`
// (begun by the caller). When the line falls silent (or the deadline
// passes) in the middle of a frame, and the question hunts on, what the
// frame held is searched again for a reply before the exchange gives up.
// The observer may be null.
ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* observer);

}  // namespace dlt645

#endif
