// metrics.h - the gateway's Prometheus endpoint: GET (and HEAD) /metrics
// on `listen`, served by the gateway's own HTTP server (http.h), which has
// room for more paths.
//
// The latest reading of every value in base units (volts, amperes, watts,
// vars, volt-amperes, hertz, degrees, ratios; energies in joules and
// var-seconds), labelled meter, address, bus and, where there is one, phase
// (a, b, c, total, neutral) or tariff (total, 1 to 4) and period (current,
// prev1 to prev12), the same names and labels for a 1997 meter as for a
// 2007 one; dlt645_meter_up, dlt645_read_errors_total by error kind,
// dlt645_meter_clock_offset_seconds from the latest clock check (every
// configured meter has its dlt645_meter_up, 0 until it answers, and its
// error counters, one per kind at 0, from the start);
// dlt645_gateway_build_info{version}; exchange
// and cycle durations, cycle overruns and line state per bus, a listen://
// bus's DTU (dlt645_gateway_dtu_*), time broadcasts sent and held back;
// and the MQTT queue and spool. A scrape never waits for a bus: it shows the
// last values the pollers handed over; a value that failed in its meter's last
// cycle is absent (and counted in dlt645_read_errors_total).
//
// Build: metrics.cpp, http.cpp; prometheus-cpp (find_package(prometheus-cpp):
// prometheus-cpp::core), Threads, dlt645api.
#ifndef DLT645_GATEWAY_METRICS_H
#define DLT645_GATEWAY_METRICS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http.h"
#include "model.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace gw {

class MetricsSink : public Sink {
 public:
  // What the MQTT sink holds, asked at each scrape.
  struct MqttCounts {
    MqttCounts() = default;
    MqttCounts(std::pair<size_t, uint64_t> queue)  // NOLINT: no spool
        : queued(queue.first), dropped(queue.second) {}
    size_t queued = 0;     // in memory, not yet acknowledged
    uint64_t dropped = 0;  // since the start, from the queue or the spool
    bool spool = false;    // with a spool on disk:
    uint64_t spooled = 0;  //   its messages
    uint64_t spooled_bytes = 0;
  };
  using MqttStats = std::function<MqttCounts()>;

  // `mqtt_stats` may be empty: no MQTT metrics then. The meters of `buses`
  // have their series from the start; `version` goes to
  // dlt645_gateway_build_info.
  MetricsSink(const MetricsConfig& config, MqttStats mqtt_stats,
              const std::vector<BusConfig>& buses = {},
              const std::string& version = "");
  ~MetricsSink() override;
  MetricsSink(const MetricsSink&) = delete;
  MetricsSink& operator=(const MetricsSink&) = delete;

  // Listens on `listen` (HOST:PORT, [IPv6]:PORT; port 0 picks a free one);
  // false with a reason in *error when it cannot.
  bool Start(std::string* error);
  // Stops serving (also done by the destructor).
  void Stop();
  // Serves another path on the same listener. Before Start.
  void Handle(const std::string& path, HttpHandler handler);
  // The port listened on; 0 when not listening.
  int port() const;

  void OnReading(const MeterReading& reading) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;
  void OnDtu(const std::string& bus, const DtuReport& report) override;
  void OnTimeSync(const std::string& bus, bool sent) override;

 private:
  class Readings;

  const MetricsConfig config_;
  std::shared_ptr<Readings> readings_;
  std::shared_ptr<prometheus::Registry> registry_;
  struct Families;
  std::unique_ptr<Families> families_;
  HttpServer http_;
};

}  // namespace gw

#endif
