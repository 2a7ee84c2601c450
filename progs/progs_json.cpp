// SPDX-License-Identifier: Apache-2.0
#include "progs_json.h"

#include <cstdio>
#include <ctime>

namespace progs {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsJsonNumber(const char* t) {
  if (*t == '-') ++t;
  if (*t == '0') {
    ++t;
  } else if (*t >= '1' && *t <= '9') {
    while (IsDigit(*t)) ++t;
  } else {
    return false;
  }
  if (*t == '.') {
    ++t;
    if (!IsDigit(*t)) return false;
    while (IsDigit(*t)) ++t;
  }
  return *t == '\0';
}

void AppendFixed(std::string* out, const dlt645_value& v) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", v.decimals, v.number);
  *out += text;
}

void AppendNumber(std::string* out, const dlt645_value& v) {
  if (IsJsonNumber(v.text)) {
    *out += v.text;
  } else {
    AppendFixed(out, v);
  }
}

std::string UtcTime(int64_t ms) {
  time_t seconds = time_t(ms / kMsPerSecond);
  int millis = int(ms % kMsPerSecond);
  if (millis < 0) {
    millis += int(kMsPerSecond);
    --seconds;
  }
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcTime(int64_t(now.tv_sec) * kMsPerSecond + now.tv_nsec / kNsPerMs);
}

}  // namespace progs
