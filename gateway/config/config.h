// SPDX-License-Identifier: Apache-2.0
// config.h - the gateway's configuration file (TOML) read into a Config.
//
// Every problem in the file is reported, not only the first, each as one
// line "FILE:LINE: KEY: what is wrong" (KEY as a path such as
// "bus[0].meter[1].address"), so that a user can fix them all at once.
#ifndef DLT645_GATEWAY_CONFIG_H
#define DLT645_GATEWAY_CONFIG_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "progs_timeouts.h"

namespace gw {

struct LoadResult {
  std::optional<Config> config;  // set exactly when errors is empty
  std::vector<std::string> errors;
  // Accepted but worth a line in the log at start ("FILE:LINE: KEY: ...").
  std::vector<std::string> warnings;
};

// Reads and checks the file. The MQTT password is read from its
// password_file (which must not be readable by group or others) into
// MqttConfig::password; no message ever holds it.
LoadResult Load(const std::string& path);

// The three timeouts of a bus's exchanges: those it sets, and for the rest
// what its timeout_ms calls for, the bound no shorter than the gap.
progs::LineTimeouts LineTimeoutsOf(const BusConfig& bus);

// "500ms", "10s", "5m", "1h": a positive whole number and its unit.
std::optional<std::chrono::milliseconds> ParseInterval(const std::string& text);

// Whether HOST names the loopback interface (localhost, 127.x.y.z, ::1).
bool IsLoopback(const std::string& host);

// Where the north side files identifier `di` of `edition` (see NorthId).
NorthId NorthIdOf(int edition, uint32_t di);
// The same for a reading (a 2007 identifier unless it says otherwise).
inline NorthId NorthIdOf(const ValueReading& v) {
  return v.north.value_or(NorthId{DLT645_EDITION_2007, v.value.di});
}

// A time zone the C library knows: a file under /usr/share/zoneinfo
// ("Asia/Shanghai", "UTC") or a POSIX TZ text ("CST-8").
bool KnownTimezone(const std::string& tz);

}  // namespace gw

#endif
