// SPDX-License-Identifier: Apache-2.0
// dlt645_gateway_bench: the gateway at scale and its north side's headroom.
// Run by hand, never by the tests; the figures go to docs/performance.md.
//
//   dlt645_gateway_bench [--only scale|readers|headend|mqtt|spool|scrape|
//                               status|memory|discovery]
//                        [--seconds N] [--dtus N] [--values N] [--spread S]
//                        [--mqtt] [--turnaround MS] [--buses N] [--readers N]
//                        [--gateway-cpus N] [--mqtt-seconds N] [--rate N]
//                        [--spool-cycles N]
//                        [--scrapes N] [--meters N]
//
//   scale  The real dlt645-gateway program against 8 simulated buses of 32
//          meters each (pseudo-terminals paced at 9600 bit/s, in this
//          process), the three-phase set of 22 values per meter, polled
//          back to back for --seconds (default 20), with a [metrics] table
//          (and with --mqtt an [mqtt] table to a mosquitto broker of its
//          own); the meters answer after --turnaround ms (default 0).
//          Its CPU and resident memory from /proc; each bus's cycles
//          against the floor of their exchanges: the bytes on the wire at
//          11 bits per character (wake-up bytes included) plus the
//          simulator's pauses, as the simulator saw them. Then the library
//          alone on 8 buses of its own for as long (a thread per bus,
//          dlt645_read_list back to back): CPU time and wake-ups per
//          exchange, the gateway's against the library's. --buses N
//          (default 8) buses of 32 meters, the first --values of the set;
//          --readers N clients asking as `readers` has them;
//          --gateway-cpus N the gateway's threads on N CPUs, as on a
//          small board.
//   readers
//          scale's buses (without the library's run) with no client, then
//          with --readers clients (default 4) asking for /status.json and
//          /metrics in turn, each on a kept-alive connection, as fast as
//          the answers come: each run's mean cycle, the worst against its
//          floor, the gateway's CPU and resident memory at the start and
//          the end of the measured time.
//   headend
//          The real dlt645-gateway program as the head-end of --dtus DTUs
//          (default 1000) dialling in over 127.0.0.1, one listen:// bus
//          each with a registration text, interval 60 s; each DTU carries
//          4 meters of the three-phase set (or its first --values) at 9600
//          bit/s, and all of them
//          are the simulator's swarm, one thread of this process. After
//          the start-up (every bus listening, every DTU through its first
//          cycle), --seconds (default 130) measured: the gateway's CPU,
//          resident memory, threads and descriptors, and every bus's
//          cycles against their floor (as for scale, from the first
//          request in to the last reply out). Raises its own limit of
//          open descriptors to the hard one, which the gateway inherits.
//          The DTUs first dial all at once (a head-end's restart), or
//          spread evenly over --spread seconds (up to 240).
//          Only when asked for (--only headend): it takes minutes.
//   mqtt   gw::MqttSink publishing state messages of 22 values to a
//          mosquitto broker on 127.0.0.1 for --mqtt-seconds (default 5) at
//          --rate messages/s (default 10000), then as fast as its queue
//          allows; a subscriber (QoS 1) counts what arrives.
//   spool  gw::MqttSink with a spool (a file in $TMPDIR or /tmp: put it on
//          the file system to measure, not tmpfs) for a bus of 32 meters of
//          22 values: --spool-cycles cycles (default 360, an hour at 10 s)
//          back to back, each the 32 readings and the cycle's end, with the
//          broker there (each cycle waits for its acknowledgements) and
//          away; the bytes the process wrote (/proc/self/io: write_bytes,
//          what reached the block layer, and wchar, what it handed to
//          write()) and the files' sizes, per hour at 10 s.
//   scrape gw::MetricsSink with 256 meters of the three-phase set, scraped
//          --scrapes times in a row (default 20) alone, while 50, 100 and
//          500 clients trickle a request header one byte a second (500
//          from 127.0.0.1 as the scrapes, and from 100 other loopback
//          addresses), and while 500 connections are open and idle; the
//          latency of each scrape.
//          Then --meters meters (default 4000, 4 per listen:// bus as DTUs
//          carry them) scraped --scrapes times on a kept-alive connection
//          and on new ones: the server's CPU per scrape and the process's
//          resident memory before the first scrape and after the last.
//          The same for GET /status.json of a gw::StatusSink with those
//          meters (a bus ending a cycle before each request), and the
//          CPU of writing the document alone.
//   status gw::StatusSink beside a gw::MetricsSink with 32 meters of the
//          three-phase set (one of them silent, its errors counted), GET
//          /status.json every 2 s (the page's refresh) for --seconds: the
//          process's CPU time (getrusage) per request and per hour of a page
//          left open, the latency and the size of the document, with
//          nothing new between requests and with a cycle every 10 s; and
//          the sink's CPU for a cycle's 32 readings.
//   memory The real dlt645-gateway program on a configuration of --buses
//          buses (default 1000) of 32 meters each, before any reading:
//          serial devices that are not there yet, [metrics], and [mqtt] to
//          a port of 127.0.0.1 where nothing listens (with and without
//          Home Assistant's discovery); the meters with the three-phase set
//          (or its first --values), and with 4 values. Its resident memory
//          once every bus runs, per configured meter, beside that of a
//          configuration of one meter.
//   discovery  gw::MqttSink with Home Assistant's discovery for 32000
//          meters of the three-phase set (or --meters), connecting to a
//          local mosquitto while a reading is handed to it every
//          millisecond for 15 s: the longest a reading waited (the
//          engine's thread waits as long), and when the sink connected.
//          Only when asked for (--only discovery).
//
// Prints Markdown tables with the goals beside the figures; exits 1 when
// something did not run (no gateway, no broker, a bus without a complete
// cycle), not on a missed goal.
#include <dirent.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "gateway_process.h"
#include "headend.h"
#include "meter.h"
#include "model.h"
#include "north/mqtt.h"
#include "proc_of.h"
#include "scrape.h"
#include "temp_dir.h"
#include "three_phase.h"
#include "web/http.h"
#include "web/metrics.h"
#include "web/status.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// $DLT645_BENCH_GATEWAY, when set, runs another build of the program (one
// named dlt645-gateway) for a figure before and after a change.
const std::string kGateway = getenv("DLT645_BENCH_GATEWAY") != nullptr
                                 ? getenv("DLT645_BENCH_GATEWAY")
                                 : DLT645_GATEWAY_PATH;

// The gateway's process as /proc names it: the program's own name, or in a
// cross build the emulator's that it runs under.
std::string GatewayComm() {
  constexpr size_t kCommMax = 15;  // the kernel's limit on a process name
  std::istringstream emulator(DLT645_TOOL_EMULATOR);
  std::string program;
  if (!(emulator >> program)) return "dlt645-gateway";
  return program.substr(program.rfind('/') + 1).substr(0, kCommMax);
}
constexpr int kBuses = 8;
constexpr int kMetersPerBus = 32;
constexpr int kBaud = 9600;
constexpr int kBitsPerChar = 11;
// Goals.
constexpr double kCpuGoalPercent = 1;
// The gateway's CPU and wake-ups per exchange, against the library's own
// reading the same buses in the same run.
constexpr double kCpuPerExchangeGoalRatio = 1.5;
constexpr double kWakeUpsPerExchangeGoal = 3;
constexpr double kRssGoalMiB = 16;
constexpr double kCycleGoalRatio = 1.05;
constexpr double kRateGoal = 10000;

using gwtest::kThreePhase;
constexpr size_t kValues = gwtest::kThreePhaseValues;
static_assert(kValues == 22, "the three-phase set");

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             t.time_since_epoch())
      .count();
}

std::string Address(int n) {
  char text[13];
  snprintf(text, sizeof text, "%012d", n);
  return text;
}

// ---------------------------------------------------------------------------
// The gateway as seen from /proc.

using gwtest::CpuSeconds;
using gwtest::FindChild;
using gwtest::PeakKiB;
using gwtest::ResidentKiB;

// Context switches of all the process's threads: its wake-ups.
long long Switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return -1;
  long long n = 0;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(
        gwtest::ReadFile(tasks + "/" + e->d_name + "/status"));
    for (std::string l; std::getline(in, l);)
      if (l.find("ctxt_switches:") != std::string::npos)
        n += strtoll(l.c_str() + l.find(':') + 1, nullptr, 10);
  }
  closedir(d);
  return n;
}

std::string Machine() {
  utsname u{};
  uname(&u);
  std::string model = "unknown CPU";
  std::istringstream in(gwtest::ReadFile("/proc/cpuinfo"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("model name", 0) == 0 && l.find(':') != std::string::npos) {
      model = l.substr(l.find(':') + 2);
      break;
    }
  }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " threads, " + u.sysname + " " + u.release + " " + u.machine;
}

// The gateway program on the configuration `file`, from when it was
// started: its pid shows within kStartBoundS, or stays -1.
constexpr double kStartBoundS = 10;
class StartedGateway : public GatewayProcess {
 public:
  explicit StartedGateway(const std::string& file)
      : GatewayProcess({kGateway, "-c", file}), start(Clock::now()) {
    while ((pid = FindChild(GatewayComm().c_str())) < 0 &&
           elapsed() < kStartBoundS)
      std::this_thread::sleep_for(milliseconds(10));
  }
  // Seconds since the start.
  double elapsed() const { return Seconds(Clock::now() - start); }

  const Clock::time_point start;
  pid_t pid = -1;
};

// ---------------------------------------------------------------------------
// Scale: 8 buses of 32 meters.

// What the simulator saw of one exchange.
struct Exchange {
  int64_t at_us;  // when the request had left the wire
  int meter;      // index on the bus, -1 for none
  int64_t floor_us;
  int bytes;  // on the wire, both ways
};

class CountedBus {
 public:
  CountedBus(int index, int turnaround_ms) : index_(index) {
    for (int i = 1; i <= kMetersPerBus; ++i) {
      dlt645sim::MeterOptions o;
      o.delay_ms = turnaround_ms;
      dlt645sim::ParseAddress(Address(i), &o.address);
      bus_.Add(o);
    }
  }
  void Start() {
    dlt645sim::LineOptions o;
    o.baud = kBaud;
    o.record = false;
    // The gateway opens each line once and keeps it: the pty need not be
    // kept ready for another opening, which costs the reader's side of the
    // pty (the local flags' mark) a share of the gateway's CPU here.
    o.clear_inpck = false;
    auto line = std::make_unique<dlt645sim::PtyLine>(
        [this](const dlt645sim::Request& r) { return Respond(r); }, o);
    device_ = line->path();
    line_ = std::move(line);
  }
  void Stop() { line_.reset(); }
  const std::string& device() const { return device_; }
  std::string name() const { return "bus" + std::to_string(index_); }
  std::vector<Exchange> exchanges() {
    std::lock_guard<std::mutex> lock(mu_);
    return exchanges_;
  }

