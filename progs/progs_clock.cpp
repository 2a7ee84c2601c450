// SPDX-License-Identifier: Apache-2.0
#include "progs_clock.h"

namespace progs {

namespace {

constexpr int kTmYearBase = 1900;
// A meter's clock stands somewhere within the second it shows: its middle.
constexpr double kHalfSecond = 0.5;

}  // namespace

tm ClockTm(const dlt645_clock& c) {
  tm t = {};
  t.tm_year = c.year - kTmYearBase;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  t.tm_isdst = -1;
  return t;
}

double ClockOffset(time_t shown, const dlt645_clock& c) {
  return double(shown) + kHalfSecond - c.read_at;
}

}  // namespace progs
