// SPDX-License-Identifier: Apache-2.0
// progs_hex.h - hexadecimal text as the programs read and write it: frames
// in traces, identifiers, addresses.
//
// Build: progs_hex.cpp (dlt645progs).
#ifndef DLT645_PROGS_HEX_H
#define DLT645_PROGS_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace progs {

// Bytes as upper-case pairs with a space between: "68 AA 16".
std::string HexBytes(const unsigned char* bytes, size_t len);

// Whether every character of `s` is a hexadecimal digit (true for "").
bool AllHex(const std::string& s);

// Whether `s` is exactly `digits` hexadecimal digits.
bool IsHex(const std::string& s, size_t digits);

// An identifier in its edition's width (DLT645_EDITION_1997 or 2007),
// upper case: "02010100", "B611".
std::string DiHex(int edition, uint32_t di);

}  // namespace progs

#endif
