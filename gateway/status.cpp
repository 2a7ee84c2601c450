// SPDX-License-Identifier: Apache-2.0
#include "status.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "status_page.h"
#include "value_json.h"

namespace gw {

namespace {

using json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kRecentErrors = 20;

// Null stands for something not observed yet, so the document has the same keys from the start.
json Time(const std::optional<TimePoint>& t) {
  return t ? json(UtcTime(*t)) : json(nullptr);
}

template <typename T>
json Maybe(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Divides as floating point to keep the fraction: 1500000000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds d) { return double(d.count()) / 1e9; }

// 8 hexadecimal digits for 2007, 4 for 1997, as the configuration writes
// identifiers.
std::string DiText(int edition, uint32_t di) {
  // Room for eight digits and the terminator. The mask holds a 1997 identifier to four digits, so
  // 0x9010 gives "9010" there and "00009010" for 2007.
  char text[16];
  if (edition == DLT645_EDITION_1997)
    snprintf(text, sizeof text, "%04X", unsigned(di & 0xFFFF));
  else
    snprintf(text, sizeof text, "%08X", unsigned(di));
  return text;
}

// A listen:// bus's DTU. At namespace scope: a nested class's member
// initialisers cannot be used (std::optional::emplace) inside the class
// that encloses it.
struct Dtu {
  // The state after the latest report; peer is kept empty while this is false.
  bool connected = false;
  std::string peer;
  // When connected last changed, or the first report came; repeated reports of the same state do
  // not move it.
  std::optional<TimePoint> since;
  // A running total of what the reports carry, as is refused.
  unsigned long connections = 0;
  unsigned long refused = 0;
};

// When this process started, on both clocks. The kernel's record of it
// (clock ticks after boot) rather than a time taken here: a sink is made
// again by a reload, and the metrics listener may come only with a later
// configuration, yet the uptime shown is the process's.
struct ProcessStart {
  TimePoint wall;
  std::chrono::steady_clock::time_point steady;
};

// How long ago the process started, from /proc/self/stat; none where it
// cannot be read.
std::optional<std::chrono::nanoseconds> ProcessAge() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and ')': the fields after it
  // are counted from its last ')'. starttime is the 22nd field, the 20th
  // after the name.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 0; field < 19 && at != std::string::npos; ++field)
    at = stat.find(' ', at + 1);
  if (at == std::string::npos) return std::nullopt;
  unsigned long long ticks = 0;
  if (sscanf(stat.c_str() + at, " %llu", &ticks) != 1) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) +
                          std::chrono::nanoseconds(boot.tv_nsec);
  const auto started = std::chrono::nanoseconds(
      std::chrono::nanoseconds::rep(double(ticks) / double(hz) * 1e9));
  if (started > since_boot) return std::chrono::nanoseconds(0);
  return since_boot - started;
}

const ProcessStart& ThisProcess() {
  static const ProcessStart start = [] {
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    const auto age = ProcessAge().value_or(std::chrono::nanoseconds(0));
    return ProcessStart{
        wall - std::chrono::duration_cast<TimePoint::duration>(age),
        steady -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                age)};
  }();
  return start;
}

// Taken as the program loads, so that without /proc the start is still
// the program's and not the first sink's.
[[maybe_unused]] const ProcessStart& kLoaded = ThisProcess();

}  // namespace

struct StatusSink::State {
  // A value's record, for every value of every meter: kept small (a
  // head-end holds tens of thousands). Its identifier's text and its
  // error's name are written when the document is.
  struct Value {
    std::string name;
    const char* unit = "";  // static storage: the dictionary's
    uint32_t di = 0;
    int error = DLT645_OK;  // of the latest cycle
    json value;             // as the state message writes it; null: never read
    json demand_time;       // a 2007 demand's; null otherwise
    // The time of the reading that gave value. A later failure leaves both in place, so the
    // document can show an old value beside a current error.
    std::optional<TimePoint> read_at;
    // Not cleared by a later success: with error back at DLT645_OK it still tells when the last
    // failure was.
    std::optional<TimePoint> error_at;
  };
  struct Recent {
    TimePoint at;
    std::string value;
    std::string error;
    std::string text;
  };
  struct Meter {
    std::string name;
    std::string address;
    int edition = DLT645_EDITION_2007;
    // Empty until the first availability report, which is not the same as offline.
    std::optional<bool> online;
    std::optional<TimePoint> since;
    std::optional<TimePoint> last_reading;
    std::optional<double> clock_offset;
    std::vector<Value> values;
    // Failures by error name, one for each failed value, so one reading can add several.
    std::map<std::string, uint64_t> errors;
    std::vector<Recent> recent;  // newest first, at most kRecentErrors
  };
  struct Bus {
    std::string name;
    std::string device;
    double interval = 0;
    // Empty until the line is first reported, and again after the bus gets another device.
    std::optional<bool> line_up;
    std::optional<double> last_cycle;
    std::optional<TimePoint> last_cycle_end;
    uint64_t cycles = 0;
    uint64_t overruns = 0;
    std::optional<Dtu> dtu;  // listen:// only
    std::vector<Meter> meters;
  };

