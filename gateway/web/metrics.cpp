// SPDX-License-Identifier: Apache-2.0
#include "web/metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "config/config.h"
#include "process_start.h"
#include "web/handover.h"

namespace gw {

namespace {

// The labels a quantity has beyond meter, address and bus. A quantity the
// meter has as a whole (its total power, its energy over all tariffs) has
// a name of its own, its parts another, so that a sum over a name's series
// never counts the whole beside its parts.
enum class Labels : uint8_t {
  none,
  phase,       // from DI1: 01 to 03 a to c
  period,      // period from DI0 (00 current, 01 to 0C the n-th previous
               // settlement); the total over the tariffs
  tariff,      // tariff from DI1 (01 to 04) and period from DI0
  current,     // period="current": a 1997 total
  tariff1997,  // tariff from the last digit (1 to 4), the current period
};

enum class Type : uint8_t { gauge, counter, histogram };

// A quantity of the dictionary as a metric: the identifiers it covers
// (di & mask == match, as NorthId files them: in 2007 identifiers where
// 2007 has the quantity), its name, and the factor to its base unit,
// factor * 10^exponent (kW: 1e3; kWh to joules: 36e5).
struct Quantity {
  int edition;
  uint32_t mask;
  uint32_t match;
  const char* name;
  const char* help;
  Type type;
  int64_t factor;
  int exponent;
  Labels labels;
};

constexpr int k1997 = DLT645_EDITION_1997;
constexpr int k2007 = DLT645_EDITION_2007;
constexpr Type kGauge = Type::gauge;
constexpr Type kCounter = Type::counter;
constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint32_t kAnyPhase = 0xFFFF00FF;
constexpr uint32_t kAnyPeriod = 0xFFFFFF00;
constexpr uint32_t kAnyTariff = 0xFFFF0000;

// Metrics of one name share their help and type; the first row that
// matches an identifier is its quantity.
// clang-format off
constexpr Quantity kQuantities[] = {
    {k2007, kAnyPhase, 0x02010000, "dlt645_voltage_volts",
     "Voltage of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, kAnyPhase, 0x02020000, "dlt645_current_amperes",
     "Current of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, kAll, 0x02800001, "dlt645_neutral_current_amperes",
     "Current of the neutral.", kGauge, 1, 0, Labels::none},
    {k2007, kAll, 0x02030000, "dlt645_power_watts",
     "Active power of the meter, all its phases.", kGauge, 1, 3, Labels::none},
    {k2007, kAnyPhase, 0x02030000, "dlt645_phase_power_watts",
     "Active power of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, kAll, 0x02040000, "dlt645_reactive_power_vars",
     "Reactive power of the meter, all its phases.", kGauge, 1, 3,
     Labels::none},
    {k2007, kAnyPhase, 0x02040000, "dlt645_phase_reactive_power_vars",
     "Reactive power of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, kAll, 0x02050000, "dlt645_apparent_power_volt_amperes",
     "Apparent power of the meter, all its phases.", kGauge, 1, 3,
     Labels::none},
    {k2007, kAnyPhase, 0x02050000, "dlt645_phase_apparent_power_volt_amperes",
     "Apparent power of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, kAll, 0x02060000, "dlt645_power_factor_ratio",
     "Power factor of the meter, all its phases.", kGauge, 1, 0,
     Labels::none},
    {k2007, kAnyPhase, 0x02060000, "dlt645_phase_power_factor_ratio",
     "Power factor of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, kAnyPhase, 0x02070000, "dlt645_phase_angle_degrees",
     "Phase angle of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, kAll, 0x02800002, "dlt645_frequency_hertz",
     "Grid frequency.", kGauge, 1, 0, Labels::none},
    {k2007, kAll, 0x01010000, "dlt645_max_demand_forward_watts",
     "Maximum forward active demand of the current period.", kGauge, 1, 3,
     Labels::none},
    {k2007, kAnyPeriod, 0x00000000, "dlt645_energy_combined_joules",
     "Combined active energy over all tariffs as the meter counts it; it "
     "may decrease.", kGauge, 36, 5, Labels::period},
    {k2007, kAnyTariff, 0x00000000, "dlt645_tariff_energy_combined_joules",
     "Combined active energy of a tariff as the meter counts it; it may "
     "decrease.", kGauge, 36, 5, Labels::tariff},
    {k2007, kAnyPeriod, 0x00010000, "dlt645_energy_forward_joules_total",
     "Forward (imported) active energy over all tariffs.", kCounter, 36, 5,
     Labels::period},
    {k2007, kAnyTariff, 0x00010000, "dlt645_tariff_energy_forward_joules_total",
     "Forward (imported) active energy of a tariff.", kCounter, 36, 5,
     Labels::tariff},
    {k2007, kAnyPeriod, 0x00020000, "dlt645_energy_reverse_joules_total",
     "Reverse (exported) active energy over all tariffs.", kCounter, 36, 5,
     Labels::period},
    {k2007, kAnyTariff, 0x00020000, "dlt645_tariff_energy_reverse_joules_total",
     "Reverse (exported) active energy of a tariff.", kCounter, 36, 5,
     Labels::tariff},
    {k2007, kAnyPeriod, 0x00030000,
     "dlt645_energy_reactive_combined1_var_seconds",
     "Combined reactive energy 1 over all tariffs in var-seconds (kvarh x "
     "3.6e6); it may decrease.", kGauge, 36, 5, Labels::period},
    {k2007, kAnyTariff, 0x00030000,
     "dlt645_tariff_energy_reactive_combined1_var_seconds",
     "Combined reactive energy 1 of a tariff in var-seconds (kvarh x "
     "3.6e6); it may decrease.", kGauge, 36, 5, Labels::tariff},
    {k2007, kAnyPeriod, 0x00040000,
     "dlt645_energy_reactive_combined2_var_seconds",
     "Combined reactive energy 2 over all tariffs in var-seconds (kvarh x "
     "3.6e6); it may decrease.", kGauge, 36, 5, Labels::period},
    {k2007, kAnyTariff, 0x00040000,
     "dlt645_tariff_energy_reactive_combined2_var_seconds",
     "Combined reactive energy 2 of a tariff in var-seconds (kvarh x "
     "3.6e6); it may decrease.", kGauge, 36, 5, Labels::tariff},
    // 1997 only: reactive energies by direction.
    {k1997, 0xFFFF, 0x9110, "dlt645_energy_reactive_forward_var_seconds_total",
     "Forward reactive energy over all tariffs in var-seconds (kvarh x "
     "3.6e6).", kCounter, 36, 5, Labels::current},
    {k1997, 0xFFF0, 0x9110,
     "dlt645_tariff_energy_reactive_forward_var_seconds_total",
     "Forward reactive energy of a tariff in var-seconds (kvarh x 3.6e6).",
     kCounter, 36, 5, Labels::tariff1997},
    {k1997, 0xFFFF, 0x9120, "dlt645_energy_reactive_reverse_var_seconds_total",
     "Reverse reactive energy over all tariffs in var-seconds (kvarh x "
     "3.6e6).", kCounter, 36, 5, Labels::current},
    {k1997, 0xFFF0, 0x9120,
     "dlt645_tariff_energy_reactive_reverse_var_seconds_total",
     "Reverse reactive energy of a tariff in var-seconds (kvarh x 3.6e6).",
     kCounter, 36, 5, Labels::tariff1997},
};
// clang-format on
constexpr size_t kQuantityCount = sizeof kQuantities / sizeof kQuantities[0];

// The errors a read can leave on a value: dlt645_read_errors_total has a
// series for each, per configured meter, from the start.
constexpr int kReadErrors[] = {
    DLT645_ETIMEOUT, DLT645_EGAP,      DLT645_EBOUND,  DLT645_ECHECKSUM,
    DLT645_EFRAME,   DLT645_EABNORMAL, DLT645_EHANGUP, DLT645_EIO,
    DLT645_ENOTBCD,  DLT645_ENOTCONN,  DLT645_EVALUE,  DLT645_ENOTOURS,
    DLT645_EABSENT,  DLT645_ESILENT,   DLT645_ENOPEER, DLT645_EBABBLE};
constexpr size_t kReadErrorCount = sizeof kReadErrors / sizeof kReadErrors[0];

constexpr const char* kPhaseLabels[] = {",phase=\"a\"", ",phase=\"b\"",
                                        ",phase=\"c\""};
constexpr const char* kTariffLabels[] = {",tariff=\"1\"", ",tariff=\"2\"",
                                         ",tariff=\"3\"", ",tariff=\"4\""};
constexpr unsigned kTariffs = 4;
constexpr unsigned kSettlements = 12;

// Blocks of at least this are mapped of their own (see MetricsSink's
// constructor): glibc's first threshold.
constexpr int kMapThreshold = 128 * 1024;

const double kExchangeBuckets[] = {0.05, 0.1, 0.2, 0.3, 0.5, 0.75,
                                   1,    1.5, 2,   3,   5};
const double kCycleBuckets[] = {0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};

const Quantity* QuantityOf(const NorthId& id, size_t* index) {
  for (size_t i = 0; i < kQuantityCount; ++i) {
    if (id.edition != kQuantities[i].edition ||
        (id.di & kQuantities[i].mask) != kQuantities[i].match)
      continue;
    *index = i;
    return &kQuantities[i];
  }
  return nullptr;
}

void AppendPeriod(std::string* out, unsigned di0);

// The extra labels of an identifier, appended to *out (none: only whether
// it has them); false when it has none of the quantity's kind (a block, a
// phase's row holding a total, say).
bool ExtraLabels(const Quantity& q, uint32_t di, std::string* out) {
  const unsigned di1 = (di >> 8) & 0xFF, di0 = di & 0xFF;
  switch (q.labels) {
    case Labels::none:
      return true;
    case Labels::phase:
      if (di1 < 1 || di1 > 3) return false;
      if (out != nullptr) *out += kPhaseLabels[di1 - 1];
      return true;
    case Labels::period:
      if (di0 > kSettlements) return false;
      if (out != nullptr) AppendPeriod(out, di0);
      return true;
    case Labels::tariff:
      if (di1 < 1 || di1 > kTariffs || di0 > kSettlements) return false;
      if (out != nullptr) {
        *out += kTariffLabels[di1 - 1];
        AppendPeriod(out, di0);
      }
      return true;
    case Labels::current:
      if (out != nullptr) AppendPeriod(out, 0);
      return true;
    case Labels::tariff1997: {
      const unsigned tariff = di & 0xF;
      if (tariff < 1 || tariff > kTariffs) return false;
      if (out != nullptr) {
        *out += kTariffLabels[tariff - 1];
        AppendPeriod(out, 0);
      }
      return true;
    }
  }
  return false;
}

// The value in the base unit, from the meter's digits (number * 10^decimals
// is a whole number), so that 1.1270 kW is 1127 W and not 1127.0000000002.
double BaseValue(const Quantity& q, const dlt645_value& v) {
  double scale = 1;
  for (int i = 0; i < v.decimals; ++i) scale *= 10;
  const int64_t digits = std::llround(v.number * scale) * q.factor;
  const int shift = q.exponent - v.decimals;
  double p = 1;
  for (int i = 0; i < std::abs(shift); ++i) p *= 10;
  return shift >= 0 ? double(digits) * p : double(digits) / p;
}

// ---- The text exposition format (version 0.0.4) ----

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string* out, const std::string& value) {
  for (const char c : value) {
    if (c == '\\')
      *out += "\\\\";
    else if (c == '"')
      *out += "\\\"";
    else if (c == '\n')
      *out += "\\n";
    else
      *out += c;
  }
}

// name="value", escaped, for a series' labels written at every scrape.
std::string Label(const char* name, const std::string& value) {
  std::string out = name;
  out += "=\"";
  AppendLabelValue(&out, value);
  out += '"';
  return out;
}

// The shortest text that reads back as the same double; NaN and the
// infinities as Prometheus spells them.
void AppendNumber(std::string* out, double v) {
  if (std::isnan(v)) {
    *out += "NaN";
  } else if (std::isinf(v)) {
    *out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    // Whole numbers as digits: 360000000 joules, not 3.6e+08.
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, int64_t(v));
    out->append(b, r.ptr);
  } else {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out->append(b, r.ptr);
  }
}

