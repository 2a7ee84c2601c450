// SPDX-License-Identifier: Apache-2.0
#include "frame.h"

namespace dlt645 {

namespace {
// clang-format off
constexpr EditionInfo kEditions[] = {
    // read   follow-up  identifier  sequence  digits
    {0x11,    0x12,      4,          true,     8},  // 2007
    {0x01,    0x02,      2,          false,    4},  // 1997
};
// clang-format on
}  // namespace

const EditionInfo& edition_info(Edition e) {
  // The enumerator's value is the row index, so the rows of kEditions must stay in the order of
  // Edition: e2007 is 0, e1997 is 1.
  return kEditions[static_cast<int>(e)];
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t check_sum(const uint8_t* bytes, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) sum += bytes[i];
  // Only the low 8 bits are kept: 0x68 + 0xFE = 0x166 gives 0x66.
  return static_cast<uint8_t>(sum);
}

int build_request(const uint8_t addr[kAddrLen], uint8_t control,
                  const uint8_t* data, int data_len, int preamble,
                  uint8_t* out) {
  // Checked before the first write, so a refused request leaves `out` untouched.
  if (preamble < 0 || preamble > kMaxPreamble || data_len < 0 ||
      data_len > kMaxRequestData)
    return 0;
  int n = 0;
  for (int i = 0; i < preamble; ++i) out[n++] = kWakeUp;
  // The sum starts here, so the wake-up bytes stay out of it.
  const int start = n;
  out[n++] = kFrameStart;
  for (int i = 0; i < kAddrLen; ++i) out[n++] = addr[i];
  out[n++] = kFrameStart;
  out[n++] = control;
  out[n++] = static_cast<uint8_t>(data_len);
  // The addition wraps at 8 bits, 0xF0 becoming 0x23; the parser's subtraction wraps back. The sum
  // below covers these shifted bytes.
  for (int i = 0; i < data_len; ++i)
    out[n++] = static_cast<uint8_t>(data[i] + kDataOffset);
  out[n] = check_sum(out + start, n - start);
  ++n;
  out[n++] = kEndCode;
  return n;
}

bool address_from_text(const char* text, uint8_t addr[kAddrLen]) {
  if (text == nullptr) return false;
  uint8_t bytes[kAddrLen];
  for (int i = 0; i < kAddrLen; ++i) {
    const int high = hex_digit(text[2 * i]);
    // The second digit is read only after a good first one, so a text that ends early is not read
    // past its terminator.
    const int low = high < 0 ? -1 : hex_digit(text[2 * i + 1]);
    if (low < 0) return false;
    bytes[kAddrLen - 1 - i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (text[2 * kAddrLen] != '\0') return false;
  // `addr` changes only once the whole text has passed.
  for (int i = 0; i < kAddrLen; ++i) addr[i] = bytes[i];
  return true;
}

bool address_is_answerable(const uint8_t addr[kAddrLen]) {
  bool broadcast = true;
  for (int i = 0; i < kAddrLen; ++i) {
    const uint8_t b = addr[i];
    // Both halves of a byte must be decimal: 0x1A fails, while 0xAA passes as the wildcard.
    if (b != kWildcard && ((b >> 4) > 9 || (b & 0x0F) > 9)) return false;
    broadcast = broadcast && b == kBroadcast;
  }
  return !broadcast;
}

void address_to_text(const uint8_t addr[kAddrLen],
                     char text[2 * kAddrLen + 1]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < kAddrLen; ++i) {
    const uint8_t b = addr[kAddrLen - 1 - i];
    text[2 * i] = kHex[b >> 4];
    text[2 * i + 1] = kHex[b & 0x0F];
  }
  text[2 * kAddrLen] = '\0';
}

}  // namespace dlt645