 private:
  dlt645sim::Script Respond(const dlt645sim::Request& r) {
    const int64_t now = Micros(Clock::now());
    dlt645sim::Script s = bus_.Respond(r);
    Exchange e{now, -1, 0, int(r.raw.size())};
    int64_t pause_us = 0;
    for (const dlt645sim::Step& step : s) {
      if (step.kind == dlt645sim::Step::send) e.bytes += int(step.bytes.size());
      if (step.kind == dlt645sim::Step::pause) pause_us += step.ms * 1000;
    }
    e.floor_us = int64_t(e.bytes) * kBitsPerChar * 1000000 / kBaud + pause_us;
    for (size_t i = 0; i < bus_.size(); ++i)
      if (bus_.meter(i).Addressed(r.frame)) {
        e.meter = int(i);
        break;
      }
    std::lock_guard<std::mutex> lock(mu_);
    exchanges_.push_back(e);
    return s;
  }

  const int index_;
  dlt645sim::Bus bus_;
  std::mutex mu_;
  std::vector<Exchange> exchanges_;
  std::unique_ptr<dlt645sim::Line> line_;
  std::string device_;
};

struct CycleFigures {
  int cycles = 0;
  double exchanges = 0, bytes = 0;  // per cycle
  double floor_s = 0, mean_s = 0, max_ratio = 0;
};

// Cycles begin with the first request to meter 1 after one to another
// meter; only those with a next beginning are complete.
CycleFigures Cycles(const std::vector<Exchange>& x) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].meter == 0 && (i == 0 || x[i - 1].meter != 0)) starts.push_back(i);
  CycleFigures f;
  double floor_sum = 0, wall_sum = 0;
  long exchanges = 0, bytes = 0;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    int64_t floor_us = 0;
    for (size_t i = starts[k]; i < starts[k + 1]; ++i) {
      floor_us += x[i].floor_us;
      bytes += x[i].bytes;
    }
    exchanges += long(starts[k + 1] - starts[k]);
    const double wall = double(x[starts[k + 1]].at_us - x[starts[k]].at_us);
    floor_sum += double(floor_us);
    wall_sum += wall;
    f.max_ratio = std::max(f.max_ratio, wall / double(floor_us));
    ++f.cycles;
  }
  if (f.cycles > 0) {
    f.exchanges = double(exchanges) / f.cycles;
    f.bytes = double(bytes) / f.cycles;
    f.floor_s = floor_sum / f.cycles / 1e6;
    f.mean_s = wall_sum / f.cycles / 1e6;
  }
  return f;
}

const char* Met(bool met) { return met ? "met" : "**missed**"; }

// The head of a table of the gateway's figures: its CPU, wake-ups and
// resident memory against their goals.
void FigureRows(double cpu_percent, double cpu_goal, double wake_ups_per_s,
                double rss_mib, double rss_goal) {
  printf("| Figure | Measured | Goal | |\n|---|---|---|---|\n");
  printf("| Gateway CPU | %.2f%% of a core | <= %.0f%% | %s |\n", cpu_percent,
         cpu_goal, Met(cpu_percent <= cpu_goal));
  printf("| Gateway wake-ups (context switches) | %.0f/s | | |\n",
         wake_ups_per_s);
  printf("| Gateway resident memory (peak) | %.1f MiB | <= %.0f MiB | %s |\n",
         rss_mib, rss_goal, Met(rss_mib <= rss_goal));
}

// Exchanges the simulators saw from `from_us` to `to_us`.
long ExchangesBetween(std::vector<std::unique_ptr<CountedBus>>& buses,
                      int64_t from_us, int64_t to_us) {
  long n = 0;
  for (auto& b : buses)
    for (const Exchange& e : b->exchanges())
      if (e.at_us >= from_us && e.at_us < to_us) ++n;
  return n;
}

