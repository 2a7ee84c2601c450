// SPDX-License-Identifier: Apache-2.0
#include "web/status.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process_start.h"
#include "progs_hex.h"
#include "progs_json.h"
#include "value_json.h"
#include "web/handover.h"

namespace gw {

namespace {

using json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kRecentErrors = 20;

// The document is written straight into the answer's string, never built
// as a tree first: at thousands of meters the tree took a hundred MiB and
// most of a second of CPU for each request. Keys in the order a tree of
// sorted keys wrote them, numbers in its text ("10.0" for a whole double),
// so that readers that compared texts see no change.

void AppendDouble(std::string* out, double v) {
  if (!std::isfinite(v)) {
    *out += "null";
    return;
  }
  char text[64];
  const char* end = nlohmann::detail::to_chars(text, text + sizeof text, v);
  out->append(text, size_t(end - text));
}

template <typename Integer>
void AppendInteger(std::string* out, Integer v) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out->append(text, size_t(r.ptr - text));
}

void AppendBool(std::string* out, bool v) { *out += v ? "true" : "false"; }

template <typename T, typename Append>
void AppendMaybe(std::string* out, const std::optional<T>& v, Append append) {
  if (v) {
    append(out, *v);
  } else {
    *out += "null";
  }
}

// A value's text as OnReading keeps it: the JSON the state message
// carries, verbatim, or null.
void AppendValueText(std::string* out, const json& text) {
  if (text.is_string()) {
    *out += text.get_ref<const std::string&>();
  } else {
    *out += "null";
  }
}

// Times as UtcTime writes them; the values of a reading share theirs, so
// the text of the latest second is kept and only its milliseconds written.
class Times {
 public:
  void Append(std::string* out, TimePoint t) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           t.time_since_epoch())
                           .count();
    int64_t second = ms / 1000;
    int64_t millis = ms % 1000;
    if (millis < 0) {
      millis += 1000;
      --second;
    }
    if (!known_ || second != second_) {
      const std::string text = progs::UtcTime(second * 1000);
      prefix_ = text.substr(0, text.size() - 4);  // without "000Z"
      second_ = second;
      known_ = true;
    }
    *out += '"';
    *out += prefix_;
    const char digits[] = {char('0' + millis / 100),
                           char('0' + millis / 10 % 10),
                           char('0' + millis % 10), 'Z', '"'};
    out->append(digits, sizeof digits);
  }
  void Append(std::string* out, const std::optional<TimePoint>& t) {
    if (t) {
      Append(out, *t);
    } else {
      *out += "null";
    }
  }

 private:
  bool known_ = false;
  int64_t second_ = 0;
  std::string prefix_;
};

double Seconds(std::chrono::nanoseconds d) { return double(d.count()) / 1e9; }

// A time not yet had, kept in place of an optional of twice the size: no
// reading is ever stamped this far back.
constexpr TimePoint kNever = TimePoint::min();

// A time kept as kNever for none, as the document writes it.
std::optional<TimePoint> Stamp(TimePoint t) {
  if (t == kNever) return std::nullopt;
  return t;
}

// A listen:// bus's DTU. At namespace scope: a nested class's member
// initialisers cannot be used (std::optional::emplace) inside the class
// that encloses it.
struct Dtu {
  bool connected = false;
  std::string peer;
  std::optional<TimePoint> since;
  unsigned long connections = 0;
  unsigned long refused = 0;
  unsigned long not_allowed = 0;
  unsigned long held_off = 0;
  unsigned long takeovers = 0;
};

}  // namespace

struct StatusSink::State {
  // What a value is, as configured: a head-end's meters share a few dozen
  // of these, so each value points at one instead of keeping its own.
  struct Kind {
    const std::string* name = nullptr;  // in `names`
    uint32_t di = 0;
    const char* unit = "";  // static storage: the dictionary's

    bool operator<(const Kind& o) const {
      if (*name != *o.name) return *name < *o.name;
      if (di != o.di) return di < o.di;
      return std::strcmp(unit, o.unit) < 0;
    }
  };
  // A value's record, for every value of every meter: kept small (a
  // head-end holds tens of thousands; once 121 bytes, then 72). Its
  // identifier's text and its error's name are written when the document
  // is.
  struct Value {
    const Kind* kind = nullptr;  // in `kinds`
    // The texts the state message writes (ValueJsonOf), each a json string
    // of JSON; null: never read. A demand's is [its number, its time]: one
    // json where two were mostly null.
    json value;
    TimePoint read_at = kNever;
    TimePoint error_at = kNever;
    int error = DLT645_OK;  // of the latest cycle
    bool demand = false;