  std::vector<Bus> buses;
  std::string config;    // its file's path; empty: not known
  uint64_t changes = 0;  // counts every change of the above
  // What changes was when cached was built; the text is current while the two are equal.
  uint64_t cached_at = 0;
  std::shared_ptr<const std::string> cached;  // the buses' JSON, or none

  // The pointer is into buses, and null if no bus has the name.
  Bus* FindBus(const std::string& name) {
    for (Bus& b : buses)
      if (b.name == name) return &b;
    return nullptr;
  }
  Meter* FindMeter(const std::string& bus, const std::string& meter) {
    Bus* b = FindBus(bus);
    if (b == nullptr) return nullptr;
    for (Meter& m : b->meters)
      if (m.name == meter) return &m;
    return nullptr;
  }

  // Shared by Make and Reconfigure, so it sets just what may change while running and leaves
  // counters and meters alone.
  static void Configure(Bus* b, const BusConfig& config) {
    b->device = config.device;
    b->interval = Seconds(config.interval);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (config.device.rfind("listen://", 0) == 0) {
      // An existing record is kept, so a new interval alone does not lose the DTU's counts.
      if (!b->dtu) b->dtu.emplace();
    } else {
      b->dtu.reset();
    }
  }

  static Bus Make(const BusConfig& config) {
    Bus b;
    b.name = config.name;
    Configure(&b, config);
    b.meters.reserve(config.meters.size());
    for (const MeterConfig& mc : config.meters) {
      Meter& m = b.meters.emplace_back();
      m.name = mc.name;
      m.address = mc.address;
      m.edition = mc.edition;
      m.values.reserve(mc.values.size());
      for (size_t i = 0; i < mc.values.size(); ++i) {
        Value& v = m.values.emplace_back();
        v.name = mc.values[i];
        dlt645_item item{};
        const bool known = dlt645_edition_lookup(mc.edition, v.name.c_str(),
                                                 &item) == DLT645_OK;
        // An identifier given by the configuration wins; the dictionary's is used when dis is
        // shorter than values.
        v.di = i < mc.dis.size() ? mc.dis[i] : item.di;
        if (known && item.unit != nullptr) v.unit = item.unit;
      }
    }
    return b;
  }

  // What is known of `old` into `next`, the same bus as configured now: a
  // reload that changes one meter must not make the page forget the
  // others' history. A meter is the same one while its name, address and
  // edition are; a value while its name and identifier are. The others
  // are new, never read.
  static void Carry(Bus old, Bus* next) {
    if (old.device == next->device) {
      next->line_up = old.line_up;
      if (next->dtu && old.dtu) next->dtu = std::move(old.dtu);
    }  // else another line: nothing known of it yet
    next->last_cycle = old.last_cycle;
    next->last_cycle_end = old.last_cycle_end;
    next->cycles = old.cycles;
    next->overruns = old.overruns;
    for (Meter& m : next->meters) {
      Meter* was = nullptr;
      for (Meter& o : old.meters)
        if (o.name == m.name && o.address == m.address &&
            o.edition == m.edition)
          was = &o;
      if (was == nullptr) continue;
      std::vector<Value> values = std::move(m.values);
      for (Value& v : values)
        for (Value& o : was->values)
          if (o.name == v.name && o.di == v.di) v = std::move(o);
      m = std::move(*was);
      m.values = std::move(values);
    }
  }
};

StatusSink::StatusSink(const Config& config, Mqtt mqtt,
                       const std::string& version)
    : mqtt_(std::move(mqtt)),
      version_(version),
      started_(ThisProcess().wall),
      started_steady_(ThisProcess().steady),
      state_(std::make_unique<State>()) {
  state_->config = config.path;
  state_->buses.reserve(config.buses.size());
  for (const BusConfig& b : config.buses)
    state_->buses.push_back(State::Make(b));
}

// Defined here because the unique_ptr needs the complete State to destroy it, and State is defined
// in this file.
StatusSink::~StatusSink() = default;

void StatusSink::Register(MetricsSink& metrics) {
  // The handler captures this, so the sink must outlive the requests that metrics serves.
  metrics.Handle("/status.json", [this](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "application/json";
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = Json();
    return r;
  });
  metrics.Handle("/", [](const HttpRequest&) { return StatusPage(); });
}

