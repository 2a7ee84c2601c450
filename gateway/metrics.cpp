/*
 * Turns meter readings and bus events into the text that a Prometheus scrape gets at /metrics. Two
 * stores feed it: Readings keeps the latest state of each meter under its own mutex and builds
 * metric families from it at scrape time, while bus-level histograms, counters and gauges live in
 * a prometheus registry and are updated as events arrive. A reading passes through the kQuantities
 * table, which picks name, unit factor and labels; values without a row there are left out. The
 * /metrics handler collects both stores and serialises them as one list. The same HTTP listener
 * can carry further paths through Handle.
 */
#include "metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "config.h"

namespace gw {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The labels a quantity has beyond meter, address and bus.
enum class Labels : uint8_t {
  none,
  phase,       // from DI1: 00 total, 01 to 03 a to c
  neutral,     // phase="neutral"
  energy,      // tariff from DI1 (00 total, 01 to 04), period from DI0 (00
               // current, 01 to 0C the n-th previous settlement)
  energy1997,  // tariff from the last digit (0 total, 1 to 4), the current
               // period
};

// A quantity of the dictionary as a metric: the identifiers it covers
// (di & mask == match, as NorthId files them: in 2007 identifiers where
// 2007 has the quantity), its name, and the factor to its base unit,
// factor * 10^exponent (kW: 1e3; kWh to joules: 36e5).
struct Quantity {
  int edition;
  // The bits masked out are those that become labels. With mask FFFF00FF the identifier 02010200
  // reduces to 02010000, the voltage row, and the 02 that was dropped later selects phase b.
  uint32_t mask;
  uint32_t match;
  const char* name;
  const char* help;
  MetricType type;
  // Kept as an integer apart from the power of ten, so that BaseValue can do the first
  // multiplication in whole numbers. For kWh to joules that is 36 and 5: 36 * 10^5 = 3.6e6.
  int64_t factor;
  int exponent;
  Labels labels;
};

constexpr int k1997 = DLT645_EDITION_1997;
constexpr int k2007 = DLT645_EDITION_2007;
constexpr MetricType kGauge = MetricType::Gauge;
constexpr MetricType kCounter = MetricType::Counter;

// Metrics of one name share their help and type.
// clang-format off
constexpr Quantity kQuantities[] = {
    {k2007, 0xFFFF00FF, 0x02010000, "dlt645_voltage_volts",
     "Voltage of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, 0xFFFF00FF, 0x02020000, "dlt645_current_amperes",
     "Current of a phase or of the neutral.", kGauge, 1, 0, Labels::phase},
    {k2007, 0xFFFFFFFF, 0x02800001, "dlt645_current_amperes",
     "Current of a phase or of the neutral.", kGauge, 1, 0, Labels::neutral},
    {k2007, 0xFFFF00FF, 0x02030000, "dlt645_power_watts",
     "Active power, total or of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, 0xFFFF00FF, 0x02040000, "dlt645_reactive_power_vars",
     "Reactive power, total or of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, 0xFFFF00FF, 0x02050000, "dlt645_apparent_power_volt_amperes",
     "Apparent power, total or of a phase.", kGauge, 1, 3, Labels::phase},
    {k2007, 0xFFFF00FF, 0x02060000, "dlt645_power_factor_ratio",
     "Power factor, total or of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, 0xFFFF00FF, 0x02070000, "dlt645_phase_angle_degrees",
     "Phase angle of a phase.", kGauge, 1, 0, Labels::phase},
    {k2007, 0xFFFFFFFF, 0x02800002, "dlt645_frequency_hertz",
     "Grid frequency.", kGauge, 1, 0, Labels::none},
    {k2007, 0xFFFFFFFF, 0x01010000, "dlt645_max_demand_forward_watts",
     "Maximum forward active demand of the current period.", kGauge, 1, 3,
     Labels::none},
    {k2007, 0xFFFF0000, 0x00000000, "dlt645_energy_combined_joules",
     "Combined active energy as the meter counts it; it may decrease.",
     kGauge, 36, 5, Labels::energy},
    {k2007, 0xFFFF0000, 0x00010000, "dlt645_energy_forward_joules_total",
     "Forward (imported) active energy.", kCounter, 36, 5, Labels::energy},
    {k2007, 0xFFFF0000, 0x00020000, "dlt645_energy_reverse_joules_total",
     "Reverse (exported) active energy.", kCounter, 36, 5, Labels::energy},
    {k2007, 0xFFFF0000, 0x00030000, "dlt645_energy_reactive_combined1_var_seconds",
     "Combined reactive energy 1 in var-seconds (kvarh x 3.6e6); it may "
     "decrease.", kGauge, 36, 5, Labels::energy},
    {k2007, 0xFFFF0000, 0x00040000, "dlt645_energy_reactive_combined2_var_seconds",
     "Combined reactive energy 2 in var-seconds (kvarh x 3.6e6); it may "
     "decrease.", kGauge, 36, 5, Labels::energy},
    // 1997 only: reactive energies by direction.
    {k1997, 0xFFF0, 0x9110, "dlt645_energy_reactive_forward_var_seconds_total",
     "Forward reactive energy in var-seconds (kvarh x 3.6e6).", kCounter, 36,
     5, Labels::energy1997},
    {k1997, 0xFFF0, 0x9120, "dlt645_energy_reactive_reverse_var_seconds_total",
     "Reverse reactive energy in var-seconds (kvarh x 3.6e6).", kCounter, 36,
     5, Labels::energy1997},
};
// clang-format on
constexpr size_t kQuantityCount = sizeof kQuantities / sizeof kQuantities[0];

// The errors a read can leave on a value: dlt645_read_errors_total has a
// series for each, per configured meter, from the start.
constexpr int kReadErrors[] = {
    DLT645_ETIMEOUT, DLT645_EGAP,      DLT645_EBOUND,  DLT645_ECHECKSUM,
    DLT645_EFRAME,   DLT645_EABNORMAL, DLT645_EHANGUP, DLT645_EIO,
    DLT645_ENOTBCD,  DLT645_ENOTCONN,  DLT645_EVALUE,  DLT645_ENOTOURS,
    DLT645_EABSENT,  DLT645_ESILENT,   DLT645_ENOPEER};
constexpr size_t kReadErrorCount = sizeof kReadErrors / sizeof kReadErrors[0];

// Indexed directly by DI1, so the order is part of the mapping: 0 is the total and 1 to 3 are the
// phases.
constexpr const char* kPhases[] = {"total", "a", "b", "c"};
constexpr unsigned kTariffs = 4;
constexpr unsigned kSettlements = 12;

// The first row that matches wins, so rows must not overlap within an edition unless the earlier
// one is meant to take precedence. The index is what a Sample stores in place of the name; it is
// left untouched when nothing matches.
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

// The extra labels of an identifier, added to *out (none: only whether
// it has them); false when it has none of the quantity's kind (a block,
// say).
bool ExtraLabels(const Quantity& q, uint32_t di,
                 std::vector<ClientMetric::Label>* out) {
  // DI1 is the second lowest byte and DI0 the lowest. For 00010203 they are 2 and 3, which gives
  // the labels tariff="2" and period="prev3".
  const unsigned di1 = (di >> 8) & 0xFF, di0 = di & 0xFF;
  const auto add = [out](const char* name, std::string value) {
    // With a null out the same checks run and nothing is stored, so validation and labelling
    // cannot drift apart.
    if (out != nullptr) out->push_back({name, std::move(value)});
  };
  switch (q.labels) {
    case Labels::none:
      return true;
    case Labels::phase:
      // Keeps the index inside kPhases. An identifier such as 0201FF00 matches the voltage row by
      // its mask, but its DI1 of 255 names no single phase and is refused here.
      if (di1 >= sizeof kPhases / sizeof kPhases[0]) return false;
      add("phase", kPhases[di1]);
      return true;
    case Labels::neutral:
      add("phase", "neutral");
      return true;
    case Labels::energy:
      // Both bounds are inclusive: tariffs 0 to 4 and periods 0 to 12. Anything above, FF for
      // instance, has no label of its own.
      if (di1 > kTariffs || di0 > kSettlements) return false;
      add("tariff", di1 == 0 ? "total" : std::to_string(di1));
      add("period", di0 == 0 ? "current" : "prev" + std::to_string(di0));
      return true;
    case Labels::energy1997: {
      // A 1997 identifier carries the tariff in its last four bits: 9112 gives tariff="2", 9110
      // gives "total", and 9115 is refused.
      const unsigned tariff = di & 0xF;
      if (tariff > kTariffs) return false;
      add("tariff", tariff == 0 ? "total" : std::to_string(tariff));
      add("period", "current");
      return true;
    }
  }
  // Each enumerator returns inside the switch, so this is reached only for a value outside the
  // enumeration. A new kind of labels needs its own case, or its quantity is dropped.
  return false;
}

// The value in the base unit, from the meter's digits (number * 10^decimals
// is a whole number), so that 1.1270 kW is 1127 W and not 1127.0000000002.
double BaseValue(const Quantity& q, const dlt645_value& v) {
  // Rounding number * 10^decimals recovers the digits as the meter sent them and discards the
  // binary error of the double. Example: 123.45 kWh with 2 decimals gives 12345, times 36 is
  // 444420; the shift is 5 - 2 = 3, so the result is 444420000 J.
  double scale = 1;
  for (int i = 0; i < v.decimals; ++i) scale *= 10;
  const int64_t digits = std::llround(v.number * scale) * q.factor;
  const int shift = q.exponent - v.decimals;
  double p = 1;
  for (int i = 0; i < std::abs(shift); ++i) p *= 10;
  // A negative shift divides by a power of ten instead of multiplying by a fraction such as 0.1,
  // which a double cannot hold exactly. For 1.1270 kW with 4 decimals the shift is 3 - 4 = -1, and
  // 11270 / 10 is exactly 1127.
  return shift >= 0 ? double(digits) * p : double(digits) / p;
}

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Knows the two types the table uses. A row of another type would end up in the gauge field and
// needs a branch here.
void SetValue(ClientMetric* m, MetricType type, double value) {
  if (type == kCounter)
    m->counter.value = value;
  else
    m->gauge.value = value;
}

}  // namespace