void AppendNumber(std::string* out, uint64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out->append(b, r.ptr);
}

void AppendPeriod(std::string* out, unsigned di0) {
  if (di0 == 0) {
    *out += ",period=\"current\"";
    return;
  }
  *out += ",period=\"prev";
  AppendNumber(out, uint64_t(di0));
  *out += '"';
}

void AppendFamily(std::string* out, const char* name, const char* help,
                  Type type) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  for (const char* c = help; *c != '\0'; ++c) {
    if (*c == '\\')
      *out += "\\\\";
    else if (*c == '\n')
      *out += "\\n";
    else
      *out += *c;
  }
  *out += "\n# TYPE ";
  *out += name;
  *out += type == Type::counter     ? " counter\n"
          : type == Type::histogram ? " histogram\n"
                                    : " gauge\n";
}

// name{labels} value
template <typename T>
void AppendSample(std::string* out, const char* name, const std::string& labels,
                  T value) {
  *out += name;
  if (!labels.empty()) {
    *out += '{';
    *out += labels;
    *out += '}';
  }
  *out += ' ';
  AppendNumber(out, value);
  *out += '\n';
}

// A family's series, its HELP and TYPE before the first; none when `each`
// writes none.
template <typename Each>
void AppendFamilyOf(std::string* out, const char* name, const char* help,
                    Type type, Each&& each) {
  const size_t start = out->size();
  AppendFamily(out, name, help, type);
  const size_t head = out->size();
  each();
  if (out->size() == head) out->resize(start);
}

