// SPDX-License-Identifier: Apache-2.0
// progs_timeouts.h - the timeouts a program gives a line: from the one
// timeout a user sets (dlt645-read's --timeout, a bus's timeout_ms) the
// library's three (first byte, gap between bytes, whole exchange), and how
// long a request may then hold the line.
//
// Build: progs_timeouts.cpp (dlt645progs); dlt645api.h.
#ifndef DLT645_PROGS_TIMEOUTS_H
#define DLT645_PROGS_TIMEOUTS_H

#include "dlt645api.h"

namespace progs {

// The whole exchange, at most.
constexpr int kMaxTimeoutMs = DLT645_MAX_TIMEOUT_MS;
// Time a reply may take after its first byte, on top of the first byte's.
constexpr int kReplyMs = 2500;
// The whole exchange, at least, where the library counts its own bound
// for each exchange (DLT645_BOUND_AUTO): the programs' bound stays one
// figure a user can read in --check and the documentation.
constexpr int kLeastExchangeMs = 3000;
// The library's longest automatic pause (DLT645_PAUSE_AUTO).
constexpr int kAutoPauseMs = DLT645_AUTO_PAUSE_1997_MS;

struct LineTimeouts {
  int first_byte_ms;
  int gap_ms;
  int exchange_ms;
};

// The library's defaults, as a context made for the question has them.
struct LibraryDefaults {
  int first_byte_ms;
  int gap_ms;
  int exchange_ms;
  int connect_ms;
};
const LibraryDefaults& Defaults();

// The timeouts for meters that start their reply within `timeout_ms` (1 to
// kMaxTimeoutMs): the library's byte gap, and its exchange bound unless the
// reply needs more.
LineTimeouts TimeoutsFor(int timeout_ms);

// Sets them on `ctx`: DLT645_OK or the library's refusal.
int SetTimeouts(dlt645_ctx* ctx, const LineTimeouts& t);

// The longest a request holds the line: every attempt's whole exchange
// (1 + `retries` of them) and the pause before it (`pause_ms`, or
// DLT645_PAUSE_AUTO).
long long RequestBoundMs(const LineTimeouts& t, int retries, int pause_ms);

// What a request to a silent meter takes: every attempt's first-byte
// timeout and the pause.
long long SilentRequestMs(const LineTimeouts& t, int retries, int pause_ms);

}  // namespace progs

#endif
