// SPDX-License-Identifier: Apache-2.0
#include "progs_timeouts.h"

#include <algorithm>

namespace progs {

namespace {

long long PauseMs(int pause_ms) {
  return pause_ms == DLT645_PAUSE_AUTO ? kAutoPauseMs : pause_ms;
}

}  // namespace

const LibraryDefaults& Defaults() {
  // Built on the first call and kept for later ones; all fields stay zero if no context can be
  // made.
  static const LibraryDefaults d = [] {
    LibraryDefaults got = {};
    // Nothing is opened: the context only answers for its settings.
    dlt645_ctx* ctx = dlt645_new("/dev/null");
    if (ctx != nullptr) {
      dlt645_get_timeouts(ctx, &got.first_byte_ms, &got.gap_ms,
                          &got.exchange_ms);
      got.connect_ms = dlt645_get_connect_timeout(ctx);
    }
    dlt645_free(ctx);
    return got;
  }();
  return d;
}

LineTimeouts TimeoutsFor(int timeout_ms) {
  const LibraryDefaults& d = Defaults();
  const int least =
      d.exchange_ms != DLT645_BOUND_AUTO ? d.exchange_ms : kLeastExchangeMs;
  return {timeout_ms, d.gap_ms,
          std::min(kMaxTimeoutMs, std::max(least, timeout_ms + kReplyMs))};
}

int SetTimeouts(dlt645_ctx* ctx, const LineTimeouts& t) {
  return dlt645_set_timeouts(ctx, t.first_byte_ms, t.gap_ms, t.exchange_ms);
}

long long RequestBoundMs(const LineTimeouts& t, int retries, int pause_ms) {
  // 1LL widens the arithmetic before the multiplication, which could overflow int.
  return (1LL + retries) * t.exchange_ms + PauseMs(pause_ms);
}

long long SilentRequestMs(const LineTimeouts& t, int retries, int pause_ms) {
  return (1LL + retries) * t.first_byte_ms + PauseMs(pause_ms);
}

}  // namespace progs