// The latest readings, handed to each scrape as a snapshot.
class MetricsSink::Readings : public prometheus::Collectable {
 public:
  Readings(MqttStats stats, const std::vector<BusConfig>& buses)
      : stats_(std::move(stats)) {
    // Enters each configured meter before anything is read, so that its up series (at 0) and its
    // error counters are there from the first scrape. No lock is taken, because no other thread
    // can hold the object while it is being constructed.
    for (const BusConfig& bus : buses)
      for (const MeterConfig& meter : bus.meters) {
        Meter& m = Entry(bus.name, meter.name);
        m.address = meter.address;
        m.up = 0;
      }
  }

  // Replaces the meter's samples as a whole: a value that failed or is missing in this reading
  // disappears from the next scrape instead of staying at its old number. Errors add up across
  // readings. All conversion happens before the lock, so a scrape waits only for the short
  // exchange at the end.
  void Update(const MeterReading& r) {
    std::vector<Sample> samples;
    samples.reserve(r.values.size());
    std::vector<int> errors;
    for (const ValueReading& v : r.values) {
      if (v.value.error != DLT645_OK) {
        // Collected first and counted later under the lock, since the counters belong to the
        // shared entry.
        errors.push_back(v.value.error);
        continue;
      }
      size_t index = 0;
      const NorthId north = NorthIdOf(v);
      const Quantity* q = QuantityOf(north, &index);
      if (q == nullptr) continue;  // text: a date, a time, digits
      // Checks the labels now, with nothing to write to. Samples that pass are known to be
      // labelled successfully, which is why Collect can ignore the result of the same call.
      if (!ExtraLabels(*q, north.di, nullptr)) continue;
      samples.push_back({uint32_t(index), north.di, BaseValue(*q, v.value)});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Entry(r.bus, r.meter);
    m.address = r.address;
    m.samples = std::move(samples);
    for (int code : errors) m.errors.Count(code);
    // A reading can only raise the flag. An unanswered one leaves it as it was, and lowering it is
    // up to SetUp.
    if (r.answered) m.up = 1;
    // Most readings may come without a clock check, so an absent offset keeps the previous one
    // rather than clearing it.
    if (r.clock_offset) m.clock_offset = r.clock_offset;
  }

  // Changes the flag and the address only. The samples stay until the next Update replaces them.
  void SetUp(const std::string& bus, const MeterConfig& meter, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Entry(bus, meter.name);
    m.address = meter.address;
    m.up = up ? 1 : 0;
  }

  std::vector<MetricFamily> Collect() const override {
    // The families in table order, one per name.
    static const std::vector<size_t> kFamilyOf = [] {
      // Maps each table row to the position of its family. Emplace does nothing for a name already
      // present and returns the existing entry, so rows 1 and 2, both dlt645_current_amperes, get
      // family 1 and row 3 gets family 2.
      std::vector<size_t> of(kQuantityCount);
      std::map<std::string, size_t> first;
      for (size_t i = 0; i < kQuantityCount; ++i)
        of[i] = first.emplace(kQuantities[i].name, first.size()).first->second;
      return of;
    }();
    std::vector<MetricFamily> values;
    for (size_t i = 0; i < kQuantityCount; ++i) {
      // Family numbers are handed out in order of first appearance, so a row opens a new family
      // exactly when its number equals the count so far. Row 2 has number 1 while two families
      // exist, and is skipped. This keeps positions in values equal to kFamilyOf.
      if (kFamilyOf[i] == values.size())
        values.push_back(Family(kQuantities[i].name, kQuantities[i].help,
                                kQuantities[i].type));
    }
    MetricFamily up = Family("dlt645_meter_up",
                             "1 while the meter answers; 0 until it first "
                             "answers and after 3 cycles in a row without an "
                             "answer.",
                             kGauge);
    MetricFamily errors = Family(
        "dlt645_read_errors_total",
        "Values that could not be read, by the kind of error.", kCounter);
    MetricFamily clock = Family(
        "dlt645_meter_clock_offset_seconds",
        "The meter's clock less the gateway's, at its latest clock check.",
        kGauge);
    {
      // Held for the walk over the meters only. The MQTT counts further down are fetched after its
      // release, so that callback never runs with this mutex held.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [key, m] : meters_) {
        const std::vector<ClientMetric::Label> labels = {
            {"meter", key.second}, {"address", m.address}, {"bus", key.first}};
        for (const Sample& s : m.samples) {
          const Quantity& q = kQuantities[s.quantity];
          ClientMetric metric;
          metric.label = labels;
          // Appends to the common labels; the order is meter, address, bus, then the quantity's
          // own.
          ExtraLabels(q, s.di, &metric.label);
          SetValue(&metric, q.type, s.value);
          values[kFamilyOf[s.quantity]].metric.push_back(std::move(metric));
        }
        // Still -1 for a meter that was not in the configuration and has neither answered nor been
        // reported up or down. It gets no series, since 0 would claim that it is down.
        if (m.up >= 0) {
          ClientMetric metric;
          metric.label = labels;
          metric.gauge.value = m.up;
          up.metric.push_back(std::move(metric));
        }
        if (m.clock_offset) {
          ClientMetric metric;
          metric.label = labels;
          metric.gauge.value = *m.clock_offset;
          clock.metric.push_back(std::move(metric));
        }
        m.errors.Each([&](const std::string& kind, uint64_t count) {
          ClientMetric metric;
          metric.label = labels;
          metric.label.push_back({"kind", kind});
          metric.counter.value = double(count);
          errors.metric.push_back(std::move(metric));
        });
      }
    }
    std::vector<MetricFamily> out;
    // A family without a series is left out, so the output has no help and type lines for
    // quantities that no meter delivers.
    for (MetricFamily& f : values)
      if (!f.metric.empty()) out.push_back(std::move(f));
    if (!up.metric.empty()) out.push_back(std::move(up));
    if (!errors.metric.empty()) out.push_back(std::move(errors));
    if (!clock.metric.empty()) out.push_back(std::move(clock));
    // Empty when the gateway runs without MQTT, and then none of these families appear. The
    // callback main.cpp passes holds a plain pointer to the MQTT sink, so that sink must outlive
    // the last scrape.
    if (stats_) {
      // Asked once per scrape, so that all the figures below come from the same call.
      const MqttCounts counts = stats_();
      const size_t queued = counts.queued;
      const uint64_t dropped = counts.dropped;
      MetricFamily q = Family("dlt645_mqtt_queued",
                              "MQTT messages not yet acknowledged by the "
                              "broker.",
                              kGauge);
      // One metric without labels: these counts belong to the whole gateway, not to a meter or a
      // bus.
      q.metric.emplace_back();
      q.metric.back().gauge.value = double(queued);
      out.push_back(std::move(q));
      MetricFamily d =
          Family("dlt645_mqtt_dropped_total",
                 "MQTT messages dropped from the full queue.", kCounter);
      d.metric.emplace_back();
      d.metric.back().counter.value = double(dropped);
      out.push_back(std::move(d));
      // Without a configured spool the two families are absent rather than zero.
      if (counts.spool) {
        MetricFamily m =
            Family("dlt645_mqtt_spooled",
                   "MQTT state messages in the spool on disk.", kGauge);
        m.metric.emplace_back();
        m.metric.back().gauge.value = double(counts.spooled);
        out.push_back(std::move(m));
        MetricFamily b = Family("dlt645_mqtt_spooled_bytes",
                                "Bytes of the MQTT state messages in the "
                                "spool (topics and payloads).",
                                kGauge);
        b.metric.emplace_back();
        b.metric.back().gauge.value = double(counts.spooled_bytes);
        out.push_back(std::move(b));
      }
    }
    return out;
  }

