// SPDX-License-Identifier: Apache-2.0
#include "dictionary.h"

#include <string.h>

#include "frame.h"

namespace dlt645 {

namespace {

// Single quantities, in identifier order.
struct Row {
  // The lists are copied in the order written, so a new row must go where its identifier keeps the
  // sequence rising.
  uint32_t di;
  const char* name;
  Format format;
  const char* unit;
  bool is_signed;
};

// clang-format off
constexpr Row kDemandRows[] = {
    {0x01010000, "max-demand-forward",   Format::demand,   "kW",  false},
};
constexpr Row kInstantRows[] = {
    {0x02010100, "voltage-a",            Format::xxx_x,    "V",    false},
    {0x02010200, "voltage-b",            Format::xxx_x,    "V",    false},
    {0x02010300, "voltage-c",            Format::xxx_x,    "V",    false},
    {0x02020100, "current-a",            Format::xxx_xxx,  "A",    true},
    {0x02020200, "current-b",            Format::xxx_xxx,  "A",    true},
    {0x02020300, "current-c",            Format::xxx_xxx,  "A",    true},
    {0x02030000, "power-total",          Format::xx_xxxx,  "kW",   true},
    {0x02030100, "power-a",              Format::xx_xxxx,  "kW",   true},
    {0x02030200, "power-b",              Format::xx_xxxx,  "kW",   true},
    {0x02030300, "power-c",              Format::xx_xxxx,  "kW",   true},
    {0x02040000, "reactive-power-total", Format::xx_xxxx,  "kvar", true},
    {0x02040100, "reactive-power-a",     Format::xx_xxxx,  "kvar", true},
    {0x02040200, "reactive-power-b",     Format::xx_xxxx,  "kvar", true},
    {0x02040300, "reactive-power-c",     Format::xx_xxxx,  "kvar", true},
    {0x02050000, "apparent-power-total", Format::xx_xxxx,  "kVA",  true},
    {0x02050100, "apparent-power-a",     Format::xx_xxxx,  "kVA",  true},
    {0x02050200, "apparent-power-b",     Format::xx_xxxx,  "kVA",  true},
    {0x02050300, "apparent-power-c",     Format::xx_xxxx,  "kVA",  true},
    {0x02060000, "power-factor-total",   Format::x_xxx,    "",     true},
    {0x02060100, "power-factor-a",       Format::x_xxx,    "",     true},
    {0x02060200, "power-factor-b",       Format::x_xxx,    "",     true},
    {0x02060300, "power-factor-c",       Format::x_xxx,    "",     true},
    {0x02070100, "phase-angle-a",        Format::xxx_x,    "°",    false},
    {0x02070200, "phase-angle-b",        Format::xxx_x,    "°",    false},
    {0x02070300, "phase-angle-c",        Format::xxx_x,    "°",    false},
    {0x02800001, "current-neutral",      Format::xxx_xxx,  "A",    true},
    {0x02800002, "frequency",            Format::xx_xx,    "Hz",   false},
};
// These identifiers lie above all those of the instant rows, so this list has to be appended last.
constexpr Row kParameterRows[] = {
    {0x04000101, "date",                 Format::yymmddww, "",     false},
    {0x04000102, "time",                 Format::hhmmss,   "",     false},
    {0x04000401, "meter-address",        Format::digits12, "",     false},
    {0x04000402, "meter-number",         Format::digits12, "",     false},
};

// The 1997 edition: two-byte identifiers DI1 DI0, the names of 2007 where
// the quantity is the same. Its fields are narrower; the sign rule of 2007
// holds where the field has room for it (powers, power factors), not for
// currents (XX.XX would stop at 79.99 A).
constexpr Row kRows1997[] = {
    {0x9010, "energy-forward",             Format::xxxxxx_xx, "kWh",   false},
    {0x9011, "energy-forward-t1",          Format::xxxxxx_xx, "kWh",   false},
    {0x9012, "energy-forward-t2",          Format::xxxxxx_xx, "kWh",   false},
    {0x9013, "energy-forward-t3",          Format::xxxxxx_xx, "kWh",   false},
    {0x9014, "energy-forward-t4",          Format::xxxxxx_xx, "kWh",   false},
    {0x9020, "energy-reverse",             Format::xxxxxx_xx, "kWh",   false},
    {0x9021, "energy-reverse-t1",          Format::xxxxxx_xx, "kWh",   false},
    {0x9022, "energy-reverse-t2",          Format::xxxxxx_xx, "kWh",   false},
    {0x9023, "energy-reverse-t3",          Format::xxxxxx_xx, "kWh",   false},
    {0x9024, "energy-reverse-t4",          Format::xxxxxx_xx, "kWh",   false},
    {0x9110, "energy-reactive-forward",    Format::xxxxxx_xx, "kvarh", false},
    {0x9111, "energy-reactive-forward-t1", Format::xxxxxx_xx, "kvarh", false},
    {0x9112, "energy-reactive-forward-t2", Format::xxxxxx_xx, "kvarh", false},
    {0x9113, "energy-reactive-forward-t3", Format::xxxxxx_xx, "kvarh", false},
    {0x9114, "energy-reactive-forward-t4", Format::xxxxxx_xx, "kvarh", false},
    {0x9120, "energy-reactive-reverse",    Format::xxxxxx_xx, "kvarh", false},
    {0x9121, "energy-reactive-reverse-t1", Format::xxxxxx_xx, "kvarh", false},
    {0x9122, "energy-reactive-reverse-t2", Format::xxxxxx_xx, "kvarh", false},
    {0x9123, "energy-reactive-reverse-t3", Format::xxxxxx_xx, "kvarh", false},
    {0x9124, "energy-reactive-reverse-t4", Format::xxxxxx_xx, "kvarh", false},
    {0xA010, "max-demand-forward",         Format::xx_xxxx,   "kW",    false},
    {0xB010, "max-demand-forward-time",    Format::mmddhhmm,  "",      false},
    {0xB611, "voltage-a",                  Format::xxx,       "V",     false},
    {0xB612, "voltage-b",                  Format::xxx,       "V",     false},
    {0xB613, "voltage-c",                  Format::xxx,       "V",     false},
    {0xB621, "current-a",                  Format::xx_xx,     "A",     false},
    {0xB622, "current-b",                  Format::xx_xx,     "A",     false},
    {0xB623, "current-c",                  Format::xx_xx,     "A",     false},
    {0xB630, "power-total",                Format::xx_xxxx,   "kW",    true},
    {0xB631, "power-a",                    Format::xx_xxxx,   "kW",    true},
    {0xB632, "power-b",                    Format::xx_xxxx,   "kW",    true},
    {0xB633, "power-c",                    Format::xx_xxxx,   "kW",    true},
    {0xB640, "reactive-power-total",       Format::xx_xx,     "kvar",  true},
    {0xB641, "reactive-power-a",           Format::xx_xx,     "kvar",  true},
    {0xB642, "reactive-power-b",           Format::xx_xx,     "kvar",  true},
    {0xB643, "reactive-power-c",           Format::xx_xx,     "kvar",  true},
    {0xB650, "power-factor-total",         Format::x_xxx,     "",      true},
    {0xB651, "power-factor-a",             Format::x_xxx,     "",      true},
    {0xB652, "power-factor-b",             Format::x_xxx,     "",      true},
    {0xB653, "power-factor-c",             Format::x_xxx,     "",      true},
    {0xC010, "date",                       Format::yymmddww,  "",      false},
    {0xC011, "time",                       Format::hhmmss,    "",      false},
    {0xC032, "meter-number",               Format::digits12,  "",      false},
};

// Energies (DI3 00): DI2 the kind, DI1 total (00) or tariff n, DI0 the
// current period (00) or the n-th previous settlement.
struct EnergyKind {
  uint8_t di2;
  const char* name;
  const char* unit;
  bool is_signed;  // the combined energies can run backwards
};
// Kinds must stay in rising order of their byte, because the outermost loop of build() walks this
// list and the energies have to come out sorted.
constexpr EnergyKind kEnergyKinds[] = {
    {0x00, "energy-combined",  "kWh",   true},
    {0x01, "energy-forward",   "kWh",   false},
    {0x02, "energy-reverse",   "kWh",   false},
    {0x03, "energy-reactive1", "kvarh", true},
    {0x04, "energy-reactive2", "kvarh", true},
};
// clang-format on
constexpr int kTariffs = 4;       // DI1 01 to 04
// The period is counted in plain binary, not BCD, so the twelfth settlement is 0x0C.
constexpr int kSettlements = 12;  // DI0 01 to 0C

// A bare quantity stands for one particular row: "current", "voltage" and "power" mean phase a,
// while "energy", "power-factor" and "reactive-power" mean the total. The values are identifiers
// of 2007 whatever edition is asked for.
constexpr Alias kAliases[] = {
    {"energy", 0x00000000},         {"current", 0x02020100},
    {"voltage", 0x02010100},        {"power", 0x02030100},
    {"power-factor", 0x02060100},   {"frequency", 0x02800002},
    {"reactive-power", 0x02040100},
};

// Taking the array by reference lets the compiler deduce its length; a plain pointer would not
// compile here.
template <int N>
constexpr int count_of(const Row (&)[N]) {
  return N;
}

// 5 kinds times 5 tariff values (total and 4) times 13 periods (current and 12) make 325 rows.
constexpr int kEnergyRows = int(sizeof kEnergyKinds / sizeof kEnergyKinds[0]) *
                            (1 + kTariffs) * (1 + kSettlements);
// 325 energies, 1 demand, 27 instant and 4 parameter rows make 357. The sum must equal what
// build() writes: a row too many is an out-of-bounds write that stops compilation, and one too few
// leaves a zero identifier at the end, which fails the order check.
constexpr int kSize = kEnergyRows + count_of(kDemandRows) +
                      count_of(kInstantRows) + count_of(kParameterRows);

// An array cannot be returned from a function, so it is wrapped in a struct that can.
template <int N>
struct Table {
  Entry rows[N];
};

// Writes from position *at and moves it on, so calls can be chained to build one name. A name that
// would not fit is cut at kNameLen - 1 characters, which keeps room for the terminator.
constexpr void append(char* dst, int* at, const char* s) {
  while (*s != '\0' && *at < kNameLen - 1) dst[(*at)++] = *s++;
  dst[*at] = '\0';
}

// Digits are collected lowest first and then written backwards: 12 gives '2', '1' and comes out as
// "12". The do loop makes 0 print as one digit. Only the last three digits of a larger number
// would survive; the callers pass at most 12.
constexpr void append_number(char* dst, int* at, int n) {
  char digits[4] = {0, 0, 0, 0};
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && k < 3);
  while (k > 0 && *at < kNameLen - 1) dst[(*at)++] = digits[--k];
  dst[*at] = '\0';
}

// The name is copied into the entry, while the unit stays a pointer to the string literal, which
// lives as long as the program.
constexpr Entry from_row(const Row& r) {
  Entry e{r.di, {}, r.format, r.unit, r.is_signed};
  int at = 0;
  append(e.name, &at, r.name);
  return e;
}

// The write position *n is shared by successive calls, so each list continues where the one before
// ended.
template <int S, int N>
constexpr void add_rows(Table<S>* t, int* n, const Row (&rows)[N]) {
  for (const Row& r : rows) t->rows[(*n)++] = from_row(r);
}

// Kind, tariff and period are nested from the highest byte to the lowest, so the energies come out
// in rising order without a sort.
constexpr Table<kSize> build() {
  Table<kSize> t{};
  int n = 0;
  for (const EnergyKind& k : kEnergyKinds) {
    for (int tariff = 0; tariff <= kTariffs; ++tariff) {
      for (int period = 0; period <= kSettlements; ++period) {
        Entry& e = t.rows[n++];
        // Kind 01, tariff 2 and period 3 give 0x00010203, named "energy-forward-t2-prev3" by the
        // steps below.
        e.di = uint32_t(k.di2) << 16 | uint32_t(tariff) << 8 | uint32_t(period);
        e.format = Format::xxxxxx_xx;
        e.unit = k.unit;
        e.is_signed = k.is_signed;
        int at = 0;
        append(e.name, &at, k.name);
        // The total and the current period add no suffix, so the plain kind name means the current
        // total.
        if (tariff > 0) {
          append(e.name, &at, "-t");
          append_number(e.name, &at, tariff);
        }
        if (period > 0) {
          append(e.name, &at, "-prev");
          append_number(e.name, &at, period);
        }
      }
    }
  }
  // The top byte is 00 for the energies, then 01, 02 and 04 for these lists; another order of
  // calls would break the sorting.
  add_rows(&t, &n, kDemandRows);
  add_rows(&t, &n, kInstantRows);
  add_rows(&t, &n, kParameterRows);
  return t;
}

constexpr int kSize1997 = count_of(kRows1997);

constexpr Table<kSize1997> build_1997() {
  Table<kSize1997> t{};
  int n = 0;
  add_rows(&t, &n, kRows1997);
  return t;
}

constexpr Table<kSize> kTable = build();
constexpr Table<kSize1997> kTable1997 = build_1997();

// Identifiers strictly increasing: dictionary_find searches by halves, and
// a block's members come in the order of its reply.
template <int N>
constexpr bool in_identifier_order(const Table<N>& t) {
  // Equal neighbours fail as well, so an identifier entered twice stops the build.
  for (int i = 1; i < N; ++i)
    if (t.rows[i - 1].di >= t.rows[i].di) return false;
  return true;
}
static_assert(in_identifier_order(kTable),
              "dictionary rows out of identifier order");
static_assert(in_identifier_order(kTable1997),
              "1997 dictionary rows out of identifier order");

// Block families: the digits that are all ones (F) in the block's
// identifier, and the identifiers they range over.
struct BlockFamily {
  uint32_t mask;   // the bits that must equal `match`
  uint32_t match;  // with the ranging digits all ones
  uint32_t range;  // the ranging digits: a byte (2007) or a digit (1997)
};
// A full mask names one exact block; the last two patterns leave some bytes free. 0x0001FF00
// masked with 0xFF00FF00 is 0x0000FF00, so it is the tariff block of kind 01 for the current
// period.
constexpr BlockFamily kBlockFamilies[] = {
    {0xFFFFFFFF, 0x0201FF00, 0xFF00},
    {0xFFFFFFFF, 0x0202FF00, 0xFF00},
    {0xFFFFFFFF, 0x0203FF00, 0xFF00},
    {0xFFFFFFFF, 0x0204FF00, 0xFF00},
    {0xFFFFFFFF, 0x0205FF00, 0xFF00},
    {0xFFFFFFFF, 0x0206FF00, 0xFF00},
    {0xFFFFFFFF, 0x0207FF00, 0xFF00},
    {0xFF00FF00, 0x0000FF00, 0xFF00},  // energy over tariffs, any kind, period
    {0xFF0000FF, 0x000000FF, 0x00FF},  // energy over periods, any kind, tariff
};
// 1997: F in the last digit reads the total and tariffs of an energy, or
// a quantity over its total and phases.
constexpr BlockFamily kBlockFamilies1997[] = {
    {0xFFFFFFFF, 0x901F, 0x000F}, {0xFFFFFFFF, 0x902F, 0x000F},
    {0xFFFFFFFF, 0x911F, 0x000F}, {0xFFFFFFFF, 0x912F, 0x000F},
    {0xFFFFFFFF, 0xB61F, 0x000F}, {0xFFFFFFFF, 0xB62F, 0x000F},
    {0xFFFFFFFF, 0xB63F, 0x000F}, {0xFFFFFFFF, 0xB64F, 0x000F},
    {0xFFFFFFFF, 0xB65F, 0x000F},
};

// An edition's tables.
struct Tables {
  const Entry* rows;
  int size;
  const BlockFamily* families;
  int family_count;
};
// The result points into its arguments, so they must be objects that last as long as the program,
// as the tables here are.
template <int N, int M>
constexpr Tables tables_of(const Table<N>& t, const BlockFamily (&f)[M]) {
  return {t.rows, N, f, M};
}
// Indexed by the numeric value of Edition, so the order must follow its enumerators.
constexpr Tables kTables[] = {
    tables_of(kTable, kBlockFamilies),          // 2007
    tables_of(kTable1997, kBlockFamilies1997),  // 1997
};

const Tables& tables(Edition ed) { return kTables[static_cast<int>(ed)]; }

// The first matching pattern wins, and nullptr means none matches. A match concerns only the form
// of the identifier: 0x0009FF00 passes although no energy kind 09 exists.
const BlockFamily* family_of_block(uint32_t block, Edition ed) {
  const Tables& t = tables(ed);
  for (int i = 0; i < t.family_count; ++i)
    if ((block & t.families[i].mask) == t.families[i].match)
      return &t.families[i];
  return nullptr;
}

}  // namespace

