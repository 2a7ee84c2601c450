// SPDX-License-Identifier: Apache-2.0
#include "value_json.h"

#include "progs_json.h"

namespace gw {

void AppendValueJson(std::string* out, const dlt645_value& v) {
  switch (v.kind) {
    case DLT645_TEXT:
      AppendJsonString(out, v.text);
      return;
    case DLT645_DEMAND:
      *out += "{\"value\":";
      progs::AppendFixed(out, v);
      *out += ",\"time\":";
      if (*v.text) {
        AppendJsonString(out, v.text);
      } else {
        *out += "null";  // the meter has none recorded
      }
      *out += '}';
      return;
    default:
      progs::AppendNumber(out, v);
  }
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return progs::UtcTime(
      duration_cast<milliseconds>(t.time_since_epoch()).count());
}

}  // namespace gw