 private:
  // One value of the latest reading; its labels beyond meter, address and
  // bus are the identifier's, written at each scrape.
  struct Sample {
    // An index instead of a name and label strings keeps a stored value small; the price is that
    // the strings are built anew at each scrape.
    uint32_t quantity = 0;  // in kQuantities
    uint32_t di = 0;        // as the north side files it
    double value = 0;
  };
  // A meter's counts of errors by kind: every kind of kReadErrors from the
  // start (at zero), any other once it is seen.
  class ErrorCounts {
   public:
    // Under the Readings mutex, as is Each. Codes outside the list are counted by name, so two
    // such codes with one name would share a count.
    void Count(int code) {
      for (size_t i = 0; i < kReadErrorCount; ++i)
        if (kReadErrors[i] == code) {
          ++known_[i];
          return;
        }
      ++other_[dlt645_error_name(code)];
    }
    // Each kind with its count, in the order of the kinds' names.
    template <typename F>
    void Each(F&& f) const {
      // Positions in kReadErrors sorted by error name, worked out once. Sorting positions leaves
      // known_ in the order of the table, which Count relies on.
      static const std::vector<size_t> kByName = [] {
        std::vector<size_t> by(kReadErrorCount);
        for (size_t i = 0; i < by.size(); ++i) by[i] = i;
        std::sort(by.begin(), by.end(), [](size_t a, size_t b) {
          return strcmp(dlt645_error_name(kReadErrors[a]),
                        dlt645_error_name(kReadErrors[b])) < 0;
        });
        return by;
      }();
      // Merges two sequences that are both sorted by name: the listed kinds through kByName and
      // the map's own order. With a and c listed and b seen later, the calls come as a, b, c.
      auto other = other_.begin();
      for (size_t i : kByName) {
        const std::string name = dlt645_error_name(kReadErrors[i]);
        for (; other != other_.end() && other->first < name; ++other)
          f(other->first, other->second);
        f(name, known_[i]);
      }
      // Whatever sorts after the last listed kind, or all of other_ if none was passed yet.
      for (; other != other_.end(); ++other) f(other->first, other->second);
    }