int dictionary_size(Edition ed) { return tables(ed).size; }

// The index must lie from 0 to dictionary_size(ed) - 1, as it is not checked. The reference stays
// valid for the whole run.
const Entry& dictionary_at(int i, Edition ed) { return tables(ed).rows[i]; }

const Entry* dictionary_find(uint32_t di, Edition ed) {
  // The rows are in identifier order (checked where the table is built).
  const Tables& t = tables(ed);
  // Rows before lo are always smaller than di and rows from hi on are not, so the loop ends on the
  // first row that is not smaller.
  int lo = 0, hi = t.size;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (t.rows[mid].di < di)
      lo = mid + 1;
    else
      hi = mid;
  }
  // That row may be past the end or a different identifier: 0xB614 in the 1997 table lands on
  // 0xB621 and yields nullptr.
  return lo < t.size && t.rows[lo].di == di ? &t.rows[lo] : nullptr;
}

namespace {
// Names are not sorted, so each row is compared in turn; the match is exact, including case.
const Entry* find_name(const char* name, Edition ed) {
  const Tables& t = tables(ed);
  for (int i = 0; i < t.size; ++i)
    if (strcmp(t.rows[i].name, name) == 0) return &t.rows[i];
  return nullptr;
}
}  // namespace

// Tries a table name first, then an alias, then an identifier in hexadecimal. Block identifiers
// give nullptr even when well formed, since they have no row.
const Entry* dictionary_lookup(const char* name, Edition ed) {
  if (name == nullptr) return nullptr;
  if (const Entry* e = find_name(name, ed)) return e;
  // The legacy names stand for quantities of 2007; in 1997, for the same
  // quantity where it has one.
  for (const Alias& a : kAliases) {
    if (strcmp(a.name, name) != 0) continue;
    const Entry* e = dictionary_find(a.di, Edition::e2007);
    // The two editions share names, not identifiers, so the 2007 row's name is the bridge:
    // "voltage" leads to "voltage-a" and then to 0xB611. "energy" leads to "energy-combined",
    // which 1997 lacks, and the result is nullptr.
    return ed == Edition::e2007 || e == nullptr ? e : find_name(e->name, ed);
  }
  uint32_t di = 0;
  return di_from_text(name, &di, ed) ? dictionary_find(di, ed) : nullptr;
}