class Histogram {
 public:
  Histogram(const double* bounds, size_t n)
      : bounds_(bounds), counts_(n + 1, 0) {}
  void Observe(double v) {
    const size_t i = size_t(
        std::lower_bound(bounds_, bounds_ + counts_.size() - 1, v) - bounds_);
    ++counts_[i];
    sum_ += v;
  }
  void Append(std::string* out, const std::string& name,
              const std::string& labels) const {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      cumulative += counts_[i];
      *out += name;
      *out += "_bucket{";
      *out += labels;
      *out += ",le=\"";
      if (i + 1 < counts_.size())
        AppendNumber(out, bounds_[i]);
      else
        *out += "+Inf";
      *out += "\"} ";
      AppendNumber(out, cumulative);
      *out += '\n';
    }
    AppendSample(out, (name + "_sum").c_str(), labels, sum_);
    AppendSample(out, (name + "_count").c_str(), labels, cumulative);
  }

 private:
  const double* bounds_;
  std::vector<uint64_t> counts_;  // per bound, and above the last
  double sum_ = 0;
};

// The host of a peer's address, "192.0.2.7:40112" or "[2001:db8::1]:5000":
// a DTU that dials again comes from another port, and is the same DTU.
std::string HostOf(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') {
    const size_t end = peer.find(']');
    return end == std::string::npos ? peer : peer.substr(1, end - 1);
  }
  const size_t colon = peer.find(':');
  if (colon == std::string::npos || peer.find(':', colon + 1) != peer.npos)
    return peer;  // no port, or an IPv6 address without brackets
  return peer.substr(0, colon);
}

