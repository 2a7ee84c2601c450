// SPDX-License-Identifier: Apache-2.0
// progs_json.h - JSON of what the library reads, as the programs write it:
// dlt645-read's --json rounds and the gateway's state messages and status
// document give numbers and time stamps alike.
//
// Build: progs_json.cpp (dlt645progs); dlt645api.h.
#ifndef DLT645_PROGS_JSON_H
#define DLT645_PROGS_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

#include "dlt645api.h"

namespace progs {

// Whether `text` is -?(0|[1-9][0-9]*)(\.[0-9]+)?, the form the library
// writes a number's digits in.
bool IsJsonNumber(const char* text);

// The value's number with its decimals ("%.*f"): a demand's value.
void AppendFixed(std::string* out, const dlt645_value& v);

// A number with exactly the meter's digits ("0.980"): its text, or the
// fixed form where the text is no JSON number.
void AppendNumber(std::string* out, const dlt645_value& v);

// A JSON string of `s`; bytes that are not UTF-8 become U+FFFD (each
// longest start of a sequence one), so that what a meter or a peer sent
// can never make the document invalid.
void AppendJsonString(std::string* out, std::string_view s);

// The same, as a text of its own.
std::string JsonString(std::string_view s);

// RFC 3339 in UTC with milliseconds, "2026-12-21T01:02:03.456Z", of a time
// in milliseconds since the epoch (before it too).
std::string UtcTime(int64_t ms_since_epoch);

// The system's time now, as UtcTime writes it.
std::string UtcNow();

}  // namespace progs

#endif
