// SPDX-License-Identifier: Apache-2.0
// progs_clock.h - a meter's clock as the programs compare it with the
// system's: dlt645-read's --clock, the gateway's clock checks and the
// benchmark's offsets.
//
// Build: progs_clock.cpp (dlt645progs); dlt645api.h.
#ifndef DLT645_PROGS_CLOCK_H
#define DLT645_PROGS_CLOCK_H

#include <ctime>

#include "dlt645api.h"

namespace progs {

// The clock's date and time as the C library breaks one down, daylight
// saving time left to the zone's rules (tm_isdst -1), for mktime or timegm.
tm ClockTm(const dlt645_clock& clock);

// Meter minus system, in seconds: `shown`, the second the clock showed
// (from ClockTm), taken at its middle, against the moment it was read.
double ClockOffset(time_t shown, const dlt645_clock& clock);

}  // namespace progs

#endif