// ---- The process, as Prometheus's client libraries describe it ----

long PageSize() { return sysconf(_SC_PAGESIZE); }

// Descriptors open, without the one that lists them.
std::optional<uint64_t> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;
}

void AppendProcess(std::string* out) {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) == 0)
    AppendFamilyOf(
        out, "process_cpu_seconds_total",
        "Total user and system CPU time spent in seconds.", kCounter, [&] {
          AppendSample(
              out, "process_cpu_seconds_total", "",
              double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                  double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
        });
  unsigned long long size = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "re")) {
    if (fscanf(f, "%llu %llu", &size, &resident) == 2) {
      const double page = double(PageSize());
      AppendFamilyOf(out, "process_virtual_memory_bytes",
                     "Virtual memory size in bytes.", kGauge, [&] {
                       AppendSample(out, "process_virtual_memory_bytes", "",
                                    double(size) * page);
                     });
      AppendFamilyOf(out, "process_resident_memory_bytes",
                     "Resident memory size in bytes.", kGauge, [&] {
                       AppendSample(out, "process_resident_memory_bytes", "",
                                    double(resident) * page);
                     });
    }
    fclose(f);
  }
  if (const std::optional<uint64_t> fds = OpenFds())
    AppendFamilyOf(
        out, "process_open_fds", "Number of open file descriptors.", kGauge,
        [&] { AppendSample(out, "process_open_fds", "", double(*fds)); });
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0)
    AppendFamilyOf(out, "process_max_fds",
                   "Maximum number of open file descriptors.", kGauge, [&] {
                     AppendSample(out, "process_max_fds", "",
                                  files.rlim_cur == RLIM_INFINITY
                                      ? HUGE_VAL
                                      : double(files.rlim_cur));
                   });
  const double start =
      std::chrono::duration<double>(ThisProcess().wall.time_since_epoch())
          .count();
  AppendFamily(out, "process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.",
               kGauge);
  AppendSample(out, "process_start_time_seconds", "", start);
}

// The families of the quantities, in table order, one per name.
struct QuantityFamilies {
  QuantityFamilies() {
    for (size_t i = 0; i < kQuantityCount; ++i) {
      size_t f = 0;
      while (f < first.size() &&
             strcmp(kQuantities[first[f]].name, kQuantities[i].name) != 0)
        ++f;
      if (f == first.size()) first.push_back(i);
      of[i] = f;
    }
  }
  std::array<size_t, kQuantityCount> of{};  // quantity -> family
  std::vector<size_t> first;                // family -> its first quantity
};

const QuantityFamilies& Families() {
  static const QuantityFamilies f;
  return f;
}

}  // namespace

// What the engine handed over, kept as the few numbers a scrape writes;
// the text is written anew at each scrape, straight from them. Held by
// one thread at a time (handover.h).
class MetricsSink::Model {
 public:
  explicit Model(const std::vector<BusConfig>& buses) {
    for (const BusConfig& bus : buses)
      for (const MeterConfig& meter : bus.meters) {
        Meter& m = Entry(bus.name, meter.name, meter.address);
        m.up = 0;
      }
  }

  // A meter's reading as the model stores it, made on the engine's
  // thread.
  struct Reading;
  static Reading Prepare(const MeterReading& r);

  void Store(Reading r);

  void Reconfigure(const std::vector<BusConfig>& buses) {
    std::map<std::pair<std::string, std::string>, const MeterConfig*> next;
    std::set<std::string> bus_names;
    for (const BusConfig& bus : buses) {
      bus_names.insert(bus.name);
      for (const MeterConfig& meter : bus.meters)
        next[{bus.name, meter.name}] = &meter;
    }
    for (auto it = meters_.begin(); it != meters_.end();) {
      const auto found = next.find(it->first);
      // A meter at another address is another meter: its counts start over.
      if (found == next.end() || found->second->address != it->second.address)
        it = meters_.erase(it);
      else
        ++it;
    }
    for (auto it = buses_.begin(); it != buses_.end();)
      it = bus_names.count(it->first) ? std::next(it) : buses_.erase(it);
    for (const auto& [key, meter] : next) {
      Meter& m = Entry(key.first, key.second, meter->address);
      if (m.up < 0) m.up = 0;
    }
  }

  void SetUp(const std::string& bus, const std::string& meter,
             const std::string& address, bool up) {
    Entry(bus, meter, address).up = up ? 1 : 0;
  }

  void OnExchange(const std::string& bus, double seconds) {
    Bus& b = BusOf(bus);
    if (!b.exchange) b.exchange.emplace(kExchangeBuckets, kExchangeBucketCount);
    b.exchange->Observe(seconds);
  }