    const std::string& name() const { return *kind->name; }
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
    std::optional<bool> online;
    // kNever and NaN for none: a meter's record is per meter too.
    TimePoint since = kNever;
    TimePoint last_reading = kNever;
    double clock_offset = std::nan("");
    std::vector<Value> values;
    // Made by the first error: most meters never have one.
    std::unique_ptr<std::map<std::string, uint64_t>> errors;
    std::vector<Recent> recent;  // newest first, at most kRecentErrors

    void Count(const std::string& kind) {
      if (!errors) errors = std::make_unique<std::map<std::string, uint64_t>>();
      ++(*errors)[kind];
    }
  };
  struct Bus {
    std::string name;
    std::string device;
    double interval = 0;
    std::optional<bool> line_up;
    std::optional<double> last_cycle;
    std::optional<TimePoint> last_cycle_end;
    uint64_t cycles = 0;
    uint64_t overruns = 0;
    std::optional<Dtu> dtu;  // listen:// only
    std::vector<Meter> meters;
  };

  std::vector<Bus> buses;
  std::string config;  // its file's path; empty: not known
  // Every value name the buses have had: grows only by the names a reload
  // brings, so a value's pointer into it stays good.
  std::set<std::string> names;
  std::set<Kind> kinds;  // likewise: their pointers stay good

  const Kind* KindOf(const std::string& name, uint32_t di, const char* unit) {
    Kind k;
    k.name = &*names.insert(name).first;
    k.di = di;
    k.unit = unit;
    return &*kinds.insert(k).first;
  }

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

  static void Configure(Bus* b, const BusConfig& config) {
    b->device = config.device;
    b->interval = Seconds(config.interval);
    if (config.device.rfind("listen://", 0) == 0) {
      if (!b->dtu) b->dtu.emplace();
    } else {
      b->dtu.reset();
    }
  }

  Bus Make(const BusConfig& config) {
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
        dlt645_item item{};
        const bool known =
            dlt645_edition_lookup(mc.edition, mc.values[i].c_str(), &item) ==
            DLT645_OK;
        v.kind = KindOf(mc.values[i], i < mc.dis.size() ? mc.dis[i] : item.di,
                        known && item.unit != nullptr ? item.unit : "");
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
          if (o.name() == v.name() && o.kind->di == v.kind->di)
            v = std::move(o);
      m = std::move(*was);
      m.values = std::move(values);
    }
  }
};

StatusSink::State StatusSink::Configured(const Config& config) {
  State state;
  state.config = config.path;
  state.buses.reserve(config.buses.size());
  for (const BusConfig& b : config.buses) state.buses.push_back(state.Make(b));
  return state;
}

// Here for its access to State.
struct StatusSink::Writer {
  static void Bus(std::string* out, const State::Bus& b, Times* times);
  static void Meter(std::string* out, const State::Meter& m, Times* times);
  static void Value(std::string* out, int edition, const State::Value& v,
                    Times* times);
};

struct StatusSink::Document {
  Document(const Config& config, std::shared_ptr<const MqttBoard> board,
           const std::string& v)
      : mqtt(std::move(board)),
        url(config.mqtt ? config.mqtt->url : std::string()),
        version(v),
        started(ThisProcess().wall),
        started_steady(ThisProcess().steady),
        state(Configured(config)) {}

  std::string Json();
  void Write(std::string* out, const State& s,
             const std::optional<MqttSnapshot>& snapshot) const;

  const std::shared_ptr<const MqttBoard> mqtt;
  const std::string url;
  const std::string version;
  const std::chrono::system_clock::time_point started;
  const std::chrono::steady_clock::time_point started_steady;
  Handover<State> state;
  std::atomic<size_t> last_size{0};  // of the latest document
};

StatusSink::StatusSink(const Config& config,
                       std::shared_ptr<const MqttBoard> mqtt,
                       const std::string& version)
    : doc_(std::make_shared<Document>(config, std::move(mqtt), version)) {}

StatusSink::~StatusSink() = default;

HttpHandler StatusSink::Handler() const {
  return [doc = doc_](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "application/json";
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = doc->Json();
    return r;
  };
}

