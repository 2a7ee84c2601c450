// SPDX-License-Identifier: Apache-2.0
#include "meter.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "dictionary.h"
#include "format.h"
#include "frame.h"

namespace dlt645sim {

namespace {

using dlt645::Entry;
using dlt645::Format;

constexpr size_t kMaxNoise = 16;
constexpr uint8_t kWrongEnd = 0x17;

// A heartbeat's letters after its stray 0x68: a few, never another 'h'.
constexpr size_t kMinJunkText = 2;
constexpr size_t kMaxJunkText = 8;
// The reply's header up to its second start byte: 0x68 and the address.
constexpr size_t kHeaderLen = 1 + dlt645::kAddrLen;

// A whole frame with the wrong end code in place of its own.
Bytes WithWrongEnd(Bytes frame) {
  frame.back() = kWrongEnd;
  return frame;
}

constexpr int kMaxFieldLen = 8;     // the widest value field (demand)
constexpr uint8_t kSignBit = 0x80;  // of a field's most significant byte
// The check sum and the end code follow DATA.
constexpr size_t kSumFromEnd = 2;

// Whether an identifier is written as a block is, known or not: FF in DI1
// or DI0 in 2007, F in the low digit in 1997.
constexpr uint8_t kBlockByte = 0xFF;
constexpr uint32_t kBlockDigit = 0xF;

bool BlockShaped(uint32_t di, dlt645::Edition edition) {
  if (edition == dlt645::Edition::e1997)
    return (di & kBlockDigit) == kBlockDigit;
  return dlt645::di_byte(di, 0) == kBlockByte ||
         dlt645::di_byte(di, 1) == kBlockByte;
}

// Whether a frame goes to every meter: each address byte 0x99.
bool Broadcast(const Bytes& frame) {
  for (int i = 0; i < dlt645::kAddrLen; ++i)
    if (frame[size_t(dlt645::kFrameAddrAt + i)] != dlt645::kBroadcast)
      return false;
  return true;
}

// A frame's DATA with the line offset removed.
Bytes DataOf(const Bytes& frame) {
  Bytes data(frame[dlt645::kFrameLengthAt]);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = uint8_t(frame[dlt645::kFrameDataAt + i] - dlt645::kDataOffset);
  return data;
}

// ---------------------------------------------------------------------------
// Defaults of a three-phase meter: about 3.4 kW over three phases a little
// out of balance, powers that agree with voltage, current and power factor.

struct Default {
  const char* name;
  const char* text;
};
constexpr Default kDefaults[] = {
    {"voltage-a", "230.0"},
    {"voltage-b", "231.2"},
    {"voltage-c", "229.5"},
    {"current-a", "5.000"},
    {"current-b", "4.800"},
    {"current-c", "5.200"},
    {"power-total", "3.3850"},
    {"power-a", "1.1270"},
    {"power-b", "1.0765"},
    {"power-c", "1.1815"},
    {"reactive-power-total", "0.6671"},
    {"reactive-power-a", "0.2289"},
    {"reactive-power-b", "0.2698"},
    {"reactive-power-c", "0.1684"},
    {"apparent-power-total", "3.4532"},
    {"apparent-power-a", "1.1500"},
    {"apparent-power-b", "1.1098"},
    {"apparent-power-c", "1.1934"},
    {"power-factor-total", "0.980"},
    {"power-factor-a", "0.980"},
    {"power-factor-b", "0.970"},
    {"power-factor-c", "0.990"},
    {"phase-angle-a", "11.5"},
    {"phase-angle-b", "14.1"},
    {"phase-angle-c", "8.1"},
    {"current-neutral", "0.350"},
    {"frequency", "50.00"},
    {"max-demand-forward", "4.1250 2026-12-01 18:45"},
    {"max-demand-forward-time", "12-01 18:45"},  // 1997: the time apart
};

// Energy registers in hundredths of a kWh (kvarh): the total of the
// current period and what a month adds. A previous settlement holds the
// total less its months; tariffs 1 to 3 take 30%, 40%, 20% and the rest
// goes to the last. The combined active energy is forward plus reverse.
// The 1997 edition's forward and reverse reactive energies have the
// numbers of the 2007 combined reactive 1 and 2.
struct EnergyDefault {
  const char* name;  // the total's dictionary name
  int64_t total;
  int64_t per_month;
};
constexpr EnergyDefault kEnergyDefaults[] = {
    {"energy-forward", 1234025, 60000},
    {"energy-reverse", 542, 40},
    {"energy-reactive1", 234567, 11000},
    {"energy-reactive2", 12345, 800},
    {"energy-reactive-forward", 234567, 11000},
    {"energy-reactive-reverse", 12345, 800},
};
constexpr char kCombinedEnergy[] = "energy-combined";
constexpr int kTariffShare[] = {30, 40, 20};  // percent, tariffs 1 to 3
constexpr int kLastTariff = 4;

int64_t EnergyHundredths(const char* kind, int tariff, int period) {
  if (strcmp(kind, kCombinedEnergy) == 0)
    return EnergyHundredths("energy-forward", tariff, period) +
           EnergyHundredths("energy-reverse", tariff, period);
  for (const EnergyDefault& d : kEnergyDefaults) {
    if (strcmp(kind, d.name) != 0) continue;
    const int64_t base = d.total - period * d.per_month;
    if (tariff == 0) return base;
    if (tariff < kLastTariff) return base * kTariffShare[tariff - 1] / 100;
    if (tariff > kLastTariff) return 0;
    int64_t rest = base;
    for (int share : kTariffShare) rest -= base * share / 100;
    return rest;
  }
  return 0;
}

// An energy's name taken apart: the kind's total ("energy-forward"), the
// tariff of "-tN" and the settlement of "-prevN" (0 for none); false for
// another name.
constexpr char kTariffSuffix[] = "-t";
constexpr char kPeriodSuffix[] = "-prev";

bool EnergyOf(std::string name, std::string* kind, int* tariff, int* period) {
  auto take = [&name](const char* suffix, int* n) {
    *n = 0;
    const size_t at = name.rfind(suffix);
    if (at == std::string::npos) return;
    const std::string digits = name.substr(at + strlen(suffix));
    if (digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return;
    *n = atoi(digits.c_str());
    name.erase(at);
  };
  take(kPeriodSuffix, period);
  take(kTariffSuffix, tariff);
  *kind = name;
  if (name == kCombinedEnergy) return true;
  for (const EnergyDefault& d : kEnergyDefaults)
    if (name == d.name) return true;
  return false;
}

// `text` as the format writes a number: with its decimals, rounded (230.0
// in a field of whole volts is 230).
std::string WithDecimals(const Entry& e, const std::string& text) {
  const dlt645::FormatInfo& f = dlt645::format_info(e.format);
  if (f.kind != dlt645::ValueKind::number) return text;
  char out[32];
  snprintf(out, sizeof out, "%.*f", int(f.decimals), atof(text.c_str()));
  return out;
}

// "" for the date and the time: they follow the clock.
std::string DefaultText(const Entry& e, const Bytes& address) {
  for (const Default& d : kDefaults)
    if (strcmp(d.name, e.name) == 0) return WithDecimals(e, d.text);
  switch (e.format) {
    case Format::yymmddww:
    case Format::hhmmss:
      return "";
    case Format::digits12:
      // The meter's address (and the number on its plate). An address of
      // hexadecimal digits is sent as it is.
      return AddressText(address);
    case Format::xxxxxx_xx: {
      std::string kind;
      int tariff = 0, period = 0;
      if (!EnergyOf(e.name, &kind, &tariff, &period)) break;
      const int64_t v = EnergyHundredths(kind.c_str(), tariff, period);
      char text[32];
      snprintf(text, sizeof text, "%s%lld.%02lld", v < 0 ? "-" : "",
               static_cast<long long>(std::llabs(v) / 100),
               static_cast<long long>(std::llabs(v) % 100));
      return text;
    }
    default:
      break;
  }
  return "0";
}

double RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The date or the time of a clock `offset_s` ahead of the local time.
std::string ClockText(Format f, double offset_s) {
  const time_t now = time_t(std::floor(RealNow() + offset_s));
  struct tm tm;
  localtime_r(&now, &tm);
  char text[32];
  if (f == Format::yymmddww)
    strftime(text, sizeof text, "%Y-%m-%d", &tm);
  else
    strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// A broadcast time setting's data (offset removed): ss mm hh DD MM YY.
constexpr int kSecondAt = 0, kMinuteAt = 1, kHourAt = 2;
constexpr int kDayAt = 3, kMonthAt = 4, kYearAt = 5;
constexpr int kCentury = 2000;
constexpr int kTmYearBase = 1900;

int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The time a setting carries, as the local time it names and as text
// ("2026-12-21 18:45:00"); false for a digit that is not decimal or a date
// or time that cannot be, judged as a date and a time field are decoded.
bool TimeOfSetting(const Bytes& d, time_t* when, std::string* text) {
  if (d.size() != size_t(dlt645::kTimeLen)) return false;
  const uint8_t clock[] = {d[kSecondAt], d[kMinuteAt], d[kHourAt]};
  // YYMMDDWW with a weekday of 0, which the date is not judged by.
  const uint8_t date[] = {0, d[kDayAt], d[kMonthAt], d[kYearAt]};
  dlt645::Value t, day;
  if (dlt645::decode_value(Format::hhmmss, false, clock, &t) !=
          dlt645::Decoded::ok ||
      dlt645::decode_value(Format::yymmddww, false, date, &day) !=
          dlt645::Decoded::ok)
    return false;
  struct tm tm = {};
  tm.tm_sec = FromBcd(d[kSecondAt]);
  tm.tm_min = FromBcd(d[kMinuteAt]);
  tm.tm_hour = FromBcd(d[kHourAt]);
  tm.tm_mday = FromBcd(d[kDayAt]);
  tm.tm_mon = FromBcd(d[kMonthAt]) - 1;
  tm.tm_year = kCentury + FromBcd(d[kYearAt]) - kTmYearBase;
  tm.tm_isdst = -1;
  *when = mktime(&tm);
  *text = std::string(day.text) + " " + t.text;
  return true;
}

// ---------------------------------------------------------------------------
// The compatibility reader's seven items.

struct LegacyItem {
  const char* unit;
  double scale;  // the reader's unit per the meter's
  bool reader_signed;
};
// In the reader's item order, as the dictionary's aliases are.
constexpr LegacyItem kLegacy[7] = {
    {"kWh", 1, true}, {"A", 1, true},  {"V", 1, false},     {"W", 1000, true},
    {"", 1, true},    {"Hz", 1, true}, {"var", 1000, true},
};

// The value text of a number in the meter's unit.
std::string LegacyText(const ItemInfo& item, double value) {
  const double v = value / item.unit_scale;
  if (!std::isfinite(v) || std::fabs(v) >= 1e15) return "";
  char text[64];
  snprintf(text, sizeof text, "%.*f", item.decimals, v);
  return text;
}

// The number a value text stands for, in the reader's unit, made from its
// digits so that 1.1270 kW is 1127 W exactly.
double LegacyNumber(const ItemInfo& item, const std::string& text) {
  int64_t digits = 0;
  int decimals = -1;
  for (char c : text) {
    if (c == '.') decimals = 0;
    if (c < '0' || c > '9') continue;
    digits = digits * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  double v = static_cast<double>(digits) * item.unit_scale;
  for (int i = 0; i < decimals; ++i) v /= 10;
  return !text.empty() && text[0] == '-' ? -v : v;
}

ItemInfo MakeItem(int i) {
  const dlt645::Alias& alias = dlt645::alias_at(i);
  const Entry* e = dlt645::dictionary_find(alias.di);
  const dlt645::FormatInfo& f = dlt645::format_info(e->format);
  ItemInfo item = {};
  item.number = i + 1;
  item.name = alias.name;
  item.unit = kLegacy[i].unit;
  item.id = alias.di;
  dlt645::di_to_bytes(alias.di, item.di);
  item.bytes = f.bytes;
  item.decimals = f.decimals;
  item.unit_scale = kLegacy[i].scale;
  item.is_signed = e->is_signed || kLegacy[i].reader_signed;
  item.default_value = LegacyNumber(item, DefaultText(*e, {}));
  return item;
}

}  // namespace

const ItemInfo kItems[7] = {MakeItem(0), MakeItem(1), MakeItem(2), MakeItem(3),
                            MakeItem(4), MakeItem(5), MakeItem(6)};

const ItemInfo* FindItem(const std::string& key) {
  for (const ItemInfo& item : kItems)
    if (key == item.name || key == std::to_string(item.number)) return &item;
  return nullptr;
}

const ItemInfo* FindItem(const uint8_t di[4]) {
  for (const ItemInfo& item : kItems)
    if (memcmp(item.di, di, 4) == 0) return &item;
  return nullptr;
}

bool EncodeValue(const ItemInfo& item, double value, Bytes* field) {
  const Entry* e = dlt645::dictionary_find(item.id);
  const std::string text = LegacyText(item, value);
  uint8_t out[kMaxFieldLen];
  if (e == nullptr || text.empty() ||
      !dlt645::encode_value(e->format, e->is_signed, text.c_str(), out))
    return false;
  // Where the reader sees a sign the field has not, the top digit stays
  // below 8.
  if (item.is_signed && !e->is_signed && (out[item.bytes - 1] & kSignBit))
    return false;
  field->assign(out, out + item.bytes);
  return true;
}

Bytes EncodeFrame(const Bytes& address, uint8_t control, const Bytes& data,
                  int preamble, int sum_delta) {
  Bytes f(size_t(preamble), dlt645::kWakeUp);
  const size_t start = f.size();
  f.push_back(dlt645::kFrameStart);
  f.insert(f.end(), address.begin(), address.end());
  f.push_back(dlt645::kFrameStart);
  f.push_back(control);
  f.push_back(uint8_t(data.size()));
  for (uint8_t b : data) f.push_back(uint8_t(b + dlt645::kDataOffset));
  const uint8_t sum =
      dlt645::check_sum(f.data() + start, int(f.size() - start));
  f.push_back(uint8_t(sum + unsigned(sum_delta)));
  f.push_back(dlt645::kEndCode);
  return f;
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::none:
      return "none";
    case Fault::silence:
      return "silence";
    case Fault::cut:
      return "cut";
    case Fault::bad_sum:
      return "bad-sum";
    case Fault::stale:
      return "stale";
    case Fault::noise:
      return "noise";
    case Fault::abnormal:
      return "abnormal";
    case Fault::echo:
      return "echo";
    case Fault::junk:
      return "junk";
    case Fault::bad_end:
      return "bad-end";
  }
  return "?";
}

bool ParseFault(const std::string& name, Fault* f) {
  for (Fault c :
       {Fault::silence, Fault::cut, Fault::bad_sum, Fault::stale, Fault::noise,
        Fault::abnormal, Fault::echo, Fault::junk, Fault::bad_end}) {
    if (name == FaultName(c)) {
      *f = c;
      return true;
    }
  }
  return false;
}

MeterOptions::MeterOptions() {
  for (const ItemInfo& item : kItems)
    values[item.number - 1] = item.default_value;
}

bool ParseAddress(const std::string& text, Bytes* address) {
  uint8_t addr[dlt645::kAddrLen];
  if (!dlt645::address_from_text(text.c_str(), addr)) return false;
  address->assign(addr, addr + dlt645::kAddrLen);
  return true;
}

std::string AddressText(const Bytes& address) {
  if (address.size() != size_t(dlt645::kAddrLen)) return "";
  char text[2 * dlt645::kAddrLen + 1];
  dlt645::address_to_text(address.data(), text);
  return text;
}

bool ParseIdentifier(const std::string& name, uint32_t* di,
                     dlt645::Edition edition) {
  if (const Entry* e = dlt645::dictionary_lookup(name.c_str(), edition)) {
    *di = e->di;
    return true;
  }
  return dlt645::di_from_text(name.c_str(), di, edition);
}

// ---------------------------------------------------------------------------
// The meter.

Meter::Meter(MeterOptions options)
    : options_(std::move(options)),
      rng_(options_.seed),
      clock_offset_s_(options_.clock_offset_s) {
  options_.address.resize(dlt645::kAddrLen);
  options_.frame_size =
      std::min(std::max(options_.frame_size, kMinFrameSize), kMaxFrameSize);
  const int n = dlt645::dictionary_size(options_.edition);
  values_.reserve(size_t(n));
  raw_.resize(size_t(n));
  for (int i = 0; i < n; ++i)
    values_.push_back(DefaultText(dlt645::dictionary_at(i, options_.edition),
                                  options_.address));
  if (options_.edition == dlt645::Edition::e2007)
    for (const ItemInfo& item : kItems)
      Set(item.number, options_.values[item.number - 1]);
}

const Entry* Meter::Lookup(const std::string& name) const {
  return dlt645::dictionary_lookup(name.c_str(), options_.edition);
}

bool Meter::Knows(const std::string& name) const {
  return Lookup(name) != nullptr;
}

int Meter::IndexOf(const Entry& e) const {
  return static_cast<int>(&e - &dlt645::dictionary_at(0, options_.edition));
}

bool Meter::Addressed(const Bytes& frame) const {
  if (frame.size() < size_t(dlt645::kFrameDataAt)) return false;
  if (options_.any_address) return true;
  for (int i = 0; i < dlt645::kAddrLen; ++i) {
    const uint8_t b = frame[size_t(dlt645::kFrameAddrAt + i)];
    if (b != dlt645::kWildcard && b != options_.address[size_t(i)])
      return false;
  }
  return true;
}

// The address a reply comes from: the meter's own, or for any_address
// the one asked with the meter's bytes for its AA bytes.
Bytes Meter::ReplyAddress(const Bytes& frame) const {
  if (!options_.any_address) return options_.address;
  Bytes from(frame.begin() + dlt645::kFrameAddrAt,
             frame.begin() + dlt645::kFrameAddrAt + dlt645::kAddrLen);
  for (size_t i = 0; i < from.size(); ++i)
    if (from[i] == dlt645::kWildcard) from[i] = options_.address[i];
  return from;
}

Fault Meter::last_fault() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_fault_;
}

int Meter::broadcasts() {
  std::lock_guard<std::mutex> lock(mu_);
  return broadcasts_;
}

std::string Meter::last_broadcast() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_broadcast_;
}

double Meter::clock_offset() {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_offset_s_;
}

int Meter::dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::string Meter::TextOf(const Entry& e) {
  const std::string& text = values_[size_t(IndexOf(e))];
  return text.empty() ? ClockText(e.format, clock_offset_s_) : text;
}

bool Meter::FieldOf(const Entry& e, Bytes* out) {
  const Bytes& raw = raw_[size_t(IndexOf(e))];
  if (!raw.empty()) {
    out->insert(out->end(), raw.begin(), raw.end());
    return true;
  }
  const std::string text = TextOf(e);
  const int width = dlt645::format_info(e.format).bytes;
  uint8_t field[kMaxFieldLen];
  if (!dlt645::encode_value(e.format, e.is_signed, text.c_str(), field) &&
      !(e.format == Format::digits12 &&
        dlt645::address_from_text(text.c_str(), field)))
    return false;
  out->insert(out->end(), field, field + width);
  return true;
}

// Stores a value in its decoded form (a number with all its decimals);
// demand keeps its text.
bool Meter::Store(const Entry& e, const std::string& text) {
  uint8_t field[kMaxFieldLen];
  if (!dlt645::encode_value(e.format, e.is_signed, text.c_str(), field))
    return false;
  dlt645::Value v;
  const bool decoded = e.format != Format::demand &&
                       dlt645::decode_value(e.format, e.is_signed, field, &v) ==
                           dlt645::Decoded::ok;
  values_[size_t(IndexOf(e))] = decoded ? v.text : text;
  raw_[size_t(IndexOf(e))].clear();
  return true;
}

bool Meter::Set(const std::string& name, const std::string& text) {
  const Entry* e = Lookup(name);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return Store(*e, text);
}

std::string Meter::Value(const std::string& name) {
  const Entry* e = Lookup(name);
  if (e == nullptr) return "";
  std::lock_guard<std::mutex> lock(mu_);
  const Bytes& raw = raw_[size_t(IndexOf(*e))];
  if (raw.empty()) return TextOf(*e);
  std::string hex;
  char two[3];
  for (auto b = raw.rbegin(); b != raw.rend(); ++b) {
    snprintf(two, sizeof two, "%02X", *b);
    hex += two;
  }
  return hex;
}

bool Meter::SetRaw(const std::string& name, const std::string& hex) {
  const Entry* e = Lookup(name);
  if (e == nullptr ||
      hex.size() != 2 * size_t(dlt645::format_info(e->format).bytes))
    return false;
  Bytes field(hex.size() / 2);
  for (size_t i = 0; i < field.size(); ++i) {
    const int high = dlt645::hex_digit(hex[2 * i]);
    const int low = dlt645::hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Written most significant first, sent least significant first.
    field[field.size() - 1 - i] = uint8_t(high << 4 | low);
  }
  std::lock_guard<std::mutex> lock(mu_);
  raw_[size_t(IndexOf(*e))] = field;
  return true;
}

bool Meter::Set(int item, double value) {
  Bytes field;
  if (options_.edition != dlt645::Edition::e2007 || item < 1 || item > 7 ||
      !EncodeValue(kItems[item - 1], value, &field))
    return false;
  const ItemInfo& it = kItems[item - 1];
  std::lock_guard<std::mutex> lock(mu_);
  return Store(*dlt645::dictionary_find(it.id), LegacyText(it, value));
}

double Meter::Value(int item) {
  if (options_.edition != dlt645::Edition::e2007 || item < 1 || item > 7)
    return 0;
  const ItemInfo& it = kItems[item - 1];
  std::lock_guard<std::mutex> lock(mu_);
  return LegacyNumber(it, TextOf(*dlt645::dictionary_find(it.id)));
}

// The value bytes of an identifier: one field, or a block's fields in
// the dictionary's order.
bool Meter::ValuesOf(uint32_t di, Bytes* out) {
  const dlt645::Edition ed = options_.edition;
  out->clear();
  if (const Entry* e = dlt645::dictionary_find(di, ed)) return FieldOf(*e, out);
  if (options_.refuse_blocks || !dlt645::di_is_block(di, ed)) return false;
  std::vector<const Entry*> members(
      size_t(dlt645::block_members(di, nullptr, 0, ed)));
  dlt645::block_members(di, members.data(), int(members.size()), ed);
  for (const Entry* m : members)
    if (!FieldOf(*m, out)) return false;
  return true;
}

// The normal reply to a request of `function` with `data` (offset
// removed); false when the meter has no such data.
bool Meter::Answer(uint8_t function, const Bytes& data, Reply* out) {
  using dlt645::kCtrlFollowUp;
  using dlt645::kCtrlFromMeter;
  const dlt645::EditionInfo& ed = dlt645::edition_info(options_.edition);
  const uint8_t reply = function | kCtrlFromMeter;
  if (function == dlt645::kReadAddress) {
    *out = {reply, options_.address};  // its register, whatever it was asked
    return true;
  }
  const size_t di_len = size_t(ed.di_len);
  const uint32_t di = dlt645::di_from_bytes(data.data(), ed.di_len);
  Bytes values;
  if (options_.refused.count(di) != 0 || !ValuesOf(di, &values)) return false;
  // The first frame holds the identifier and as many values as fit; each
  // follow-up frame its identifier, values and (2007) sequence byte.
  const size_t seq_len = ed.follow_up_seq ? size_t(dlt645::kSeqLen) : 0;
  const size_t first = size_t(options_.frame_size) - di_len;
  const size_t next =
      size_t(std::max(1, options_.frame_size - int(di_len) - int(seq_len)));
  out->data.assign(data.begin(), data.begin() + long(di_len));
  out->next_part = 0;
  if (function == ed.read) {
    const bool more = values.size() > first;
    out->control = more ? reply | kCtrlFollowUp : reply;
    out->data.insert(out->data.end(), values.begin(),
                     values.begin() + long(std::min(first, values.size())));
    if (more) out->next_part = first;
    return true;
  }
  // Read follow-up: part SEQ (1, 2, ...) after the first frame in 2007;
  // in 1997 the part after the one last sent of the last read.
  size_t from = 0;
  uint8_t seq = 0;
  if (ed.follow_up_seq) {
    seq = data[di_len];
    from = first + (size_t(seq) - 1) * next;
    if (seq == 0) return false;
  } else {
    if (next_part_ == 0 || part_di_ != di) return false;
    from = next_part_;
  }
  if (from >= values.size()) return false;
  const size_t to = std::min(values.size(), from + next);
  out->control = to < values.size() ? reply | kCtrlFollowUp : reply;
  out->data.insert(out->data.end(), values.begin() + long(from),
                   values.begin() + long(to));
  if (ed.follow_up_seq) out->data.push_back(seq);
  if (to < values.size()) out->next_part = to;
  return true;
}

// A reply to the identifier after `di`: an answer to another question.
Bytes Meter::Stale(uint32_t di) {
  const dlt645::Edition ed = options_.edition;
  const dlt645::EditionInfo& info = dlt645::edition_info(ed);
  const Entry* e = dlt645::dictionary_find(di, ed);
  const int n = dlt645::dictionary_size(ed);
  const Entry& other = dlt645::dictionary_at(e ? (IndexOf(*e) + 1) % n : 0, ed);
  Bytes data(size_t(info.di_len));
  dlt645::di_to_bytes(other.di, data.data(), info.di_len);
  FieldOf(other, &data);
  return EncodeFrame(options_.address, info.read | dlt645::kCtrlFromMeter, data,
                     options_.preamble);
}

// Whether a read of `di` goes unanswered.
bool Meter::Silent(uint32_t di) const {
  if (options_.silent.count(di) > 0) return true;
  const dlt645::Edition ed = options_.edition;
  return options_.silent_blocks && BlockShaped(di, ed) &&
         dlt645::dictionary_find(di, ed) == nullptr;
}

// What comes before the good reply `good` (preamble and all) with the
// junk fault.
Bytes Meter::FalseStart(const Bytes& good, const Reply& reply) {
  const size_t start = size_t(options_.preamble);
  switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
    case 0: {  // a heartbeat text
      Bytes text(1, dlt645::kFrameStart);
      const size_t n = std::uniform_int_distribution<size_t>(
          kMinJunkText, kMaxJunkText)(rng_);
      while (text.size() <= n) {
        const char c = char(std::uniform_int_distribution<int>('a', 'z')(rng_));
        if (c != 'h') text.push_back(uint8_t(c));
      }
      return text;
    }
    case 1: {  // a header whose second start byte is missing
      Bytes header(good.begin() + long(start),
                   good.begin() + long(start + kHeaderLen));
      header.push_back(reply.control);
      header.push_back(uint8_t(reply.data.size()));
      return header;
    }
    case 2:
      return EncodeFrame(options_.address, reply.control, reply.data,
                         options_.preamble, 1);
    default:
      return WithWrongEnd(good);
  }
}

