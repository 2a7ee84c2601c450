// model.h - what the gateway's parts share: the configuration as read from
// its file, and the readings the bus pollers hand north.
//
// Flow: config.cpp reads the TOML file into a Config; one Poller per bus
// (poller.cpp) reads its meters through the public API and hands each
// meter's reading to a Sink; the north side (mqtt.cpp, metrics.cpp) are
// Sinks that map readings to topics and metrics. main.cpp wires them up,
// handles signals, systemd and reloading.
#ifndef DLT645_GATEWAY_MODEL_H
#define DLT645_GATEWAY_MODEL_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlt645api.h"

namespace gw {

struct MqttConfig {
  std::string url;  // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string prefix = "dlt645";
  std::string client_id;  // default: dlt645-gateway-<hostname>
  std::string username;   // empty: none
  std::string password_file;  // empty: none; the secret is read from it
  std::string password;  // read from password_file by Load; never logged
  std::string ca_file;        // for mqtts://
  size_t queue = 10000;  // messages kept while the broker is away
  bool homeassistant = false;
};

struct MetricsConfig {
  std::string listen = "127.0.0.1:9645";  // HOST:PORT
};

struct MeterConfig {
  std::string name;     // default: the address
  std::string address;  // 12 hexadecimal digits
  std::vector<std::string> values;  // as written: names or 8-hex identifiers
  std::vector<uint32_t> dis;        // the same, resolved through the dictionary
};

struct BusConfig {
  std::string name;
  std::string device;  // a serial device or tcp://HOST:PORT
  int baud = 2400;
  std::chrono::milliseconds interval{10000};
  int timeout_ms = 500;  // to the first reply byte
  bool rs485 = false;
  std::vector<MeterConfig> meters;
};

struct Config {
  std::string path;  // the file it came from
  std::optional<MqttConfig> mqtt;
  std::optional<MetricsConfig> metrics;
  std::vector<BusConfig> buses;
};

// One value of one meter in one cycle.
struct ValueReading {
  std::string name;     // as the configuration names it
  dlt645_value value;   // value.error == DLT645_OK, or why it failed
};

// One meter's cycle, handed north once per cycle in which it was read.
struct MeterReading {
  std::string bus;
  std::string meter;    // the meter's name
  std::string address;
  std::chrono::system_clock::time_point time;  // when the read began
  std::vector<ValueReading> values;  // in configuration order
  bool answered = false;  // the meter answered at least one request
};

// Receives what the pollers see. Called from the pollers' threads: an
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
};

}  // namespace gw

#endif
