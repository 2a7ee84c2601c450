// SPDX-License-Identifier: Apache-2.0
// dlt645-gateway: reads the meters of one or more RS-485 buses on a
// schedule and hands the values to MQTT and Prometheus.
//
//   dlt645-gateway -c FILE [--check] [--verbose] [--help] [--version]
//
// Exit status: 0 after SIGTERM or SIGINT (or a good --check), 1 when the
// north side cannot be started, 2 for a usage error or a bad configuration.
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef DLT645_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "config/config.h"
#include "log.h"
#include "model.h"
#include "north/mqtt.h"
#include "south/engine.h"
#include "south/fanout.h"
#include "web/http.h"
#include "web/metrics.h"
#include "web/status.h"
#include "web/status_page.h"

namespace {

using gw::Level;
using gw::Log;

constexpr char kUsage[] =
    "usage: dlt645-gateway -c FILE [--check] [--verbose]\n"
    "       dlt645-gateway --help | --version\n"
    "\n"
    "Reads the meters of the buses in FILE on their schedules and hands the\n"
    "values to MQTT ([mqtt]) and Prometheus ([metrics]).\n"
    "\n"
    "  -c, --config FILE  the configuration (TOML)\n"
    "      --check        check FILE and exit: 0 when good, 2 otherwise\n"
    "  -v, --verbose      debug messages and every frame on the lines\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n";

// systemd's notifications; nothing without libsystemd.
void Notify(const char* state) {
#ifdef DLT645_HAVE_SYSTEMD
  sd_notify(0, state);
#else
  (void)state;
#endif
}

// The watchdog interval systemd asked for, or 0.
std::chrono::microseconds WatchdogInterval() {
#ifdef DLT645_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
#endif
  return std::chrono::microseconds(0);
}

size_t MeterCount(const gw::Config& c) {
  size_t n = 0;
  for (const gw::BusConfig& b : c.buses) n += b.meters.size();
  return n;
}

// The whole stop, from the signal: the buses, the MQTT sink's last messages
// and the HTTP server, within systemd's patience and well within 2 s.
constexpr std::chrono::milliseconds kStopWithin{1800};
// What a reload gives the sinks it replaces (the old MQTT session's
// goodbye): a stop that comes meanwhile still ends within kStopWithin of
// its signal.
constexpr std::chrono::milliseconds kReloadStopWithin{600};

// The running parts: the north side's sinks, the HTTP server that serves
// the metrics and the status page on the [metrics] listener, and the
// engine, which runs every bus on one thread.
class Gateway {
 public:
  explicit Gateway(bool trace) : engine_(fan_out_, EngineOptionsOf(trace)) {}
  ~Gateway() { Stop(std::chrono::steady_clock::now() + kStopWithin); }

