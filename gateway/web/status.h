// SPDX-License-Identifier: Apache-2.0
// status.h - the data of the gateway's status page: the handler of GET
// /status.json, which the program registers on the HTTP server it owns
// (main.cpp), beside /metrics and the page itself on GET / (status_page.h).
//
// The document (format 1; fields are only ever added, every key always
// there, null where there is nothing; times RFC 3339 UTC with milliseconds,
// durations in seconds):
//   {"format":1,
//    "gateway":{"version","config","started","now","uptime_seconds"},
//    "mqtt":null | {"url","connected","queued","dropped","spool","spooled",
//                   "spooled_bytes","spool_unstored","spool_corrupt"},
//    "buses":[{"name","device","line_up","interval_seconds",
//              "last_cycle_seconds","last_cycle_end","cycles","overruns",
//              "dtu":null | {"connected","peer","since","connections",
//                            "refused","not_allowed","held_off",
//                            "takeovers"},
//              "meters":[{"name","address","edition","online","since",
//                         "last_reading","clock_offset_seconds",
//                         "values":[{"name","di","unit","value",
//                                    "demand_time","read_at","error",
//                                    "error_at"}],
//                         "errors":{KIND:COUNT} (KIND "identity" too),
//                         "recent_errors":[{"at","value","error","text"}]}]}]}
// Within each object the keys come sorted, as the tree that once wrote
// the document had them; the document's own come as above, "buses" last.
// docs/gateway.md ("/status.json") says what each field holds.
// "started" is the process's start, whichever sink reports it: a reload
// may make the sink again. "mqtt" is the latest snapshot on the MQTT
// sink's board (model.h), copied at each request.
//
// The sink keeps what the engine handed over; a request writes it
// straight into the answer's string (thousands of meters make megabytes:
// no other copy is made or kept) and never waits for a bus, nor a bus for
// a request: the engine posts each change, which the sink's model takes
// as soon as no request holds it (handover.h). Nothing here changes the
// gateway.
//
// Build: status.cpp, status_page.cpp, value_json.cpp, handover.h;
// nlohmann-json (its number writer, so that numbers keep their text).
#ifndef DLT645_GATEWAY_STATUS_H
#define DLT645_GATEWAY_STATUS_H

#include <functional>
#include <memory>
#include <string>

#include "model.h"
#include "web/http.h"

namespace gw {

class StatusSink : public Sink {
 public:
  // `mqtt` null: "mqtt" is null; else its "url" is config.mqtt's. The
  // buses and meters of `config` are listed from the start.
  StatusSink(const Config& config, std::shared_ptr<const MqttBoard> mqtt,
             const std::string& version);
  ~StatusSink() override;
  StatusSink(const StatusSink&) = delete;
  StatusSink& operator=(const StatusSink&) = delete;

  // GET /status.json. It holds what it writes from, so that it may
  // outlive the sink (a server answering with it while a reload replaces
  // it).
  HttpHandler Handler() const;

  // A reload that kept the metrics listener: the buses and meters as
  // configured now. What is known of the buses and meters that stay is
  // kept (a bus moved to another device starts again from nothing known);
  // meters added are not yet read, those removed go.
  void Reconfigure(const Config& config);

  // The document.
  std::string Json() const;

  // Runs inside each document's build, while the build holds what it
  // writes from: a test holds it there to see that the engine's calls do
  // not wait for it. Before the first request.
  void SetBuildHookForTest(std::function<void()> hook);

  void OnReading(const MeterReading& reading) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;
  void OnDtu(const std::string& bus, const DtuReport& report) override;
  // An identity error is one of the meter's errors ("identity"), its text
  // among the recent ones.
  void OnIdentity(const std::string& bus, const MeterConfig& meter,
                  const std::string& error) override;

 private:
  struct State;
  struct Writer;
  struct Document;

  static State Configured(const Config& config);

  // What a request writes from, shared with the handler: the model, what
  // the engine handed over since a request last took it, and the rest of
  // the document.
  const std::shared_ptr<Document> doc_;
};

}  // namespace gw

#endif
