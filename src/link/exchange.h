// exchange.h - one exchange on a link: the request out, then the reply in
// through the parser, within the silence limits and a deadline. The
// decisions are the exchange machine's (exchange_machine.h); these
// functions drive it over the link's operations, blocking until it is done.
#ifndef DLT645_LINK_EXCHANGE_H
#define DLT645_LINK_EXCHANGE_H

#include <stdint.h>

#include "exchange_machine.h"
#include "link.h"
#include "parser.h"

namespace dlt645 {

// Drops stale input when `discard` is set, waits for a quiet line if the
// limits ask for it, writes `request` and receives the reply into `parser`
// (begun by the caller). When the line falls silent (or the deadline
// passes) in the middle of a frame, and the question hunts on, what the
// frame held is searched again for a reply before the exchange gives up.
// The observer may be null.
ExchangeResult exchange(Link* link, const uint8_t* request, int request_len,
                        bool discard, ReplyParser* parser, const Limits& limits,
                        const Observer* observer);

// A request that no one answers (a broadcast): stale input dropped, the
// quiet wait of the limits, the request written by the deadline.
ExchangeResult send_only(Link* link, const uint8_t* request, int request_len,
                         const Limits& limits, const Observer* observer);

}  // namespace dlt645

#endif
