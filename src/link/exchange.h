// exchange.h - one exchange on a link: the request out, then the reply in
// through the parser, within the silence limits and a deadline.
#ifndef DLT645_LINK_EXCHANGE_H
#define DLT645_LINK_EXCHANGE_H

#include <stdint.h>

#include "link.h"
#include "parser.h"

namespace dlt645 {

struct Limits {
  int first_byte_ms;  // silence allowed from the request's end to a byte
  int gap_ms;         // silence allowed between bytes after that
  int64_t deadline;   // the whole exchange, the request included
  // Before the request goes out, the line must have been quiet this long
  // (what arrives meanwhile is dropped), within the deadline; 0: at once.
  int quiet_ms;
};

enum class ExchangeStatus {
  ok,             // the parser is done: a reply to the question
  write_failed,   // the device refused the request (err)
  write_short,    // the deadline passed with part of the request sent
  write_timeout,  // the deadline passed before the device took a byte, or
                  // before the request had left
  no_answer,      // silence past first_byte_ms (or, after frames of masters
                  // only, our echo say, past gap_ms)
  gap,            // silence past gap_ms in a frame of ours, or after bytes
                  // that began no frame
  others,         // silence past gap_ms after frames of other meters only
  too_slow,       // the deadline passed while bytes kept coming, or before
                  // the line fell quiet enough to send
  read_failed,    // err
  hang_up,        // end of input
  bad_frame,      // the parser failed, or (hunting on) the line fell silent
                  // after a false start and no reply: see its failure
  canceled,       // the link's cancel descriptor was readable: the request
                  // may not have left, or left without its reply awaited
};

struct ExchangeResult {
  ExchangeStatus status;
  int err;   // errno for write_failed and read_failed
  int sent;  // request bytes the device took
  // now_us() when the request had left (0 when it did not) and when the
  // exchange ended.
  int64_t sent_us;
  int64_t ended_us;
};

// Seen by a caller that wants to watch the line.
struct Observer {
  // A frame sent (from the first wake-up byte) or received (from its start
  // byte; a frame cut short is shown as far as it came).
  void (*frame)(void* user, bool sent, const uint8_t* bytes, int n);
  // Bytes have arrived (called once per read).
  void (*arrived)(void* user);
  void* user;
};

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