void StatusSink::SetBuildHookForTest(std::function<void()> hook) {
  doc_->state.SetReadHook(std::move(hook));
}

void StatusSink::Reconfigure(const Config& config) {
  doc_->state.Write([&config](State& state) {
    state.config = config.path;
    std::vector<State::Bus> buses;
    buses.reserve(config.buses.size());
    for (const BusConfig& c : config.buses) {
      State::Bus next = state.Make(c);
      // Bus names are unique: each old bus is taken at most once.
      if (State::Bus* old = state.FindBus(c.name))
        State::Carry(std::move(*old), &next);
      buses.push_back(std::move(next));
    }
    state.buses = std::move(buses);
  });
}

std::string StatusSink::Json() const { return doc_->Json(); }

std::string StatusSink::Document::Json() {
  // Copied before the model is held: the board takes its own lock.
  std::optional<MqttSnapshot> snapshot;
  if (mqtt) snapshot = mqtt->Latest();
  std::string out;
  // Room for what came since the last request and for the HTTP head that
  // the server puts before it, so that the text is never copied.
  const size_t last = last_size.load(std::memory_order_relaxed);
  out.reserve(last + last / 64 + 4096);
  // The engine goes on handing over meanwhile (handover.h).
  return state.Read([&](const State& s) {
    Write(&out, s, snapshot);
    last_size.store(out.size(), std::memory_order_relaxed);
    return std::move(out);
  });
}

void StatusSink::Document::Write(
    std::string* to, const State& s,
    const std::optional<MqttSnapshot>& snapshot) const {
  std::string& out = *to;
  Times times;
  out += "{\"format\":1,\"gateway\":{\"config\":";
  if (s.config.empty()) {
    out += "null";
  } else {
    AppendJsonString(&out, s.config);
  }
  out += ",\"now\":";
  times.Append(&out, std::chrono::system_clock::now());
  out += ",\"started\":";
  times.Append(&out, started);
  out += ",\"uptime_seconds\":";
  AppendDouble(&out,
               double(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started_steady)
                          .count()) /
                   1000.0);
  out += ",\"version\":";
  AppendJsonString(&out, version);
  out += "},\"mqtt\":";
  if (snapshot) {
    out += "{\"connected\":";
    AppendBool(&out, snapshot->connected);
    out += ",\"dropped\":";
    AppendInteger(&out, snapshot->dropped);
    out += ",\"queued\":";
    AppendInteger(&out, snapshot->queued);
    out += ",\"spool\":";
    AppendBool(&out, snapshot->spool);
    out += ",\"spool_corrupt\":";
    AppendInteger(&out, snapshot->spool_corrupt);
    out += ",\"spool_unstored\":";
    AppendInteger(&out, snapshot->spool_unstored);
    out += ",\"spooled\":";
    AppendInteger(&out, snapshot->spooled);
    out += ",\"spooled_bytes\":";
    AppendInteger(&out, snapshot->spooled_bytes);
    out += ",\"url\":";
    AppendJsonString(&out, url);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"buses\":[";
  for (const State::Bus& b : s.buses) {
    if (&b != &s.buses.front()) out += ',';
    Writer::Bus(&out, b, &times);
  }
  out += "]}";
}

void StatusSink::Writer::Bus(std::string* out, const State::Bus& b,
                             Times* times) {
  *out += "{\"cycles\":";
  AppendInteger(out, b.cycles);
  *out += ",\"device\":";
  AppendJsonString(out, b.device);
  *out += ",\"dtu\":";
  if (b.dtu) {
    *out += "{\"connected\":";
    AppendBool(out, b.dtu->connected);
    *out += ",\"connections\":";
    AppendInteger(out, b.dtu->connections);
    *out += ",\"held_off\":";
    AppendInteger(out, b.dtu->held_off);
    *out += ",\"not_allowed\":";
    AppendInteger(out, b.dtu->not_allowed);
    *out += ",\"peer\":";
    if (b.dtu->connected) {
      AppendJsonString(out, b.dtu->peer);
    } else {
      *out += "null";
    }
    *out += ",\"refused\":";
    AppendInteger(out, b.dtu->refused);
    *out += ",\"since\":";
    times->Append(out, b.dtu->since);
    *out += ",\"takeovers\":";
    AppendInteger(out, b.dtu->takeovers);
    *out += '}';
  } else {
    *out += "null";
  }
  *out += ",\"interval_seconds\":";
  AppendDouble(out, b.interval);
  *out += ",\"last_cycle_end\":";
  times->Append(out, b.last_cycle_end);
  *out += ",\"last_cycle_seconds\":";
  AppendMaybe(out, b.last_cycle, AppendDouble);
  *out += ",\"line_up\":";
  AppendMaybe(out, b.line_up, AppendBool);
  *out += ",\"meters\":[";
  for (const State::Meter& m : b.meters) {
    if (&m != &b.meters.front()) *out += ',';
    Meter(out, m, times);
  }
  *out += "],\"name\":";
  AppendJsonString(out, b.name);
  *out += ",\"overruns\":";
  AppendInteger(out, b.overruns);
  *out += '}';
}