// The library alone: a thread per bus reading its meters' values back to
// back with dlt645_read_list, as the gateway did before the engine, for
// `seconds`. Its CPU time and wake-ups are the threads' own (the simulators run
// beside them in this process).
struct Baseline {
  double cpu_s = 0;
  long long switches = 0;
  uint64_t exchanges = 0;
  bool ok = true;
};
Baseline LibraryBaseline(int seconds, int turnaround_ms) {
  std::vector<std::unique_ptr<CountedBus>> buses;
  for (int b = 1; b <= kBuses; ++b) {
    buses.push_back(std::make_unique<CountedBus>(b, turnaround_ms));
    buses.back()->Start();
  }
  std::vector<uint32_t> dis;
  for (const char* name : kThreePhase) {
    dlt645_item item;
    dlt645_lookup(name, &item);
    dis.push_back(item.di);
  }
  std::mutex mu;
  Baseline total;
  std::vector<std::thread> threads;
  for (auto& b : buses) {
    threads.emplace_back([&, device = b->device()] {
      dlt645_ctx* ctx = dlt645_new(device.c_str());
      dlt645_set_baud(ctx, kBaud);
      const bool open = dlt645_connect(ctx) == DLT645_OK;
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto switches = [] {
        long long n = 0;
        std::istringstream in(gwtest::ReadFile("/proc/thread-self/status"));
        for (std::string l; std::getline(in, l);)
          if (l.find("ctxt_switches:") != std::string::npos)
            n += strtoll(l.c_str() + l.find(':') + 1, nullptr, 10);
        return n;
      };
      const long long s0 = switches();
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      std::vector<dlt645_value> out(dis.size());
      int failed = 0;
      while (open && Clock::now() < until) {
        for (int m = 1; m <= kMetersPerBus && Clock::now() < until; ++m)
          if (dlt645_read_list(ctx, Address(m).c_str(), dis.data(), dis.size(),
                               out.data()) != int(dis.size()))
            ++failed;
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      const long long s1 = switches();
      std::lock_guard<std::mutex> lock(mu);
      total.cpu_s +=
          double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
      total.switches += s1 - s0;
      total.exchanges += dlt645_exchanges(ctx);
      if (!open || failed > 0) total.ok = false;
      dlt645_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& b : buses) b->Stop();
  return total;
}

int ConnectLoopback(int port, uint32_t from = INADDR_LOOPBACK);
size_t KeptAliveScrape(int fd, int cap_ms, const char* path);

// Clients of the status page's server that ask for /status.json and
// /metrics in turn, each on a kept-alive connection of its own, as fast as
// the answers come.
class Readers {
 public:
  Readers(int port, int clients) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, port] { Run(port); });
  }
  ~Readers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  long answered() const { return answered_; }
  long failed() const { return failed_; }

 private:
  void Run(int port) {
    int fd = -1;
    for (bool status = true; !stop_; status = !status) {
      if (fd < 0) {
        fd = ConnectLoopback(port);
        pollfd p = {fd, POLLOUT, 0};
        if (fd >= 0 && poll(&p, 1, 10000) != 1) {
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0 && KeptAliveScrape(
                         fd, 60000, status ? "/status.json" : "/metrics") > 0) {
        ++answered_;
        continue;
      }
      ++failed_;  // the gateway starting or stopping
      if (fd >= 0) close(fd);
      fd = -1;
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (fd >= 0) close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

// Every thread of `pid` on the first `cpus` of the CPUs this process may
// use, as on a board of that many cores; threads it makes later inherit it.
void PinTo(pid_t pid, int cpus) {
  cpu_set_t allowed, set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < cpus; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &set);
      ++n;
    }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return;
  for (dirent* e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.')
      sched_setaffinity(pid_t(atoi(e->d_name)), sizeof set, &set);
  closedir(d);
}

struct ScaleOptions {
  int seconds = 20;
  bool mqtt = false;
  int turnaround_ms = 0;
  int buses = kBuses;
  int values = int(kValues);  // the first of the three-phase set
  int readers = 0;            // clients asking as fast as they can (Readers)
  int gateway_cpus = 0;       // the gateway's threads on so many CPUs; 0 all
  bool baseline = true;       // the library alone on buses of its own too
};

// What Readers beside compares.
struct ScaleFigures {
  bool ok = false;
  double mean_cycle_s = 0;  // over the buses' mean cycles
  double floor_s = 0;       // the same of their floors
  double worst_ratio = 0;   // the worst cycle against its floor
  // At the start, the middle and the end of the measured time: the first
  // cycles fill the model, the middle on it is held.
  double rss_start_mib = 0, rss_mid_mib = 0, rss_end_mib = 0;
  double cpu_percent = 0;
  long answers = 0;  // to the readers
};

ScaleFigures Scale(const ScaleOptions& opt) {
  const int seconds = opt.seconds, turnaround_ms = opt.turnaround_ms;
  const bool with_mqtt = opt.mqtt;
  ScaleFigures figures;
  std::vector<std::unique_ptr<CountedBus>> buses;
  for (int b = 1; b <= opt.buses; ++b) {
    buses.push_back(std::make_unique<CountedBus>(b, turnaround_ms));
    buses.back()->Start();
  }
  std::unique_ptr<gwtest::Broker> broker;
  if (with_mqtt) {
    broker = std::make_unique<gwtest::Broker>();
    broker->Config("max_queued_messages 100000");
    if (!broker->Start()) {
      fprintf(stderr, "gateway bench: the broker does not start\n");
      return figures;
    }
  }
  TempDir dir;
  const int metrics_port = gwtest::FreeLoopbackPort();
  std::string config;
  if (broker)
    config += "[mqtt]\nurl = \"" + broker->url() +
              "\"\nprefix = \"bench\"\nclient_id = \"dlt645-bench-" +
              std::to_string(getpid()) + "\"\n\n";
  config += "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port) +
            "\"\n";
  for (auto& b : buses) {
    config += "\n[[bus]]\nname = \"" + b->name() + "\"\ndevice = \"" +
              b->device() + "\"\nbaud = " + std::to_string(kBaud) +
              "\ninterval = \"100ms\"\n";
    for (int m = 1; m <= kMetersPerBus; ++m) {
      config += "\n[[bus.meter]]\nname = \"" + b->name() + "-m" +
                std::to_string(m) + "\"\naddress = \"" + Address(m) +
                "\"\nvalues = [";
      for (int v = 0; v < opt.values; ++v)
        config += std::string(v ? ", \"" : "\"") + kThreePhase[v] + "\"";
      config += "]\n";
    }
  }
  const std::string file = dir.Write("gateway.toml", config);

  StartedGateway gateway(file);
  const pid_t pid = gateway.pid;
  if (pid < 0) {
    fprintf(stderr, "gateway bench: the gateway did not start:\n%s\n",
            gateway.err().c_str());
    return figures;
  }
  if (opt.gateway_cpus > 0) PinTo(pid, opt.gateway_cpus);
  // The readers from the start; CPU from the end of the start-up on;
  // resident memory sampled twice a second.
  Readers readers(metrics_port, opt.readers);
  const double warm_up = 2;
  while (gateway.elapsed() < warm_up)
    std::this_thread::sleep_for(milliseconds(20));
  // Again, for a thread made between the listing and its creator's pinning.
  if (opt.gateway_cpus > 0) PinTo(pid, opt.gateway_cpus);
  const double cpu0 = CpuSeconds(pid), t0 = gateway.elapsed();
  const long long switches0 = Switches(pid);
  const long answers0 = readers.answered();
  const long rss_start = ResidentKiB(pid);
  long rss_max = 0, rss_mid = 0;
  while (gateway.elapsed() < warm_up + seconds) {
    const long rss = ResidentKiB(pid);
    rss_max = std::max(rss_max, rss);
    if (rss_mid == 0 && gateway.elapsed() >= warm_up + seconds / 2.0)
      rss_mid = rss;
    std::this_thread::sleep_for(milliseconds(500));
  }
  const double cpu1 = CpuSeconds(pid), t1 = gateway.elapsed();
  const long long switches1 = Switches(pid);
  const long peak = PeakKiB(pid);
  const long rss_end = ResidentKiB(pid);
  const long answers = readers.answered() - answers0;
  readers.Stop();
  rss_max = std::max(rss_max, rss_end);
  const long exchanges = ExchangesBetween(
      buses,
      Micros(gateway.start + std::chrono::microseconds(int64_t(t0 * 1e6))),
      Micros(gateway.start + std::chrono::microseconds(int64_t(t1 * 1e6))));
  const int status = gateway.Stop(SIGTERM);
  for (auto& b : buses) b->Stop();
  // The library alone on buses of its own, for as long.
  Baseline library;
  if (opt.baseline) library = LibraryBaseline(seconds, turnaround_ms);

  const double cpu_percent = 100 * (cpu1 - cpu0) / (t1 - t0);
  const double rss_mib = double(std::max(rss_max, peak)) / 1024;
  printf("### Gateway at scale\n\n");
  printf(
      "%d buses x %d meters, %d values each, %d bit/s, turnaround %d ms, "
      "interval 100 ms "
      "(back to back), %s, the gateway on %s; %.0f s measured after %.0f s "
      "of start-up; %d "
      "clients asking for /status.json and /metrics in turn as fast as they "
      "can (%ld answers, %.1f/s); the gateway ended with status %d.\n\n",
      opt.buses, kMetersPerBus, opt.values, kBaud, turnaround_ms,
      broker ? "[metrics] and [mqtt] to a local mosquitto" : "[metrics]",
      opt.gateway_cpus > 0
          ? (std::to_string(opt.gateway_cpus) + " CPUs").c_str()
          : "every CPU",
      t1 - t0, warm_up, opt.readers, answers, double(answers) / (t1 - t0),
      status);
  FigureRows(cpu_percent, kCpuGoalPercent,
             double(switches1 - switches0) / (t1 - t0), rss_mib, kRssGoalMiB);
  printf(
      "| Gateway resident memory at the start, middle and end of the "
      "measured time | %.1f, %.1f, %.1f MiB | | |\n",
      double(rss_start) / 1024, double(rss_mid) / 1024, double(rss_end) / 1024);
  figures.cpu_percent = cpu_percent;
  figures.rss_start_mib = double(rss_start) / 1024;
  figures.rss_mid_mib = double(rss_mid) / 1024;
  figures.rss_end_mib = double(rss_end) / 1024;
  figures.answers = answers;
  if (!opt.baseline) printf("\n");
  const double gw_cpu_us =
      1e6 * (cpu1 - cpu0) / double(std::max(1L, exchanges));
  const double lib_cpu_us =
      1e6 * library.cpu_s / double(std::max<uint64_t>(1, library.exchanges));
  const double gw_wakes =
      double(switches1 - switches0) / double(std::max(1L, exchanges));
  const double lib_wakes = double(library.switches) /
                           double(std::max<uint64_t>(1, library.exchanges));
  if (opt.baseline) {
    printf("| Exchanges | %.1f/s | | |\n", double(exchanges) / (t1 - t0));
    printf(
        "| Library alone (a thread per bus): CPU per exchange | %.1f us | | "
        "|\n",
        lib_cpu_us);
    printf("| Library alone: wake-ups per exchange | %.2f | | |\n", lib_wakes);
    printf(
        "| Gateway CPU per exchange | %.1f us (%.2fx the library's) | <= "
        "%.1fx | %s |\n",
        gw_cpu_us, gw_cpu_us / lib_cpu_us, kCpuPerExchangeGoalRatio,
        Met(gw_cpu_us <= kCpuPerExchangeGoalRatio * lib_cpu_us));
    printf("| Gateway wake-ups per exchange | %.2f | <= %.0f | %s |\n\n",
           gw_wakes, kWakeUpsPerExchangeGoal,
           Met(gw_wakes <= kWakeUpsPerExchangeGoal));
  }
  if (!library.ok)
    fprintf(stderr, "gateway bench: the library alone failed a read\n");
  printf(
      "| Bus | Complete cycles | Exchanges/cycle | Bytes/cycle | Floor "
      "(s) | Mean cycle (s) | Worst cycle/floor | Goal <= %.2f |\n",
      kCycleGoalRatio);
  printf("|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  CycleFigures all;  // over the buses, each bus once
  for (auto& b : buses) {
    const CycleFigures f = Cycles(b->exchanges());
    if (f.cycles == 0) {
      printf("| %s | 0 | | | | | | no complete cycle |\n", b->name().c_str());
      ok = false;
      continue;
    }
    all.cycles += f.cycles;
    all.exchanges += f.exchanges;
    all.bytes += f.bytes;
    all.floor_s += f.floor_s;
    all.mean_s += f.mean_s;
    all.max_ratio = std::max(all.max_ratio, f.max_ratio);
    // Beyond 8 buses, their mean alone.
    if (opt.buses <= kBuses)
      printf("| %s | %d | %.1f | %.0f | %.3f | %.3f | %.4f | %s |\n",
             b->name().c_str(), f.cycles, f.exchanges, f.bytes, f.floor_s,
             f.mean_s, f.max_ratio, Met(f.max_ratio <= kCycleGoalRatio));
  }
  const double n = double(buses.size());
  if (ok && opt.buses > kBuses)
    printf(
        "| all %d, each bus's mean | %d | %.1f | %.0f | %.3f | %.3f | %.4f "
        "| %s |\n",
        opt.buses, all.cycles, all.exchanges / n, all.bytes / n,
        all.floor_s / n, all.mean_s / n, all.max_ratio,
        Met(all.max_ratio <= kCycleGoalRatio));
  printf("\n");
  if (!ok) fprintf(stderr, "gateway bench: a bus without a complete cycle\n");
  figures.ok = ok && library.ok;
  figures.mean_cycle_s = all.mean_s / n;
  figures.floor_s = all.floor_s / n;
  figures.worst_ratio = all.max_ratio;
  return figures;
}

// The same buses with no client, then with `clients` asking for
// /status.json and /metrics as fast as they can: the buses' cycles must
// not notice them, nor the gateway's memory grow with them.
bool ReadersBeside(ScaleOptions opt, int clients) {
  constexpr double kGoalRatio = 1.02;
  opt.baseline = false;
  opt.readers = 0;
  const ScaleFigures alone = Scale(opt);
  opt.readers = clients;
  const ScaleFigures read = Scale(opt);
  printf("### Clients of the status page beside the buses\n\n");
  printf(
      "%d buses x %d meters (%d in all), %d values each, as `scale` above, "
      "the gateway on %s; %d s measured with no client, then with %d "
      "clients each asking for /status.json and /metrics in turn on a "
      "kept-alive connection as fast as the answers come.\n\n",
      opt.buses, kMetersPerBus, opt.buses * kMetersPerBus, opt.values,
      opt.gateway_cpus > 0
          ? (std::to_string(opt.gateway_cpus) + " CPUs").c_str()
          : "every CPU",
      opt.seconds, clients);
  printf(
      "| Clients | Answers | Mean cycle (s) | Floor (s) | Worst cycle/floor | "
      "Gateway CPU | RSS start, middle, end (MiB) |\n"
      "|---|---|---|---|---|---|---|\n");
  for (const ScaleFigures* f : {&alone, &read})
    printf("| %d | %ld | %.3f | %.3f | %.4f | %.2f%% | %.1f, %.1f, %.1f |\n",
           f == &alone ? 0 : clients, f->answers, f->mean_cycle_s, f->floor_s,
           f->worst_ratio, f->cpu_percent, f->rss_start_mib, f->rss_mid_mib,
           f->rss_end_mib);
  const double ratio =
      alone.mean_cycle_s > 0 ? read.mean_cycle_s / alone.mean_cycle_s : 0;
  printf("\nMean cycle with the clients / without: %.4f (goal <= %.2f: %s)\n\n",
         ratio, kGoalRatio, Met(ratio > 0 && ratio <= kGoalRatio));
  return alone.ok && read.ok;
}

// ---------------------------------------------------------------------------
// Head-end: DTUs dialling in, one listen:// bus each.

constexpr int kHeadEndMeters = 4;
constexpr int kHeadEndIntervalS = 60;
constexpr int kHeadEndHeartbeatMs = 30000;
constexpr double kHeadEndCpuGoalPercent = 5;
constexpr double kHeadEndRssGoalMiB = 64;
constexpr int kHeadEndThreadGoal = 8;
// Start-up: every bus listening, then every DTU connected and through its
// first cycle; each bounded, and a cycle is over once its DTU has been
// quiet this long.
constexpr int kListenBoundS = 120;
constexpr int kStartUpBoundS = 300;
constexpr int64_t kQuietUs = 1000000;

// Whether the process has ended (a zombie until the bench reaps it).
bool Ended(pid_t pid) {
  const std::string stat =
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

long ThreadsOf(pid_t pid) {
  std::istringstream in(
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Threads:", 0) == 0) return strtol(l.c_str() + 8, nullptr, 10);
  return -1;
}

// The soft limit of descriptors raised to the hard one (the gateway
// inherits it); the soft limit before.
rlim_t RaiseFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return before;
}

struct DtuCycle {
  int64_t begin_us, end_us;  // the first request in, the last reply out
  int64_t floor_us;
  // Beyond the floor inside the exchanges, the simulator's own delay (its
  // thread late on its timers); the rest of a cycle beyond its floor is
  // the gateway's, between a reply and the next request.
  int64_t simulator_us;
  int exchanges, bytes;
};

// A DTU's complete cycles that began within [from_us, until_us): a cycle
// begins with a request to meter 0 after one to another meter, and is
// complete once it has reached the last meter and either the next one has
// begun or the DTU was quiet for kQuietUs before until_us.
std::vector<DtuCycle> CyclesOf(const std::vector<dlt645sim::SwarmExchange>& x,
                               int64_t from_us, int64_t until_us, int meters) {
  std::vector<DtuCycle> cycles;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].meter != 0 || (i > 0 && x[i - 1].meter == 0) ||
        x[i].arrived_us < from_us || x[i].arrived_us >= until_us)
      continue;
    DtuCycle c{x[i].arrived_us, 0, 0, 0, 0, 0};
    bool last_meter = false;
    size_t j = i;
    for (; j < x.size() && (j == i || x[j].meter != 0 || x[j - 1].meter == 0);
         ++j) {
      c.end_us = x[j].done_us;
      c.floor_us += x[j].floor_us;
      c.simulator_us += x[j].done_us - x[j].arrived_us - x[j].floor_us;
      c.bytes += x[j].bytes;
      ++c.exchanges;
      last_meter |= x[j].meter == meters - 1;
    }
    const bool over = j < x.size() || c.end_us + kQuietUs <= until_us;
    if (last_meter && over && c.end_us <= until_us) cycles.push_back(c);
  }
  return cycles;
}

// Whether DTU d has been through a cycle and has been quiet since.
bool FirstCycleDone(dlt645sim::Swarm& swarm, size_t d, int64_t now_us) {
  const std::vector<dlt645sim::SwarmExchange> x = swarm.exchanges(d);
  return !x.empty() && x.back().meter == kHeadEndMeters - 1 &&
         x.back().done_us + kQuietUs <= now_us;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bool HeadEnd(int dtus, int values, int spread_s, int seconds) {
  const rlim_t files_before = RaiseFileLimit();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);

  gwtest::HeadEndOptions options;
  options.dtus = dtus;
  options.meters = kHeadEndMeters;
  for (int v = 0; v < values; ++v) options.values.push_back(kThreePhase[v]);
  options.interval = std::to_string(kHeadEndIntervalS) + "s";
  options.baud = kBaud;
  options.packet_ms = 0;
  options.spread_ms = spread_s * 1000;
  options.heartbeat_ms = kHeadEndHeartbeatMs;
  gwtest::HeadEnd head(options, 512);
  TempDir dir;
  const std::string config = head.Config();
  const std::string file = dir.Write("gateway.toml", config);
  dlt645sim::Swarm& swarm = head.swarm();

  StartedGateway gateway(file);
  const pid_t pid = gateway.pid;
  int listening = 0;
  while (pid >= 0 &&
         (listening = gwtest::ListeningBuses(gateway.err())) < dtus &&
         gateway.elapsed() < kListenBoundS && !Ended(pid))
    std::this_thread::sleep_for(milliseconds(50));
  const double listen_s = gateway.elapsed();
  if (pid < 0 || listening < dtus) {
    const std::string err = gateway.err();
    fprintf(stderr,
            "gateway bench: %d of %d buses listening after %.0f s (descriptor "
            "limit %llu, configuration of %.2f MiB); the gateway's log "
            "ends:\n%s\n",
            listening, dtus, listen_s,
            static_cast<unsigned long long>(files.rlim_cur),
            double(config.size()) / 1024 / 1024,
            err.substr(err.size() > 4000 ? err.size() - 4000 : 0).c_str());
    return false;
  }
  // The DTUs dial once every line listens: none of their connections can
  // take a port that a bus is still to listen on.
  swarm.Start();
  size_t through = 0;
  std::vector<bool> done(size_t(dtus), false);
  while (through < size_t(dtus) &&
         gateway.elapsed() < listen_s + kStartUpBoundS) {
    const int64_t now = Micros(Clock::now());
    for (size_t d = 0; d < size_t(dtus); ++d)
      if (!done[d] && FirstCycleDone(swarm, d, now)) {
        done[d] = true;
        ++through;
      }
    if (through < size_t(dtus)) std::this_thread::sleep_for(milliseconds(200));
  }
  const size_t connected_at_start = swarm.connected();

  const double cpu0 = CpuSeconds(pid), t0 = gateway.elapsed();
  const int64_t from_us = Micros(Clock::now());
  const long long switches0 = Switches(pid);
  long rss_max = 0, threads_max = 0;
  int descriptors_max = 0;
  while (gateway.elapsed() < t0 + seconds && !Ended(pid)) {
    rss_max = std::max(rss_max, ResidentKiB(pid));
    threads_max = std::max(threads_max, ThreadsOf(pid));
    descriptors_max = std::max(descriptors_max, gwtest::Descriptors(pid));
    std::this_thread::sleep_for(milliseconds(500));
  }
  const double cpu1 = CpuSeconds(pid), t1 = gateway.elapsed();
  const int64_t until_us = Micros(Clock::now());
  const long long switches1 = Switches(pid);
  const long peak = PeakKiB(pid);
  rss_max = std::max(rss_max, ResidentKiB(pid));
  std::vector<std::vector<DtuCycle>> cycles;
  for (size_t d = 0; d < size_t(dtus); ++d)
    cycles.push_back(
        CyclesOf(swarm.exchanges(d), from_us, until_us, kHeadEndMeters));
  const size_t connected_at_end = swarm.connected();
  int reconnected = 0;
  for (size_t d = 0; d < size_t(dtus); ++d)
    reconnected += swarm.stats(d).connections > 1;
  const dlt645sim::SwarmLateness late = swarm.lateness();
  const int status = gateway.Stop(SIGTERM, 60000);
  swarm.Stop();

  int buses_cycled = 0, buses_over = 0, n = 0;
  double exchanges = 0, bytes = 0, floor_s = 0, wall_s = 0, worst = 0;
  std::vector<double> ratios, gateway_ratios;
  for (const std::vector<DtuCycle>& bus : cycles) {
    buses_cycled += !bus.empty();
    double bus_worst = 0;
    for (const DtuCycle& c : bus) {
      const double ratio = double(c.end_us - c.begin_us) / double(c.floor_us);
      ratios.push_back(ratio);
      gateway_ratios.push_back(double(c.end_us - c.begin_us - c.simulator_us) /
                               double(c.floor_us));
      bus_worst = std::max(bus_worst, ratio);
      exchanges += c.exchanges;
      bytes += c.bytes;
      floor_s += double(c.floor_us) / 1e6;
      wall_s += double(c.end_us - c.begin_us) / 1e6;
      ++n;
    }
    buses_over += bus_worst > kCycleGoalRatio;
    worst = std::max(worst, bus_worst);
  }
  const double cpu_percent = 100 * (cpu1 - cpu0) / (t1 - t0);
  const double rss_mib = double(std::max(rss_max, peak)) / 1024;
  printf("### Head-end: DTUs dialling in\n\n");
  printf(
      "%d DTUs dialling in over 127.0.0.1, each to a listen:// bus of its own "
      "(a registration text, a heartbeat every %d s), each with %d meters x "
      "%d values at %d bit/s, interval %d s (a configuration of %.2f MiB); "
      "the DTUs are one thread of the bench, each forwarding a meter's "
      "reply whole once its last byte is in; their first dials %s. "
      "Start-up: %.1f s until every bus listened, %.1f s more until %zu of "
      "%d DTUs had been through their first cycle (%zu connected); then "
      "%.0f s measured. Descriptor limit %llu (soft, raised from %llu; the "
      "gateway inherits it). The gateway ended with status %d.\n\n",
      dtus, kHeadEndHeartbeatMs / 1000, kHeadEndMeters, values, kBaud,
      kHeadEndIntervalS, double(config.size()) / 1024 / 1024,
      spread_s > 0 ? ("spread over " + std::to_string(spread_s) + " s").c_str()
                   : "all at once",
      listen_s, t0 - listen_s, through, dtus, connected_at_start, t1 - t0,
      static_cast<unsigned long long>(files.rlim_cur),
      static_cast<unsigned long long>(files_before), status);
  FigureRows(cpu_percent, kHeadEndCpuGoalPercent,
             double(switches1 - switches0) / (t1 - t0), rss_mib,
             kHeadEndRssGoalMiB);
  printf("| Gateway threads | %ld | <= %d, not one per line | %s |\n",
         threads_max, kHeadEndThreadGoal,
         Met(threads_max <= kHeadEndThreadGoal));
  printf("| Gateway descriptors | %d | | |\n", descriptors_max);
  printf(
      "| DTUs connected at the end (dialled again) | %zu (%d) | all (0) | "
      "%s |\n",
      connected_at_end, reconnected,
      Met(connected_at_end == size_t(dtus) && reconnected == 0));
  printf("| Buses with a complete cycle | %d of %d | all | %s |\n",
         buses_cycled, dtus, Met(buses_cycled == dtus));
  if (n > 0) {
    printf("| Cycles measured | %d | | |\n", n);
    printf("| Exchanges, bytes per cycle | %.1f, %.0f | | |\n", exchanges / n,
           bytes / n);
    printf("| Floor, mean cycle | %.3f s, %.3f s | | |\n", floor_s / n,
           wall_s / n);
    printf("| Cycle/floor: median, 99th percentile | %.4f, %.4f | | |\n",
           Percentile(ratios, 0.5), Percentile(ratios, 0.99));
    printf("| Cycle/floor: worst | %.4f | <= %.2f | %s |\n", worst,
           kCycleGoalRatio, Met(worst <= kCycleGoalRatio));
    printf("| Buses with a cycle over %.2fx its floor | %d | 0 | %s |\n",
           kCycleGoalRatio, buses_over, Met(buses_over == 0));
    printf(
        "| Cycle/floor less the simulator's delays: median, worst | %.4f, "
        "%.4f | | |\n",
        Percentile(gateway_ratios, 0.5), Percentile(gateway_ratios, 1));
  }
  printf("| Simulator's timers late: mean, worst | %.0f us, %.1f ms | | |\n\n",
         late.timers > 0 ? double(late.total_us) / double(late.timers) : 0,
         double(late.max_us) / 1e3);
  if (buses_cycled == 0)
    fprintf(stderr, "gateway bench: no bus completed a cycle\n");
  return buses_cycled > 0;
}

// ---------------------------------------------------------------------------
// MQTT: the north side's headroom.

class Counter {
 public:
  Counter(int port, const std::string& topic) {
    m_ = mosquitto_new(("dlt645-bench-sub-" + std::to_string(getpid())).c_str(),
                       true, this);
    topic_ = topic;
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr,
                            static_cast<Counter*>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) {
          static_cast<Counter*>(self)->subscribed_ = true;
        });
    mosquitto_message_callback_set(
        m_, [](mosquitto*, void* self, const mosquitto_message*) {
          Counter* c = static_cast<Counter*>(self);
          c->count_.fetch_add(1, std::memory_order_relaxed);
          c->last_us_ = Micros(Clock::now());
        });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("subscriber: cannot connect");
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!subscribed_ && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    if (!subscribed_) throw std::runtime_error("subscriber: no SUBACK");
  }
  ~Counter() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  uint64_t count() const { return count_; }
  int64_t last_us() const { return last_us_; }

 private:
  mosquitto* m_ = nullptr;
  std::string topic_;
  std::atomic<bool> subscribed_{false};
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> last_us_{0};
};

