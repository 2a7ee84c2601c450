// SPDX-License-Identifier: Apache-2.0
// format.h - the value formats of DL/T 645 data fields (both editions): BCD
// digits, least significant byte first, with bit 7 of the most significant byte
// as the sign where the identifier has one.
#ifndef DLT645_CORE_FORMAT_H
#define DLT645_CORE_FORMAT_H

#include <stdint.h>

namespace dlt645 {

enum class Format : uint8_t {
  xxx_x,      // XXX.X          2 bytes
  xxx_xxx,    // XXX.XXX        3 bytes
  xx_xxxx,    // XX.XXXX        3 bytes
  x_xxx,      // X.XXX          2 bytes
  xx_xx,      // XX.XX          2 bytes
  xxxxxx_xx,  // XXXXXX.XX      4 bytes
  yymmddww,   // date and weekday (0 = Sunday), 4 bytes
  hhmmss,     // time of day, 3 bytes
  digits12,   // 12 BCD digits (an address, a meter number), 6 bytes
  demand,     // XX.XXXX kW, then the time YYMMDDhhmm, 8 bytes
  xxx,        // XXX            2 bytes (1997 voltages)
  mmddhhmm,   // a time of the year, 4 bytes (1997 demand times)
};

enum class ValueKind : uint8_t {
  number,  // a number with `decimals` digits after the point
  text,    // a date, a time or a digit string
  demand,  // a number and the time it was reached
};

struct FormatInfo {
  const char* name;  // as the standard writes it: "XXX.X", "YYMMDDWW"
  uint8_t bytes;     // width of the field on the line
  uint8_t decimals;  // digits after the point (numbers and demand)
  ValueKind kind;
};

const FormatInfo& format_info(Format f);

// Longest text a value formats to, with its terminating zero:
// "-999999.99", "2026-12-21", "23:59:59", "000000123456", "12-21 18:45",
// "79.9999 2026-12-21 23:59".
constexpr int kValueTextLen = 32;

struct Value {
  // Numbers and demand: the value. Dates: the weekday (0 = Sunday). Times
  // and digit strings: 0.
  double number;
  // Numbers: the value with the format's decimals, exactly as the digits
  // say ("231.4", "-0.500"). Dates "2026-12-21", times "01:02:03", digit
  // strings most significant first. Demand: the time, "2026-12-21 01:02",
  // or empty when none is recorded. A time of the year: "12-21 18:45", or
  // empty when none is recorded.
  char text[kValueTextLen];
};

enum class Decoded : uint8_t {
  ok,
  not_bcd,  // a digit is not decimal
  invalid,  // decimal digits, but a date or time that cannot be
};

// Decodes one field of `format_info(f).bytes` value bytes (offset removed).
// Dates (YYMMDD of the years 2000-2099, so every fourth year is a leap
// year) need a month 1-12 and a day of that month, times an hour below 24
// and minutes and seconds below 60; the weekday of YYMMDDWW is 0-6 and is
// not held against the date (meters get it wrong). A demand record of
// eight zero bytes is none recorded: ok, number 0, empty text; any other
// demand needs a possible time, whatever its value; so does a time of the
// year (MMDDhhmm, 29 February allowed), four zero bytes being none
// recorded. not_bcd comes before
// invalid. Anything but ok leaves number 0 and an empty text.
Decoded decode_value(Format f, bool is_signed, const uint8_t* bytes,
                     Value* out);

// Encodes `text` (the form decode_value writes; for demand "NUMBER TIME",
// "12.5 2026-12-21 14:30") into the field; false when it does not fit, is
// not of the format, or is a date or time that cannot be (the same rules
// as decoding). Numbers may have fewer decimals than the format, not more.
// Demand: a zero alone ("0", "0.0000") is none recorded, all eight bytes
// zero; another number needs its time. A time of the year: "" is none
// recorded.
bool encode_value(Format f, bool is_signed, const char* text, uint8_t* out);

// n BCD bytes, least significant first, into a number; bit 7 of the last
// byte is the sign when `is_signed`. False on a digit above 9.
bool bcd_to_int(const uint8_t* bytes, int n, bool is_signed, int64_t* out);

}  // namespace dlt645

#endif