  void OnCycle(const std::string& bus, double seconds, bool overrun) {
    Bus& b = BusOf(bus);
    if (!b.cycle) b.cycle.emplace(kCycleBuckets, kCycleBucketCount);
    b.cycle->Observe(seconds);
    b.overruns = b.overruns.value_or(0) + (overrun ? 1 : 0);
  }

  void OnLine(const std::string& bus, bool open) {
    BusOf(bus).line = open ? 1 : 0;
  }

  void OnDtu(const std::string& bus, const DtuReport& report) {
    Bus& b = BusOf(bus);
    b.dtu = true;
    b.dtu_connected = report.connected;
    b.dtu_connections += report.connections;
    b.dtu_refused += report.refused;
    b.dtu_not_allowed += report.not_allowed;
    b.dtu_held_off += report.held_off;
    b.dtu_takeovers += report.takeovers;
    // One series for the current DTU, none while there is none.
    b.dtu_info = report.connected
                     ? b.labels + "," + Label("peer", HostOf(report.peer))
                     : std::string();
  }

  void OnTimeSync(const std::string& bus, bool sent) {
    Bus& b = BusOf(bus);
    std::optional<uint64_t>& n = sent ? b.time_broadcasts : b.time_skipped;
    n = n.value_or(0) + 1;
  }

  // The buses' and meters' part of the exposition.
  void Append(std::string* out) const {
    AppendBuses(out);
    AppendValues(out);
    AppendMeters(out);
  }

 private:
  static constexpr size_t kExchangeBucketCount =
      sizeof kExchangeBuckets / sizeof kExchangeBuckets[0];
  static constexpr size_t kCycleBucketCount =
      sizeof kCycleBuckets / sizeof kCycleBuckets[0];

  // One value of the latest reading; its labels beyond meter, address and
  // bus are the identifier's, written at each scrape.
  struct Sample {
    uint32_t family = 0;    // in Families()
    uint32_t quantity = 0;  // in kQuantities
    uint32_t di = 0;        // as the north side files it
    double value = 0;
  };
  // A meter's counts of errors by kind: every kind of kReadErrors from the
  // start (at zero), any other once it is seen.
  class ErrorCounts {
   public:
    void Count(int code) {
      for (size_t i = 0; i < kReadErrorCount; ++i)
        if (kReadErrors[i] == code) {
          ++known_[i];
          return;
        }
      ++other_[dlt645_error_name(code)];
    }
    // Each kind's label and count, in the order of the kinds' names.
    template <typename F>
    void Each(F&& f) const {
      static const std::vector<std::pair<std::string, size_t>> kByName = [] {
        std::vector<std::pair<std::string, size_t>> by;
        for (size_t i = 0; i < kReadErrorCount; ++i)
          by.emplace_back(dlt645_error_name(kReadErrors[i]), i);
        std::sort(by.begin(), by.end());
        return by;
      }();
      static const std::vector<std::string> kLabels = [] {
        std::vector<std::string> labels;
        for (const auto& [name, i] : kByName)
          labels.push_back("," + Label("kind", name));
        return labels;
      }();
      auto other = other_.begin();
      for (size_t k = 0; k < kByName.size(); ++k) {
        for (; other != other_.end() && other->first < kByName[k].first;
             ++other)
          f("," + Label("kind", other->first), other->second);
        f(kLabels[k], known_[kByName[k].second]);
      }
      for (; other != other_.end(); ++other)
        f("," + Label("kind", other->first), other->second);
    }

   private:
    std::array<uint64_t, kReadErrorCount> known_{};
    std::map<std::string, uint64_t> other_;
  };
  struct Meter {
    std::string address;
    std::string labels;           // meter, address and bus, as written
    int up = -1;                  // not known yet
    std::vector<Sample> samples;  // of the latest reading, by family
    ErrorCounts errors;
    uint64_t reads = 0;                  // values asked for
    std::optional<double> last_success;  // unix time of the latest reading
                                         // with a value
    std::optional<double> clock_offset;  // of the latest clock check
  };
  // What a bus reported; a series appears with its first report.
  struct Bus {
    std::string labels;  // bus, as written
    std::optional<Histogram> exchange, cycle;
    std::optional<uint64_t> overruns;
    std::optional<int> line;
    bool dtu = false;  // a listen:// bus that reported its DTU
    bool dtu_connected = false;
    std::string dtu_info;  // its series' labels while one is connected
    uint64_t dtu_connections = 0, dtu_refused = 0;
    uint64_t dtu_not_allowed = 0, dtu_held_off = 0, dtu_takeovers = 0;
    std::optional<uint64_t> time_broadcasts, time_skipped;
  };

  // The meter's entry, its error counters at zero.
  Meter& Entry(const std::string& bus, const std::string& meter,
               const std::string& address) {
    Meter& m = meters_.try_emplace({bus, meter}).first->second;
    if (m.labels.empty() || m.address != address) {
      m.address = address;
      m.labels = Label("meter", meter) + "," + Label("address", address) + "," +
                 Label("bus", bus);
    }
    return m;
  }