// Readings as the engine hands them on: the three-phase set with a meter's
// typical figures.
gw::MeterReading Realistic(int meter) {
  const char* const texts[kValues] = {
      "230.1",  "229.8",     "231.0",     "12.345", "11.876", "12.002",
      "8.2345", "2.7412",    "2.6987",    "2.7946", "1.2345", "0.4123",
      "0.3987", "0.4235",    "0.989",     "0.991",  "0.988",  "0.987",
      "50.01",  "123456.78", "120456.78", "3000.00"};
  std::vector<gw::ValueReading> values;
  for (size_t v = 0; v < kValues; ++v)
    values.push_back(gwtest::Good(kThreePhase[v], texts[v]));
  return gwtest::Reading("m" + std::to_string(meter), Address(meter),
                         std::move(values));
}

struct Run {
  uint64_t offered = 0, delivered = 0, dropped = 0;
  double offer_s = 0, deliver_s = 0;
  size_t queued_max = 0;
};

// Offers `rate` messages/s (0: as fast as the queue takes them without a
// drop) for `seconds`, then waits for the deliveries to end.
Run Publish(gw::MqttSink& sink, Counter& counter,
            std::vector<gw::MeterReading>& readings, double rate,
            double seconds, size_t queue) {
  Run r;
  const uint64_t base = counter.count();
  const uint64_t dropped0 = sink.dropped();
  const auto start = Clock::now();
  size_t next = 0;
  while (Seconds(Clock::now() - start) < seconds) {
    uint64_t due;
    if (rate > 0) {
      due = uint64_t(Seconds(Clock::now() - start) * rate) - r.offered;
    } else {
      const size_t q = sink.queued();
      due = q < queue / 2 ? queue / 2 - q : 0;
    }
    for (uint64_t i = 0; i < due; ++i) {
      gw::MeterReading& m = readings[next++ % readings.size()];
      m.time = std::chrono::system_clock::now();
      sink.OnReading(m);
      ++r.offered;
    }
    r.queued_max = std::max(r.queued_max, sink.queued());
    std::this_thread::sleep_for(
        std::chrono::microseconds(rate > 0 ? 1000 : 200));
  }
  r.offer_s = Seconds(Clock::now() - start);
  // Deliveries end: all in, or nothing new for 5 s.
  uint64_t seen = counter.count();
  auto last_change = Clock::now();
  while (counter.count() - base < r.offered &&
         Seconds(Clock::now() - last_change) < 5) {
    std::this_thread::sleep_for(milliseconds(10));
    if (counter.count() != seen) {
      seen = counter.count();
      last_change = Clock::now();
    }
  }
  r.delivered = counter.count() - base;
  r.dropped = sink.dropped() - dropped0;
  r.deliver_s = double(counter.last_us() - Micros(start)) / 1e6;
  return r;
}