   private:
    std::array<uint64_t, kReadErrorCount> known_{};
    std::map<std::string, uint64_t> other_;
  };
  struct Meter {
    std::string address;
    int up = -1;                  // not known yet
    std::vector<Sample> samples;  // of the latest reading
    ErrorCounts errors;
    std::optional<double> clock_offset;  // of the latest clock check
  };

  // The meter's entry, its error counters at zero. Under mutex_ (or
  // before the first scrape).
  Meter& Entry(const std::string& bus, const std::string& meter) {
    // Leaves an existing entry as it is and default-constructs a missing one. Map nodes do not
    // move, so the reference stays valid when other meters are added; no entry is removed during
    // the life of the Readings.
    return meters_.try_emplace({bus, meter}).first->second;
  }

  // Const after construction, so Collect may call it without mutex_.
  const MqttStats stats_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Meter> meters_;  // bus, meter
};

// Handles to families that the registry owns, usable only as long as registry_ lives. The object
// is filled by position in the constructor, and several neighbours have the same type: a field
// moved here without moving its initialiser would still compile and count under the wrong name.
struct MetricsSink::Families {
  prometheus::Family<prometheus::Histogram>& exchange;
  prometheus::Family<prometheus::Histogram>& cycle;
  prometheus::Family<prometheus::Counter>& overruns;
  prometheus::Family<prometheus::Gauge>& line;
  prometheus::Family<prometheus::Gauge>& dtu_connected;
  prometheus::Family<prometheus::Gauge>& dtu_info;
  prometheus::Family<prometheus::Counter>& dtu_connections;
  prometheus::Family<prometheus::Counter>& dtu_refused;
  prometheus::Family<prometheus::Counter>& time_broadcasts;
  prometheus::Family<prometheus::Counter>& time_skipped;
  std::mutex mutex;                              // of dtu_peers
  std::map<std::string, std::string> dtu_peers;  // bus -> its info's peer
};