void StatusSink::Writer::Meter(std::string* out, const State::Meter& m,
                               Times* times) {
  *out += "{\"address\":";
  AppendJsonString(out, m.address);
  *out += ",\"clock_offset_seconds\":";
  AppendDouble(out, m.clock_offset);  // null when none
  *out += m.edition == DLT645_EDITION_1997 ? ",\"edition\":\"1997\""
                                           : ",\"edition\":\"2007\"";
  *out += ",\"errors\":{";
  if (m.errors) {
    for (auto e = m.errors->begin(); e != m.errors->end(); ++e) {
      if (e != m.errors->begin()) *out += ',';
      const auto& [kind, count] = *e;
      AppendJsonString(out, kind);
      *out += ':';
      AppendInteger(out, count);
    }
  }
  *out += "},\"last_reading\":";
  times->Append(out, Stamp(m.last_reading));
  *out += ",\"name\":";
  AppendJsonString(out, m.name);
  *out += ",\"online\":";
  AppendMaybe(out, m.online, AppendBool);
  *out += ",\"recent_errors\":[";
  for (const State::Recent& r : m.recent) {
    if (&r != &m.recent.front()) *out += ',';
    *out += "{\"at\":";
    times->Append(out, r.at);
    *out += ",\"error\":";
    AppendJsonString(out, r.error);
    *out += ",\"text\":";
    AppendJsonString(out, r.text);
    *out += ",\"value\":";
    AppendJsonString(out, r.value);
    *out += '}';
  }
  *out += "],\"since\":";
  times->Append(out, Stamp(m.since));
  *out += ",\"values\":[";
  for (const State::Value& v : m.values) {
    if (&v != &m.values.front()) *out += ',';
    Value(out, m.edition, v, times);
  }
  *out += "]}";
}

void StatusSink::Writer::Value(std::string* out, int edition,
                               const State::Value& v, Times* times) {
  static const json kNull;
  const json& number = v.demand ? v.value[0] : v.value;
  *out += "{\"demand_time\":";
  AppendValueText(out, v.demand ? v.value[1] : kNull);
  *out += ",\"di\":";
  *out += '"';
  *out += progs::DiHex(edition, v.kind->di);  // as the configuration has it
  *out += '"';
  *out += ",\"error\":";
  if (v.error == DLT645_OK) {
    *out += "null";
  } else {
    AppendJsonString(out, dlt645_error_name(v.error));
  }
  *out += ",\"error_at\":";
  times->Append(out, Stamp(v.error_at));
  *out += ",\"name\":";
  AppendJsonString(out, v.name());
  *out += ",\"read_at\":";
  times->Append(out, Stamp(v.read_at));
  *out += ",\"unit\":";
  AppendJsonString(out, v.kind->unit);
  *out += ",\"value\":";
  AppendValueText(out, number);
  *out += '}';
}