struct Io {
  uint64_t wchar = 0, write_bytes = 0;
};

Io ProcessIo() {
  Io io;
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return io;
  char key[64];
  unsigned long long v = 0;
  while (fscanf(f, "%63[^:]: %llu\n", key, &v) == 2) {
    if (strcmp(key, "wchar") == 0) io.wchar = v;
    if (strcmp(key, "write_bytes") == 0) io.write_bytes = v;
  }
  fclose(f);
  return io;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// One bus "bus1" of `meters` meters m1, m2, ... read for the three-phase
// Waits up to 20 s for the sink's session with the broker.
bool Connected(const gw::MqttSink& sink) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!sink.connected() && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  if (!sink.connected()) {
    fprintf(stderr, "gateway bench: the sink did not connect\n");
    return false;
  }
  return true;
}

// set.
gw::Config ThreePhaseBus(int meters) {
  gw::Config whole;
  gw::BusConfig bus;
  bus.name = "bus1";
  for (int m = 1; m <= meters; ++m) {
    gw::MeterConfig mc;
    mc.name = "m" + std::to_string(m);
    mc.address = Address(m);
    for (const char* v : kThreePhase) mc.values.push_back(v);
    bus.meters.push_back(mc);
  }
  whole.buses.push_back(bus);
  return whole;
}

// The longest a reading waits while the sink connects and publishes its
// discovery: the engine's thread is kept that long.
bool DiscoveryWait(int meters) {
  gwtest::Broker broker;
  broker.Config("max_queued_messages 1000000");
  if (!broker.Start()) {
    fprintf(stderr, "gateway bench: the broker does not start:\n%s\n",
            broker.Log().c_str());
    return false;
  }
  // Their values resolved, as the configuration's parser leaves them: the
  // discovery announces those.
  auto whole = std::make_shared<gw::Config>();
  whole->buses.emplace_back();
  whole->buses[0].name = "bus1";
  const std::vector<std::string> values(std::begin(kThreePhase),
                                        std::end(kThreePhase));
  for (int m = 1; m <= meters; ++m)
    whole->buses[0].meters.push_back(
        gwtest::Meter("m" + std::to_string(m), Address(m), values));
  gw::MqttConfig mc;
  mc.url = broker.url();
  mc.prefix = "bench";
  mc.client_id = "dlt645-bench-discovery-" + std::to_string(getpid());
  mc.homeassistant = true;
  mc.queue = 100000;
  gw::MqttSink sink(mc, std::shared_ptr<const gw::Config>(whole));
  std::string error;
  if (!sink.Start(&error)) {
    fprintf(stderr, "gateway bench: discovery: %s\n", error.c_str());
    return false;
  }
  const gw::MeterReading reading = Realistic(1);
  const auto t0 = Clock::now();
  double worst = 0, connected = -1;
  int readings = 0;
  while (Clock::now() - t0 < std::chrono::seconds(15)) {
    const auto a = Clock::now();
    sink.OnReading(reading);
    ++readings;
    const auto b = Clock::now();
    worst = std::max(worst, std::chrono::duration<double>(b - a).count());
    if (connected < 0 && sink.connected())
      connected = std::chrono::duration<double>(b - t0).count();
    std::this_thread::sleep_for(milliseconds(1));
  }
  sink.Stop();
  constexpr double kWaitGoal = 0.5;
  printf("### North side: a reading while the discovery goes out\n\n");
  printf(
      "%d meters of %zu values with Home Assistant's discovery; a reading "
      "handed to the sink every millisecond from its start, for 15 s.\n\n",
      meters, kValues);
  printf("| Connected after | Readings | Longest wait | Goal < %.1f s |\n",
         kWaitGoal);
  printf("|---|---|---|---|\n");
  printf("| %.3f s | %d | %.3f s | %s |\n\n", connected, readings, worst,
         Met(worst < kWaitGoal));
  return connected >= 0;
}

bool Spool(int cycles) {
  constexpr int kMeters = 32;
  constexpr double kCyclesPerHour = 360;  // every 10 s
  gwtest::Broker broker;
  if (!broker.Start()) {
    fprintf(stderr, "gateway bench: the broker does not start:\n%s\n",
            broker.Log().c_str());
    return false;
  }
  gw::Config whole = ThreePhaseBus(kMeters);
  const gw::BusConfig& bus = whole.buses[0];
  std::vector<gw::MeterReading> readings;
  for (int m = 1; m <= kMeters; ++m) {
    readings.push_back(Realistic(m));
    readings.back().bus = bus.name;
  }
  const size_t payload = gw::StateJson(readings[0]).size();
  printf("## The MQTT spool on disk\n\n");
  printf(
      "%d cycles of %d meters x %zu values (%zu bytes of JSON each), one "
      "transaction per cycle, on a file of %s; per hour at one cycle every "
      "10 s.\n\n",
      cycles, kMeters, kValues, payload, getenv("TMPDIR") ? "$TMPDIR" : "/tmp");
  printf(
      "| Broker | Messages | Spooled at the end | write_bytes/h | wchar/h | "
      "Files at the end | Wall |\n");
  printf("|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const bool up : {true, false}) {
    TempDir dir;
    gw::MqttConfig mc;
    // Away: a port where nothing listens (the broker's, once stopped).
    mc.url = broker.url();
    mc.prefix = "bench";
    mc.client_id = "dlt645-bench-spool-" + std::to_string(getpid());
    mc.spool = dir.path() + "/spool.db";
    mc.spool_max_mb = 1024;
    whole.mqtt = mc;
    if (!up) broker.Stop();
    std::unique_ptr<Counter> counter;
    if (up) counter = std::make_unique<Counter>(broker.port(), "bench/+/state");
    gw::MqttSink sink(mc, whole);
    std::string error;
    if (!sink.Start(&error)) {
      fprintf(stderr, "gateway bench: mqtt: %s\n", error.c_str());
      return false;
    }
    if (up && !Connected(sink)) return false;
    const Io before = ProcessIo();
    const auto start = Clock::now();
    for (int c = 0; c < cycles; ++c) {
      for (gw::MeterReading& r : readings) {
        r.time = std::chrono::system_clock::now();
        sink.OnReading(r);
      }
      sink.OnCycle(bus.name, 1, false);
      // Written, and with the broker there acknowledged, before the next.
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < until &&
             (up ? counter->count() < uint64_t(c + 1) * kMeters ||
                       sink.queued() > 0
                 : sink.spooled() < uint64_t(c + 1) * kMeters))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double wall = Seconds(Clock::now() - start);
    const uint64_t spooled = sink.spooled();
    const Io after = ProcessIo();
    const uint64_t files = FileSize(mc.spool) + FileSize(mc.spool + "-wal") +
                           FileSize(mc.spool + "-shm");
    sink.Stop();
    const double per_hour = kCyclesPerHour / cycles;
    const double mib = 1024.0 * 1024.0;
    printf("| %s | %d | %llu | %.1f MiB | %.1f MiB | %.1f MiB | %.1f s |\n",
           up ? "there" : "away", cycles * kMeters,
           static_cast<unsigned long long>(spooled),
           double(after.write_bytes - before.write_bytes) * per_hour / mib,
           double(after.wchar - before.wchar) * per_hour / mib,
           double(files) / mib, wall);
    if (up ? spooled > uint64_t(kMeters)
           : spooled != uint64_t(cycles) * kMeters)
      ok = false;
  }
  printf("\n");
  if (!ok)
    fprintf(stderr, "gateway bench: the spool did not hold as expected\n");
  return ok;
}

