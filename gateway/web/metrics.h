// SPDX-License-Identifier: Apache-2.0
// metrics.h - the gateway's Prometheus exposition: the sink that keeps
// what the engine reports, and the handler of GET (and HEAD) /metrics that
// the program registers on the HTTP server it owns (http.h, main.cpp)
// beside the status page.
//
// The latest reading of every value in base units (volts, amperes, watts,
// vars, volt-amperes, hertz, degrees, ratios; energies in joules and
// var-seconds), labelled meter, address and bus, the same names and labels
// for a 1997 meter as for a 2007 one. A sum over a name's series is always
// meaningful: the meter's whole (its total power, its energy over all
// tariffs) has the plain name (dlt645_power_watts,
// dlt645_energy_forward_joules_total{period}), its parts a name of their own
// labelled phase (a, b, c: dlt645_phase_power_watts) or tariff (1 to 4:
// dlt645_tariff_energy_forward_joules_total{tariff,period}), the neutral
// dlt645_neutral_current_amperes; period is current or prev1 to prev12.
// Per meter: dlt645_meter_up, dlt645_meter_reads_total (values asked for)
// and dlt645_read_errors_total by kind (values that failed, so that their
// ratio is the share of values lost), dlt645_meter_last_success_timestamp_
// seconds, dlt645_meter_clock_offset_seconds from the latest clock check
// (every configured meter has its dlt645_meter_up, 0 until it answers, its
// reads and its error counters, one per kind at 0, from the start);
// dlt645_gateway_build_info{version}; exchange and cycle durations, cycle
// overruns and line state per bus, a listen:// bus's DTU
// (dlt645_gateway_dtu_*, its info labelled with the DTU's host alone, so
// that a DTU that dials again is the same series), time broadcasts sent and
// held back; the MQTT session, queue and spool; and the process's
// (process_cpu_seconds_total, process_resident_memory_bytes, ...). A scrape
// never waits for a bus: it shows the last values the engine handed over;
// a value that failed in its meter's last cycle is absent (and counted in
// dlt645_read_errors_total). Nor does a bus wait for a scrape: the engine
// posts what it reports (handover.h). The MQTT figures are the latest
// snapshot on the MQTT sink's board (model.h), copied at each scrape.
//
// The text (exposition format 0.0.4) is written at each scrape straight
// from the few numbers kept per value, into one string: a scrape holds no
// other copy of the series.
//
// Build: metrics.cpp, handover.h; Threads, dlt645api.
#ifndef DLT645_GATEWAY_METRICS_H
#define DLT645_GATEWAY_METRICS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "web/http.h"

namespace gw {

class MetricsSink : public Sink {
 public:
  // `mqtt` null: no MQTT metrics. The meters of `buses` have their series
  // from the start; `version` goes to dlt645_gateway_build_info.
  explicit MetricsSink(std::shared_ptr<const MqttBoard> mqtt,
                       const std::vector<BusConfig>& buses = {},
                       const std::string& version = "");
  ~MetricsSink() override;
  MetricsSink(const MetricsSink&) = delete;
  MetricsSink& operator=(const MetricsSink&) = delete;

  // GET /metrics. It holds what it writes from, so that it may outlive
  // the sink (a server answering with it while a reload replaces it).
  HttpHandler Handler() const;
  // The exposition, as the handler answers it.
  std::string Text() const;

  // A reload with other meters: the series of those that went are gone,
  // those that came have theirs from now on, and those that stay (the
  // same name on the same bus at the same address) keep theirs, their
  // counters included. A bus that went takes its series along.
  void Reconfigure(const std::vector<BusConfig>& buses);

  // Runs inside each scrape's build, while the build holds what it
  // writes from: a test holds it there to see that the engine's calls do
  // not wait for it. Before the first scrape.
  void SetBuildHookForTest(std::function<void()> hook);

  void OnReading(const MeterReading& reading) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;
  void OnDtu(const std::string& bus, const DtuReport& report) override;
  void OnTimeSync(const std::string& bus, bool sent) override;

 private:
  class Model;
  class State;

  std::shared_ptr<State> state_;
};

// The server's options of the [metrics] table (its listen address is
// Start's).
HttpOptions HttpOptionsOf(const MetricsConfig& config);

}  // namespace gw

#endif
