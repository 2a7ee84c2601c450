// SPDX-License-Identifier: Apache-2.0
#include "format.h"

#include <string.h>

namespace dlt645 {

namespace {

constexpr uint8_t kSignBit = 0x80;

// Indexed by Format.
constexpr FormatInfo kFormats[] = {
    {"XXX.X", 2, 1, ValueKind::number},
    {"XXX.XXX", 3, 3, ValueKind::number},
    {"XX.XXXX", 3, 4, ValueKind::number},
    {"X.XXX", 2, 3, ValueKind::number},
    {"XX.XX", 2, 2, ValueKind::number},
    {"XXXXXX.XX", 4, 2, ValueKind::number},
    {"YYMMDDWW", 4, 0, ValueKind::text},
    {"hhmmss", 3, 0, ValueKind::text},
    {"NNNNNNNNNNNN", 6, 0, ValueKind::text},
    {"XX.XXXX YYMMDDhhmm", 8, 4, ValueKind::demand},
    {"XXX", 2, 0, ValueKind::number},
    {"MMDDhhmm", 4, 0, ValueKind::text},
};
static_assert(sizeof kFormats / sizeof kFormats[0] ==
                  static_cast<int>(Format::mmddhhmm) + 1,
              "a row for every format");

// Two decimal digits of one BCD byte, or -1.
int bcd_byte(uint8_t b) {
  const int high = b >> 4, low = b & 0x0F;
  return high > 9 || low > 9 ? -1 : high * 10 + low;
}

// Digits of n bytes, most significant first, into `out` (2n characters).
bool digits_of(const uint8_t* bytes, int n, char* out) {
  for (int i = 0; i < n; ++i) {
    const int v = bcd_byte(bytes[n - 1 - i]);
    if (v < 0) return false;
    out[2 * i] = static_cast<char>('0' + v / 10);
    out[2 * i + 1] = static_cast<char>('0' + v % 10);
  }
  return true;
}

// A number's text from its digits: sign, integer part without leading
// zeros (one zero at least), point, decimals.
void number_text(const char* digits, int n_digits, int decimals, bool negative,
                 char* out) {
  int start = 0;
  while (start < n_digits - decimals - 1 && digits[start] == '0') ++start;
  int k = 0;
  if (negative) out[k++] = '-';
  for (int i = start; i < n_digits; ++i) {
    if (i == n_digits - decimals) out[k++] = '.';
    out[k++] = digits[i];
  }
  out[k] = '\0';
}

bool decode_number(const uint8_t* bytes, int n, int decimals, bool is_signed,
                   Value* out) {
  uint8_t copy[8];
  memcpy(copy, bytes, n);
  bool negative = false;
  if (is_signed && (copy[n - 1] & kSignBit)) {
    negative = true;
    copy[n - 1] &= static_cast<uint8_t>(~kSignBit);
  }
  char digits[16];
  if (!digits_of(copy, n, digits)) return false;
  int64_t v = 0;
  for (int i = 0; i < 2 * n; ++i) v = v * 10 + (digits[i] - '0');
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  out->number = static_cast<double>(negative ? -v : v) / scale;
  // A negative zero is written without its sign.
  number_text(digits, 2 * n, decimals, negative && v != 0, out->text);
  return true;
}

// Digit pairs of a date or time field, most significant first.
bool pairs_of(const uint8_t* bytes, int n, int* out) {
  for (int i = 0; i < n; ++i) {
    out[i] = bcd_byte(bytes[n - 1 - i]);
    if (out[i] < 0) return false;
  }
  return true;
}

// Parses a decimal number with at most `decimals` digits after the point
// into its digits scaled by 10^decimals.
bool parse_number(const char* text, int decimals, bool* negative,
                  uint64_t* scaled) {
  const char* c = text;
  *negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  uint64_t v = 0;
  int digits = 0, after = -1;
  for (; *c != '\0'; ++c) {
    if (*c == '.' && after < 0) {
      after = 0;
      continue;
    }
    if (*c < '0' || *c > '9') return false;
    if (after >= 0 && ++after > decimals) return false;
    if (++digits > 18) return false;
    v = v * 10 + uint64_t(*c - '0');
  }
  // Scaled to the decimals, the number must still fit 18 digits (64 bits
  // hold 19): a longer text is too large for any field anyway.
  const int missing = decimals - (after < 0 ? 0 : after);
  if (digits == 0 || digits + missing > 18) return false;
  for (int i = 0; i < missing; ++i) v *= 10;
  *scaled = v;
  return true;
}

void put_digits(uint64_t v, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    const int low = int(v % 10);
    v /= 10;
    const int high = int(v % 10);
    v /= 10;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
}

bool encode_number(const char* text, int n, int decimals, bool is_signed,
                   uint8_t* out) {
  bool negative = false;
  uint64_t v = 0;
  if (!parse_number(text, decimals, &negative, &v)) return false;
  if (negative && v != 0 && !is_signed) return false;
  // A signed field keeps bit 7 of its top byte for the sign: the top digit
  // is at most 7.
  uint64_t limit = is_signed ? 8 : 10;
  for (int i = 1; i < 2 * n; ++i) limit *= 10;
  if (v >= limit) return false;
  put_digits(v, n, out);
  if (negative && v != 0) out[n - 1] |= kSignBit;
  return true;
}

// Reads `count` numbers of two digits separated by the characters in
// `seps` ("--" for 26-12-21, with the century before it).
bool parse_pairs(const char* text, const char* seps, int count, int* out) {
  const char* c = text;
  for (int i = 0; i < count; ++i) {
    if (c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9') return false;
    out[i] = (c[0] - '0') * 10 + (c[1] - '0');
    c += 2;
    if (i + 1 < count) {
      if (*c != seps[i]) return false;
      ++c;
    }
  }
  return *c == '\0';
}

// Writes `count` numbers of two digits separated by the characters in
// `seps`, after `prefix`, as parse_pairs reads them.
void pairs_text(const char* prefix, const int* pairs, const char* seps,
                int count, char* out) {
  while (*prefix != '\0') *out++ = *prefix++;
  for (int i = 0; i < count; ++i) {
    *out++ = static_cast<char>('0' + pairs[i] / 10);
    *out++ = static_cast<char>('0' + pairs[i] % 10);
    if (i + 1 < count) *out++ = seps[i];
  }
  *out = '\0';
}

void put_pairs(const int* pairs, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i)
    out[n - 1 - i] = static_cast<uint8_t>((pairs[i] / 10) << 4 | pairs[i] % 10);
}

// Day of the week for a date of this century (0 = Sunday).
int weekday(int year, int month, int day) {
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] +
          day) %
         7;
}