bool Mqtt(int seconds, double rate) {
  gwtest::Broker broker;
  broker.Config("max_queued_messages 1000000");
  if (!broker.Start()) {
    fprintf(stderr, "gateway bench: the broker does not start:\n%s\n",
            broker.Log().c_str());
    return false;
  }
  constexpr int kMeters = 256;
  gw::Config whole = ThreePhaseBus(kMeters);
  gw::MqttConfig mc;
  mc.url = broker.url();
  mc.prefix = "bench";
  mc.client_id = "dlt645-bench-gw-" + std::to_string(getpid());
  whole.mqtt = mc;

  Counter counter(broker.port(), "bench/+/state");
  gw::MqttSink sink(mc, whole);
  std::string error;
  if (!sink.Start(&error)) {
    fprintf(stderr, "gateway bench: mqtt: %s\n", error.c_str());
    return false;
  }
  if (!Connected(sink)) return false;
  std::vector<gw::MeterReading> readings;
  for (int m = 1; m <= kMeters; ++m) readings.push_back(Realistic(m));
  const size_t payload = gw::StateJson(readings[0]).size();

  const Run paced = Publish(sink, counter, readings, rate, seconds, mc.queue);
  const Run flat = Publish(sink, counter, readings, 0, seconds, mc.queue);
  sink.Stop();

  printf("### North side: MqttSink to a local mosquitto\n\n");
  printf(
      "State messages of %zu values (%zu bytes of JSON) for %d meters in "
      "turn, QoS 1, queue %zu; a QoS 1 subscriber counts deliveries. "
      "Paced: %.0f messages/s offered for %d s; flat out: offered as fast "
      "as the queue stays under half full, for %d s. Paced is met when it "
      "keeps up (99.5%% of the rate delivered), flat out when it delivers "
      "the goal; both with none lost.\n\n",
      kValues, payload, kMeters, mc.queue, rate, seconds, seconds);
  printf(
      "| Run | Offered | Offered/s | Delivered | Delivered/s | Dropped | "
      "Lost | Queue max | Goal >= %.0f/s, none lost |\n",
      kRateGoal);
  printf("|---|---|---|---|---|---|---|---|---|\n");
  // Paced: it keeps up with the rate the source offers; flat out: how far
  // beyond the goal the path goes.
  const struct {
    const char* name;
    const Run& r;
    bool paced;
  } rows[] = {{"paced", paced, true}, {"flat out", flat, false}};
  for (const auto& row : rows) {
    const Run& r = row.r;
    const long lost = long(r.offered) - long(r.delivered);
    const double per_s =
        r.deliver_s > 0 ? double(r.delivered) / r.deliver_s : 0;
    const double offered_s = double(r.offered) / r.offer_s;
    const bool fast =
        row.paced ? offered_s >= 0.995 * kRateGoal && per_s >= 0.995 * kRateGoal
                  : per_s >= kRateGoal;
    printf("| %s | %llu | %.0f | %llu | %.0f | %llu | %ld | %zu | %s |\n",
           row.name, static_cast<unsigned long long>(r.offered), offered_s,
           static_cast<unsigned long long>(r.delivered), per_s,
           static_cast<unsigned long long>(r.dropped), std::max(lost, 0L),
           r.queued_max, Met(fast && lost <= 0 && r.dropped == 0));
  }
  printf("\n");
  return true;
}

// ---------------------------------------------------------------------------
// Scrape: the metrics endpoint while slow and idle clients hold connections.

// A connection to 127.0.0.1:port, begun and not waited for (a server
// whose backlog is full leaves it unanswered); -1 when it cannot be made.
// From 127.0.0.1, or from the loopback address `from` (host order: a
// server that bounds connections per peer sees other peers).
int ConnectLoopback(int port, uint32_t from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in source = {};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  if (fd >= 0 && from != INADDR_LOOPBACK &&
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  if (fd >= 0 && (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
                  errno == EINPROGRESS))
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One GET of `path` on a new connection (HTTP/1.0): the body of a 200, or
// "" when it did not come within `cap_ms` in all.
std::string TimedScrape(int port, int cap_ms, const char* path = "/metrics") {
  const auto until = Clock::now() + milliseconds(cap_ms);
  const auto left = [&] {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<milliseconds>(until - Clock::now())
               .count()));
  };
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request =
      std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string reply;
  size_t sent = 0;
  pollfd p = {fd, POLLOUT, 0};
  while (sent < request.size() && poll(&p, 1, left()) > 0) {
    const ssize_t n =
        send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) sent += size_t(n);
  }
  p.events = POLLIN;
  char chunk[16384];
  ssize_t n = 0;
  while (sent == request.size() && poll(&p, 1, left()) > 0 &&
         ((n = read(fd, chunk, sizeof chunk)) > 0 || errno == EAGAIN))
    if (n > 0) reply.append(chunk, size_t(n));
  const bool whole = sent == request.size() && n == 0;
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  if (!whole || body == std::string::npos || reply.size() < 12 ||
      reply.compare(9, 3, "200") != 0)
    return "";
  return reply.substr(body + 4);
}

// Clients that hold connections to the endpoint: `trickling` ones send a
// request header one byte every `every` and never finish it, and connect
// again at once when the server closes them; idle ones connect once and send
// nothing. With `peers` the trickling ones come from that many loopback
// addresses, 127.0.0.2 on (else all from 127.0.0.1, as the scrapes).
class HeldConnections {
 public:
  HeldConnections(int port, int trickling, int idle, milliseconds every,
                  int peers = 0)
      : port_(port), every_(every), peers_(peers) {
    for (int i = 0; i < idle; ++i) {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) idle_.push_back(fd);
    }
    for (int i = 0; i < trickling; ++i) trickling_.push_back({-1, 0, {}});
    if (trickling > 0) thread_ = std::thread([this] { Run(); });
  }
  ~HeldConnections() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : idle_) close(fd);
    for (const Slow& s : trickling_)
      if (s.fd >= 0) close(s.fd);
  }
  size_t idle() const { return idle_.size(); }
  // Connections the trickling clients have made (the server closed the
  // others).
  int connects() const { return connects_; }

 private:
  struct Slow {
    int fd;
    size_t sent;
    Clock::time_point next;  // of its next byte
  };
  void Run() {
    static const std::string kHead =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<pollfd> fds(trickling_.size());
    while (!stop_) {
      const auto now = Clock::now();
      for (size_t i = 0; i < trickling_.size(); ++i) {
        Slow& s = trickling_[i];
        // Closed (evicted, or answered with a timeout): again at once, as
        // an attacker would.
        if (s.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char b[256];
          if (read(s.fd, b, sizeof b) >= 0 || errno != EAGAIN) {
            close(s.fd);
            s.fd = -1;
          }
        }
        if (s.fd < 0) {
          const uint32_t from =
              peers_ > 0 ? INADDR_LOOPBACK + 1 + uint32_t(i % size_t(peers_))
                         : INADDR_LOOPBACK;
          s = {ConnectLoopback(port_, from), 0, now};
          if (s.fd >= 0) ++connects_;
        }
        if (s.fd >= 0 && now >= s.next) {
          const char c = s.sent < kHead.size() ? kHead[s.sent] : 'a';
          if (send(s.fd, &c, 1, MSG_NOSIGNAL) == 1) ++s.sent;
          s.next = now + every_;
        }
        fds[i] = {s.fd, POLLIN, 0};
      }
      poll(fds.data(), fds.size(), 5);
    }
  }

  const int port_;
  const milliseconds every_;
  const int peers_;
  std::vector<int> idle_;
  std::vector<Slow> trickling_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

struct Latencies {
  std::vector<double> ms;  // of the answered scrapes
  int failed = 0;
  size_t bytes = 0;
};

// `count` scrapes in a row, each a new connection (HTTP/1.0), timed until
// the whole answer is in.
Latencies Scrapes(int port, int count, int cap_ms) {
  Latencies l;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::string body = TimedScrape(port, cap_ms);
    const double ms = Seconds(Clock::now() - start) * 1e3;
    if (body.empty()) {
      ++l.failed;
    } else {
      l.ms.push_back(ms);
      l.bytes = body.size();
    }
  }
  std::sort(l.ms.begin(), l.ms.end());
  return l;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's resident memory now, in MiB.
double RssMiB() { return double(ResidentKiB(getpid())) / 1024; }

// The CPU of this thread alone.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// GET `path` on `fd`, a kept-alive connection as Prometheus holds one:
// the body's length, read and not kept (so that the client's memory is not
// counted as the server's), or 0 when no 200 came within `cap_ms`.
size_t KeptAliveScrape(int fd, int cap_ms, const char* path) {
  const std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      ssize_t(request.size()))
    return 0;
  std::string head;
  size_t length = 0, got = 0;
  bool in_body = false;
  char chunk[65536];
  pollfd p = {fd, POLLIN, 0};
  while ((!in_body || got < length) && poll(&p, 1, cap_ms) > 0) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    if (in_body) {
      got += size_t(n);
      continue;
    }
    head.append(chunk, size_t(n));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const size_t at = head.find("Content-Length: ");
    if (head.compare(9, 3, "200") != 0 || at == std::string::npos) return 0;
    length = size_t(strtoull(head.c_str() + at + 16, nullptr, 10));
    got = head.size() - end - 4;
    in_body = true;
  }
  return in_body && got == length ? length : 0;
}

// `requests` GETs of `path` in a row on one kept-alive connection, then
// each on a new one: a row each of the server's CPU per request (the
// process's but this thread's) and the resident memory before the first,
// after it and after the last. False when one was not answered or a goal
// was missed. `before_each`, if any, runs on this thread before each
// request (its CPU not counted).
bool RequestRows(int port, const char* path, int requests, double cpu_goal_ms,
                 double rss_goal_mib,
                 const std::function<void()>& before_each = {}) {
  printf(
      "| Connection | Body (bytes) | CPU median (ms) | CPU max (ms) | RSS "
      "before (MiB) | after one (MiB) | after all (MiB) | Goal: CPU <= %.0f "
      "ms, RSS <= +%.0f MiB |\n|---|---|---|---|---|---|---|---|\n",
      cpu_goal_ms, rss_goal_mib);
  bool ok = true;
  for (const bool kept : {true, false}) {
    const double rss0 = RssMiB();
    std::vector<double> cpu_ms;
    size_t bytes = 0;
    double rss1 = 0;
    int fd = -1;
    if (kept) {
      fd = ConnectLoopback(port);
      pollfd p = {fd, POLLOUT, 0};
      if (fd < 0 || poll(&p, 1, 10000) != 1) return false;
    }
    for (int i = 0; i < requests; ++i) {
      if (before_each) before_each();
      const double cpu0 = CpuSeconds() - ThreadCpuSeconds();
      bytes = kept ? KeptAliveScrape(fd, 60000, path)
                   : TimedScrape(port, 60000, path).size();
      cpu_ms.push_back((CpuSeconds() - ThreadCpuSeconds() - cpu0) * 1e3);
      if (bytes == 0) {
        fprintf(stderr, "gateway bench: no answer to GET %s\n", path);
        if (fd >= 0) close(fd);
        return false;
      }
      if (i == 0) rss1 = RssMiB();
    }
    // Let the server take the end of the last answer in.
    std::this_thread::sleep_for(milliseconds(200));
    const double rss = RssMiB();
    if (fd >= 0) close(fd);
    std::sort(cpu_ms.begin(), cpu_ms.end());
    const double median = cpu_ms[cpu_ms.size() / 2];
    const bool met = median <= cpu_goal_ms && rss - rss0 <= rss_goal_mib;
    printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %.1f | %s |\n",
           kept ? "kept alive" : "new each (HTTP/1.0)", bytes, median,
           cpu_ms.back(), rss0, rss1, rss, Met(met));
    ok = ok && met;
  }
  printf("\n");
  return ok;
}

// A board of an MQTT sink with an empty queue: the scrape writes its
// figures too.
std::shared_ptr<const gw::MqttBoard> QueueBoard() {
  return std::make_shared<gw::MqttBoard>();
}

// /metrics and /status.json on a server of 127.0.0.1, as the program serves
// them on its own; false, said, when it cannot listen.
bool Serve(gw::HttpServer* server, const gw::MetricsSink* metrics,
           const gw::StatusSink* status) {
  if (metrics) server->Handle("/metrics", metrics->Handler());
  if (status) server->Handle("/status.json", status->Handler());
  std::string error;
  if (!server->Start("127.0.0.1:0", &error)) {
    fprintf(stderr, "gateway bench: cannot listen: %s\n", error.c_str());
    return false;
  }
  return true;
}

