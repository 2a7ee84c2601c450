// SPDX-License-Identifier: Apache-2.0
#include "process_start.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

namespace gw {

namespace {

// How long ago the process started, from /proc/self/stat; none where it
// cannot be read.
std::optional<std::chrono::nanoseconds> ProcessAge() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and ')': the fields after it
  // are counted from its last ')'. starttime is the 22nd field, the 20th
  // after the name.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 0; field < 19 && at != std::string::npos; ++field)
    at = stat.find(' ', at + 1);
  if (at == std::string::npos) return std::nullopt;
  unsigned long long ticks = 0;
  if (sscanf(stat.c_str() + at, " %llu", &ticks) != 1) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) +
                          std::chrono::nanoseconds(boot.tv_nsec);
  const auto started = std::chrono::nanoseconds(
      std::chrono::nanoseconds::rep(double(ticks) / double(hz) * 1e9));
  if (started > since_boot) return std::chrono::nanoseconds(0);
  return since_boot - started;
}

}  // namespace

const ProcessStart& ThisProcess() {
  static const ProcessStart start = [] {
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    const auto age = ProcessAge().value_or(std::chrono::nanoseconds(0));
    return ProcessStart{
        wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   age),
        steady -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                age)};
  }();
  return start;
}

namespace {

// Taken as the program loads, so that without /proc the start is still
// the program's and not the first sink's.
[[maybe_unused]] const ProcessStart& kLoaded = ThisProcess();

}  // namespace

}  // namespace gw