void StatusSink::Reconfigure(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  ++state.changes;
  state.config = config.path;
  std::vector<State::Bus> buses;
  buses.reserve(config.buses.size());
  for (const BusConfig& c : config.buses) {
    State::Bus next = State::Make(c);
    // Bus names are unique: each old bus is taken at most once.
    if (State::Bus* old = state.FindBus(c.name))
      State::Carry(std::move(*old), &next);
    buses.push_back(std::move(next));
  }
  state.buses = std::move(buses);
}

std::string StatusSink::Json() const {
  const auto now = std::chrono::system_clock::now();
  json doc = json::object();
  doc["format"] = 1;
  std::string config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = state_->config;
  }
  doc["gateway"] = {
      {"version", version_},
      {"config", config.empty() ? json(nullptr) : json(config)},
      {"started", UtcTime(started_)},
      {"now", UtcTime(now)},
      {"uptime_seconds",
       double(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started_steady_)
                  .count()) /
           1000.0}};
  if (mqtt_.url.empty()) {
    doc["mqtt"] = nullptr;
  } else {
    const MetricsSink::MqttCounts c =
        mqtt_.stats ? mqtt_.stats() : MetricsSink::MqttCounts();
    doc["mqtt"] = {{"url", mqtt_.url},
                   {"connected", mqtt_.connected && mqtt_.connected()},
                   {"queued", c.queued},
                   {"dropped", c.dropped},
                   {"spool", c.spool},
                   {"spooled", c.spooled},
                   {"spooled_bytes", c.spooled_bytes}};
  }
  // The buses as of the latest change, serialised once for the requests
  // until the next (a page asks every few seconds, a bus changes every
  // cycle).
  std::shared_ptr<const std::string> buses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    State& state = *state_;
    if (!state.cached || state.cached_at != state.changes) {
      state.cached = std::make_shared<const std::string>(BusesJson(state).dump(
          -1, ' ', false, json::error_handler_t::replace));
      state.cached_at = state.changes;
    }
    buses = state.cached;
  }
  std::string out = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  out.pop_back();  // the closing brace
  out += ",\"buses\":";
  out += *buses;
  out += '}';
  return out;
}

// Reads state without locking; Json calls it with mutex_ held.
json StatusSink::BusesJson(const State& state) {
  json list = json::array();
  for (const State::Bus& b : state.buses) {
    json bus = {{"name", b.name},
                {"device", b.device},
                {"line_up", Maybe(b.line_up)},
                {"interval_seconds", b.interval},
                {"last_cycle_seconds", Maybe(b.last_cycle)},
                {"last_cycle_end", Time(b.last_cycle_end)},
                {"cycles", b.cycles},
                {"overruns", b.overruns},
                {"dtu", nullptr}};
    if (b.dtu)
      bus["dtu"] = {
          {"connected", b.dtu->connected},
          {"peer", b.dtu->connected ? json(b.dtu->peer) : json(nullptr)},
          {"since", Time(b.dtu->since)},
          {"connections", b.dtu->connections},
          {"refused", b.dtu->refused}};
    // A reference into bus, filled in place, so bus may be moved into the list only after the
    // meter loop.
    json& meters = bus["meters"] = json::array();
    for (const State::Meter& m : b.meters) {
      json values = json::array();
      for (const State::Value& v : m.values)
        values.push_back(
            {{"name", v.name},
             {"di", DiText(m.edition, v.di)},
             {"unit", v.unit},
             {"value", v.value},
             {"demand_time", v.demand_time},
             {"read_at", Time(v.read_at)},
             {"error", v.error == DLT645_OK ? json(nullptr)
                                            : json(dlt645_error_name(v.error))},
             {"error_at", Time(v.error_at)}});
      json recent = json::array();
      for (const State::Recent& r : m.recent)
        recent.push_back({{"at", UtcTime(r.at)},
                          {"value", r.value},
                          {"error", r.error},
                          {"text", r.text}});
      meters.push_back(
          {{"name", m.name},
           {"address", m.address},
           {"edition", m.edition == DLT645_EDITION_1997 ? "1997" : "2007"},
           {"online", Maybe(m.online)},
           {"since", Time(m.since)},
           {"last_reading", Time(m.last_reading)},
           {"clock_offset_seconds", Maybe(m.clock_offset)},
           {"values", std::move(values)},
           {"errors", m.errors.empty() ? json::object() : json(m.errors)},
           {"recent_errors", std::move(recent)}});
    }
    list.push_back(std::move(bus));
  }
  return list;
}

