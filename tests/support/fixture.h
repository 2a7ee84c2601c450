// SPDX-License-Identifier: Apache-2.0
// fixture.h - the setup the gateway's tests share: simulated meters, the
// line they are on, a broker and the gateway itself, so that line, broker
// and process handling live in one place. Header only and free of
// GoogleTest, so that the soak and the benchmarks may use it too.
//
//   Site site(2, LineKind::tcp);          // meters 1..2 on a serial server
//   site.meters().Silence(2, true);       // their controls (sim_meters.h)
//   site.line().request_count();          // what their line was asked
//   site.broker().url();                  // a mosquitto, started on first use
//   GatewayProcess& gateway = site.Start( // writes gateway.toml, runs it
//       site.Config().Metrics(site.metrics_port()).Mqtt(site.broker().url()));
//   site.ScrapeUntil([](const std::string& metrics) { ... });
//   site.Reload(site.Config(1));          // the file rewritten, and SIGHUP
//
// Site::Config() is one bus "b" of the site's meters on its line (values,
// bus settings, a first meter's extra lines and the number of meters may
// be given); Toml puts any other configuration together, table by table.
// With LineKind::dtu the bus listens and the test dials in when it likes
// (site.line().Dial(options), Drop()). The pieces stand on their own too:
// MeterLine for meters of the test's own on a line, Toml, and BusOf and
// Meter for buses run in-process (an engine of the test's own). A Site stops
// its program first, then the broker, then the line. Every wait is bounded by
// kWaitMs, which only catches a hang.
#ifndef DLT645_TESTS_GATEWAY_FIXTURE_H
#define DLT645_TESTS_GATEWAY_FIXTURE_H

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker.h"
#include "connect_line.h"
#include "gateway_process.h"
#include "model.h"
#include "pty_line.h"
#include "scrape.h"
#include "sim_meters.h"
#include "tcp_line.h"
#include "temp_dir.h"

namespace gwtest {

// Bounds that only catch a hang; waits end as soon as things happen.
constexpr int kWaitMs = 30000;

const std::string kGateway = DLT645_GATEWAY_PATH;

// The speed of the lines of buses run in-process.
constexpr int kFastBaud = 9600;

// How the meters reach the gateway: a pty (the bus's device is its path),
// a TCP serial server (tcp://), a DTU that dials in to a listen:// bus, or
// nothing at all (a tcp:// device where nobody listens: the bus stays down).
enum class LineKind { pty, tcp, dtu, none };

// Meters (any responder) on a line of one kind, played with `options`.
class MeterLine {
 public:
  MeterLine(LineKind kind, dlt645sim::Line::Responder responder,
            const dlt645sim::LineOptions& options = {})
      : kind_(kind), responder_(std::move(responder)), options_(options) {
    switch (kind) {
      case LineKind::pty: {
        auto pty = std::make_unique<dlt645sim::PtyLine>(responder_, options_);
        device_ = pty->path();
        line_ = std::move(pty);
        break;
      }
      case LineKind::tcp: {
        auto tcp = std::make_unique<dlt645sim::TcpLine>(responder_, options_);
        device_ = tcp->url();
        line_ = std::move(tcp);
        break;
      }
      case LineKind::dtu:
        port_ = FreeLoopbackPort();
        device_ = "listen://127.0.0.1:" + std::to_string(port_);
        break;
      case LineKind::none:
        device_ = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
        break;
    }
  }

  // The bus's device for it.
  const std::string& device() const { return device_; }

  // A DTU's line: dials the bus with `dtu` (a DTU dialling already hangs up
  // first) ...
  void Dial(const dlt645sim::DtuOptions& dtu = {}) {
    if (kind_ != LineKind::dtu) throw std::logic_error("not a DTU's line");
    line_.reset();
    connections_ = 0;
    line_ = std::make_unique<dlt645sim::ConnectLine>(responder_, options_,
                                                     "127.0.0.1", port_, dtu);
  }
  // ... and is gone for good (until the next Dial).
  void Drop() {
    connections_ = connections();
    line_.reset();
  }