  // Puts `next` in place: ends the buses that changed or went (a bus that
  // stays as it was keeps running, its line open), replaces the sinks
  // whose part of the configuration changed (a sink that stays keeps its
  // connection, its queue and its counters; a new MQTT sink takes over
  // what the old one had not delivered), keeps the HTTP server while its
  // listener and host names stay (its connections too; a replaced sink's
  // handlers replaced), starts the new and changed buses. False, with the
  // reason logged and nothing running, when a sink or the engine cannot
  // start. `next` is shared with the caller: a head-end's configuration
  // is megabytes.
  bool Apply(std::shared_ptr<const gw::Config> shared) {
    const gw::Config& next = *shared;
    // Nothing to publish without a bus: no broker is dialled until a
    // reload adds one.
    const gw::MqttConfig* next_mqtt =
        next.buses.empty() || !next.mqtt ? nullptr : &*next.mqtt;
    if (next.mqtt && !next_mqtt)
      Log(Level::notice,
          "mqtt: no connection to %s while no bus is configured; it starts "
          "when a reload adds one",
          next.mqtt->url.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    std::string error;
    if (!engine_running_) {
      if (!engine_.Start(&error)) {
        Log(Level::error, "%s", error.c_str());
        return false;
      }
      engine_running_ = true;
    }
    // A kept bus runs on from the new configuration's same bus: holding on
    // to the old one would keep a configuration alive for each reload.
    engine_.Keep([&shared](const gw::BusConfig& bus)
                     -> std::shared_ptr<const gw::BusConfig> {
      for (const gw::BusConfig& b : shared->buses)
        if (bus == b) return {shared, &b};
      return nullptr;
    });
    const std::vector<std::string> kept = engine_.Buses();
    const bool same_meters = running_ && gw::SameMeters(*running_, next);
    // Other meters alone keep the session and the endpoint: what stays
    // stays online, its counters and what the page knows of it kept.
    const bool keep_mqtt = mqtt_ && running_ && running_->mqtt && next_mqtt &&
                           *running_->mqtt == *next_mqtt;
    if (keep_mqtt) {
      if (!same_meters) mqtt_->Reconfigure(shared);
      mqtt_->EndCycles(kept);
    }
    const bool keep_http = http_ && next.metrics && running_ &&
                           running_->metrics &&
                           *running_->metrics == *next.metrics;
    // The metrics and the page read the MQTT sink's board: replaced along
    // with it.
    const bool keep_metrics =
        keep_http && metrics_ && (keep_mqtt || (!mqtt_ && !next_mqtt));
    running_.reset();
    if (keep_metrics) {
      if (!same_meters) metrics_->Reconfigure(next.buses);
      status_->Reconfigure(next);
    }

    // The sinks to replace are made before the switch and started after:
    // whatever the buses report meanwhile waits in them, none is dropped.
    std::unique_ptr<gw::MqttSink> mqtt;
    // Each MQTT sink writes a board of its own, the one writer there;
    // the metrics and the page made with it read that board.
    std::shared_ptr<gw::MqttBoard> board;
    if (next_mqtt && !keep_mqtt) {
      board = std::make_shared<gw::MqttBoard>();
      mqtt = std::make_unique<gw::MqttSink>(*next_mqtt, shared, board);
    }
    gw::MqttSink* const north = keep_mqtt ? mqtt_.get() : mqtt.get();
    std::unique_ptr<gw::MetricsSink> metrics;
    std::unique_ptr<gw::StatusSink> status;
    if (next.metrics && !keep_metrics) {
      const std::shared_ptr<const gw::MqttBoard> shown =
          keep_mqtt ? board_ : board;
      metrics =
          std::make_unique<gw::MetricsSink>(shown, next.buses, DLT645_VERSION);
      status = std::make_unique<gw::StatusSink>(next, shown, DLT645_VERSION);
    }
    const bool new_sink = mqtt || metrics;
    std::vector<gw::Sink*> sinks;
    if (north) sinks.push_back(north);
    if (gw::MetricsSink* m = keep_metrics ? metrics_.get() : metrics.get())
      sinks.push_back(m);
    if (gw::StatusSink* st = keep_metrics ? status_.get() : status.get())
      sinks.push_back(st);
    fan_out_.Set(std::move(sinks));

    // The replaced ones go, within the reload's share of a stop's bound.
    const auto deadline = std::chrono::steady_clock::now() + kReloadStopWithin;
    if (!keep_http) StopHttp();
    if (!keep_metrics) {
      // A kept server answers with their handlers until it has the new
      // ones: those hold what they write from.
      metrics_.reset();
      status_.reset();
    }
    if (!keep_mqtt) {
      // The new sink takes over the old one's queue, spool and cycles in
      // progress, in order.
      if (mqtt && mqtt_) mqtt->TakeOver(*mqtt_, deadline);
      StopMqtt(deadline);
    }
    if (mqtt) {
      mqtt->EndCycles(kept);
      mqtt_ = std::move(mqtt);
      board_ = std::move(board);
    }
    // A sink that cannot start leaves no bus running; an MQTT sink stays
    // as it is, not started, its queue for the next one to take over.
    auto fail = [&] {
      engine_.Keep([](const gw::BusConfig&) { return false; });
      fan_out_.Set({});
      metrics.reset();
      status.reset();
      return false;
    };
    if (mqtt_ && !keep_mqtt && !mqtt_->Start(&error)) {
      Log(Level::error, "mqtt: %s", error.c_str());
      return fail();
    }
    if (metrics) {
      if (keep_http) {
        Serve(*http_, *metrics, *status);
      } else if (!StartHttp(*next.metrics, *metrics, *status)) {
        return fail();
      }
      metrics_ = std::move(metrics);
      status_ = std::move(status);
    }
    if (keep_mqtt || keep_metrics)
      Log(Level::info, "kept the running sinks:%s%s", keep_mqtt ? " mqtt" : "",
          keep_metrics ? " metrics" : "");
    // What a new sink missed of the buses that run on so far.
    if (new_sink) engine_.Replay();
    std::vector<std::string> unchanged;
    // The buses share the configuration the gateway holds anyway: a copy
    // each was a second configuration, kilobytes a meter at a head-end.
    std::vector<std::shared_ptr<const gw::BusConfig>> added;
    for (const gw::BusConfig& bus : next.buses) {
      if (std::find(kept.begin(), kept.end(), bus.name) != kept.end()) {
        unchanged.push_back(bus.name);
      } else {
        added.emplace_back(shared, &bus);
      }
    }
    engine_.Add(std::move(added));
    if (!unchanged.empty()) {
      std::string names;
      for (const std::string& n : unchanged) names += " " + n;
      Log(Level::info, "buses unchanged, their lines kept open:%s",
          names.c_str());
    }
    running_ = std::move(shared);
    return true;
  }

  // Stops the engine (every operation abandoned at once, every line
  // closed), then the sinks: the MQTT sink publishes the meters offline
  // and flushes its queue, all by `deadline`.
  void Stop(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    engine_.Stop();
    engine_running_ = false;
    fan_out_.Set({});
    // Both may take a while (the HTTP server's shutdown, the last messages
    // to the broker): at the same time.
    std::thread http;
    if (http_) http = std::thread([h = http_.get()] { h->Stop(); });
    if (mqtt_) mqtt_->Stop(deadline);
    if (http.joinable()) http.join();
    StopHttp();
    metrics_.reset();
    status_.reset();
    StopMqtt();
    running_.reset();
  }

  // Whether the engine makes progress, every bus's step within its
  // bound; names the first bus that does not (or "engine").
  bool Alive(std::string* stuck) {
    std::lock_guard<std::mutex> lock(mu_);
    return engine_.Alive(std::chrono::seconds(10), stuck);
  }

 private:
  static gw::EngineOptions EngineOptionsOf(bool trace) {
    gw::EngineOptions o;
    o.trace = trace;
    return o;
  }
  // The metrics, the status document and the page on `http`, in place of
  // what it served.
  static void Serve(gw::HttpServer& http, const gw::MetricsSink& metrics,
                    const gw::StatusSink& status) {
    http.Handle("/metrics", metrics.Handler());
    http.Handle("/status.json", status.Handler());
    http.Handle("/", [](const gw::HttpRequest&) { return gw::StatusPage(); });
  }
  // A server on `config`'s listener serving `metrics` and `status`; false,
  // logged, when it cannot listen.
  bool StartHttp(const gw::MetricsConfig& config,
                 const gw::MetricsSink& metrics, const gw::StatusSink& status) {
    auto http = std::make_unique<gw::HttpServer>(gw::HttpOptionsOf(config));
    Serve(*http, metrics, status);
    std::string error;
    if (!http->Start(config.listen, &error)) {
      Log(Level::error, "metrics: cannot serve on %s: %s",
          config.listen.c_str(), error.c_str());
      return false;
    }
    Log(Level::info, "metrics: serving GET /metrics, /status.json and / on %s",
        config.listen.c_str());
    http_ = std::move(http);
    return true;
  }
  void StopHttp() {
    if (http_) http_->Stop();
    http_.reset();
  }
  void StopMqtt(std::chrono::steady_clock::time_point deadline =
                    std::chrono::steady_clock::time_point::max()) {
    if (mqtt_) mqtt_->Stop(deadline);
    mqtt_.reset();
    board_.reset();
  }
  std::mutex mu_;
  std::shared_ptr<const gw::Config> running_;  // what the sinks were made for
  std::unique_ptr<gw::MqttSink> mqtt_;
  std::shared_ptr<gw::MqttBoard> board_;  // mqtt_'s, made and gone with it
  // The [metrics] listener: made, started and stopped here; the sinks
  // only hand it their handlers.
  std::unique_ptr<gw::HttpServer> http_;
  std::unique_ptr<gw::MetricsSink> metrics_;
  std::unique_ptr<gw::StatusSink> status_;  // made and gone with metrics_
  gw::FanOut fan_out_;  // the buses' sink, for as long as the gateway
  gw::Engine engine_;
  bool engine_running_ = false;
};

// What the signal thread hands the main thread. A stop goes before any
// reload still waiting, and its bound counts from its signal; reloads
// waiting are one (each reads the file as it is then).
class Events {
 public:
  enum Kind { stop, reload };
  void Post(Kind k) {
    std::lock_guard<std::mutex> lock(mu_);
    if (k == stop && !stop_) {
      stop_ = true;
      stop_at_ = std::chrono::steady_clock::now();
    }
    if (k == reload) reload_ = true;
    cv_.notify_all();
  }
  Kind Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stop_ || reload_; });
    if (stop_) return stop;
    reload_ = false;
    return reload;
  }
  // When the stop was asked for (now when it was not).
  std::chrono::steady_clock::time_point stop_at() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_ ? stop_at_ : std::chrono::steady_clock::now();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reload_ = false;
  std::chrono::steady_clock::time_point stop_at_;
};

