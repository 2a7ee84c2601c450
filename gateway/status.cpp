#include "status.h"

#include <nlohmann/json.hpp>

#include "status_page.h"

namespace gw {

struct StatusSink::State {};

StatusSink::StatusSink(const Config& config, Mqtt mqtt,
                       const std::string& version)
    : mqtt_(std::move(mqtt)),
      version_(version),
      started_(std::chrono::system_clock::now()),
      state_(std::make_unique<State>()) {
  (void)config;
}

StatusSink::~StatusSink() = default;

void StatusSink::Register(MetricsSink& metrics) {
  metrics.Handle("/status.json", [this](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "application/json";
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = Json();
    return r;
  });
  metrics.Handle("/", [](const HttpRequest&) { return StatusPage(); });
}

std::string StatusSink::Json() const {
  nlohmann::json doc;
  doc["format"] = 1;
  doc["gateway"] = {{"version", version_}};
  doc["mqtt"] = nullptr;
  doc["buses"] = nlohmann::json::array();
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StatusSink::OnReading(const MeterReading& reading) { (void)reading; }

void StatusSink::OnAvailability(const std::string& bus,
                                const MeterConfig& meter, bool online) {
  (void)bus;
  (void)meter;
  (void)online;
}

void StatusSink::OnExchange(const std::string& bus, double seconds) {
  (void)bus;
  (void)seconds;
}

void StatusSink::OnCycle(const std::string& bus, double seconds, bool overrun) {
  (void)bus;
  (void)seconds;
  (void)overrun;
}

void StatusSink::OnLine(const std::string& bus, bool open) {
  (void)bus;
  (void)open;
}

void StatusSink::OnDtu(const std::string& bus, const DtuReport& report) {
  (void)bus;
  (void)report;
}

}  // namespace gw