  // What the line was asked (nothing while there is no line).
  size_t request_count() { return line_ ? line_->request_count() : 0; }
  std::vector<dlt645sim::Request> requests() {
    return line_ ? line_->requests() : std::vector<dlt645sim::Request>{};
  }
  // Connections the serial server took or the DTU made (the one dropped
  // last while there is none); 0 for a pty.
  int connections() const {
    if (auto* t = dynamic_cast<dlt645sim::TcpLine*>(line_.get()))
      return t->connections();
    if (auto* c = dynamic_cast<dlt645sim::ConnectLine*>(line_.get()))
      return c->connections();
    return connections_;
  }
  // Waits until the line has been asked more than `n` requests.
  bool WaitRequests(size_t n, int timeout_ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(timeout_ms);
    while (request_count() <= n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  const LineKind kind_;
  const dlt645sim::Line::Responder responder_;
  const dlt645sim::LineOptions options_;
  std::unique_ptr<dlt645sim::Line> line_;
  std::string device_;
  int port_ = 0;
  int connections_ = 0;  // of the line dropped last
};

// The text of a configuration, put together table by table: top-level
// keys first, then [mqtt], [metrics] and the buses in the order added,
// whatever the order of the calls. A table begins after a blank line.
class Toml {
 public:
  // Settings of a bus read every 100 ms that give up on a meter soon.
  static constexpr const char* kFast =
      "interval = \"100ms\"\ntimeout_ms = 200\n";

  // Lines before any table (timezone = ...).
  Toml& Top(const std::string& lines) {
    top_ += lines;
    return *this;
  }
  // [mqtt] on `url` with `prefix` and more lines of its own.
  Toml& Mqtt(const std::string& url, const std::string& more = "",
             const std::string& prefix = "gw") {
    mqtt_ =
        "[mqtt]\nurl = \"" + url + "\"\nprefix = \"" + prefix + "\"\n" + more;
    return *this;
  }
  // [metrics] on 127.0.0.1:port.
  Toml& Metrics(int port) {
    metrics_ =
        "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    return *this;
  }
  // A bus on `device` with `settings` (lines); its meters follow.
  Toml& Bus(const std::string& name, const std::string& device,
            const std::string& settings = kFast) {
    buses_ += "\n[[bus]]\nname = \"" + name + "\"\ndevice = \"" + device +
              "\"\n" + settings;
    return *this;
  }
  // A meter of the last bus, with `values` and more lines of its own.
  Toml& Meter(const std::string& name, const std::string& address,
              const std::vector<std::string>& values,
              const std::string& more = "") {
    buses_ += "\n[[bus.meter]]\nname = \"" + name + "\"\naddress = \"" +
              address + "\"\nvalues = [";
    for (size_t i = 0; i < values.size(); ++i)
      buses_ += (i ? ", \"" : "\"") + values[i] + "\"";
    buses_ += "]\n" + more;
    return *this;
  }
  // Meters m1..mn (addresses 000000000001 ...), the first with `more`.
  Toml& Meters(int n, const std::vector<std::string>& values,
               const std::string& more = "") {
    for (int i = 1; i <= n; ++i)
      Meter("m" + std::to_string(i), Address(i), values, i == 1 ? more : "");
    return *this;
  }
  // Lines at the end (of the last table).
  Toml& Append(const std::string& lines) {
    tail_ += lines;
    return *this;
  }

  std::string str() const {
    const std::string text = top_ + mqtt_ + metrics_ + buses_ + tail_;
    return !text.empty() && text[0] == '\n' ? text.substr(1) : text;
  }
  operator std::string() const { return str(); }

 private:
  std::string top_, mqtt_, metrics_, buses_, tail_;
};

// What a bus's meters are read for when a test does not say.
inline const std::vector<std::string>& DefaultValues() {
  static const std::vector<std::string> values = {"voltage-a", "current-a"};
  return values;
}

// The gateway's tests' usual setting: meters 1..n on a line, a broker
// when asked for, a port for [metrics] when asked for, a directory for the
// configuration and the program run on it. Stops the program, the broker
// and the line (in that order) when it goes.
class Site {
 public:
  explicit Site(int meters, LineKind kind = LineKind::pty)
      : meters_(meters), line_(kind, meters_.Responder()) {}
  // Meters of the test's own (editions, faults, clocks) behind `responder`;
  // meters() has none.
  Site(dlt645sim::Line::Responder responder, LineKind kind)
      : meters_(0), line_(kind, std::move(responder)) {}
  ~Site() { gateway_.reset(); }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  Meters& meters() { return meters_; }
  MeterLine& line() { return line_; }
  const TempDir& dir() const { return dir_; }

  // The broker, started on first use (persistent: sessions and messages
  // kept over a restart); throws when it does not start.
  Broker& broker(bool persistent = false) {
    if (!broker_) {
      broker_ = std::make_unique<Broker>();
      broker_->Persistent(persistent);
      if (!broker_->Start())
        throw std::runtime_error("the broker does not start: " +
                                 broker_->Log());
    }
    return *broker_;
  }
  // A free port of 127.0.0.1 for [metrics], the same on every call.
  int metrics_port() {
    if (metrics_port_ == 0) metrics_port_ = FreeLoopbackPort();
    return metrics_port_;
  }

  // One bus "b" of the meters on the line, with `values` and `settings`;
  // the first meter with `more`.
  Toml Config(const std::vector<std::string>& values = DefaultValues(),
              const std::string& settings = Toml::kFast,
              const std::string& more = "", int meters = -1) {
    Toml t;
    t.Bus("b", line_.device(), settings)
        .Meters(meters < 0 ? meters_.count() : meters, values, more);
    return t;
  }
  // Config() with `n` meters.
  Toml Config(int n) { return Config(DefaultValues(), Toml::kFast, "", n); }

  // Writes the configuration as gateway.toml; its path.
  std::string Write(const std::string& text) {
    file_ = dir_.Write("gateway.toml", text);
    return file_;
  }
  const std::string& file() const { return file_; }

  // Writes `text` and runs the program on it (with `flags` before -c and
  // NAME=VALUE settings `env`); a program still running from before is
  // killed first.
  GatewayProcess& Start(const std::string& text,
                        const std::vector<std::string>& flags = {},
                        const std::vector<std::string>& env = {}) {
    gateway_.reset();
    std::vector<std::string> argv = {kGateway};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("-c");
    argv.push_back(Write(text));
    gateway_ = std::make_unique<GatewayProcess>(argv, env);
    return *gateway_;
  }
  GatewayProcess& gateway() {
    if (!gateway_) throw std::logic_error("no gateway started");
    return *gateway_;
  }
  // Writes `text` over the running program's file and sends SIGHUP.
  void Reload(const std::string& text) {
    Write(text);
    gateway().Signal(SIGHUP);
  }

  // What /metrics serves now ("" when nothing does).
  std::string Scrape() { return gwtest::Scrape(metrics_port(), kWaitMs); }
  // Scrapes until `done` holds for what is served; false after kWaitMs.
  bool ScrapeUntil(const std::function<bool(const std::string&)>& done) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      if (done(Scrape())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TempDir dir_;
  Meters meters_;
  MeterLine line_;
  std::unique_ptr<Broker> broker_;
  int metrics_port_ = 0;
  std::string file_;
  std::unique_ptr<GatewayProcess> gateway_;
};

// How often `what` comes in `text` (a log).
inline long Occurrences(const std::string& text, const std::string& what) {
  long n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// For buses run in-process: meter n (m<n>, address Address(n)) ...
inline gw::MeterConfig Meter(int n, std::vector<std::string> values) {
  return Meter("m" + std::to_string(n), Address(n), std::move(values));
}

// ... on a bus of `meters` on `device`, read every `interval` at 9600
// bit/s (the simulated lines take any speed).
inline gw::BusConfig BusOf(const std::string& name, const std::string& device,
                           std::chrono::milliseconds interval, int timeout_ms,
                           std::vector<gw::MeterConfig> meters) {
  gw::BusConfig b;
  b.name = name;
  b.device = device;
  b.baud = kFastBaud;
  b.interval = interval;
  b.timeout_ms = timeout_ms;
  b.meters = std::move(meters);
  return b;
}

}  // namespace gwtest

#endif