// Years are 2000-2099: every fourth one is a leap year, 2000 included.
bool possible_date(int yy, int mm, int dd) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mm < 1 || mm > 12 || dd < 1 || dd > kDays[mm - 1]) return false;
  return mm != 2 || dd < 29 || yy % 4 == 0;
}

// A day of a month in a year not given: 29 February may be.
bool possible_day(int mm, int dd) { return possible_date(0, mm, dd); }

bool possible_time(int hh, int mm, int ss) {
  return hh < 24 && mm < 60 && ss < 60;
}

// "2026-12-21" into YY MM DD; "20" is the only century.
bool parse_date(const char* text, int* ymd) {
  if (strncmp(text, "20", 2) != 0) return false;
  return parse_pairs(text + 2, "--", 3, ymd) &&
         possible_date(ymd[0], ymd[1], ymd[2]);
}

// Demand and time, or a zero alone: none recorded.
bool encode_demand(const char* text, bool is_signed, uint8_t* out) {
  const int decimals = format_info(Format::demand).decimals;
  const char* space = strchr(text, ' ');
  if (space == nullptr) {
    if (!encode_number(text, 3, decimals, is_signed, out) ||
        (out[0] | out[1] | out[2]) != 0)
      return false;
    memset(out + 3, 0, 5);
    return true;
  }
  if (space - text >= kValueTextLen) return false;
  char number[kValueTextLen];
  memcpy(number, text, size_t(space - text));
  number[space - text] = '\0';
  if (strlen(space + 1) != 16 || space[11] != ' ') return false;
  char date[11];
  memcpy(date, space + 1, 10);
  date[10] = '\0';
  int p[5];
  if (!parse_date(date, p) || !parse_pairs(space + 12, ":", 2, p + 3) ||
      !possible_time(p[3], p[4], 0))
    return false;
  if (!encode_number(number, 3, decimals, is_signed, out)) return false;
  put_pairs(p, 5, out + 3);
  return true;
}