void StatusSink::OnReading(const MeterReading& reading) {
  // Rendered here, on the engine's thread: the model's holder then only
  // stores.
  struct Read {
    std::string name;
    int error = DLT645_OK;
    const char* unit = nullptr;
    json value;  // as Value keeps it
    bool demand = false;
    std::string error_name, text;
  };
  struct Update {
    std::string bus, meter;
    TimePoint time;
    bool answered = false;
    std::optional<double> clock_offset;
    std::vector<Read> values;
  };
  Update u{reading.bus,          reading.meter,
           reading.time,         reading.answered,
           reading.clock_offset, std::vector<Read>(reading.values.size())};
  for (size_t i = 0; i < reading.values.size(); ++i) {
    const dlt645_value& v = reading.values[i].value;
    Read& r = u.values[i];
    r.name = reading.values[i].name;
    r.error = v.error;
    r.unit = v.unit;
    if (v.error != DLT645_OK) {
      r.error_name = dlt645_error_name(v.error);
      char text[256];
      r.text = dlt645_describe(v.error, v.meter_error, v.sys_errno, text,
                               sizeof text);
      continue;
    }
    // The state message's very texts: parsed into a json, 5.000 was
    // written back as 5.0.
    const ValueJson text = ValueJsonOf(v);
    r.demand = text.demand;
    r.value =
        text.demand ? json::array({text.value, text.time}) : json(text.value);
  }
  doc_->state.Post([u = std::move(u)](State& state) mutable {
    State::Meter* m = state.FindMeter(u.bus, u.meter);
    if (m == nullptr) return;
    // A cycle it did not answer is no reading of it.
    if (u.answered) m->last_reading = u.time;
    if (u.clock_offset) m->clock_offset = *u.clock_offset;
    for (size_t i = 0; i < u.values.size(); ++i) {
      Read& r = u.values[i];
      State::Value* v = nullptr;
      if (i < m->values.size() && m->values[i].name() == r.name) {
        v = &m->values[i];
      } else {
        for (State::Value& other : m->values)
          if (other.name() == r.name) v = &other;
      }
      if (v == nullptr) continue;
      if (r.error == DLT645_OK) {
        v->value = std::move(r.value);
        v->demand = r.demand;
        v->read_at = u.time;
        v->error = DLT645_OK;
        if (r.unit != nullptr && *r.unit && std::strcmp(r.unit, v->kind->unit))
          v->kind = state.KindOf(v->name(), v->kind->di, r.unit);
        continue;
      }
      v->error = r.error;
      v->error_at = u.time;
      m->Count(r.error_name);
      if (m->recent.size() == kRecentErrors) m->recent.pop_back();
      m->recent.insert(m->recent.begin(),
                       {u.time, std::move(r.name), std::move(r.error_name),
                        std::move(r.text)});
    }
  });
}

// The times are the calls', not those of when the model takes them.

void StatusSink::OnAvailability(const std::string& bus,
                                const MeterConfig& meter, bool online) {
  const auto now = std::chrono::system_clock::now();
  doc_->state.Post([bus, name = meter.name, online, now](State& state) {
    State::Meter* m = state.FindMeter(bus, name);
    if (m == nullptr || m->online == online) return;
    m->online = online;
    m->since = now;
  });
}

void StatusSink::OnExchange(const std::string& bus, double seconds) {
  (void)bus;
  (void)seconds;
}

void StatusSink::OnCycle(const std::string& bus, double seconds, bool overrun) {
  const auto now = std::chrono::system_clock::now();
  doc_->state.Post([bus, seconds, overrun, now](State& state) {
    State::Bus* b = state.FindBus(bus);
    if (b == nullptr) return;
    b->last_cycle = seconds;
    b->last_cycle_end = now;
    ++b->cycles;
    if (overrun) ++b->overruns;
  });
}

void StatusSink::OnLine(const std::string& bus, bool open) {
  doc_->state.Post([bus, open](State& state) {
    if (State::Bus* b = state.FindBus(bus)) b->line_up = open;
  });
}

void StatusSink::OnIdentity(const std::string& bus, const MeterConfig& meter,
                            const std::string& error) {
  if (error.empty()) return;
  const auto now = std::chrono::system_clock::now();
  doc_->state.Post([bus, name = meter.name, error, now](State& state) {
    State::Meter* m = state.FindMeter(bus, name);
    if (m == nullptr) return;
    m->Count("identity");
    if (m->recent.size() == kRecentErrors) m->recent.pop_back();
    m->recent.insert(m->recent.begin(), {now, "", "identity", error});
  });
}

void StatusSink::OnDtu(const std::string& bus, const DtuReport& report) {
  const auto now = std::chrono::system_clock::now();
  doc_->state.Post([bus, report, now](State& state) {
    State::Bus* b = state.FindBus(bus);
    if (b == nullptr || !b->dtu) return;
    Dtu& d = *b->dtu;
    if (d.connected != report.connected || !d.since) d.since = now;
    d.connected = report.connected;
    d.peer = report.connected ? report.peer : std::string();
    d.connections += report.connections;
    d.refused += report.refused;
    d.not_allowed += report.not_allowed;
    d.held_off += report.held_off;
    d.takeovers += report.takeovers;
  });
}

}  // namespace gw
