#include "dictionary.h"

#include <string.h>

#include "frame.h"

namespace dlt645 {

namespace {

// Single quantities, in identifier order.
struct Row {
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
constexpr Row kParameterRows[] = {
    {0x04000101, "date",                 Format::yymmddww, "",     false},
    {0x04000102, "time",                 Format::hhmmss,   "",     false},
    {0x04000401, "meter-address",        Format::digits12, "",     false},
    {0x04000402, "meter-number",         Format::digits12, "",     false},
};

// Energies (DI3 00): DI2 the kind, DI1 total (00) or tariff n, DI0 the
// current period (00) or the n-th previous settlement.
struct EnergyKind {
  uint8_t di2;
  const char* name;
  const char* unit;
  bool is_signed;  // the combined energies can run backwards
};
constexpr EnergyKind kEnergyKinds[] = {
    {0x00, "energy-combined",  "kWh",   true},
    {0x01, "energy-forward",   "kWh",   false},
    {0x02, "energy-reverse",   "kWh",   false},
    {0x03, "energy-reactive1", "kvarh", true},
    {0x04, "energy-reactive2", "kvarh", true},
};
// clang-format on
constexpr int kTariffs = 4;       // DI1 01 to 04
constexpr int kSettlements = 12;  // DI0 01 to 0C

constexpr Alias kAliases[] = {
    {"energy", 0x00000000},         {"current", 0x02020100},
    {"voltage", 0x02010100},        {"power", 0x02030100},
    {"power-factor", 0x02060100},   {"frequency", 0x02800002},
    {"reactive-power", 0x02040100},
};

template <int N>
constexpr int count_of(const Row (&)[N]) {
  return N;
}

constexpr int kEnergyRows = int(sizeof kEnergyKinds / sizeof kEnergyKinds[0]) *
                            (1 + kTariffs) * (1 + kSettlements);
constexpr int kSize = kEnergyRows + count_of(kDemandRows) +
                      count_of(kInstantRows) + count_of(kParameterRows);

struct Table {
  Entry rows[kSize];
};

constexpr void append(char* dst, int* at, const char* s) {
  while (*s != '\0' && *at < kNameLen - 1) dst[(*at)++] = *s++;
  dst[*at] = '\0';
}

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

constexpr Entry from_row(const Row& r) {
  Entry e{r.di, {}, r.format, r.unit, r.is_signed};
  int at = 0;
  append(e.name, &at, r.name);
  return e;
}

template <int N>
constexpr void add_rows(Table* t, int* n, const Row (&rows)[N]) {
  for (const Row& r : rows) t->rows[(*n)++] = from_row(r);
}

constexpr Table build() {
  Table t{};
  int n = 0;
  for (const EnergyKind& k : kEnergyKinds) {
    for (int tariff = 0; tariff <= kTariffs; ++tariff) {
      for (int period = 0; period <= kSettlements; ++period) {
        Entry& e = t.rows[n++];
        e.di = uint32_t(k.di2) << 16 | uint32_t(tariff) << 8 | uint32_t(period);
        e.format = Format::xxxxxx_xx;
        e.unit = k.unit;
        e.is_signed = k.is_signed;
        int at = 0;
        append(e.name, &at, k.name);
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
  add_rows(&t, &n, kDemandRows);
  add_rows(&t, &n, kInstantRows);
  add_rows(&t, &n, kParameterRows);
  return t;
}

constexpr Table kTable = build();

// Identifiers strictly increasing: dictionary_find searches by halves, and
// a block's members come in the order of its reply.
constexpr bool in_identifier_order(const Table& t) {
  for (int i = 1; i < kSize; ++i)
    if (t.rows[i - 1].di >= t.rows[i].di) return false;
  return true;
}
static_assert(in_identifier_order(kTable),
              "dictionary rows out of identifier order");

// Block families: the byte that is FF, and the identifiers it ranges over.
struct BlockFamily {
  uint32_t mask;   // the bytes that must equal `match`
  uint32_t match;  // with FF in the ranging byte
  int shift;       // 8 for DI1, 0 for DI0
};
constexpr BlockFamily kBlockFamilies[] = {
    {0xFFFFFFFF, 0x0201FF00, 8},
    {0xFFFFFFFF, 0x0202FF00, 8},
    {0xFFFFFFFF, 0x0203FF00, 8},
    {0xFFFFFFFF, 0x0204FF00, 8},
    {0xFFFFFFFF, 0x0205FF00, 8},
    {0xFFFFFFFF, 0x0206FF00, 8},
    {0xFFFFFFFF, 0x0207FF00, 8},
    {0xFF00FF00, 0x0000FF00, 8},  // energy over tariffs, any kind and period
    {0xFF0000FF, 0x000000FF, 0},  // energy over periods, any kind and tariff
};

const BlockFamily* family_of_block(uint32_t block) {
  for (const BlockFamily& f : kBlockFamilies)
    if ((block & f.mask) == f.match) return &f;
  return nullptr;
}

}  // namespace

int dictionary_size() { return kSize; }

const Entry& dictionary_at(int i) { return kTable.rows[i]; }

const Entry* dictionary_find(uint32_t di) {
  // The rows are in identifier order (checked where the table is built).
  int lo = 0, hi = kSize;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (kTable.rows[mid].di < di)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < kSize && kTable.rows[lo].di == di ? &kTable.rows[lo] : nullptr;
}

const Entry* dictionary_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Entry& e : kTable.rows)
    if (strcmp(e.name, name) == 0) return &e;
  for (const Alias& a : kAliases)
    if (strcmp(a.name, name) == 0) return dictionary_find(a.di);
  uint32_t di = 0;
  return di_from_text(name, &di) ? dictionary_find(di) : nullptr;
}

int alias_count() { return int(sizeof kAliases / sizeof kAliases[0]); }

const Alias& alias_at(int i) { return kAliases[i]; }

bool di_from_text(const char* text, uint32_t* di) {
  if (text == nullptr) return false;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  if (text[8] != '\0') return false;
  *di = v;
  return true;
}

void di_to_text(uint32_t di, char text[9]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) text[i] = kHex[(di >> (28 - 4 * i)) & 0x0F];
  text[8] = '\0';
}

bool di_is_block(uint32_t di) {
  const Entry* first = nullptr;
  return family_of_block(di) != nullptr && block_members(di, &first, 1) > 0;
}

int block_members(uint32_t block, const Entry** out, int max) {
  const BlockFamily* f = family_of_block(block);
  if (f == nullptr) return 0;
  const uint32_t fixed = ~(uint32_t{0xFF} << f->shift);
  int n = 0;
  // The table is in identifier order, so members come in the reply's order.
  for (const Entry& e : kTable.rows) {
    if ((e.di & fixed) != (block & fixed)) continue;
    if (((e.di >> f->shift) & 0xFF) == 0xFF) continue;
    if (n < max) out[n] = &e;
    ++n;
  }
  return n;
}

int blocks_of(uint32_t di, uint32_t* out, int max) {
  if (dictionary_find(di) == nullptr) return 0;
  int n = 0;
  for (const BlockFamily& f : kBlockFamilies) {
    const uint32_t block = di | uint32_t{0xFF} << f.shift;
    if ((block & f.mask) != f.match) continue;
    if (n < max) out[n] = block;
    ++n;
  }
  return n;
}

}  // namespace dlt645
