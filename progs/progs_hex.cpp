// SPDX-License-Identifier: Apache-2.0
#include "progs_hex.h"

#include "dlt645api.h"

namespace progs {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kNibbleBits = 4;
constexpr unsigned kNibbleMask = 0xF;
constexpr int kDiDigits2007 = 8;
constexpr int kDiDigits1997 = 4;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

}  // namespace

std::string HexBytes(const unsigned char* bytes, size_t len) {
  std::string hex;
  // Three characters a byte, one more than needed, since no space precedes the first pair.
  hex.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) hex += ' ';
    hex += kHexDigits[bytes[i] >> kNibbleBits];
    hex += kHexDigits[bytes[i] & kNibbleMask];
  }
  return hex;
}

bool AllHex(const std::string& s) {
  for (char c : s)
    if (!IsHexDigit(c)) return false;
  return true;
}

bool IsHex(const std::string& s, size_t digits) {
  return s.size() == digits && AllHex(s);
}

std::string DiHex(int edition, uint32_t di) {
  // By hand, not snprintf: the status document writes one per value, tens
  // of thousands per request at a head-end. An identifier wider than its
  // edition's is written whole.
  int digits = edition == DLT645_EDITION_1997 ? kDiDigits1997 : kDiDigits2007;
  while (digits < kDiDigits2007 && (di >> (kNibbleBits * digits)) != 0)
    ++digits;
  std::string text(size_t(digits), '0');
  for (int i = 0; i < digits; ++i)
    text[size_t(digits - 1 - i)] =
        kHexDigits[(di >> (kNibbleBits * i)) & kNibbleMask];
  return text;
}

}  // namespace progs
