// SPDX-License-Identifier: Apache-2.0
// process_start.h - when this process started, on the wall clock and the
// monotonic one: the status page's uptime and Prometheus's
// process_start_time_seconds are one figure.
//
// The kernel's record of it (clock ticks after boot, /proc/self/stat)
// rather than a time taken by a sink: a sink is made again by a reload,
// and the metrics listener may come only with a later configuration, yet
// the start shown is the process's. Without /proc it is the time the
// program was loaded.
//
// Build: process_start.cpp.
#ifndef DLT645_GATEWAY_PROCESS_START_H
#define DLT645_GATEWAY_PROCESS_START_H

#include <chrono>

namespace gw {

struct ProcessStart {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};

// Read once, the first time it is asked (at the latest as the program
// loads); the same ever after.
const ProcessStart& ThisProcess();

}  // namespace gw

#endif
