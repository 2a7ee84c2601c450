// SPDX-License-Identifier: Apache-2.0
// value_json.h - a value as the gateway writes it in JSON: the state
// message (mqtt.cpp) and /status.json (status.cpp) render values alike.
//
// Build: value_json.cpp; dlt645api, dlt645progs.
#ifndef DLT645_GATEWAY_VALUE_JSON_H
#define DLT645_GATEWAY_VALUE_JSON_H

#include <chrono>
#include <string>

#include "dlt645api.h"
#include "progs_json.h"

namespace gw {

// A JSON string (progs_json.h).
using progs::AppendJsonString;

// A value that was read: a number with exactly the meter's digits
// ("0.980"); a date, a time or a digit string as a JSON string; a 2007
// demand as {"value":1.2345,"time":"2026-12-21 01:02"} (time null when the
// meter has none recorded).
void AppendValueJson(std::string* out, const dlt645_value& v);

// RFC 3339 in UTC with milliseconds: "2026-12-21T01:02:03.456Z".
std::string UtcTime(std::chrono::system_clock::time_point t);

}  // namespace gw

#endif