// A head-end's endpoint: `meters` meters, 4 per DTU bus, each bus with its
// exchanges, a cycle and its DTU; the CPU and memory one scrape costs.
bool ScrapeMany(int meters, int scrapes) {
  constexpr int kPerBus = 4;
  constexpr double kCpuGoalMs = 30;
  constexpr double kRssGoalMiB = 4;
  std::vector<gw::BusConfig> buses;
  for (int m = 1; m <= meters; ++m) {
    if ((m - 1) % kPerBus == 0) {
      buses.emplace_back();
      buses.back().name = "dtu" + std::to_string(buses.size());
    }
    gw::MeterConfig mc;
    mc.name = "m" + std::to_string(m);
    mc.address = Address(m);
    buses.back().meters.push_back(mc);
  }
  gw::MetricsSink sink(QueueBoard(), buses, "bench");
  gw::HttpServer server;
  if (!Serve(&server, &sink, nullptr)) return false;
  for (int m = 1; m <= meters; ++m) {
    gw::MeterReading r = Realistic(m);
    r.bus = buses[size_t((m - 1) / kPerBus)].name;
    sink.OnReading(r);
    sink.OnExchange(r.bus, 0.1);
  }
  for (size_t b = 0; b < buses.size(); ++b) {
    sink.OnCycle(buses[b].name, 2.5, false);
    sink.OnLine(buses[b].name, true);
    gw::DtuReport dtu;
    dtu.connected = true;
    dtu.peer = "192.0.2." + std::to_string(b % 250 + 1) + ":" +
               std::to_string(40000 + b);
    dtu.connections = 1;
    sink.OnDtu(buses[b].name, dtu);
  }
  printf("### One scrape of many meters\n\n");
  printf(
      "gw::MetricsSink on 127.0.0.1 with %d meters of %zu values, %d per "
      "listen:// bus (%zu buses, each with its exchanges, a cycle and a "
      "DTU); %d scrapes in a row (GET /metrics) on one kept-alive "
      "connection as Prometheus holds one, or each on a new connection "
      "(HTTP/1.0); the client reads the body without keeping it. CPU per "
      "scrape of the process but the client's thread (getrusage less "
      "CLOCK_THREAD_CPUTIME_ID); resident memory (VmRSS) before the first "
      "scrape, after it, and after the last.\n\n",
      meters, kValues, kPerBus, buses.size(), scrapes);
  return RequestRows(server.port(), "/metrics", scrapes, kCpuGoalMs,
                     kRssGoalMiB);
}

// The same meters on the status page's document beside the metrics, each
// bus with a cycle, its line and its DTU, every meter online, one in ten
// with a value that failed (its error counted and recent): GET
// /status.json as ScrapeMany asks /metrics.
bool StatusOfMany(int meters, int requests) {
  constexpr int kPerBus = 4;
  constexpr double kCpuGoalMs = 30;
  constexpr double kRssGoalMiB = 4;
  gw::Config whole;
  for (int m = 1; m <= meters; ++m) {
    if ((m - 1) % kPerBus == 0) {
      whole.buses.emplace_back();
      whole.buses.back().name = "dtu" + std::to_string(whole.buses.size());
      whole.buses.back().device =
          "listen://0.0.0.0:" + std::to_string(7000 + whole.buses.size());
    }
    gw::MeterConfig mc;
    mc.name = "m" + std::to_string(m);
    mc.address = Address(m);
    for (const char* v : kThreePhase) mc.values.push_back(v);
    whole.buses.back().meters.push_back(mc);
  }
  gw::MetricsSink metrics(nullptr, whole.buses, "bench");
  gw::StatusSink status(whole, nullptr, "bench");
  gw::HttpServer server;
  if (!Serve(&server, &metrics, &status)) return false;
  int failed = 0;
  for (int m = 1; m <= meters; ++m) {
    const gw::BusConfig& bus = whole.buses[size_t((m - 1) / kPerBus)];
    gw::MeterReading r = Realistic(m);
    r.bus = bus.name;
    r.time = std::chrono::system_clock::now();
    r.clock_offset = 0.25;
    if (m % 10 == 0) {
      r.values[3].value.error = DLT645_ETIMEOUT;
      ++failed;
    }
    status.OnReading(r);
    status.OnAvailability(bus.name, bus.meters[size_t((m - 1) % kPerBus)],
                          true);
  }
  for (size_t b = 0; b < whole.buses.size(); ++b) {
    status.OnCycle(whole.buses[b].name, 2.5, false);
    status.OnLine(whole.buses[b].name, true);
    gw::DtuReport dtu;
    dtu.connected = true;
    dtu.peer = "192.0.2." + std::to_string(b % 250 + 1) + ":" +
               std::to_string(40000 + b);
    dtu.connections = 1;
    status.OnDtu(whole.buses[b].name, dtu);
  }
  printf("### One status document of many meters\n\n");
  printf(
      "gw::StatusSink beside gw::MetricsSink on 127.0.0.1 with the same %d "
      "meters of %zu values (%zu listen:// buses with a cycle, the line up "
      "and a DTU; %d meters with a value that timed out); %d requests (GET "
      "/status.json) in a row on one kept-alive connection, or each on a "
      "new connection, measured as the scrapes above; before each, a bus "
      "ends a cycle, as one does every few seconds in a gateway.\n\n",
      meters, kValues, whole.buses.size(), failed, requests);
  const bool ok = RequestRows(
      server.port(), "/status.json", requests, kCpuGoalMs, kRssGoalMiB,
      [&] { status.OnCycle(whole.buses[0].name, 2.5, false); });
  // The writing alone, on this thread: the rest of a request's CPU is the
  // server's sending and the memory's mapping.
  std::vector<double> write_ms;
  for (int i = 0; i < requests; ++i) {
    status.OnCycle(whole.buses[0].name, 2.5, false);
    const double cpu0 = ThreadCpuSeconds();
    const size_t size = status.Json().size();
    write_ms.push_back((ThreadCpuSeconds() - cpu0) * 1e3);
    if (size == 0) return false;
  }
  std::sort(write_ms.begin(), write_ms.end());
  printf(
      "The document alone (gw::StatusSink::Json on the bench's thread, no "
      "server): %.1f ms of CPU (median of %d), %.1f ms at most.\n\n",
      write_ms[write_ms.size() / 2], requests, write_ms.back());
  return ok;
}

bool ScrapeUnderLoad(int scrapes) {
  constexpr int kMeters = kBuses * kMetersPerBus;
  constexpr int kTrickling = 50;
  constexpr int kIdle = 500;
  constexpr double kGoalMs = 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  gw::MetricsSink sink(QueueBoard());
  gw::HttpServer server;
  if (!Serve(&server, &sink, nullptr)) return false;
  for (int m = 1; m <= kMeters; ++m) {
    sink.OnReading(Realistic(m));
    sink.OnExchange("bus1", 0.1);
  }
  printf("### Scrapes while other clients hold connections\n\n");
  printf(
      "gw::MetricsSink on 127.0.0.1 with %d meters of %zu values; %d "
      "scrapes in a row per row (GET /metrics, HTTP/1.0, a new connection "
      "each), each given up after %d s; trickling clients send a request "
      "header one byte a second and never end it (and connect again when "
      "closed), idle ones connect and send nothing; the scrapes and the "
      "other clients come from 127.0.0.1 unless the row names other "
      "addresses (127.0.0.2 on).\n\n",
      kMeters, kValues, scrapes, 60);
  printf(
      "| Other clients | Answered | Body (bytes) | Median (ms) | Max (ms) | "
      "Goal: all answered, max <= %.0f ms |\n|---|---|---|---|---|---|\n",
      kGoalMs);
  struct Row {
    const char* name;
    int trickling, idle;
    int peers;  // loopback addresses the trickling ones come from; 0: the
                // scrapes' own
  };
  // Beyond the server's 64 connections, from the scrapes' address and from
  // 100 others (5 each, within the bound per peer: the bound on all of
  // them decides).
  const Row rows[] = {{"none", 0, 0, 0},
                      {"50 trickling", kTrickling, 0, 0},
                      {"500 idle", 0, kIdle, 0},
                      {"100 trickling", 100, 0, 0},
                      {"500 trickling", 500, 0, 0},
                      {"500 trickling from 100 addresses", 500, 0, 100}};
  bool ok = true;
  for (const Row& row : rows) {
    HeldConnections held(server.port(), row.trickling, row.idle,
                         milliseconds(1000), row.peers);
    if (row.idle > 0 && held.idle() < size_t(row.idle)) {
      fprintf(stderr, "gateway bench: %zu of %d idle connections\n",
              held.idle(), row.idle);
      ok = false;
    }
    // Let the trickling clients begin their requests.
    if (row.trickling > 0) std::this_thread::sleep_for(milliseconds(2500));
    const Latencies l = Scrapes(server.port(), scrapes, 60000);
    const double median = l.ms.empty() ? 0 : l.ms[l.ms.size() / 2];
    const double max = l.ms.empty() ? 0 : l.ms.back();
    char figures[64] = "- | -";
    if (!l.ms.empty())
      snprintf(figures, sizeof figures, "%.1f | %.1f", median, max);
    printf("| %s | %zu of %d | %zu | %s | %s |\n", row.name, l.ms.size(),
           scrapes, l.bytes, figures, Met(l.failed == 0 && max <= kGoalMs));
    if (l.ms.empty()) ok = false;
  }
  printf("\n");
  return ok;
}

