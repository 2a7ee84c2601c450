// SPDX-License-Identifier: Apache-2.0
// model.h - what the gateway's parts share: the configuration as read from
// its file, and the readings the buses hand north.
//
// Flow: config/config.cpp reads the TOML file into a Config; the engine
// (south/engine.cpp) runs every bus's Schedule on one thread, reads the
// meters through the public API and hands each meter's reading to a Sink
// (the fan-out, south/fanout.h); MQTT (north/mqtt.cpp), the metrics and
// the status page (web/metrics.cpp, web/status.cpp) are Sinks that map
// readings to topics, metrics and a document. main.cpp wires them up,
// owns the HTTP server, handles signals, systemd and reloading.
#ifndef DLT645_GATEWAY_MODEL_H
#define DLT645_GATEWAY_MODEL_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dlt645api.h"

namespace gw {

// The configuration structs are compared field by field in one place: each
// has a Fields() that ties every field once, its == compares those ties,
// and a static_assert holds Fields() to the struct's count of fields, so a
// field added to a struct but not to its Fields() does not compile, and a
// reload can never miss it.
namespace fields {

// Converts to any field's type: T{Any, ...} compiles for as many as T has
// fields and no more.
struct Any {
  template <typename T>
  operator T() const;
};

template <typename T, typename Void, typename... A>
struct Takes : std::false_type {};
template <typename T, typename... A>
struct Takes<T, std::void_t<decltype(T{std::declval<A>()...})>, A...>
    : std::true_type {};

// How many fields the aggregate T has.
template <typename T, typename... A>
constexpr size_t Count() {
  if constexpr (Takes<T, void, A..., Any>::value) {
    return Count<T, A..., Any>();
  } else {
    return sizeof...(A);
  }
}

// Whether Fields() of T names each of its fields.
template <typename T>
constexpr bool Complete() {
  using Tie = decltype(Fields(std::declval<const T&>()));
  return std::tuple_size_v<Tie> == Count<T>();
}

}  // namespace fields

// The == and != of a struct that has a complete Fields().
#define DLT645_GW_COMPARED_BY_FIELDS(T)                             \
  static_assert(fields::Complete<T>(), #T                           \
                ": a field is missing from Fields(T), so == and a " \
                "reload would not see it");                         \
  inline bool operator==(const T& a, const T& b) {                  \
    return Fields(a) == Fields(b);                                  \
  }                                                                 \
  inline bool operator!=(const T& a, const T& b) { return !(a == b); }

struct MqttConfig {
  std::string url;  // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string prefix = "dlt645";
  std::string client_id;      // default: DefaultClientId (mqtt.h)
  std::string username;       // empty: none
  std::string password_file;  // empty: none; the secret is read from it
  std::string password;       // read from password_file by Load; never logged
  std::string ca_file;        // for mqtts://
  size_t queue = 10000;       // messages kept while the broker is away
  // The state messages on disk until the broker has them (spool.h); empty:
  // in memory only, in the queue above.
  std::string spool;
  uint64_t spool_max_mb = 100;  // the spool's messages at most (MiB)
  bool homeassistant = false;
  // Home Assistant's expire_after for the meters' sensors: unavailable
  // when no state came for this long; 0 none.
  std::chrono::seconds homeassistant_expire_after{0};
};

inline auto Fields(const MqttConfig& m) {
  return std::tie(m.url, m.prefix, m.client_id, m.username, m.password_file,
                  m.password, m.ca_file, m.queue, m.spool, m.spool_max_mb,
                  m.homeassistant, m.homeassistant_expire_after);
}
DLT645_GW_COMPARED_BY_FIELDS(MqttConfig)

struct MetricsConfig {
  std::string listen = "127.0.0.1:9645";  // HOST:PORT
  // Host names a request may name beside the defaults (HttpServer's).
  std::vector<std::string> hosts;
};

inline auto Fields(const MetricsConfig& m) {
  return std::tie(m.listen, m.hosts);
}
DLT645_GW_COMPARED_BY_FIELDS(MetricsConfig)

// Where the north side files a value. Its tables (metric names and
// labels, Home Assistant's classes) are written in 2007 identifiers: a value
// of another edition whose name 2007 has too goes under that identifier, so
// that "voltage-a" is one quantity whatever the meter speaks; one that 2007
// lacks (the 1997 reactive energies by direction, its demand's time) keeps
// its own edition and identifier.
struct NorthId {
  int edition = DLT645_EDITION_2007;
  uint32_t di = 0;
};

inline auto Fields(const NorthId& n) { return std::tie(n.edition, n.di); }
DLT645_GW_COMPARED_BY_FIELDS(NorthId)

struct MeterConfig {
  std::string name;     // default: the address
  std::string address;  // 12 hexadecimal digits
  int edition = DLT645_EDITION_2007;
  // As written: names or hexadecimal identifiers of the edition (8 digits
  // for 2007, 4 for 1997).
  std::vector<std::string> values;
  std::vector<uint32_t> dis;   // the same, resolved in the edition
  std::vector<NorthId> north;  // the same, for the north side
  // Its clock read at most this often; 0 never (the file's default is 1h).
  std::chrono::milliseconds clock_check{0};
  // listen:// only: its meter number (12 digits), read back after each new
  // connection to prove the meter is this one; empty: its communication
  // address is read back instead.
  std::string meter_number;
};

inline auto Fields(const MeterConfig& m) {
  return std::tie(m.name, m.address, m.edition, m.values, m.dis, m.north,
                  m.clock_check, m.meter_number);
}
DLT645_GW_COMPARED_BY_FIELDS(MeterConfig)

// What the sinks know of a meter beside their own tables, and all a reload
// compares to tell whether they must learn the meters again: its name,
// address, edition and values as written.
inline auto SinkFields(const MeterConfig& m) {
  return std::tie(m.name, m.address, m.edition, m.values);
}
// The rest, left out on purpose: dis and north follow from the edition and
// the values; clock_check and meter_number are the engine's alone. A field
// added to MeterConfig goes in one of the two, or this does not compile.
inline auto SinkIgnores(const MeterConfig& m) {
  return std::tie(m.dis, m.north, m.clock_check, m.meter_number);
}
static_assert(
    std::tuple_size_v<decltype(SinkFields(std::declval<MeterConfig>()))> +
            std::tuple_size_v<
                decltype(SinkIgnores(std::declval<MeterConfig>()))> ==
        fields::Count<MeterConfig>(),
    "MeterConfig: a field neither in SinkFields nor in SinkIgnores");

struct BusConfig {
  std::string name;
  std::string device;  // a serial device, tcp://HOST:PORT or listen://HOST:PORT
  int baud = 2400;
  std::chrono::milliseconds interval{10000};
  int timeout_ms = 500;  // to the first reply byte
  // Between the bytes of a reply, and the bound of a whole exchange; none:
  // the library's gap, and a bound derived from timeout_ms (progs::
  // TimeoutsFor) that is no shorter than the gap.
  std::optional<int> byte_timeout_ms;
  std::optional<int> exchange_timeout_ms;
  // tcp:// only: to have the connection; none: the library's.
  std::optional<int> connect_timeout_ms;
  char parity = 'E';  // 'E', 'O' or 'N'; a serial device only
  int preamble = 4;   // wake-up bytes 0xFE before a request
  bool rs485 = false;
  int rs485_delay_before_ms = 0;     // RTS on before sending, with rs485
  int rs485_delay_after_ms = 0;      // RTS kept on after sending, with rs485
  int pause_ms = DLT645_PAUSE_AUTO;  // quiet line before each request
  int retries = 1;                   // of a request that drew no reply
  // listen:// only: what a DTU sends first on each connection, and between
  // exchanges to keep it; empty for none.
  std::string registration;
  std::string heartbeat;
  // listen:// only: the peers taken (dlt645_set_allow_from's list, joined
  // with ", "); empty for any.
  std::string allow_from;
  // The time broadcast: how often (none: never), and whether it goes out
  // while the system clock is not synchronised.
  std::optional<std::chrono::milliseconds> time_sync;
  bool time_sync_force = false;
  std::vector<MeterConfig> meters;
};

// Everything a bus runs with: a bus that compares equal keeps running, its
// line open, across a reload.
inline auto Fields(const BusConfig& b) {
  return std::tie(b.name, b.device, b.baud, b.interval, b.timeout_ms,
                  b.byte_timeout_ms, b.exchange_timeout_ms,
                  b.connect_timeout_ms, b.parity, b.preamble, b.rs485,
                  b.rs485_delay_before_ms, b.rs485_delay_after_ms, b.pause_ms,
                  b.retries, b.registration, b.heartbeat, b.allow_from,
                  b.time_sync, b.time_sync_force, b.meters);
}
DLT645_GW_COMPARED_BY_FIELDS(BusConfig)

struct Config {
  std::string path;      // the file it came from
  std::string timezone;  // of the meters' clocks; empty: the system's
  std::optional<MqttConfig> mqtt;
  std::optional<MetricsConfig> metrics;
  std::vector<BusConfig> buses;
};

inline auto Fields(const Config& c) {
  return std::tie(c.path, c.timezone, c.mqtt, c.metrics, c.buses);
}
DLT645_GW_COMPARED_BY_FIELDS(Config)

#undef DLT645_GW_COMPARED_BY_FIELDS

// The same meters with the same values on the same buses (SinkFields):
// the sinks keep their tables across a reload that changes nothing else.
inline bool SameMeters(const Config& a, const Config& b) {
  if (a.buses.size() != b.buses.size()) return false;
  for (size_t i = 0; i < a.buses.size(); ++i) {
    const BusConfig &x = a.buses[i], &y = b.buses[i];
    if (x.name != y.name || x.meters.size() != y.meters.size()) return false;
    for (size_t j = 0; j < x.meters.size(); ++j)
      if (SinkFields(x.meters[j]) != SinkFields(y.meters[j])) return false;
  }
  return true;
}

// One value of one meter in one cycle.
struct ValueReading {
  std::string name;    // as the configuration names it
  dlt645_value value;  // value.error == DLT645_OK, or why it failed
  // value.di as the north side files it; none: a 2007 identifier.
  std::optional<NorthId> north;
};

// One meter's cycle, handed north once per cycle in which it was read.
struct MeterReading {
  std::string bus;
  std::string meter;  // the meter's name
  std::string address;
  std::chrono::system_clock::time_point time;  // when the read began
  std::vector<ValueReading> values;            // in configuration order
  bool answered = false;  // the meter answered at least one request
  // The meter's clock less the gateway's, in seconds, when it was read in
  // this cycle.
  std::optional<double> clock_offset;
};

// A listen:// bus's DTU, reported once the line is open and whenever it
// changed.
struct DtuReport {
  bool connected = false;
  std::string peer;               // its address, while connected
  unsigned long connections = 0;  // new ones since the last report
  unsigned long refused = 0;      // refused since the last report
  // Since the last report: closed for an address outside allow_from, held
  // off for redialling, and connections that took the line from one that
  // still answered.
  unsigned long not_allowed = 0;
  unsigned long held_off = 0;
  unsigned long takeovers = 0;
};

// What the MQTT sink says of itself, for the status page and the metrics:
// the sink publishes a fresh copy whenever one of these changes, and a
// reader takes a copy, so that nothing north of the bus reaches into the
// sink or holds a pointer to it.
struct MqttSnapshot {
  size_t queued = 0;       // in memory, not yet acknowledged
  uint64_t dropped = 0;    // since the start, from the queue or the spool
  bool connected = false;  // the session with the broker is up
  bool spool = false;      // with a spool on disk:
  uint64_t spooled = 0;    //   its messages not yet acknowledged
  uint64_t spooled_bytes = 0;
  uint64_t spool_unstored = 0;  //   sent from memory, the spool refusing
  uint64_t spool_corrupt = 0;   //   not sent for a failed checksum
};

// Where the MQTT sink publishes its snapshot: one writer, any readers, a
// lock held for a copy.
class MqttBoard {
 public:
  void Publish(const MqttSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = snapshot;
  }
  MqttSnapshot Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  MqttSnapshot snapshot_;
};

// Receives what the buses' schedules see. Called from the engine's thread
// (through the fan-out), while others read what it holds: an
// implementation must be thread-safe and must not block for long (never on
// the network).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnReading(const MeterReading& reading) = 0;
  // A meter's availability changed: online after a cycle in which it
  // answered, offline after 3 cycles in a row without an answer.
  virtual void OnAvailability(const std::string& bus, const MeterConfig& meter,
                              bool online) = 0;
  // One exchange on a bus took `seconds` (for the duration histogram).
  virtual void OnExchange(const std::string& bus, double seconds) = 0;
  // A cycle over all meters of a bus ended; `overrun` when it took longer
  // than the bus's interval.
  virtual void OnCycle(const std::string& bus, double seconds,
                       bool overrun) = 0;
  // A bus's line opened or failed to open.
  virtual void OnLine(const std::string& bus, bool open) = 0;
  // A listen:// bus's DTU (see DtuReport).
  virtual void OnDtu(const std::string& bus, const DtuReport& report) {
    (void)bus;
    (void)report;
  }
  // listen://: a meter failed to prove who it is on a new connection
  // (`error` says how; its values were not read), or ("") proved it.
  virtual void OnIdentity(const std::string& bus, const MeterConfig& meter,
                          const std::string& error) {
    (void)bus;
    (void)meter;
    (void)error;
  }
  // A time broadcast went out on a bus (sent), or one that was due was
  // held back because the system clock is not synchronised.
  virtual void OnTimeSync(const std::string& bus, bool sent) {
    (void)bus;
    (void)sent;
  }
};

}  // namespace gw

#endif
