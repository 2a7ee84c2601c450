// SPDX-License-Identifier: Apache-2.0
// deadline.h - the one clock of every wait: milliseconds on the monotonic
// clock, which a change of the time of day does not move.
#ifndef DLT645_CORE_DEADLINE_H
#define DLT645_CORE_DEADLINE_H

#include <stdint.h>
#include <time.h>

namespace dlt645 {

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds from now until `deadline`, at least 0, at most what poll()
// takes.
inline int ms_until(int64_t deadline) {
  const int64_t left = deadline - now_ms();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// The same clock in microseconds, for time stamps finer than a wait.
inline int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t earliest(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace dlt645

#endif