Fault Meter::Draw(const Fault* forced) {
  if (forced != nullptr) return *forced;
  if (options_.faults.empty() ||
      std::uniform_real_distribution<double>(0, 1)(rng_) >= options_.fault_rate)
    return Fault::none;
  return options_.faults[std::uniform_int_distribution<size_t>(
      0, options_.faults.size() - 1)(rng_)];
}

Script Meter::Respond(const Request& request) {
  return RespondWith(request, nullptr);
}

Script Meter::Respond(const Request& request, Fault fault) {
  return RespondWith(request, &fault);
}

// A frame that comes too soon after the last reply: dropped, and counted.
bool Meter::TooSoon() {
  if (options_.min_pause_ms <= 0 || !has_replied_ ||
      std::chrono::steady_clock::now() >=
          replied_ + std::chrono::milliseconds(options_.min_pause_ms))
    return false;
  ++dropped_;
  return true;
}

// A broadcast time setting: the clock runs from the time it carries.
void Meter::TakeTime(const Bytes& data) {
  time_t when = 0;
  std::string text;
  if (!TimeOfSetting(data, &when, &text)) return;  // malformed: ignored
  clock_offset_s_ = double(when) - RealNow();
  ++broadcasts_;
  last_broadcast_ = text;
}

Script Meter::RespondWith(const Request& request, const Fault* forced) {
  std::lock_guard<std::mutex> lock(mu_);
  Script s = Serve(request, forced);
  const auto now = std::chrono::steady_clock::now();
  int pause_ms = 0;
  bool sends = false;
  for (const Step& step : s) {
    if (step.kind == Step::pause) pause_ms += step.ms;
    if (step.kind == Step::send && !step.bytes.empty()) sends = true;
  }
  if (sends) {
    replied_ = now + std::chrono::milliseconds(pause_ms);
    has_replied_ = true;
  }
  return s;
}