Decoded decode_field(Format f, bool is_signed, const uint8_t* bytes,
                     Value* out) {
  const FormatInfo& info = format_info(f);
  int p[5];
  switch (f) {
    case Format::yymmddww:  // WW DD MM YY on the line
      if (!pairs_of(bytes, 4, p)) return Decoded::not_bcd;
      if (!possible_date(p[0], p[1], p[2]) || p[3] > 6) return Decoded::invalid;
      pairs_text("20", p, "--", 3, out->text);
      out->number = p[3];
      return Decoded::ok;
    case Format::hhmmss:
      if (!pairs_of(bytes, 3, p)) return Decoded::not_bcd;
      if (!possible_time(p[0], p[1], p[2])) return Decoded::invalid;
      pairs_text("", p, "::", 3, out->text);
      out->number = 0;
      return Decoded::ok;
    case Format::digits12:
      if (!digits_of(bytes, 6, out->text)) return Decoded::not_bcd;
      out->text[12] = '\0';
      out->number = 0;
      return Decoded::ok;
    case Format::demand: {  // demand (3 bytes), then YYMMDDhhmm (5 bytes)
      uint8_t any = 0;
      for (int i = 0; i < 8; ++i) any |= bytes[i];
      if (any == 0) {  // none recorded
        out->number = 0;
        out->text[0] = '\0';
        return Decoded::ok;
      }
      Value demand;
      if (!decode_number(bytes, 3, info.decimals, is_signed, &demand) ||
          !pairs_of(bytes + 3, 5, p))
        return Decoded::not_bcd;
      if (!possible_date(p[0], p[1], p[2]) || !possible_time(p[3], p[4], 0))
        return Decoded::invalid;
      out->number = demand.number;
      pairs_text("20", p, "-- :", 5, out->text);
      return Decoded::ok;
    }
    case Format::mmddhhmm: {
      if ((bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0) {  // none
        out->number = 0;
        out->text[0] = '\0';
        return Decoded::ok;
      }
      if (!pairs_of(bytes, 4, p)) return Decoded::not_bcd;
      if (!possible_day(p[0], p[1]) || !possible_time(p[2], p[3], 0))
        return Decoded::invalid;
      pairs_text("", p, "- :", 4, out->text);
      out->number = 0;
      return Decoded::ok;
    }
    default:
      return decode_number(bytes, info.bytes, info.decimals, is_signed, out)
                 ? Decoded::ok
                 : Decoded::not_bcd;
  }
}

}  // namespace

const FormatInfo& format_info(Format f) {
  return kFormats[static_cast<int>(f)];
}

bool bcd_to_int(const uint8_t* bytes, int n, bool is_signed, int64_t* out) {
  int64_t v = 0;
  bool negative = false;
  for (int i = n - 1; i >= 0; --i) {
    uint8_t b = bytes[i];
    if (i == n - 1 && is_signed && (b & kSignBit)) {
      negative = true;
      b &= static_cast<uint8_t>(~kSignBit);
    }
    const int pair = bcd_byte(b);
    if (pair < 0) return false;
    v = v * 100 + pair;
  }
  *out = negative ? -v : v;
  return true;
}

Decoded decode_value(Format f, bool is_signed, const uint8_t* bytes,
                     Value* out) {
  const Decoded d = decode_field(f, is_signed, bytes, out);
  if (d != Decoded::ok) {
    out->number = 0;
    out->text[0] = '\0';
  }
  return d;
}

bool encode_value(Format f, bool is_signed, const char* text, uint8_t* out) {
  const FormatInfo& info = format_info(f);
  int p[4];
  switch (f) {
    case Format::yymmddww:
      if (!parse_date(text, p)) return false;
      p[3] = weekday(2000 + p[0], p[1], p[2]);
      put_pairs(p, 4, out);
      return true;
    case Format::hhmmss:
      if (!parse_pairs(text, "::", 3, p) || !possible_time(p[0], p[1], p[2]))
        return false;
      put_pairs(p, 3, out);
      return true;
    case Format::digits12:
      if (strlen(text) != 12) return false;
      for (int i = 0; i < 12; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
      for (int i = 0; i < 6; ++i)
        out[5 - i] = static_cast<uint8_t>((text[2 * i] - '0') << 4 |
                                          (text[2 * i + 1] - '0'));
      return true;
    case Format::demand:
      return encode_demand(text, is_signed, out);
    case Format::mmddhhmm:
      if (text[0] == '\0') {
        memset(out, 0, 4);
        return true;
      }
      if (!parse_pairs(text, "- :", 4, p) || !possible_day(p[0], p[1]) ||
          !possible_time(p[2], p[3], 0))
        return false;
      put_pairs(p, 4, out);
      return true;
    default:
      return encode_number(text, info.bytes, info.decimals, is_signed, out);
  }
}

}  // namespace dlt645
