// dictionary.h - the data identifiers this project knows: name, format,
// unit and sign of each. It is the one table of identifiers; the library,
// the tools, the simulator and the gateway all read it.
//
// Names are stable, lower case with hyphens: "voltage-b",
// "energy-forward-t2", "energy-combined-prev3". The seven names of the
// compatibility reader are kept as aliases with their meaning of today
// (phase A for voltage, current, power, power-factor, reactive-power).
#ifndef DLT645_CORE_DICTIONARY_H
#define DLT645_CORE_DICTIONARY_H

#include <stdint.h>

#include "format.h"

namespace dlt645 {

constexpr int kNameLen = 32;

struct Entry {
  uint32_t di;  // DI3 DI2 DI1 DI0, DI3 in the top byte
  char name[kNameLen];
  Format format;
  const char* unit;  // "" for none
  bool is_signed;    // bit 7 of the most significant byte is a sign
};

int dictionary_size();
const Entry& dictionary_at(int i);  // in identifier order
const Entry* dictionary_find(uint32_t di);
// A name, an alias, or 8 hexadecimal digits DI3 first ("02010100") of an
// identifier in the table; null otherwise.
const Entry* dictionary_lookup(const char* name);

// The legacy names, in the compatibility reader's item order (1 to 7).
struct Alias {
  const char* name;
  uint32_t di;
};
int alias_count();
const Alias& alias_at(int i);

// 8 hexadecimal digits, DI3 first, into an identifier; false otherwise.
bool di_from_text(const char* text, uint32_t* di);
// An identifier as 8 upper-case hexadecimal digits and a zero.
void di_to_text(uint32_t di, char text[9]);

// Blocks: FF in DI1 or DI0 asks for the family in one exchange, and the
// reply is the members' fields in identifier order.
//   02 0x FF 00   an instantaneous quantity over phases (and the total)
//   00 0x FF 0y   an energy over total and tariffs 1, 2, ... of a period
//   00 0x 0y FF   an energy over the current and previous periods
// A meter with more tariffs than the table knows sends more fields after
// them; a meter with fewer sends fewer.
bool di_is_block(uint32_t di);
// The members of a block, in the order of the reply; returns their count
// (at most `max` are written).
int block_members(uint32_t block, const Entry** out, int max);
// The blocks that hold `di`, as many as `max` (an energy lies in two);
// returns their count.
int blocks_of(uint32_t di, uint32_t* out, int max);

}  // namespace dlt645

#endif
