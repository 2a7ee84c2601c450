#include "progs_timeouts.h"

#include <algorithm>

namespace progs {

namespace {

long long PauseMs(int pause_ms) {
  return pause_ms == DLT645_PAUSE_AUTO ? kAutoPauseMs : pause_ms;
}

}  // namespace

LineTimeouts TimeoutsFor(int timeout_ms) {
  return {
      timeout_ms, kByteGapMs,
      std::min(kMaxTimeoutMs, std::max(kMinExchangeMs, timeout_ms + kReplyMs))};
}

int SetTimeouts(dlt645_ctx* ctx, const LineTimeouts& t) {
  return dlt645_set_timeouts(ctx, t.first_byte_ms, t.gap_ms, t.exchange_ms);
}

long long RequestBoundMs(const LineTimeouts& t, int retries, int pause_ms) {
  return (1LL + retries) * t.exchange_ms + PauseMs(pause_ms);
}

long long SilentRequestMs(const LineTimeouts& t, int retries, int pause_ms) {
  return (1LL + retries) * t.first_byte_ms + PauseMs(pause_ms);
}

}  // namespace progs
