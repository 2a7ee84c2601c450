#include "value_json.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace gw {

namespace {

// -?(0|[1-9][0-9]*)(\.[0-9]+)?: what the library writes for a number.
bool IsJsonNumber(const char* t) {
  if (*t == '-') ++t;
  if (*t == '0') {
    ++t;
  } else if (*t >= '1' && *t <= '9') {
    while (*t >= '0' && *t <= '9') ++t;
  } else {
    return false;
  }
  if (*t == '.') {
    ++t;
    if (*t < '0' || *t > '9') return false;
    while (*t >= '0' && *t <= '9') ++t;
  }
  return *t == '\0';
}

// The number with the value's decimals, as the meter sent its digits.
void AppendNumber(std::string* out, const dlt645_value& v, bool use_text) {
  if (use_text && IsJsonNumber(v.text)) {
    *out += v.text;
    return;
  }
  char text[64];
  snprintf(text, sizeof text, "%.*f", v.decimals, v.number);
  *out += text;
}

}  // namespace

void AppendJsonString(std::string* out, const std::string& s) {
  *out += nlohmann::json(s).dump(-1, ' ', false,
                                 nlohmann::json::error_handler_t::replace);
}

void AppendValueJson(std::string* out, const dlt645_value& v) {
  switch (v.kind) {
    case DLT645_TEXT:
      AppendJsonString(out, v.text);
      return;
    case DLT645_DEMAND:
      *out += "{\"value\":";
      AppendNumber(out, v, false);
      *out += ",\"time\":";
      if (*v.text) {
        AppendJsonString(out, v.text);
      } else {
        *out += "null";  // the meter has none recorded
      }
      *out += '}';
      return;
    default:
      AppendNumber(out, v, true);
  }
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t seconds = time_t(ms / 1000);
  int millis = int(ms % 1000);
  if (millis < 0) {
    millis += 1000;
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

}  // namespace gw
