// SPDX-License-Identifier: Apache-2.0
#include "value_json.h"

#include "progs_json.h"

namespace gw {

ValueJson ValueJsonOf(const dlt645_value& v) {
  ValueJson j;
  switch (v.kind) {
    case DLT645_TEXT:
      AppendJsonString(&j.value, v.text);
      break;
    case DLT645_DEMAND:
      j.demand = true;
      progs::AppendFixed(&j.value, v);
      // v.text holds a demand's time here, not its value as for DLT645_TEXT.
      if (*v.text) {
        AppendJsonString(&j.time, v.text);
      } else {
        j.time = "null";  // the meter has none recorded
      }
      break;
    default:
      // Kinds without a case are written as numbers, so a new textual kind needs its own.
      progs::AppendNumber(&j.value, v);
  }
  return j;
}

// Splices the texts in unescaped, since ValueJsonOf already made them JSON.
void AppendValueJson(std::string* out, const dlt645_value& v) {
  const ValueJson j = ValueJsonOf(v);
  if (!j.demand) {
    *out += j.value;
    return;
  }
  *out += "{\"value\":";
  *out += j.value;
  *out += ",\"time\":";
  *out += j.time;
  *out += '}';
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The cast truncates: 1.2349 s gives 1234, not 1235.
  return progs::UtcTime(
      duration_cast<milliseconds>(t.time_since_epoch()).count());
}

}  // namespace gw