  Bus& BusOf(const std::string& bus) {
    auto [it, added] = buses_.try_emplace(bus);
    if (added) it->second.labels = Label("bus", bus);
    return it->second;
  }

  // A family with one series per bus that has it.
  template <typename Value>
  void AppendPerBus(std::string* out, const char* name, const char* help,
                    Type type, Value&& value) const {
    AppendFamilyOf(out, name, help, type, [&] {
      for (const auto& [name_of_bus, b] : buses_)
        if (const auto v = value(b)) AppendSample(out, name, b.labels, *v);
    });
  }

  void AppendHistograms(std::string* out, const char* name, const char* help,
                        std::optional<Histogram> Bus::*which) const {
    const std::string n = name;
    AppendFamilyOf(out, name, help, Type::histogram, [&] {
      for (const auto& [name_of_bus, b] : buses_)
        if (b.*which) (b.*which)->Append(out, n, b.labels);
    });
  }

  void AppendBuses(std::string* out) const {
    using U = std::optional<uint64_t>;
    using D = std::optional<double>;
    AppendHistograms(out, "dlt645_exchange_duration_seconds",
                     "Time of one exchange with a meter: request and reply, "
                     "or the wait until the timeout.",
                     &Bus::exchange);
    AppendHistograms(out, "dlt645_cycle_duration_seconds",
                     "Time of one cycle over all meters of a bus.",
                     &Bus::cycle);
    AppendPerBus(out, "dlt645_cycle_overruns_total",
                 "Cycles that took longer than the bus's interval.", kCounter,
                 [](const Bus& b) { return b.overruns; });
    AppendPerBus(out, "dlt645_bus_line_up",
                 "1 while the bus's line is open, 0 when it failed to open.",
                 kGauge,
                 [](const Bus& b) { return b.line ? D(*b.line) : D(); });
    AppendPerBus(
        out, "dlt645_gateway_dtu_connected",
        "1 while a DTU's connection is the bus's line (listen://).", kGauge,
        [](const Bus& b) { return b.dtu ? D(b.dtu_connected ? 1 : 0) : D(); });
    AppendFamilyOf(
        out, "dlt645_gateway_dtu_info",
        "1 for the DTU that is the bus's line, by its host.", kGauge, [&] {
          for (const auto& [name, b] : buses_)
            if (!b.dtu_info.empty())
              AppendSample(out, "dlt645_gateway_dtu_info", b.dtu_info, 1.0);
        });
    AppendPerBus(
        out, "dlt645_gateway_dtu_connections_total",
        "DTU connections that became the bus's line.", kCounter,
        [](const Bus& b) { return b.dtu ? U(b.dtu_connections) : U(); });
    AppendPerBus(out, "dlt645_gateway_dtu_refused_total",
                 "DTU connections closed for a wrong or missing registration.",
                 kCounter,
                 [](const Bus& b) { return b.dtu ? U(b.dtu_refused) : U(); });
    AppendPerBus(
        out, "dlt645_gateway_dtu_not_allowed_total",
        "DTU connections closed at once: their address is not in allow_from.",
        kCounter,
        [](const Bus& b) { return b.dtu ? U(b.dtu_not_allowed) : U(); });
    AppendPerBus(
        out, "dlt645_gateway_dtu_held_off_total",
        "DTU connections closed: their address dialled for the line again "
        "too soon.",
        kCounter, [](const Bus& b) { return b.dtu ? U(b.dtu_held_off) : U(); });
    AppendPerBus(
        out, "dlt645_gateway_dtu_takeovers_total",
        "DTU connections that took the line from one that still answered.",
        kCounter,
        [](const Bus& b) { return b.dtu ? U(b.dtu_takeovers) : U(); });
    AppendPerBus(out, "dlt645_gateway_time_broadcasts_total",
                 "Time broadcasts sent on the bus.", kCounter,
                 [](const Bus& b) { return b.time_broadcasts; });
    AppendPerBus(out, "dlt645_gateway_time_sync_skipped_total",
                 "Time broadcasts due but held back: the system clock was "
                 "not synchronised.",
                 kCounter, [](const Bus& b) { return b.time_skipped; });
  }

  void AppendValues(std::string* out) const {
    const QuantityFamilies& families = Families();
    for (size_t f = 0; f < families.first.size(); ++f) {
      const Quantity& first = kQuantities[families.first[f]];
      AppendFamilyOf(out, first.name, first.help, first.type, [&] {
        for (const auto& [key, m] : meters_) {
          auto s = std::lower_bound(
              m.samples.begin(), m.samples.end(), f,
              [](const Sample& a, size_t b) { return a.family < b; });
          for (; s != m.samples.end() && s->family == f; ++s) {
            *out += first.name;
            *out += '{';
            *out += m.labels;
            ExtraLabels(kQuantities[s->quantity], s->di, out);
            *out += "} ";
            AppendNumber(out, s->value);
            *out += '\n';
          }
        }
      });
    }
  }