// Sends WATCHDOG=1 at half systemd's interval while the engine and every
// bus make progress.
class Watchdog {
 public:
  Watchdog(Gateway& gateway, std::chrono::microseconds interval)
      : gateway_(gateway), interval_(interval) {
    if (interval_.count() > 0) thread_ = std::thread([this] { Run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    bool reported = false;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, interval_ / 2, [this] { return stop_; })) {
      std::string stuck;
      if (gateway_.Alive(&stuck)) {
        Notify("WATCHDOG=1");
        reported = false;
      } else if (!reported) {
        Log(Level::error, "%s makes no progress; not feeding the watchdog",
            stuck.c_str());
        reported = true;
      }
    }
  }

  Gateway& gateway_;
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

void LogErrors(const std::vector<std::string>& lines, Level level) {
  for (const std::string& l : lines) Log(level, "%s", l.c_str());
}

// What a file without a bus comes to, and where to go from there: the
// file as the package installs it reads nothing.
std::string NoBusText(const gw::Config& c) {
  return "no bus configured: edit " + c.path +
         " (dlt645-gateway.toml(5)) and reload; nothing is read until a bus "
         "is added";
}

void Describe(const gw::Config& c, const char* what) {
  Log(Level::info,
      "%s %s: %zu buses, %zu meters; mqtt %s; metrics %s; timezone %s", what,
      c.path.c_str(), c.buses.size(), MeterCount(c),
      c.mqtt ? c.mqtt->url.c_str() : "off",
      c.metrics ? c.metrics->listen.c_str() : "off",
      c.timezone.empty() ? "of the system" : c.timezone.c_str());
  if (c.buses.empty()) Log(Level::notice, "%s", NoBusText(c).c_str());
}

// "500ms", "10s", "5m", "1h": the largest unit that divides it.
std::string IntervalText(std::chrono::milliseconds ms) {
  const long long n = ms.count();
  if (n % 3600000 == 0) return std::to_string(n / 3600000) + "h";
  if (n % 60000 == 0) return std::to_string(n / 60000) + "m";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "s";
  return std::to_string(n) + "ms";
}

// What --check prints of a good file: a line per bus and per meter with
// the settings they run with, defaults included.
void Summary(const gw::Config& c) {
  printf("timezone %s\n",
         c.timezone.empty() ? "of the system" : c.timezone.c_str());
  for (const gw::BusConfig& b : c.buses) {
    std::string line = "bus " + b.name + ": " + b.device;
    if (b.device.rfind("listen://", 0) == 0) {
      if (!b.registration.empty())
        line += ", registration \"" + b.registration + "\"";
      if (!b.heartbeat.empty()) line += ", heartbeat \"" + b.heartbeat + "\"";
      if (!b.allow_from.empty()) line += ", allow_from " + b.allow_from;
    } else if (b.device.rfind("tcp://", 0) != 0) {
      line += ", " + std::to_string(b.baud) + " bit/s, parity " + b.parity;
      if (b.rs485)
        line += ", rs485 (delays " + std::to_string(b.rs485_delay_before_ms) +
                " ms before, " + std::to_string(b.rs485_delay_after_ms) +
                " ms after sending)";
    }
    const gw::LineSettings s = gw::LineSettingsOf(b);
    line += ", every " + IntervalText(b.interval) + ", timeout " +
            std::to_string(b.timeout_ms) + " ms, byte timeout " +
            std::to_string(s.byte_gap_ms) + " ms, exchange timeout " +
            std::to_string(s.exchange_ms) + " ms";
    if (b.device.rfind("tcp://", 0) == 0)
      line += ", connect timeout " + std::to_string(s.connect_ms) + " ms";
    line +=
        ", preamble " + std::to_string(b.preamble) + ", pause " +
        (b.pause_ms == DLT645_PAUSE_AUTO ? std::string("auto")
                                         : std::to_string(b.pause_ms) + " ms") +
        ", retries " + std::to_string(b.retries) + ", time sync " +
        (b.time_sync ? "every " + IntervalText(*b.time_sync) +
                           (b.time_sync_force ? " (forced)" : "")
                     : std::string("off"));
    printf("%s\n", line.c_str());
    for (const gw::MeterConfig& m : b.meters)
      printf("  meter %s (%s): %d edition, %zu value%s, clock check %s\n",
             m.name.c_str(), m.address.c_str(), m.edition, m.values.size(),
             m.values.size() == 1 ? "" : "s",
             m.clock_check.count() == 0
                 ? "off"
                 : ("every " + IntervalText(m.clock_check)).c_str());
  }
}

int Check(const std::string& path) {
  const gw::LoadResult r = gw::Load(path);
  for (const std::string& e : r.errors) fprintf(stderr, "%s\n", e.c_str());
  if (!r.config) return 2;
  for (const std::string& w : r.warnings)
    fprintf(stderr, "warning: %s\n", w.c_str());
  printf("%s: ok\n", path.c_str());
  if (r.config->buses.empty()) printf("%s\n", NoBusText(*r.config).c_str());
  Summary(*r.config);
  return 0;
}

// Hands the allocator's free memory back to the system. Loading a
// configuration (its file's text, the parsed tree, the checks) peaks well
// above what stays: the peak's pages, freed in between what stays, would
// otherwise count in the resident memory until reused, megabytes at a
// head-end.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Every bus holds a descriptor or three (a listen:// bus its listener, the
// DTU's connection and one for waits): a head-end of a thousand DTUs needs
// more than the usual soft limit of 1024. Up to the hard limit, which the
// unit sets (LimitNOFILE).
void RaiseDescriptorLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  const rlim_t before = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0)
    Log(Level::warning, "cannot raise the limit of open files from %llu: %s",
        static_cast<unsigned long long>(before), std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"config", required_argument, nullptr, 'c'},
                                    {"check", no_argument, nullptr, 'k'},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  std::string path;
  bool check = false, verbose = false;
  for (int c;
       (c = getopt_long(argc, argv, "c:vhV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        path = optarg;
        break;
      case 'k':
        check = true;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case 'V':
        printf("dlt645-gateway %s\n", DLT645_VERSION);
        return 0;
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  if (optind != argc || path.empty()) {
    fputs(path.empty() ? "dlt645-gateway: -c FILE is needed\n"
                       : "dlt645-gateway: unexpected argument\n",
          stderr);
    fputs(kUsage, stderr);
    return 2;
  }
  if (check) return Check(path);

  // Signals go to the signal thread only: blocked here, before any thread
  // starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Ignored ones (nohup) would never reach sigwait.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  // A broker or a scraper that goes away must not end the program.
  signal(SIGPIPE, SIG_IGN);

  if (verbose) gw::SetLogLevel(Level::debug);
  RaiseDescriptorLimit();
  gw::LoadResult loaded = gw::Load(path);
  if (!loaded.config) {
    for (const std::string& e : loaded.errors)
      fprintf(stderr, "%s\n", e.c_str());
    return 2;
  }
  std::shared_ptr<const gw::Config> config =
      std::make_shared<const gw::Config>(std::move(*loaded.config));
  loaded.config.reset();
  // The meters' clocks are local time of this zone, and so is the whole
  // process's: set before any thread starts, never again while they run.
  if (!config->timezone.empty()) {
    setenv("TZ", config->timezone.c_str(), 1);
    tzset();
  }
  Log(Level::notice, "dlt645-gateway %s starting", DLT645_VERSION);
  Describe(*config, "configuration");
  LogErrors(loaded.warnings, Level::warning);

  Gateway gateway(verbose);
  if (!gateway.Apply(config)) return 1;
  ReturnFreedMemory();
  Notify("READY=1");
  Watchdog watchdog(gateway, WatchdogInterval());

  Events events;
  std::thread signal_thread([&signals, &events] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        events.Post(Events::reload);
      } else {
        Log(Level::notice, "%s: stopping", strsignal(sig));
        events.Post(Events::stop);
        return;
      }
    }
  });

  int status = 0;
  for (bool running = true; running;) {
    switch (events.Wait()) {
      case Events::stop:
        running = false;
        break;
      case Events::reload: {
        Notify("RELOADING=1");
        Log(Level::notice, "reloading %s", path.c_str());
        gw::LoadResult next = gw::Load(path);
        if (!next.config) {
          LogErrors(next.errors, Level::error);
          Log(Level::error,
              "reload refused: %zu errors; the running "
              "configuration stays",
              next.errors.size());
          Notify("READY=1");
          break;
        }
        LogErrors(next.warnings, Level::warning);
        if (next.config->timezone != config->timezone)
          Log(Level::warning,
              "timezone: a new zone (%s) takes effect at the next start; the "
              "running one stays",
              next.config->timezone.empty() ? "the system's"
                                            : next.config->timezone.c_str());
        next.config->timezone = config->timezone;
        auto fresh =
            std::make_shared<const gw::Config>(std::move(*next.config));
        next.config.reset();
        if (gateway.Apply(fresh)) {
          config = std::move(fresh);
          Describe(*config, "reloaded");
        } else if (gateway.Apply(config)) {
          Log(Level::error, "reload failed; the previous configuration runs");
        } else {
          Log(Level::error,
              "cannot start again with the previous configuration either; "
              "giving up");
          status = 1;
          running = false;
          kill(getpid(), SIGTERM);  // ends the signal thread
          break;
        }
        ReturnFreedMemory();
        Notify("READY=1");
        break;
      }
    }
  }
  Notify("STOPPING=1");
  gateway.Stop(events.stop_at() + kStopWithin);
  signal_thread.join();
  Log(Level::notice, "stopped");
  return status;
}