// Works in two passes: the first turns each value into JSON or an error text without the lock, the
// second stores the results under it. Both use the same index, read[i] belonging to
// reading.values[i].
void StatusSink::OnReading(const MeterReading& reading) {
  // Rendered before the lock: the pollers hold it only to store.
  struct Read {
    json value, demand_time;
    std::string error, text;
  };
  std::vector<Read> read(reading.values.size());
  for (size_t i = 0; i < reading.values.size(); ++i) {
    const dlt645_value& v = reading.values[i].value;
    Read& r = read[i];
    if (v.error != DLT645_OK) {
      r.error = dlt645_error_name(v.error);
      char text[256];
      r.text = dlt645_describe(v.error, v.meter_error, v.sys_errno, text,
                               sizeof text);
      continue;
    }
    std::string text;
    AppendValueJson(&text, v);
    // The last argument turns exceptions off: text that does not parse comes back as discarded and
    // is stored as null.
    r.value = json::parse(text, nullptr, false);
    if (r.value.is_discarded()) r.value = nullptr;
    // A demand is rendered as an object with its value and time, which are split into two fields
    // here: {"value":1.5,"time":"x"} becomes value 1.5 and demand_time "x". A key that is absent
    // gives null.
    if (v.kind == DLT645_DEMAND && r.value.is_object()) {
      r.demand_time = r.value["time"];
      // Moved out first, because it lives inside the object that the next line replaces.
      json number = r.value["value"];
      r.value = std::move(number);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_->changes;
  State::Meter* m = state_->FindMeter(reading.bus, reading.meter);
  if (m == nullptr) return;
  // A meter that did not answer keeps its earlier time, and a reading without a clock offset keeps
  // the last one known.
  if (reading.answered) m->last_reading = reading.time;
  if (reading.clock_offset) m->clock_offset = reading.clock_offset;
  for (size_t i = 0; i < reading.values.size(); ++i) {
    const std::string& name = reading.values[i].name;
    State::Value* v = nullptr;
    // Readings normally list the values in the configured order, so the same index is tried before
    // the search by name.
    if (i < m->values.size() && m->values[i].name == name) {
      v = &m->values[i];
    } else {
      for (State::Value& other : m->values)
        if (other.name == name) v = &other;
    }
    if (v == nullptr) continue;
    Read& r = read[i];
    // The first pass fills r.error only for a failed value, so empty means it was read.
    if (r.error.empty()) {
      v->value = std::move(r.value);
      v->demand_time = std::move(r.demand_time);
      v->read_at = reading.time;
      v->error = DLT645_OK;
      const char* unit = reading.values[i].value.unit;
      // A reading without a unit leaves the one already held. Just the pointer is stored, so the
      // text must have static storage.
      if (unit != nullptr && *unit) v->unit = unit;
      continue;
    }
    // value, demand_time and read_at are not touched: the last good reading stays visible.
    v->error = reading.values[i].value.error;
    v->error_at = reading.time;
    ++m->errors[r.error];
    // Makes room before the insert: a full list of 20 loses its oldest entry at the back, then the
    // new one goes in front.
    if (m->recent.size() == kRecentErrors) m->recent.pop_back();
    m->recent.insert(m->recent.begin(),
                     {reading.time, name, r.error, std::move(r.text)});
  }
}

void StatusSink::OnAvailability(const std::string& bus,
                                const MeterConfig& meter, bool online) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_->changes;
  State::Meter* m = state_->FindMeter(bus, meter.name);
  // An empty online equals neither true nor false, so the first report is always stored. After
  // that only a change moves since: online at 10:00 and again at 10:05 still says 10:00.
  if (m == nullptr || m->online == online) return;
  m->online = online;
  m->since = now;
}

// The document has no figure for single exchanges, so the counter stays put too and the cached
// text remains valid.
void StatusSink::OnExchange(const std::string& bus, double seconds) {
  (void)bus;
  (void)seconds;
}

void StatusSink::OnCycle(const std::string& bus, double seconds, bool overrun) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_->changes;
  State::Bus* b = state_->FindBus(bus);
  if (b == nullptr) return;
  b->last_cycle = seconds;
  // The time this call was made, taken before waiting for the lock.
  b->last_cycle_end = now;
  ++b->cycles;
  // An overrun cycle is counted in cycles as well.
  if (overrun) ++b->overruns;
}

void StatusSink::OnLine(const std::string& bus, bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_->changes;
  // An unknown bus changes nothing; the raised counter then merely costs one more serialisation.
  if (State::Bus* b = state_->FindBus(bus)) b->line_up = open;
}

void StatusSink::OnDtu(const std::string& bus, const DtuReport& report) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_->changes;
  State::Bus* b = state_->FindBus(bus);
  if (b == nullptr || !b->dtu) return;
  Dtu& d = *b->dtu;
  // Must come before connected is overwritten, or a change could not be seen.
  if (d.connected != report.connected || !d.since) d.since = now;
  d.connected = report.connected;
  d.peer = report.connected ? report.peer : std::string();
  // The reports carry increments, not totals: two reports with 1 and 2 connections make 3.
  d.connections += report.connections;
  d.refused += report.refused;
}

}  // namespace gw
