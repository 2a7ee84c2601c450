// SPDX-License-Identifier: Apache-2.0
// dictionary.h - the data identifiers this project knows, of both editions:
// name, format, unit and sign of each. It is the one table of identifiers;
// the library, the tools, the simulator and the gateway all read it.
//
// Names are stable, lower case with hyphens: "voltage-b",
// "energy-forward-t2", "energy-combined-prev3". The seven names of the
// compatibility reader are kept as aliases with their meaning of today
// (phase A for voltage, current, power, power-factor, reactive-power).
#ifndef DLT645_CORE_DICTIONARY_H
#define DLT645_CORE_DICTIONARY_H

#include <stdint.h>

#include "format.h"
#include "frame.h"

namespace dlt645 {

constexpr int kNameLen = 32;

struct Entry {
  uint32_t di;  // DI3 DI2 DI1 DI0, DI3 in the top byte
  char name[kNameLen];
  Format format;
  const char* unit;  // "" for none
  bool is_signed;    // bit 7 of the most significant byte is a sign
};

// Every function takes the edition whose table it reads (2007 when not
// given); identifiers of the two editions are different numbers that may
// coincide (0x9010 is not a 2007 identifier, but a 1997 one and a 2007 one
// can both be small), so an identifier is only ever read with its edition.
int dictionary_size(Edition ed = Edition::e2007);
const Entry& dictionary_at(int i, Edition ed = Edition::e2007);  // in order
const Entry* dictionary_find(uint32_t di, Edition ed = Edition::e2007);
// A name, an alias (2007's seven legacy names; in 1997 the same quantity
// where it has one), or the hexadecimal digits of an identifier in the
// table (8 for 2007, DI3 first: "02010100"; 4 for 1997: "B611"); null
// otherwise.
const Entry* dictionary_lookup(const char* name, Edition ed = Edition::e2007);

// The legacy names, in the compatibility reader's item order (1 to 7).
struct Alias {
  const char* name;
  uint32_t di;  // 2007
};
int alias_count();
const Alias& alias_at(int i);

// The edition's hexadecimal digits into an identifier; false otherwise.
bool di_from_text(const char* text, uint32_t* di, Edition ed = Edition::e2007);
// An identifier as the edition's upper-case hexadecimal digits and a zero.
void di_to_text(uint32_t di, char text[9], Edition ed = Edition::e2007);

// Blocks ask for a family in one exchange, and the reply is the members'
// fields in identifier order. 2007: FF in DI1 or DI0
//   02 0x FF 00   an instantaneous quantity over phases (and the total)
//   00 0x FF 0y   an energy over total and tariffs 1, 2, ... of a period
//   00 0x 0y FF   an energy over the current and previous periods
// 1997: F in the last digit
//   90 1F, 90 2F, 91 1F, 91 2F   an energy over total and tariffs 1 to 4
//   B6 1F ... B6 5F              a quantity over (total and) phases
// A meter with more tariffs than the table knows sends more fields after
// them; a meter with fewer sends fewer.
bool di_is_block(uint32_t di, Edition ed = Edition::e2007);
// The members of a block, in the order of the reply; returns their count
// (at most `max` are written).
int block_members(uint32_t block, const Entry** out, int max,
                  Edition ed = Edition::e2007);
// The blocks that hold `di`, as many as `max` (a 2007 energy lies in
// two); returns their count.
int blocks_of(uint32_t di, uint32_t* out, int max, Edition ed = Edition::e2007);

// The longest record of the edition's table on the line, in bytes: a
// field, or a block's members together. Counted on each call (only a
// reply that follows up asks), so that nothing is kept.
int longest_record(Edition ed = Edition::e2007);

}  // namespace dlt645

#endif