namespace {

// Upper bounds in seconds, in ascending order as the library requires. An exchange of 0.25 s is
// counted in the 0.3 bucket and in all larger ones; what exceeds 5 s shows only in the +Inf bucket
// the library adds.
const prometheus::Histogram::BucketBoundaries kExchangeBuckets = {
    0.05, 0.1, 0.2, 0.3, 0.5, 0.75, 1, 1.5, 2, 3, 5};
const prometheus::Histogram::BucketBoundaries kCycleBuckets = {
    0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};

}  // namespace

MetricsSink::MetricsSink(const MetricsConfig& config, MqttStats mqtt_stats,
                         const std::vector<BusConfig>& buses,
                         const std::string& version)
    : config_(config),
      readings_(std::make_shared<Readings>(std::move(mqtt_stats), buses)),
      registry_(std::make_shared<prometheus::Registry>()) {
  // A constant 1 whose information is in the label. An empty version becomes "unknown", since
  // Prometheus treats an empty label as a missing one.
  prometheus::BuildGauge()
      .Name("dlt645_gateway_build_info")
      .Help("1, labelled with the gateway's version.")
      .Register(*registry_)
      .Add({{"version", version.empty() ? "unknown" : version}})
      .Set(1);
  // The order of these initialisers must follow the fields of Families. The two empty ones at the
  // end stand for the mutex and the map of peers.
  families_.reset(new Families{
      prometheus::BuildHistogram()
          .Name("dlt645_exchange_duration_seconds")
          .Help("Time of one exchange with a meter: request and reply, or "
                "the wait until the timeout.")
          .Register(*registry_),
      prometheus::BuildHistogram()
          .Name("dlt645_cycle_duration_seconds")
          .Help("Time of one cycle over all meters of a bus.")
          .Register(*registry_),
      prometheus::BuildCounter()
          .Name("dlt645_cycle_overruns_total")
          .Help("Cycles that took longer than the bus's interval.")
          .Register(*registry_),
      prometheus::BuildGauge()
          .Name("dlt645_bus_line_up")
          .Help("1 while the bus's line is open, 0 when it failed to open.")
          .Register(*registry_),
      prometheus::BuildGauge()
          .Name("dlt645_gateway_dtu_connected")
          .Help("1 while a DTU's connection is the bus's line (listen://).")
          .Register(*registry_),
      prometheus::BuildGauge()
          .Name("dlt645_gateway_dtu_info")
          .Help("1 for the DTU that is the bus's line, by its address.")
          .Register(*registry_),
      prometheus::BuildCounter()
          .Name("dlt645_gateway_dtu_connections_total")
          .Help("DTU connections that became the bus's line.")
          .Register(*registry_),
      prometheus::BuildCounter()
          .Name("dlt645_gateway_dtu_refused_total")
          .Help("DTU connections closed for a wrong or missing registration.")
          .Register(*registry_),
      prometheus::BuildCounter()
          .Name("dlt645_gateway_time_broadcasts_total")
          .Help("Time broadcasts sent on the bus.")
          .Register(*registry_),
      prometheus::BuildCounter()
          .Name("dlt645_gateway_time_sync_skipped_total")
          .Help("Time broadcasts due but held back: the system clock was not "
                "synchronised.")
          .Register(*registry_),
      {},
      {}});
  // The handler owns shares of the registry and the readings and does not capture this, so a
  // scrape in progress keeps both alive on its own.
  http_.Handle("/metrics", [registry = registry_,
                            readings = readings_](const HttpRequest&) {
    // Two separate snapshots: an event that arrives between them can show in one and not yet in
    // the other.
    std::vector<MetricFamily> families = registry->Collect();
    std::vector<MetricFamily> values = readings->Collect();
    // Appending is enough because the two stores have no metric name in common; the text format
    // wants all series of a name in one group. A new name must therefore belong to one store only.
    families.insert(families.end(), std::make_move_iterator(values.begin()),
                    std::make_move_iterator(values.end()));
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    HttpResponse r;
    // The media type of the Prometheus text format, which tells the scraper how to parse the body.
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = std::move(text).str();
    return r;
  });
}

