// SPDX-License-Identifier: Apache-2.0
// errors.cpp - the error codes' names and sentences, and the meter's
// error byte in words.

#include <stdio.h>
#include <string.h>

#include "dlt645api.h"
#include "frame.h"
#include "parser.h"

using namespace dlt645;

namespace {

// Error texts, indexed by -code.

struct ErrorText {
  const char* name;
  const char* sentence;
};
// A row's position is its code: row 2 answers for code -2. A row put anywhere but at the end
// shifts the texts of every code after it.
constexpr ErrorText kErrors[] = {
    {"ok", "success"},
    {"argument", "bad argument"},
    {"timeout", "timeout: no reply"},
    {"gap", "silence between bytes"},
    {"bound", "exchange bound exceeded"},
    {"check-sum", "check sum error"},
    {"bad-frame", "bad frame"},
    {"abnormal", "abnormal reply"},
    {"hang-up", "hang-up: the line is gone"},
    {"io", "I/O error"},
    {"not-bcd", "value is not BCD"},
    {"not-connected", "not connected"},
    {"unknown", "unknown identifier"},
    {"rs485", "RS-485 mode not supported by the port"},
    {"bad-date", "not a valid date"},
    {"not-ours", "frames heard, none from the addressed meter"},
    {"host", "host name not resolved"},
    {"port", "missing or impossible port"},
    {"absent", "not in the meter's block reply"},
    {"silent", "the meter stays silent on this identifier"},
    {"no-peer", "no DTU connected"},
    {"canceled", "canceled by the caller"},
    {"busy", "context in use by another call"},
    {"in-progress", "the operation goes on"},
    {"babbling", "the line never fell quiet: far more bytes than a reply"},
    {"endless-chain",
     "follow-up frames past the longest record the dictionary knows"},
    {"collision", "replies of several meters collided"},
};
constexpr int kErrorCount = sizeof kErrors / sizeof kErrors[0];

// Null for a positive code and for one past the table; both callers turn that into a fixed
// fallback text, so they return no null. With 27 rows, -26 finds the last one and -27 gives null.
const ErrorText* error_text(int code) {
  return code <= 0 && -code < kErrorCount ? &kErrors[-code] : nullptr;
}

// The meter's error byte, bit by bit, in the order a description names
// them.
struct MeterError {
  uint8_t bit;
  const char* text;
};
constexpr MeterError kMeterErrors[] = {
    {kErrNoData, "no requested data"},
    {kErrPassword, "password wrong or not authorised"},
    {kErrSpeed, "speed cannot be changed"},
    {kErrYearZones, "too many yearly time zones"},
    {kErrDayPeriods, "too many daily periods"},
    {kErrTariffs, "too many tariffs"},
    {kErrOther, "other error"},
};

// What an abnormal reply without its error byte said: nothing more.
constexpr char kNoErrorByteText[] = "no error byte came";
// The functions below compare with the API's constant, so it has to equal the library's own.
static_assert(DLT645_NO_ERROR_BYTE == kNoErrorByte, "one value for none");

}  // namespace

extern "C" {

const char* dlt645_strerror(int code) {
  const ErrorText* t = error_text(code);
  return t != nullptr ? t->sentence : "unknown error";
}

const char* dlt645_error_name(int code) {
  const ErrorText* t = error_text(code);
  return t != nullptr ? t->name : "error";
}

// One text only: with several bits set, the first match in table order wins, whereas
// dlt645_describe lists them all.
const char* dlt645_meter_error_text(int error_byte) {
  // Tested before the bits, so that the marker for a missing byte is not read as a set of error
  // bits.
  if (error_byte == DLT645_NO_ERROR_BYTE) return kNoErrorByteText;
  for (const MeterError& m : kMeterErrors)
    if (error_byte & m.bit) return m.text;
  return "unspecified error";
}

char* dlt645_describe(int code, int meter_error, int sys_errno, char* buf,
                      size_t len) {
  // Without room for even the terminating zero nothing is written, and buf goes back as it came.
  if (buf == nullptr || len == 0) return buf;
  if (code == DLT645_EABNORMAL && meter_error == DLT645_NO_ERROR_BYTE) {
    snprintf(buf, len, "%s: %s", dlt645_strerror(code), kNoErrorByteText);
  } else if (code == DLT645_EABNORMAL) {
    // Every bit the meter set, then the byte itself.
    int n = snprintf(buf, len, "%s: ", dlt645_strerror(code));
    const char* sep = "";
    bool named = false;
    for (const MeterError& m : kMeterErrors) {
      if (!(meter_error & m.bit)) continue;
      // snprintf returns the length it wanted, so n can pass len, and the size left would then
      // wrap around. With len 20, the 16 characters of the prefix leave 4 bytes; a 17-character
      // text is cut and makes n 33, and every later append is skipped.
      if (n >= 0 && size_t(n) < len)
        n += snprintf(buf + n, len - size_t(n), "%s%s", sep, m.text);
      sep = ", ";
      named = true;
    }
    if (n >= 0 && size_t(n) < len)
      snprintf(buf + n, len - size_t(n), "%s (error byte 0x%02X)",
               named ? "" : "unspecified error", unsigned(meter_error & 0xFF));
  } else if (code == DLT645_EIO) {
    char text[128];
    // The result is used as a pointer, which needs the GNU strerror_r; that one may return a
    // string of its own and leave the text buffer unused.
    const char* sys = strerror_r(sys_errno, text, sizeof text);
    snprintf(buf, len, "%s: %s", dlt645_strerror(code), sys);
  } else {
    snprintf(buf, len, "%s", dlt645_strerror(code));
  }
  return buf;
}

}  // extern "C"
