// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the command-line tools.
#ifndef DLT645_TOOLS_CLI_H
#define DLT645_TOOLS_CLI_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cli {

constexpr char kVersion[] = DLT645_VERSION;
constexpr int kUsageError = 2;

struct Usage {
  const char* program;
  const char* text;  // the whole usage, for --help

  // A usage error: its line and a pointer to --help, not the whole usage.
  [[noreturn]] void Fail(const std::string& why) const {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
            why.c_str(), program);
    exit(kUsageError);
  }
  [[noreturn]] void BadOption(const char* option) const {
    Fail(std::string("unknown option or missing argument: ") + option);
  }
};

// 64-bit on every target: long is 32 bits on ARM.
inline bool ParseLong(const std::string& s, long long lo, long long hi,
                      long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

inline bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace cli

#endif
