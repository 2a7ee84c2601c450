// SPDX-License-Identifier: Apache-2.0
// exchange_machine.h - one exchange (a request out, its reply in) as a state
// machine that performs no I/O: it holds no descriptor, allocates nothing,
// calls no link and never reads the clock. A driver asks it what it wants
// next (exchange_want), does that on its line, and tells it what came of it
// (the exchange_* calls below), each time with the current time `now` in
// milliseconds on the clock of deadline.h. Every wait it asks for is a
// readiness and a time (input readable until T, sleep until T, the output
// drained by T), never a wait it performs, so that a blocking loop over a
// link (exchange() in src/link/exchange.cpp) and an event loop holding many
// lines drive it alike.
//
// The path of a request through it:
//   discard   stale input dropped (when asked), then
//   settle    where the limits ask for a quiet line first: input awaited
//             until the quiet spell is over, what comes read and dropped,
//             each arrival starting the spell again;
//   write     the request handed to the line, as much as it takes each time,
//             then the output drained (on a serial line: the kernel's queue
//             empty) by the deadline;
//   receive   reads fed to the reply parser (all of a read is taken until
//             the reply is done; bytes after it are left to the driver),
//             input awaited until the first-byte or gap limit or the
//             deadline, and on a paced serial line, once a frame has begun,
//             a sleep for the line time of the bytes still to come;
//   done      with a verdict (ExchangeStatus).
// A request that no one answers (a broadcast: no parser) is done once it
// has left.
#ifndef DLT645_CORE_EXCHANGE_MACHINE_H
#define DLT645_CORE_EXCHANGE_MACHINE_H

#include <stdint.h>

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
  // exchange ended: stamped by the driver, which owns the clock.
  int64_t sent_us;
  int64_t ended_us;
  // The line sent more in one turn of the driver than a reply could hold
  // (exchange.h): set by the driver too.
  bool babbled;
};

// Seen by a caller that wants to watch the line.
struct Observer {
  // A frame sent (from the first wake-up byte) or received (from its start
  // byte; a frame cut short is shown as far as it came).
  void (*frame)(void* user, bool sent, const uint8_t* bytes, int n);
  // Bytes have arrived (called once per read that brought some, while the
  // reply is awaited).
  void (*arrived)(void* user);
  void* user;
};

struct ExchangeSettings {
  Limits limits;
  // One character's time on a paced (serial) line in µs, for the sleep
  // while a frame comes in; 0 where reads may come back faster.
  int char_us;
  bool discard;  // drop stale input first
};

// What the machine wants done next.
enum class ExchangeWant {
  discard,     // drop input that has arrived: then exchange_discarded
  write,       // hand bytes..bytes+len to the line by `until` (the
               // deadline): then exchange_written with what it took
  drain,       // the output to have left the line by `until`:
               // exchange_drained once it has (at once where nothing queues)
  read,        // read what is there now, without waiting: exchange_arrived
               // (with 0 bytes when nothing was)
  wait_input,  // wait until input is readable (exchange_readable) or until
               // `until` (exchange_waited)
  sleep,       // wait until `until` without reading: exchange_waited
  done,        // exchange_result holds the verdict
};

struct ExchangeNext {
  ExchangeWant what;
  // Before doing it, see whether the exchange has been canceled (and if so,
  // say exchange_canceled instead): set for the first step and for reads on
  // a line that keeps talking, where no wait has looked since. Any answer
  // of the driver clears it.
  bool check_cancel;
  const uint8_t* bytes;  // write
  int len;               // write
  int64_t until;         // write, drain, wait_input, sleep
};

enum class ExchangeStep {
  discarding,
  settle_waiting,
  settle_reading,
  writing,
  draining,
  reading,
  waiting,
  sleeping,
  done
};

struct ExchangeMachine {
  const uint8_t* request;
  int request_len;
  ReplyParser* parser;  // null: nothing awaited after the request
  ExchangeSettings settings;
  const Observer* observer;

  ExchangeStep step;
  ExchangeNext next;
  ExchangeResult result;  // status, err and sent; the stamps left 0
  int64_t quiet_since;    // settle: when the quiet spell began
  int64_t last_activity;  // receive: the request's end, then the last bytes
  bool heard;             // receive: bytes have come
  int64_t sent_ms;        // when the request had left (0: it did not)
  int64_t ended_ms;       // when the verdict came
};

// Starts an exchange of `request` (which must stay valid until done): its
// reply into `parser`, begun by the caller, or none when parser is null.
// The observer may be null.
void exchange_begin(ExchangeMachine* m, const uint8_t* request, int request_len,
                    ReplyParser* parser, const ExchangeSettings& settings,
                    const Observer* observer, int64_t now);

inline const ExchangeNext& exchange_want(const ExchangeMachine* m) {
  return m->next;
}
inline bool exchange_done(const ExchangeMachine* m) {
  return m->step == ExchangeStep::done;
}
inline const ExchangeResult& exchange_result(const ExchangeMachine* m) {
  return m->result;
}

// Bytes read from the line (n may be 0: a read found nothing). Returns how
// many the machine took: all of them while settling and while the reply is
// awaited, up to its last byte once it is done; none when it wants no
// input now (the driver keeps them, or drops them with the line's input).
int exchange_arrived(ExchangeMachine* m, const uint8_t* bytes, int n,
                     int64_t now);
// The line took n more bytes of the request (n may be 0).
void exchange_written(ExchangeMachine* m, int n, int64_t now);
void exchange_drained(ExchangeMachine* m, int64_t now);
void exchange_discarded(ExchangeMachine* m, int64_t now);
// The wait for input found it readable.
void exchange_readable(ExchangeMachine* m, int64_t now);
// A wait or sleep ended without input: its time came, or (a wait for
// input) a signal cut it short; the machine judges by `now`. For a write or
// a drain it is the line giving up at the deadline, and ends the exchange.
void exchange_waited(ExchangeMachine* m, int64_t now);
// The line reported end of input, a failure (errno), or the cancel.
void exchange_hung_up(ExchangeMachine* m, int64_t now);
void exchange_failed(ExchangeMachine* m, int err, int64_t now);
void exchange_canceled(ExchangeMachine* m, int64_t now);

}  // namespace dlt645

#endif