int alias_count() { return int(sizeof kAliases / sizeof kAliases[0]); }

const Alias& alias_at(int i) { return kAliases[i]; }

// Accepts exactly the edition's number of digits, with no prefix or spaces. On failure *di is left
// as it was.
bool di_from_text(const char* text, uint32_t* di, Edition ed) {
  if (text == nullptr) return false;
  const int digits = edition_info(ed).di_digits;
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  // Refuses longer text, which would otherwise pass on its leading digits.
  if (text[digits] != '\0') return false;
  *di = v;
  return true;
}

// Writes the highest digit first and keeps leading zeros; with four digits the shifts are 12, 8, 4
// and 0. The buffer of 9 holds the eight digits of a four-byte identifier and the terminator.
void di_to_text(uint32_t di, char text[9], Edition ed) {
  static const char kHex[] = "0123456789ABCDEF";
  const int digits = edition_info(ed).di_digits;
  for (int i = 0; i < digits; ++i)
    text[i] = kHex[(di >> (4 * (digits - 1 - i))) & 0x0F];
  text[digits] = '\0';
}

// Fitting a pattern is not enough, at least one row must belong to the block. Room for one member
// suffices, because the count does not depend on it.
bool di_is_block(uint32_t di, Edition ed) {
  const Entry* first = nullptr;
  return family_of_block(di, ed) != nullptr &&
         block_members(di, &first, 1, ed) > 0;
}