// The owner may have called Stop before, as main.cpp does, so stopping has to stand being
// repeated.
MetricsSink::~MetricsSink() { Stop(); }

// Writes to error only on failure, and then needs it to be non-null. Listening begins here, so
// main.cpp registers the status page's handlers before this call.
bool MetricsSink::Start(std::string* error) {
  std::string why;
  if (!http_.Start(config_.listen, &why)) {
    *error = "metrics: cannot listen on " + config_.listen + ": " + why;
    return false;
  }
  return true;
}

void MetricsSink::Stop() { http_.Stop(); }

void MetricsSink::Handle(const std::string& path, HttpHandler handler) {
  http_.Handle(path, std::move(handler));
}

int MetricsSink::port() const { return http_.port(); }

void MetricsSink::OnReading(const MeterReading& reading) {
  readings_->Update(reading);
}

void MetricsSink::OnAvailability(const std::string& bus,
                                 const MeterConfig& meter, bool online) {
  readings_->SetUp(bus, meter, online);
}

void MetricsSink::OnExchange(const std::string& bus, double seconds) {
  // Add returns the existing series for labels it already knows, so a bus gets its histogram at
  // its first exchange and keeps it afterwards. The same holds for the other Add calls below.
  families_->exchange.Add({{"bus", bus}}, kExchangeBuckets).Observe(seconds);
}