  void AppendMeters(std::string* out) const {
    AppendFamilyOf(out, "dlt645_meter_up",
                   "1 while the meter answers; 0 until it first answers and "
                   "after 3 cycles in a row without an answer.",
                   kGauge, [&] {
                     for (const auto& [key, m] : meters_)
                       if (m.up >= 0)
                         AppendSample(out, "dlt645_meter_up", m.labels,
                                      double(m.up));
                   });
    AppendFamilyOf(out, "dlt645_meter_reads_total",
                   "Values asked of the meter, read or not: the unit of "
                   "dlt645_read_errors_total.",
                   kCounter, [&] {
                     for (const auto& [key, m] : meters_)
                       AppendSample(out, "dlt645_meter_reads_total", m.labels,
                                    m.reads);
                   });
    std::string labels;
    AppendFamilyOf(
        out, "dlt645_read_errors_total",
        "Values that could not be read, by the kind of error.", kCounter, [&] {
          for (const auto& entry : meters_) {
            const Meter& m = entry.second;
            m.errors.Each([&](const std::string& kind, uint64_t count) {
              labels = m.labels;
              labels += kind;
              AppendSample(out, "dlt645_read_errors_total", labels, count);
            });
          }
        });
    AppendFamilyOf(out, "dlt645_meter_last_success_timestamp_seconds",
                   "Unix time of the meter's latest reading with a value "
                   "read.",
                   kGauge, [&] {
                     for (const auto& [key, m] : meters_)
                       if (m.last_success)
                         AppendSample(
                             out, "dlt645_meter_last_success_timestamp_seconds",
                             m.labels, *m.last_success);
                   });
    AppendFamilyOf(
        out, "dlt645_meter_clock_offset_seconds",
        "The meter's clock less the gateway's, at its latest clock check.",
        kGauge, [&] {
          for (const auto& [key, m] : meters_)
            if (m.clock_offset)
              AppendSample(out, "dlt645_meter_clock_offset_seconds", m.labels,
                           *m.clock_offset);
        });
  }

 public:
  static void AppendMqtt(std::string* out, const MqttSnapshot& c) {
    const auto one = [out](const char* name, const char* help, Type type,
                           double value) {
      AppendFamily(out, name, help, type);
      AppendSample(out, name, std::string(), value);
    };
    one("dlt645_mqtt_connected", "1 while the session with the broker is up.",
        kGauge, c.connected ? 1 : 0);
    one("dlt645_mqtt_queued",
        "MQTT messages not yet acknowledged by the broker.", kGauge,
        double(c.queued));
    one("dlt645_mqtt_dropped_total",
        "MQTT messages dropped from the full queue.", kCounter,
        double(c.dropped));
    if (c.spool) {
      one("dlt645_mqtt_spooled",
          "MQTT state messages in the spool on disk not yet acknowledged by "
          "the broker.",
          kGauge, double(c.spooled));
      one("dlt645_mqtt_spooled_bytes",
          "Bytes of the MQTT state messages in the spool not yet "
          "acknowledged (topics and payloads).",
          kGauge, double(c.spooled_bytes));
      one("dlt645_mqtt_spool_unstored_total",
          "MQTT state messages the spool could not store (a full or failing "
          "disk), sent from memory instead.",
          kCounter, double(c.spool_unstored));
      one("dlt645_mqtt_spool_corrupt_total",
          "Spooled MQTT state messages that failed their checksum, not sent.",
          kCounter, double(c.spool_corrupt));
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, Meter> meters_;  // bus, meter
  std::map<std::string, Bus> buses_;
};

HttpOptions HttpOptionsOf(const MetricsConfig& config) {
  HttpOptions o;
  o.hosts = config.hosts;
  return o;
}

struct MetricsSink::Model::Reading {
  std::string bus, meter, address;
  std::vector<Sample> samples;  // by family
  std::vector<int> errors;      // of the values that failed
  size_t values = 0;            // asked for
  double time = 0;
  bool answered = false;
  std::optional<double> clock_offset;
};

MetricsSink::Model::Reading MetricsSink::Model::Prepare(const MeterReading& r) {
  Reading p;
  p.bus = r.bus;
  p.meter = r.meter;
  p.address = r.address;
  p.values = r.values.size();
  p.answered = r.answered;
  p.clock_offset = r.clock_offset;
  std::vector<Sample>& samples = p.samples;
  samples.reserve(r.values.size());
  for (const ValueReading& v : r.values) {
    if (v.value.error != DLT645_OK) {
      p.errors.push_back(v.value.error);
      continue;
    }
    size_t index = 0;
    const NorthId north = NorthIdOf(v);
    const Quantity* q = QuantityOf(north, &index);
    if (q == nullptr) continue;  // text: a date, a time, digits
    if (!ExtraLabels(*q, north.di, nullptr)) continue;
    samples.push_back({uint32_t(Families().of[index]), uint32_t(index),
                       north.di, BaseValue(*q, v.value)});
  }
  // A scrape writes a family's series together.
  std::stable_sort(
      samples.begin(), samples.end(),
      [](const Sample& a, const Sample& b) { return a.family < b.family; });
  // In whole milliseconds, so that the text is the time's, not a double's
  // neighbour.
  p.time = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                      r.time.time_since_epoch())
                      .count()) /
           1e3;
  return p;
}