// Returns the full number of members even when it exceeds max, while out receives no more than
// max; a caller must compare the two before reading out.
int block_members(uint32_t block, const Entry** out, int max, Edition ed) {
  const BlockFamily* f = family_of_block(block, ed);
  if (f == nullptr) return 0;
  const Tables& t = tables(ed);
  int n = 0;
  // The table is in identifier order, so members come in the reply's order.
  for (int i = 0; i < t.size; ++i) {
    const Entry& e = t.rows[i];
    // All digits outside the range must agree. For 0x0001FF00 this leaves 0x00010000 to
    // 0x00010400, the total followed by four tariffs; for 0xB61F in 1997 it leaves the three
    // voltages.
    if ((e.di & ~f->range) != (block & ~f->range)) continue;
    // Ranging digits that are all ones denote a block, which cannot be a member of itself.
    if ((e.di & f->range) == f->range) continue;
    if (n < max) out[n] = &e;
    ++n;
  }
  return n;
}

// The reverse of block_members, with the same rule for max and the returned count. An identifier
// without a row belongs to no block.
int blocks_of(uint32_t di, uint32_t* out, int max, Edition ed) {
  if (dictionary_find(di, ed) == nullptr) return 0;
  const Tables& t = tables(ed);
  int n = 0;
  for (int i = 0; i < t.family_count; ++i) {
    const BlockFamily& f = t.families[i];
    // Filling the ranging digits with ones gives the only block this family could offer.
    // 0x00010203 becomes 0x0001FF03 and 0x000102FF, both of which match, so an energy of 2007 has
    // two blocks; "voltage-a" has one and "current-neutral" none.
    const uint32_t block = di | f.range;
    if ((block & f.mask) != f.match) continue;
    if (n < max) out[n] = block;
    ++n;
  }
  return n;
}

namespace {

int record_bytes(uint32_t di, Edition ed) {
  if (const Entry* e = dictionary_find(di, ed))
    return format_info(e->format).bytes;
  const Entry* members[kMaxDataLen];
  const int n = block_members(di, members, kMaxDataLen, ed);
  int bytes = 0;
  for (int i = 0; i < n && i < kMaxDataLen; ++i)
    bytes += format_info(members[i]->format).bytes;
  return bytes;
}

}  // namespace

int longest_record(Edition ed) {
  int longest = 0;
  for (int i = 0; i < dictionary_size(ed); ++i) {
    const uint32_t di = dictionary_at(i, ed).di;
    uint32_t blocks[4];
    const int n = blocks_of(di, blocks, 4, ed);
    int here = record_bytes(di, ed);
    for (int b = 0; b < n && b < 4; ++b) {
      const int block = record_bytes(blocks[b], ed);
      if (block > here) here = block;
    }
    if (here > longest) longest = here;
  }
  return longest;
}

}  // namespace dlt645