bool StatusRequests(int seconds) {
  constexpr int kMeters = 32;
  constexpr int kEveryMs = 2000;  // the page's refresh
  constexpr int kCycles = 100;    // of readings, for the sink's own share
  const gw::Config config = ThreePhaseBus(kMeters);
  gw::MetricsSink metrics(nullptr, config.buses, "bench");
  gw::StatusSink status(config, nullptr, "bench");
  gw::HttpServer server;
  if (!Serve(&server, &metrics, &status)) return false;
  // The cycles of a bus: every meter's values, the last meter silent.
  std::vector<gw::MeterReading> cycle;
  for (int m = 1; m <= kMeters; ++m) {
    gw::MeterReading r = Realistic(m);
    r.bus = "bus1";
    if (m == kMeters) {
      for (gw::ValueReading& v : r.values) v.value.error = DLT645_ETIMEOUT;
      r.answered = false;
    }
    cycle.push_back(std::move(r));
  }
  const double fed0 = CpuSeconds();
  for (int c = 0; c < kCycles; ++c) {
    for (gw::MeterReading& r : cycle) {
      r.time = std::chrono::system_clock::now();
      status.OnReading(r);
    }
    status.OnCycle("bus1", 9.5, false);
  }
  const double per_cycle_us = (CpuSeconds() - fed0) / kCycles * 1e6;
  for (const gw::MeterConfig& m : config.buses[0].meters)
    status.OnAvailability("bus1", m, m.name != "m32");
  status.OnLine("bus1", true);

  const int requests = std::max(1, seconds * 1000 / kEveryMs);
  printf("### A status page left open\n\n");
  printf(
      "gw::StatusSink beside gw::MetricsSink on 127.0.0.1, %d meters of %zu "
      "values (one silent: its values' errors and 20 recent ones); GET "
      "/status.json every %d s for %d s a row (%d requests, HTTP/1.0, a new "
      "connection each); CPU of the whole process (getrusage: the server's "
      "work and the client's read), less the readings' own. The sink takes "
      "a cycle of %d readings in %.0f us of CPU.\n\n",
      kMeters, kValues, kEveryMs / 1000, seconds, requests, kMeters,
      per_cycle_us);
  printf(
      "| Between requests | Body (bytes) | CPU per request (ms) | CPU per hour "
      "open (s) | Median (ms) | Max (ms) |\n|---|---|---|---|---|---|\n");
  for (const int cycle_every : {0, 5}) {
    std::vector<double> ms;
    size_t bytes = 0;
    int cycles = 0;
    const double cpu0 = CpuSeconds();
    auto next = Clock::now();
    for (int i = 0; i < requests; ++i) {
      std::this_thread::sleep_until(next);
      next += milliseconds(kEveryMs);
      if (cycle_every > 0 && i % cycle_every == 0) {
        for (gw::MeterReading& r : cycle) {
          r.time = std::chrono::system_clock::now();
          status.OnReading(r);
        }
        status.OnCycle("bus1", 9.5, false);
        ++cycles;
      }
      const auto start = Clock::now();
      const std::string reply = gwtest::Request(
          server.port(),
          "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
      ms.push_back(Seconds(Clock::now() - start) * 1e3);
      const size_t body = reply.find("\r\n\r\n");
      if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
        fprintf(stderr, "gateway bench: no answer to GET /status.json\n");
        return false;
      }
      bytes = reply.size() - body - 4;
    }
    const double cpu_ms =
        (CpuSeconds() - cpu0 - cycles * per_cycle_us / 1e6) / requests * 1e3;
    std::sort(ms.begin(), ms.end());
    printf("| %s | %zu | %.2f | %.2f | %.1f | %.1f |\n",
           cycle_every == 0 ? "nothing new" : "a cycle every 10 s", bytes,
           cpu_ms, cpu_ms * 3600.0 / (kEveryMs / 1000.0) / 1e3,
           ms[ms.size() / 2], ms.back());
  }
  printf("\n");
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory: what a configured meter costs before any reading.

constexpr int kMemoryMetersPerBus = 32;
constexpr double kMemoryGoalKiB = 2;  // per configured meter

// A configuration of `buses` buses of kMemoryMetersPerBus meters with the
// first `values` of the three-phase set, in `dir`; nothing to read (the
// devices are not there), nothing to reach (the broker's port reserved,
// nobody listening).
std::string MemoryConfig(const TempDir& dir, int buses, int meters_per_bus,
                         int values, bool homeassistant, int broker_port,
                         int metrics_port) {
  std::string config =
      "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker_port) +
      "\"\nprefix = \"bench\"\n";
  if (homeassistant) config += "homeassistant = true\n";
  config += "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port) +
            "\"\n";
  std::string list;
  for (int v = 0; v < values; ++v)
    list += std::string(v ? ", \"" : "\"") + kThreePhase[v] + "\"";
  for (int b = 0; b < buses; ++b) {
    config += "[[bus]]\nname = \"b" + std::to_string(b) + "\"\ndevice = \"" +
              dir.path() + "/ttyUSB" + std::to_string(b) + "\"\n";
    for (int m = 1; m <= meters_per_bus; ++m)
      config += "[[bus.meter]]\nname = \"b" + std::to_string(b) + "-m" +
                std::to_string(m) + "\"\naddress = \"" + ::Address(m) +
                "\"\nvalues = [" + list + "]\n";
  }
  return config;
}

// The gateway's resident memory (KiB) on that configuration once every bus
// runs (its last one has said it waits for its device) and a moment more;
// -1 when it did not get there.
long MemoryOf(int buses, int meters_per_bus, int values, bool homeassistant) {
  TempDir dir;
  int broker_port = 0;
  const int reserved = gwtest::ReserveLoopbackPort(&broker_port);
  const std::string file =
      dir.Write("gateway.toml",
                MemoryConfig(dir, buses, meters_per_bus, values, homeassistant,
                             broker_port, gwtest::FreeLoopbackPort()));
  StartedGateway gateway(file);
  long kib = -1;
  // Generous: a head-end's file takes seconds to read under a loaded
  // machine.
  if (gateway.pid > 0 &&
      gateway.WaitForLog("b" + std::to_string(buses - 1) + ": ", 0, 120000)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kib = ResidentKiB(gateway.pid);
  }
  gateway.Stop(SIGTERM);
  close(reserved);
  if (kib < 0)
    fprintf(stderr, "gateway bench: the gateway did not start\n%s",
            gateway.err().c_str());
  return kib;
}

bool Memory(int buses, int values) {
  printf("### Memory per configured meter\n\n");
  printf(
      "%d buses of %d meters, before any reading; KiB per meter over the "
      "resident memory of one meter's configuration.\n\n",
      buses, kMemoryMetersPerBus);
  printf(
      "| Values per meter | Home Assistant | RSS (MiB) | RSS of one meter "
      "(MiB) | KiB per meter | Goal (%.0f KiB) |\n",
      kMemoryGoalKiB);
  printf("|---|---|---|---|---|---|\n");
  const long meters = long(buses) * kMemoryMetersPerBus;
  bool ok = true;
  for (const auto& [n, ha] : {std::pair(values, false), std::pair(values, true),
                              std::pair(4, false)}) {
    const long one = MemoryOf(1, 1, n, ha);
    const long all = MemoryOf(buses, kMemoryMetersPerBus, n, ha);
    if (one < 0 || all < 0) {
      ok = false;
      continue;
    }
    const double per = double(all - one) / double(meters);
    printf("| %d | %s | %.1f | %.1f | %.2f | %s |\n", n, ha ? "yes" : "no",
           double(all) / 1024, double(one) / 1024, per,
           per <= kMemoryGoalKiB ? "met" : "**missed**");
  }
  printf("\n");
  return ok;
}

int main(int argc, char** argv) {
  int seconds = 0, dtus = 1000, spread_s = 0, values = int(kValues),
      mqtt_seconds = 5, turnaround_ms = 0, spool_cycles = 360, scrapes = 20,
      meters = 4000, buses = -1, readers = -1, gateway_cpus = 0;
  double rate = kRateGoal;
  bool with_mqtt = false;
  bool meters_given = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool has_arg = i + 1 < argc;
    if (opt == "--mqtt") {
      with_mqtt = true;
    } else if (has_arg && opt == "--only") {
      only = argv[++i];
    } else if (has_arg && opt == "--seconds") {
      seconds = atoi(argv[++i]);
    } else if (has_arg && opt == "--dtus") {
      dtus = atoi(argv[++i]);
    } else if (has_arg && opt == "--spread") {
      spread_s = atoi(argv[++i]);
    } else if (has_arg && opt == "--values") {
      values = atoi(argv[++i]);
    } else if (has_arg && opt == "--mqtt-seconds") {
      mqtt_seconds = atoi(argv[++i]);
    } else if (has_arg && opt == "--turnaround") {
      turnaround_ms = atoi(argv[++i]);
    } else if (has_arg && opt == "--scrapes") {
      scrapes = atoi(argv[++i]);
    } else if (has_arg && opt == "--buses") {
      buses = atoi(argv[++i]);
    } else if (has_arg && opt == "--meters") {
      meters = atoi(argv[++i]);
      meters_given = true;
    } else if (has_arg && opt == "--rate") {
      rate = atof(argv[++i]);
    } else if (has_arg && opt == "--spool-cycles") {
      spool_cycles = atoi(argv[++i]);
    } else if (has_arg && opt == "--readers") {
      readers = atoi(argv[++i]);
    } else if (has_arg && opt == "--gateway-cpus") {
      gateway_cpus = atoi(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: dlt645_gateway_bench [--only "
              "scale|readers|headend|mqtt|spool|scrape|status|memory|"
              "discovery] "
              "[--seconds N] [--dtus N] [--values N] [--spread S] [--mqtt] "
              "[--turnaround MS] [--buses N] [--readers N] "
              "[--gateway-cpus N] "
              "[--mqtt-seconds N] "
              "[--rate N] [--spool-cycles N] [--scrapes N] [--meters N]\n");
      return 2;
    }
  }
  if (!only.empty() && only != "scale" && only != "readers" &&
      only != "headend" && only != "mqtt" && only != "spool" &&
      only != "scrape" && only != "status" && only != "memory" &&
      only != "discovery") {
    fprintf(stderr, "dlt645_gateway_bench: no section %s\n", only.c_str());
    return 2;
  }
  if (seconds < 0 || seconds > 3600 || dtus < 1 || dtus > 10000 || values < 1 ||
      values > int(kValues) || spread_s < 0 || spread_s > 240 ||
      mqtt_seconds < 1 || mqtt_seconds > 600 || rate <= 0 ||
      turnaround_ms < 0 || turnaround_ms > 1000 || spool_cycles < 1 ||
      spool_cycles > 100000 || scrapes < 1 || scrapes > 1000 || meters < 1 ||
      meters > 100000 || buses == 0 || buses < -1 || buses > 10000 ||
      readers > 64 || gateway_cpus < 0) {
    fprintf(stderr, "dlt645_gateway_bench: out of range\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("Machine: %s\n\n", Machine().c_str());
  bool ok = true;
  try {
    // --seconds, or each section's own default.
    const auto or_default = [seconds](int s) {
      return seconds > 0 ? seconds : s;
    };
    ScaleOptions scale;
    scale.seconds = or_default(20);
    scale.mqtt = with_mqtt;
    scale.turnaround_ms = turnaround_ms;
    scale.buses = buses < 0 ? kBuses : buses;
    scale.values = values;
    scale.readers = std::max(0, readers);
    scale.gateway_cpus = gateway_cpus;
    if (only.empty() || only == "scale") ok = Scale(scale).ok && ok;
    if (only.empty() || only == "readers")
      ok = ReadersBeside(scale, readers < 0 ? 4 : readers) && ok;
    // Not in a run of every section: it takes minutes.
    if (only == "headend")
      ok = HeadEnd(dtus, values, spread_s, or_default(130)) && ok;
    if (only.empty() || only == "mqtt") ok = Mqtt(mqtt_seconds, rate) && ok;
    if (only.empty() || only == "spool") ok = Spool(spool_cycles) && ok;
    if (only.empty() || only == "scrape") {
      ok = ScrapeUnderLoad(scrapes) && ok;
      ok = ScrapeMany(meters, scrapes) && ok;
      ok = StatusOfMany(meters, scrapes) && ok;
    }
    if (only.empty() || only == "status")
      ok = StatusRequests(or_default(20)) && ok;
    // Not in a run of every section: 15 s of a broker taking configs.
    if (only == "discovery")
      ok = DiscoveryWait(meters_given ? meters : 32000) && ok;
    if (only.empty() || only == "memory")
      ok = Memory(buses < 0 ? 1000 : buses, values) && ok;
  } catch (const std::exception& e) {
    fprintf(stderr, "gateway bench: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