void MetricsSink::Model::Store(Reading r) {
  const bool success = r.errors.size() < r.values;
  Meter& m = Entry(r.bus, r.meter, r.address);
  m.samples = std::move(r.samples);
  for (int code : r.errors) m.errors.Count(code);
  m.reads += r.values;
  if (success) m.last_success = r.time;
  if (r.answered) m.up = 1;
  if (r.clock_offset) m.clock_offset = r.clock_offset;
}

// The model behind its hand-over, and what a scrape asks of others.
class MetricsSink::State {
 public:
  State(std::shared_ptr<const MqttBoard> mqtt,
        const std::vector<BusConfig>& buses, const std::string& version)
      : mqtt_(std::move(mqtt)),
        build_labels_(Label("version", version.empty() ? "unknown" : version)),
        model_(Model(buses)) {}

  Handover<Model>& model() { return model_; }

  // The whole exposition. The engine goes on handing over meanwhile.
  std::string Text() {
    std::optional<MqttSnapshot> mqtt;
    // Before the model is held: the board takes its own lock.
    if (mqtt_) mqtt = mqtt_->Latest();
    std::string out;
    // Room for what came since the last scrape and for the HTTP head that
    // the server puts before it, so that the text is never copied.
    const size_t last = last_size_.load(std::memory_order_relaxed);
    out.reserve(last + last / 64 + 4096);
    AppendFamilyOf(&out, "dlt645_gateway_build_info",
                   "1, labelled with the gateway's version.", kGauge, [&] {
                     AppendSample(&out, "dlt645_gateway_build_info",
                                  build_labels_, 1.0);
                   });
    model_.Read([&out](const Model& m) { m.Append(&out); });
    if (mqtt) Model::AppendMqtt(&out, *mqtt);
    AppendProcess(&out);
    last_size_.store(out.size(), std::memory_order_relaxed);
    return out;
  }

 private:
  const std::shared_ptr<const MqttBoard> mqtt_;
  const std::string build_labels_;
  Handover<Model> model_;
  std::atomic<size_t> last_size_{0};  // of the latest exposition
};

MetricsSink::MetricsSink(std::shared_ptr<const MqttBoard> mqtt,
                         const std::vector<BusConfig>& buses,
                         const std::string& version)
    : state_(std::make_shared<State>(std::move(mqtt), buses, version)) {
  // An exposition of thousands of meters is megabytes, in a string or two
  // for one answer. glibc raises its threshold for mapping a block of its
  // own to the size of the largest such block freed, so that from the
  // second scrape on these come from the heap, whose top is trimmed only
  // beyond twice that: the process kept tens of MiB after a scrape. A fixed
  // threshold maps them always, and gives them back when freed.
  static std::once_flag fixed;
  std::call_once(fixed, [] { mallopt(M_MMAP_THRESHOLD, kMapThreshold); });
}

MetricsSink::~MetricsSink() = default;

HttpHandler MetricsSink::Handler() const {
  return [state = state_](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = state->Text();
    return r;
  };
}

std::string MetricsSink::Text() const { return state_->Text(); }

void MetricsSink::Reconfigure(const std::vector<BusConfig>& buses) {
  state_->model().Write([&buses](Model& m) { m.Reconfigure(buses); });
}

void MetricsSink::SetBuildHookForTest(std::function<void()> hook) {
  state_->model().SetReadHook(std::move(hook));
}

void MetricsSink::OnReading(const MeterReading& reading) {
  state_->model().Post([r = Model::Prepare(reading)](Model& m) mutable {
    m.Store(std::move(r));
  });
}

void MetricsSink::OnAvailability(const std::string& bus,
                                 const MeterConfig& meter, bool online) {
  state_->model().Post(
      [bus, meter = meter.name, address = meter.address, online](Model& m) {
        m.SetUp(bus, meter, address, online);
      });
}

void MetricsSink::OnExchange(const std::string& bus, double seconds) {
  state_->model().Post(
      [bus, seconds](Model& m) { m.OnExchange(bus, seconds); });
}

void MetricsSink::OnCycle(const std::string& bus, double seconds,
                          bool overrun) {
  state_->model().Post(
      [bus, seconds, overrun](Model& m) { m.OnCycle(bus, seconds, overrun); });
}

void MetricsSink::OnLine(const std::string& bus, bool open) {
  state_->model().Post([bus, open](Model& m) { m.OnLine(bus, open); });
}

void MetricsSink::OnDtu(const std::string& bus, const DtuReport& report) {
  state_->model().Post([bus, report](Model& m) { m.OnDtu(bus, report); });
}

void MetricsSink::OnTimeSync(const std::string& bus, bool sent) {
  state_->model().Post([bus, sent](Model& m) { m.OnTimeSync(bus, sent); });
}

}  // namespace gw