void MetricsSink::OnCycle(const std::string& bus, double seconds,
                          bool overrun) {
  families_->cycle.Add({{"bus", bus}}, kCycleBuckets).Observe(seconds);
  // Looked up even when the cycle was in time: the series then exists at 0 from the first cycle
  // on, and the first overrun shows as a rise from 0 to 1.
  prometheus::Counter& overruns = families_->overruns.Add({{"bus", bus}});
  if (overrun) overruns.Increment();
}

void MetricsSink::OnLine(const std::string& bus, bool open) {
  families_->line.Add({{"bus", bus}}).Set(open ? 1 : 0);
}

// The connected flag is a state and overwrites the gauge, whereas connections and refused are
// added to counters. They must therefore be the numbers since the previous report, not running
// totals.
void MetricsSink::OnDtu(const std::string& bus, const DtuReport& report) {
  Families& f = *families_;
  f.dtu_connected.Add({{"bus", bus}}).Set(report.connected ? 1 : 0);
  f.dtu_connections.Add({{"bus", bus}}).Increment(double(report.connections));
  f.dtu_refused.Add({{"bus", bus}}).Increment(double(report.refused));
  // One series for the current peer, none while there is none.
  std::lock_guard<std::mutex> lock(f.mutex);
  // Removes the old series when the peer has changed or gone. After peer A, a report with peer B
  // drops A here and adds B below; a report without a connection only drops. The same peer again
  // changes nothing.
  auto it = f.dtu_peers.find(bus);
  if (it != f.dtu_peers.end() &&
      (!report.connected || it->second != report.peer)) {
    // Remove wants the metric itself. Add with the labels of the existing series returns exactly
    // that one, so it serves as the lookup; the labels must match those used when the series was
    // made.
    f.dtu_info.Remove(&f.dtu_info.Add({{"bus", bus}, {"peer", it->second}}));
    f.dtu_peers.erase(it);
  }
  if (report.connected) {
    f.dtu_info.Add({{"bus", bus}, {"peer", report.peer}}).Set(1);
    // Remembers the label now in use, as the next report needs it to find the series. The lock
    // covers both the map and the change of series, so the two stay in step.
    f.dtu_peers[bus] = report.peer;
  }
}

// Each call counts in exactly one of the two families, so a bus has a series only for the outcomes
// it has had.
void MetricsSink::OnTimeSync(const std::string& bus, bool sent) {
  (sent ? families_->time_broadcasts : families_->time_skipped)
      .Add({{"bus", bus}})
      .Increment();
}

}  // namespace gw