Script Meter::Serve(const Request& request, const Fault* forced) {
  using dlt645::kFrameOverhead;
  last_fault_ = Fault::none;
  const Bytes& f = request.frame;
  if (f.size() < size_t(kFrameOverhead) ||
      f.size() != size_t(kFrameOverhead) + f[dlt645::kFrameLengthAt] ||
      f.front() != dlt645::kFrameStart ||
      f[dlt645::kFrameSecondStartAt] != dlt645::kFrameStart ||
      f.back() != dlt645::kEndCode)
    return {};
  const size_t sum_at = f.size() - kSumFromEnd;
  if (dlt645::check_sum(f.data(), int(sum_at)) != f[sum_at])
    return {};  // garbled: ignored
  const uint8_t function = f[dlt645::kFrameControlAt];
  const size_t len = f[dlt645::kFrameLengthAt];
  if (Broadcast(f)) {
    // Taken by every meter, answered by none.
    if (function == dlt645::kBroadcastTime && len == size_t(dlt645::kTimeLen) &&
        !TooSoon())
      TakeTime(DataOf(f));
    return {};
  }
  if (!Addressed(f)) return {};  // another meter's request

  // A master's request (direction, abnormal and follow-up bits clear) for
  // a function of the meter's edition, with its data length.
  const dlt645::EditionInfo& ed = dlt645::edition_info(options_.edition);
  const size_t di_len = size_t(ed.di_len);
  const bool read = function == ed.read && len >= di_len;
  const bool follow_up =
      function == ed.follow_up &&
      len == di_len + (ed.follow_up_seq ? size_t(dlt645::kSeqLen) : 0);
  const bool read_address = options_.edition == dlt645::Edition::e2007 &&
                            function == dlt645::kReadAddress && len == 0;
  if (!(read || follow_up || read_address) || TooSoon()) return {};

  const Bytes data = DataOf(f);
  const uint32_t di =
      read_address ? 0 : dlt645::di_from_bytes(data.data(), ed.di_len);
  if (!read_address && Silent(di)) return {};
  const Fault fault = Draw(forced);
  // 1997: a read begins the parts anew; a part is sent unless the fault
  // keeps it back.
  if (read) next_part_ = 0;

  const Bytes from = ReplyAddress(f);
  const Bytes abnormal = EncodeFrame(
      from, function | dlt645::kCtrlFromMeter | dlt645::kCtrlAbnormal,
      {dlt645::kErrNoData}, options_.preamble);
  Script s;
  Reply reply;
  if (!Answer(function, data, &reply)) {
    if (options_.delay_ms > 0) s.push_back(Pause(options_.delay_ms));
    s.push_back(Send(abnormal));
    return s;
  }
  last_fault_ = fault;
  if (fault == Fault::silence) return {};
  if (!ed.follow_up_seq && fault != Fault::abnormal) {
    part_di_ = di;
    next_part_ = reply.next_part;
  }
  if (fault == Fault::echo) s.push_back(Send(request.raw));
  if (options_.delay_ms > 0) s.push_back(Pause(options_.delay_ms));

  const Bytes good =
      EncodeFrame(from, reply.control, reply.data, options_.preamble);
  switch (fault) {
    case Fault::cut: {
      // Keep at least the start byte, lose at least the end code.
      size_t keep = std::uniform_int_distribution<size_t>(
          size_t(options_.preamble) + 1, good.size() - 1)(rng_);
      s.push_back(Send(Bytes(good.begin(), good.begin() + long(keep))));
      break;
    }
    case Fault::bad_sum:
      s.push_back(Send(
          EncodeFrame(from, reply.control, reply.data, options_.preamble, 1)));
      break;
    case Fault::stale:
      s.push_back(Send(Stale(di)));
      s.push_back(Send(good));
      break;
    case Fault::noise: {
      Bytes noise(std::uniform_int_distribution<size_t>(1, kMaxNoise)(rng_));
      for (uint8_t& b : noise) {
        do {
          b = uint8_t(std::uniform_int_distribution<int>(0, 255)(rng_));
        } while (b == dlt645::kFrameStart || b == dlt645::kWakeUp);
      }
      noise.insert(noise.end(), good.begin(), good.end());
      s.push_back(Send(noise));
      break;
    }
    case Fault::abnormal:
      s.push_back(Send(abnormal));
      break;
    case Fault::junk: {
      Bytes all = FalseStart(good, reply);
      all.insert(all.end(), good.begin(), good.end());
      s.push_back(Send(all));
      break;
    }
    case Fault::bad_end:
      s.push_back(Send(WithWrongEnd(good)));
      break;
    default:
      s.push_back(Send(good));
      break;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Several meters on one line.

Meter& Bus::Add(MeterOptions options) {
  meters_.push_back(std::make_unique<Meter>(std::move(options)));
  return *meters_.back();
}

Meter* Bus::Find(const Bytes& address) {
  for (auto& m : meters_)
    if (m->address() == address) return m.get();
  return nullptr;
}

Script Bus::Respond(const Request& request) {
  // Every meter sees every frame, as on the line: a broadcast reaches all
  // of them, and each answers only what is addressed to it.
  std::vector<Script> answers;
  std::vector<bool> late;
  for (auto& m : meters_) {
    Script s = m->Respond(request);
    const bool sends = std::any_of(s.begin(), s.end(), [](const Step& step) {
      return step.kind == Step::send && !step.bytes.empty();
    });
    if (!sends) continue;
    answers.push_back(std::move(s));
    late.push_back(m->late());
  }
  if (answers.size() <= 1) return answers.empty() ? Script{} : answers[0];
  // The driven zeros win; an idle line is all ones. The late answers
  // follow, each after the pause it asks from the request.
  int pause_ms = 0;
  Bytes line;
  std::multimap<int, const Script*> later;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Script& s = answers[i];
    int ms = 0;
    for (const Step& step : s)
      if (step.kind == Step::pause) ms += step.ms;
    if (late[i]) {
      later.emplace(ms, &s);
      continue;
    }
    size_t at = 0;
    for (const Step& step : s) {
      if (step.kind != Step::send) continue;
      for (uint8_t b : step.bytes) {
        if (at == line.size()) line.push_back(0xFF);
        line[at++] &= b;
      }
    }
    pause_ms = std::max(pause_ms, ms);
  }
  Script out;
  int paused = 0;
  if (!line.empty()) {
    if (pause_ms > 0) out.push_back(Pause(pause_ms));
    out.push_back(Send(line));
    paused = pause_ms;
  }
  for (const auto& [ms, s] : later) {
    if (ms > paused) out.push_back(Pause(ms - paused));
    paused = std::max(paused, ms);
    for (const Step& step : *s)
      if (step.kind == Step::send) out.push_back(step);
  }
  return out;
}

}  // namespace dlt645sim
