// SPDX-License-Identifier: Apache-2.0
// value_json.h - a value as the gateway writes it in JSON: the state
// message (mqtt.cpp) and /status.json (status.cpp) both take the texts
// ValueJsonOf makes, so that one reading carries the same digits in both.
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

// The JSON texts of a value that was read. A number keeps exactly the
// meter's digits ("0.980", never re-read as a double: that wrote 5.000 as
// 5.0); a date, a time or a digit string is a JSON string; a 2007 demand
// has its number and its time (a JSON string, or null when the meter has
// none recorded).
struct ValueJson {
  std::string value;
  std::string time;  // a demand's only; empty for the others
  bool demand = false;
};
ValueJson ValueJsonOf(const dlt645_value& v);

// The value as the state message writes it: ValueJsonOf's value, a demand
// as {"value":1.2345,"time":"2026-12-21 01:02"}.
void AppendValueJson(std::string* out, const dlt645_value& v);

// RFC 3339 in UTC with milliseconds: "2026-12-21T01:02:03.456Z".
std::string UtcTime(std::chrono::system_clock::time_point t);

}  // namespace gw

#endif
