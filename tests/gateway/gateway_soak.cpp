// SPDX-License-Identifier: Apache-2.0
// dlt645_gateway_soak: the gateway program for minutes against simulated
// buses whose meters misbehave at random from a seed, while its MQTT broker
// is stopped and started again several times and its metrics endpoint is
// scraped now and then. It prints a report and exits 0 when every check
// holds, 1 otherwise.
//
//   dlt645_gateway_soak [--seconds N] [--seed N]
//
// The buses: two pseudo-terminals and a TCP serial server, each with meters
// of their own whose values are fixed and distinct (no two values of the
// run are the same number). About half of the meters get faults on a share
// of their requests (silence, cut, bad-sum, stale, noise, abnormal, echo);
// one meter falls silent for a while and comes back. The broker keeps its
// sessions and messages over a restart, and the subscriber has a persistent
// session (clean session false, QoS 1): what the broker accepted while the
// subscriber was away waits for it.
//
// What the checks prove:
//   - No wrong value: every number under "values" of every state message is
//     the text the simulated meter holds for that value, and the metrics
//     serve the same voltages and currents. A fault ends as an "errors"
//     entry with one of the names a fault can cause.
//   - No state message lost, none out of order. The simulated meters see
//     the first request of every read of a meter's list (a read is a run
//     of requests to one meter, as the gateway reads a bus's meters one
//     after the other; every bus has three meters or more), and the
//     gateway publishes exactly one state message per read, but for the
//     read in progress at the stop, which is abandoned (at most one per
//     bus, its meter's last, begun within a read's time of the stop). So
//     the k-th
//     read a meter saw must match the k-th state message the subscriber got
//     for it (duplicates of QoS 1 left out): as many, in the same order,
//     each message's "time" (when the read began) at most a moment before
//     the meter saw the request. A message lost anywhere (the gateway's
//     queue, a reconnection, the broker's restart) leaves a read without a
//     message; one out of order breaks the strictly increasing times. The
//     gateway's own count of dropped messages must stay 0.
//   - Availability: the meters' online/offline messages, with repeats left
//     out, are the changes that the state messages imply (online after a
//     read with an answer, offline after 3 reads in a row without one, and
//     offline when the gateway stops); the silent meter goes offline and
//     comes back online.
//   - Descriptors and resident memory of the gateway flat over the second
//     half of the run; its CPU time printed (judged against an absurd
//     bound only).
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dlt645api.h"
#include "fixture.h"
#include "frame.h"
#include "meter.h"
#include "proc_of.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using dlt645sim::Fault;
using std::chrono::milliseconds;

const char kPrefix[] = "soak";
const char kConnected[] = "mqtt: connected to";
constexpr uint32_t kVoltageA = 0x02010100;
constexpr uint32_t kVoltageBlock = 0x0201FF00;
constexpr int kTimeoutMs = 200;  // the buses' wait for the first reply byte
// How long a read of the silent meter may last before an answer: at most
// 3 requests of its list go unanswered (the library's rule), each sent
// twice (one retry, the library's default), each waiting the timeout; a
// read that began that long before the silence ends may be answered after
// it, as it should.
constexpr int kSilentReadMs = 3 * 2 * kTimeoutMs + kTimeoutMs;
constexpr int kBaud = 115200;
constexpr int kFaultKinds = 8;  // Fault::none to Fault::echo
// Error names a fault may cause in a state message.
// A value silent in two reads in a row is taken for one the meter lacks
// ("silent") until it is asked again.
const std::set<std::string> kFaultErrors = {"timeout", "gap", "check-sum",
                                            "abnormal", "silent"};

int64_t WallMs(Wall::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// 2026-12-21T01:02:03.456Z in milliseconds since the epoch; -1 if not.
int64_t ParseTime(const std::string& text) {
  tm t{};
  int ms = 0;
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon,
             &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return int64_t(timegm(&t)) * 1000 + ms;
}

// One simulated meter and what it saw of the gateway.
struct SimMeter {
  int number = 0;
  std::string name, address;
  std::vector<std::string> values;           // as configured
  std::map<std::string, std::string> holds;  // value name -> its text
  std::unique_ptr<dlt645sim::Meter> meter;
  bool faulty = false;
  double fault_rate = 0;
  std::atomic<bool> silent{false};

  std::mutex mu;  // the line's thread writes, the main thread reads
  std::vector<int64_t> reads;  // when each read of the list began (ms)
  long requests = 0, silenced = 0, refusals = 0;
  std::array<long, kFaultKinds> faults{};
};

// A bus: its meters behind one line (a pty or a TCP serial server).
class SimBus {
 public:
  SimBus(std::string name, bool tcp, int interval_ms)
      : name_(std::move(name)), tcp_(tcp), interval_ms_(interval_ms) {}

  SimMeter& Add(int number, bool block_list) {
    auto m = std::make_unique<SimMeter>();
    m->number = number;
    m->address = Address(number);
    char text[16];
    snprintf(text, sizeof text, "m%02d", number);
    m->name = text;
    // Voltage A first, or its block.
    if (block_list)
      m->values = {"voltage-a", "voltage-b", "voltage-c", "current-b",
                   "power-factor-total"};
    else
      m->values = {"voltage-a", "current-a", "power-total", "frequency",
                   "energy-forward"};
    meters_.push_back(std::move(m));
    return *meters_.back();
  }

  // Makes the meters (after their fault settings) and opens the line.
  void Start() {
    for (auto& m : meters_) {
      dlt645sim::MeterOptions o;
      dlt645sim::ParseAddress(m->address, &o.address);
      if (m->faulty) {
        o.faults = {Fault::silence, Fault::cut,   Fault::bad_sum,
                    Fault::stale,   Fault::noise, Fault::abnormal,
                    Fault::echo};
        o.fault_rate = m->fault_rate;
        o.seed = seed_ * 100u + uint32_t(m->number);
      }
      m->meter = std::make_unique<dlt645sim::Meter>(o);
      const int n = m->number;
      auto text = [](const char* format, int a, int b = 0) {
        char t[32];
        snprintf(t, sizeof t, format, a, b);
        return std::string(t);
      };
      const std::pair<const char*, std::string> texts[] = {
          {"voltage-a", text("2%02d.1", n)},
          {"voltage-b", text("2%02d.2", n)},
          {"voltage-c", text("2%02d.3", n)},
          {"current-a", text("%d.1%02d", n, n)},
          {"current-b", text("%d.2%02d", n, n)},
          {"power-total", text("%d.3%03d", n, n)},
          {"frequency", text("49.%02d", n)},
          {"energy-forward", text("%d345.67", n)},
          {"power-factor-total", text("0.9%02d", n)},
      };
      for (const auto& [value, held] : texts) {
        if (!m->meter->Set(value, held)) {
          fprintf(stderr, "gateway soak: cannot set %s=%s\n", value,
                  held.c_str());
          exit(2);
        }
      }
      for (const std::string& v : m->values) m->holds[v] = m->meter->Value(v);
    }
    dlt645sim::LineOptions o;
    o.record = false;
    // Paced as a line at that speed: a read takes milliseconds, so no two
    // reads of a meter share a time stamp, and a state message that comes
    // twice can only be a copy (QoS 1 delivers at least once).
    o.baud = kBaud;
    line_ = std::make_unique<gwtest::MeterLine>(
        tcp_ ? gwtest::LineKind::tcp : gwtest::LineKind::pty,
        [this](const dlt645sim::Request& r) { return Respond(r); }, o);
  }
  void Stop() { line_.reset(); }

  void set_seed(uint32_t seed) { seed_ = seed; }
  const std::string& name() const { return name_; }
  bool tcp() const { return tcp_; }
  int interval_ms() const { return interval_ms_; }
  const std::string& device() const { return line_->device(); }
  std::vector<std::unique_ptr<SimMeter>>& meters() { return meters_; }

 private:
  dlt645sim::Script Respond(const dlt645sim::Request& r) {
    const int64_t now = WallMs(Wall::now());
    const dlt645sim::Bytes& f = r.frame;
    uint32_t di = 0;
    if (f.size() >= size_t(dlt645::kFrameOverhead + dlt645::kDiLen) &&
        f[dlt645::kFrameControlAt] == dlt645::kReadData &&
        f[dlt645::kFrameLengthAt] >= dlt645::kDiLen) {
      uint8_t bytes[dlt645::kDiLen];
      for (int i = 0; i < dlt645::kDiLen; ++i)
        bytes[i] =
            uint8_t(f[size_t(dlt645::kFrameDataAt + i)] - dlt645::kDataOffset);
      di = dlt645::di_from_bytes(bytes);
    }
    for (auto& m : meters_) {
      if (!m->meter->Addressed(f)) continue;
      std::lock_guard<std::mutex> lock(m->mu);
      ++m->requests;
      // The gateway reads the meters of a bus one after the other, each
      // read a run of requests to one meter (whatever their order): a
      // read begins where the requests turn to this meter. With three
      // meters or more on every bus there is always another in between.
      if (last_ != m.get()) m->reads.push_back(now);
      last_ = m.get();
      if (m->silent) {
        ++m->silenced;
        return {};
      }
      dlt645sim::Script s = m->meter->Respond(r);
      const Fault fault = m->meter->last_fault();
      ++m->faults[size_t(fault)];
      if (di == kVoltageBlock && fault == Fault::abnormal) ++m->refusals;
      return s;
    }
    return {};
  }

  const std::string name_;
  const bool tcp_;
  const int interval_ms_;
  uint32_t seed_ = 1;
  std::vector<std::unique_ptr<SimMeter>> meters_;
  const SimMeter* last_ = nullptr;  // the meter asked last (line's thread)
  std::unique_ptr<gwtest::MeterLine> line_;
};

// ---------------------------------------------------------------------------
// The gateway as seen from /proc.

using gwtest::CpuSeconds;
using gwtest::Descriptors;
using gwtest::FindChild;
using gwtest::ResidentKiB;

struct Sample {
  double t;  // seconds since the gateway started
  int fds;
  long rss;
  bool quiet;  // the gateway in a session with the broker for a second
};

// ---------------------------------------------------------------------------
// The metrics endpoint.

using gwtest::Scrape;

// The value of label `key` in a sample line; "" without it.
std::string Label(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=\"");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find('"', from) - from);
}

// The sample of an unlabelled metric; -1 when absent.
double Unlabelled(const std::string& metrics, const std::string& name) {
  std::istringstream lines(metrics);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(name + " ", 0) == 0) return strtod(l.c_str() + name.size(), 0);
  return -1;
}

struct ScrapeTotals {
  int scrapes = 0, answered = 0;
  long checked = 0, wrong = 0;
  double queued_max = 0, dropped = 0;
};

void CheckScrape(const std::string& metrics,
                 std::vector<std::unique_ptr<SimBus>>& buses, ScrapeTotals* s) {
  ++s->scrapes;
  if (metrics.empty()) return;
  ++s->answered;
  s->queued_max =
      std::max(s->queued_max, Unlabelled(metrics, "dlt645_mqtt_queued"));
  s->dropped =
      std::max(s->dropped, Unlabelled(metrics, "dlt645_mqtt_dropped_total"));
  std::istringstream lines(metrics);
  for (std::string l; std::getline(lines, l);) {
    std::string quantity;
    if (l.rfind("dlt645_voltage_volts{", 0) == 0)
      quantity = "voltage-";
    else if (l.rfind("dlt645_current_amperes{", 0) == 0)
      quantity = "current-";
    else
      continue;
    const std::string meter = Label(l, "meter"), phase = Label(l, "phase");
    const double got = strtod(l.c_str() + l.rfind(' '), nullptr);
    const SimMeter* m = nullptr;
    for (auto& b : buses)
      for (auto& x : b->meters())
        if (x->name == meter) m = x.get();
    ++s->checked;
    if (m == nullptr || !m->holds.count(quantity + phase)) {
      ++s->wrong;
      printf("gateway soak: metrics serve a value never read: %s\n", l.c_str());
      continue;
    }
    const std::string& held = m->holds.at(quantity + phase);
    const double want = strtod(held.c_str(), nullptr);
    if (std::fabs(got - want) > 1e-9 * std::fabs(want)) {
      ++s->wrong;
      printf("gateway soak: metrics: %s, the meter holds %s\n", l.c_str(),
             held.c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// What the subscriber got.

// The raw text of `key`'s value inside the "values" object of a state
// message: the digits exactly as published.
std::string RawValue(const std::string& payload, const std::string& key) {
  const size_t values = payload.find("\"values\":{");
  if (values == std::string::npos) return "";
  const std::string quoted = "\"" + key + "\":";
  const size_t at = payload.find(quoted, values);
  if (at == std::string::npos) return "";
  const size_t from = at + quoted.size();
  return payload.substr(from, payload.find_first_of(",}", from) - from);
}

struct Outage {
  double from = 0, to = 0;  // seconds since the gateway started
  int64_t from_ms = 0, to_ms = 0;
};

// The availability changes a sequence of readings implies, as the schedule
// decides them: online after a read with an answer, offline after 3 in a
// row without one.
std::vector<std::string> ImpliedAvailability(
    const std::vector<bool>& answered) {
  std::vector<std::string> out;
  int misses = 0;
  for (bool a : answered) {
    if (a) {
      misses = 0;
      if (out.empty() || out.back() != "online") out.push_back("online");
    } else if (++misses >= 3 && (out.empty() || out.back() != "offline")) {
      out.push_back("offline");
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  uint32_t seed = 1;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 < argc && opt == "--seconds") {
      seconds = atoi(argv[i + 1]);
    } else if (i + 1 < argc && opt == "--seed") {
      seed = uint32_t(strtoul(argv[i + 1], nullptr, 10));
    } else {
      fprintf(stderr, "usage: dlt645_gateway_soak [--seconds N] [--seed N]\n");
      return 2;
    }
  }
  if (seconds < 40) {
    fprintf(stderr, "dlt645_gateway_soak: --seconds takes 40 or more\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937 rng(seed);
  auto uniform = [&rng](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
  };

  // The buses and their meters: which are faulty, at what rate.
  std::vector<std::unique_ptr<SimBus>> buses;
  buses.push_back(
      std::make_unique<SimBus>("pty1", false, int(uniform(200, 500))));
  buses.push_back(
      std::make_unique<SimBus>("tcp1", true, int(uniform(200, 500))));
  buses.push_back(
      std::make_unique<SimBus>("pty2", false, int(uniform(200, 500))));
  const int per_bus[] = {4, 4, 3};
  int number = 0;
  SimMeter* silent = nullptr;  // falls silent for a while
  for (size_t b = 0; b < buses.size(); ++b) {
    buses[b]->set_seed(seed);
    std::vector<SimMeter*> others;
    for (int i = 0; i < per_bus[b]; ++i) {
      ++number;
      SimMeter& m = buses[b]->Add(number, number % 2 == 0);
      if (number == 2) {
        silent = &m;
        continue;
      }
      m.faulty = uniform(0, 1) < 0.5;
      others.push_back(&m);
    }
    // Each bus has a faulty meter and a clean one.
    if (std::none_of(others.begin(), others.end(),
                     [](SimMeter* m) { return m->faulty; }))
      others.back()->faulty = true;
    if (std::all_of(others.begin(), others.end(),
                    [](SimMeter* m) { return m->faulty; }))
      others.front()->faulty = false;
    for (SimMeter* m : others)
      if (m->faulty) m->fault_rate = uniform(0.1, 0.3);
  }
  for (auto& b : buses) b->Start();

  // The broker, with persistence, and a subscriber with a session of its
  // own that outlives the broker's restarts.
  gwtest::Broker broker;
  broker.Persistent(true);
  broker.Config("max_queued_messages 100000");
  if (!broker.Start()) {
    printf("gateway soak: the broker does not start:\n%s\n",
           broker.Log().c_str());
    return 1;
  }
  gwtest::Subscriber subscriber(
      broker.port(), {std::string(kPrefix) + "/#"},
      "dlt645-soak-subscriber-" + std::to_string(getpid()));

  TempDir dir;
  const int metrics_port = gwtest::FreeLoopbackPort();
  gwtest::Toml config;
  config
      .Mqtt(broker.url(),
            "client_id = \"dlt645-soak-gateway-" + std::to_string(getpid()) +
                "\"\nqueue = 20000\n",
            kPrefix)
      .Metrics(metrics_port);
  for (auto& b : buses) {
    config.Bus(b->name(), b->device(),
               "interval = \"" + std::to_string(b->interval_ms()) +
                   "ms\"\nbaud = " + std::to_string(kBaud) +
                   "\ntimeout_ms = " + std::to_string(kTimeoutMs) + "\n");
    for (auto& m : b->meters()) config.Meter(m->name, m->address, m->values);
  }
  const std::string file = dir.Write("gateway.toml", config);

  // The schedule: outages of 2 to 5 s spread over the run, the last ending
  // 15 s before its end; the silent meter from a quarter of the run on.
  const int outages_n = std::max(2, seconds / 20);
  std::vector<std::pair<double, double>> plan;  // start, length
  {
    const double first = 8, last = seconds - 15.0;
    const double slot = (last - first) / outages_n;
    for (int i = 0; i < outages_n; ++i) {
      const double length = uniform(2, 5);
      const double start =
          first + i * slot + uniform(0, std::max(0.0, slot - length - 4));
      plan.emplace_back(start, length);
    }
  }
  const double silent_from = seconds * 0.25;
  const double silent_to = silent_from + std::max(8.0, seconds * 0.12);

  printf("gateway soak: %d s, seed %u;", seconds, seed);
  for (auto& b : buses) {
    printf(" %s (%s, %zu meters, %d ms)", b->name().c_str(),
           b->tcp() ? "tcp" : "pty", b->meters().size(), b->interval_ms());
  }
  printf("\n");
  for (auto& b : buses)
    for (auto& m : b->meters())
      if (m->faulty)
        printf("  %s faulty at %.2f\n", m->name.c_str(), m->fault_rate);
  printf("  %s silent from %.1f s to %.1f s\n", silent->name.c_str(),
         silent_from, silent_to);

  GatewayProcess gateway({gwtest::kGateway, "-c", file});
  const auto start = Clock::now();
  auto elapsed = [&start] { return Seconds(Clock::now() - start); };
  pid_t pid = -1;
  while ((pid = FindChild("dlt645-gateway")) < 0 && elapsed() < 10)
    std::this_thread::sleep_for(milliseconds(10));
  if (pid < 0) {
    printf("gateway soak: the gateway did not start:\n%s\n",
           gateway.err().c_str());
    return 1;
  }
  const double cpu_start = CpuSeconds(pid);

  std::vector<Outage> outages;
  std::vector<Sample> samples;
  ScrapeTotals scrapes;
  bool broker_up = true, broker_failed = false;
  double broker_up_since = 0, connected_at = -1;
  size_t next_outage = 0;
  double next_sample = 1, next_scrape = 2;
  double silenced_at = -1, unsilenced_at = -1;
  int64_t silenced_ms = 0, unsilenced_ms = 0;
  while (elapsed() < seconds && !broker_failed) {
    const double t = elapsed();
    if (broker_up && next_outage < plan.size() &&
        t >= plan[next_outage].first) {
      Outage o;
      o.from = t;
      o.from_ms = WallMs(Wall::now());
      broker.Stop();
      broker_up = false;
      outages.push_back(o);
    } else if (!broker_up &&
               t >= plan[next_outage].first + plan[next_outage].second) {
      if (!broker.Start()) broker_failed = true;
      broker_up = true;
      broker_up_since = elapsed();
      outages.back().to = broker_up_since;
      outages.back().to_ms = WallMs(Wall::now());
      printf("  outage %zu: broker away from %.1f s for %.1f s\n",
             outages.size(), outages.back().from,
             outages.back().to - outages.back().from);
      ++next_outage;
    }
    if (silenced_at < 0 && t >= silent_from) {
      silent->silent = true;
      silenced_at = t;
      silenced_ms = WallMs(Wall::now());
    } else if (unsilenced_at < 0 && t >= silent_to) {
      silent->silent = false;
      unsilenced_at = t;
      unsilenced_ms = WallMs(Wall::now());
    }
    if (t >= next_sample) {
      // In a session since the broker's latest start: its socket is there.
      const bool session =
          broker_up && gwtest::Occurrences(gateway.err(), kConnected) ==
                           long(outages.size()) + 1;
      if (!session) connected_at = -1;
      if (session && connected_at < 0) connected_at = t;
      samples.push_back({t, Descriptors(pid), ResidentKiB(pid),
                         connected_at >= 0 && t - connected_at >= 1});
      next_sample += 1;
    }
    if (t >= next_scrape) {
      CheckScrape(Scrape(metrics_port), buses, &scrapes);
      next_scrape += 4;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (broker_failed) {
    printf("gateway soak: the broker did not start again:\n%s\n",
           broker.Log().c_str());
    return 1;
  }

  // The end: the gateway's queue drained, then SIGTERM (the engine abandons
  // the reads in progress, the meters and the gateway are published
  // offline).
  for (const auto until = Clock::now() + std::chrono::seconds(30);
       Clock::now() < until;) {
    const std::string m = Scrape(metrics_port);
    if (!m.empty() && Unlabelled(m, "dlt645_mqtt_queued") == 0) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  const double cpu = CpuSeconds(pid) - cpu_start;
  const double polled = elapsed();
  CheckScrape(Scrape(metrics_port), buses, &scrapes);
  const int64_t stopped_ms = WallMs(Wall::now());
  const int status = gateway.Stop(SIGTERM);
  const std::string status_topic = std::string(kPrefix) + "/status";
  subscriber.WaitUntil(
      [&status_topic](const std::vector<gwtest::Message>& all) {
        for (auto m = all.rbegin(); m != all.rend(); ++m)
          if (m->topic == status_topic && !m->retain)
            return m->payload == "offline";
        return false;
      },
      std::chrono::seconds(30));
  const bool synced = subscriber.Sync();
  for (auto& b : buses) b->Stop();
  const std::vector<gwtest::Message> messages = subscriber.Messages();

  // ---- The state messages against the meters.
  bool ok = status == 0 && synced;
  long reads = 0, delivered = 0, duplicates = 0, lost = 0, extra = 0;
  long abandoned = 0;  // in progress at the stop
  long disorder = 0, unpaired = 0, malformed = 0, numbers = 0, wrong = 0;
  long after_outage = 0, after_outage_max = 0;
  long clean_errors = 0, silent_answers = 0;
  int64_t lag_max = 0;
  std::map<std::string, long> error_names;
  long faults_total = 0, requests = 0, silenced_requests = 0, refusals = 0;
  std::array<long, kFaultKinds> faults{};
  int availability_ok = 0, meters_n = 0;
  std::string silent_story;
  std::vector<long> per_outage(outages.size(), 0);
  for (auto& b : buses) {
    bool bus_abandoned = false;
    for (auto& mp : b->meters()) {
      SimMeter& m = *mp;
      ++meters_n;
      std::vector<int64_t> seen;
      {
        std::lock_guard<std::mutex> lock(m.mu);
        seen = m.reads;
        requests += m.requests;
        silenced_requests += m.silenced;
        refusals += m.refusals;
        for (int k = 1; k < kFaultKinds; ++k) {
          faults[size_t(k)] += m.faults[size_t(k)];
          faults_total += m.faults[size_t(k)];
        }
      }
      reads += long(seen.size());
      const std::string state_topic =
          std::string(kPrefix) + "/" + m.name + "/state";
      const std::string availability_topic =
          std::string(kPrefix) + "/" + m.name + "/availability";
      std::set<std::string> payloads;
      std::vector<int64_t> times;
      std::vector<bool> answered;
      std::vector<std::string> availability;
      for (const gwtest::Message& msg : messages) {
        if (msg.topic == availability_topic) {
          // Retained copies come with each new subscription; what counts
          // is what the gateway published, as it arrived.
          if (!msg.retain &&
              (availability.empty() || availability.back() != msg.payload))
            availability.push_back(msg.payload);
          continue;
        }
        if (msg.topic != state_topic) continue;
        if (!payloads.insert(msg.payload).second) {
          ++duplicates;  // QoS 1: at least once
          continue;
        }
        ++delivered;
        const nlohmann::json j =
            nlohmann::json::parse(msg.payload, nullptr, false);
        const int64_t time =
            j.is_object() && j.contains("time") && j["time"].is_string()
                ? ParseTime(j["time"].get<std::string>())
                : -1;
        if (time < 0 || j.value("meter", "") != m.name ||
            j.value("address", "") != m.address) {
          ++malformed;
          printf("gateway soak: %s: malformed: %s\n", m.name.c_str(),
                 msg.payload.c_str());
          continue;
        }
        if (!times.empty() && time <= times.back()) {
          ++disorder;
          printf("gateway soak: %s: %s after a message of %lld\n",
                 m.name.c_str(), msg.payload.c_str(),
                 static_cast<long long>(times.back()));
        }
        times.push_back(time);
        for (size_t i = 0; i < outages.size(); ++i)
          if (time >= outages[i].from_ms && time <= outages[i].to_ms)
            ++per_outage[i];
        // Every configured value once: a number the meter holds, or an
        // error a fault explains.
        bool any_answer = false;
        size_t keys = 0;
        if (j.contains("values") && j["values"].is_object()) {
          for (const auto& [key, v] : j["values"].items()) {
            ++keys;
            ++numbers;
            any_answer = true;
            const auto held = m.holds.find(key);
            const std::string raw = RawValue(msg.payload, key);
            if (held == m.holds.end() || !v.is_number() ||
                raw != held->second) {
              ++wrong;
              printf("gateway soak: %s: %s = %s, the meter holds %s\n",
                     m.name.c_str(), key.c_str(), raw.c_str(),
                     held == m.holds.end() ? "no such value"
                                           : held->second.c_str());
            }
          }
          if (&m == silent && time > silenced_ms + 50 &&
              time + kSilentReadMs < unsilenced_ms)
            ++silent_answers;
        }
        if (j.contains("errors") && j["errors"].is_object()) {
          for (const auto& [key, v] : j["errors"].items()) {
            ++keys;
            const std::string name = v.is_string() ? v.get<std::string>() : "?";
            ++error_names[name];
            if (!m.faulty && &m != silent) ++clean_errors;
            if (name == "abnormal" || name == "not-bcd") any_answer = true;
            if (!m.holds.count(key) ||
                (!kFaultErrors.count(name) && (m.faulty || &m == silent))) {
              ++wrong;
              printf("gateway soak: %s: error %s for %s\n", m.name.c_str(),
                     name.c_str(), key.c_str());
            }
          }
        }
        if (keys != m.values.size()) {
          ++malformed;
          printf("gateway soak: %s: %zu values in %s\n", m.name.c_str(), keys,
                 msg.payload.c_str());
        }
        answered.push_back(any_answer);
      }
      // The k-th read the meter saw and the k-th message.
      const size_t both = std::min(seen.size(), times.size());
      for (size_t k = 0; k < both; ++k) {
        const int64_t lag = seen[k] - times[k];
        lag_max = std::max(lag_max, lag);
        // The read's time stamp is taken just before its first request;
        // a loaded machine may stretch that, never by whole seconds.
        if (lag < -1 || lag > 5000) {
          if (unpaired < 5)
            printf(
                "gateway soak: %s: read %zu began at %lld, its message "
                "says %lld\n",
                m.name.c_str(), k, static_cast<long long>(seen[k]),
                static_cast<long long>(times[k]));
          ++unpaired;
        }
      }
      // A whole cycle of a bus with its faults, at most.
      constexpr int64_t kReadWithinMs = 10000;
      if (seen.size() == times.size() + 1 && !bus_abandoned &&
          seen.back() >= stopped_ms - kReadWithinMs) {
        bus_abandoned = true;
        ++abandoned;
      } else if (seen.size() > times.size()) {
        lost += long(seen.size() - times.size());
        printf("gateway soak: %s: %zu reads, %zu state messages\n",
               m.name.c_str(), seen.size(), times.size());
      } else if (times.size() > seen.size()) {
        extra += long(times.size() - seen.size());
        printf("gateway soak: %s: %zu state messages for %zu reads\n",
               m.name.c_str(), times.size(), seen.size());
      }
      // Availability as the readings imply it, and offline at the stop.
      std::vector<std::string> implied = ImpliedAvailability(answered);
      if (implied.empty() || implied.back() != "offline")
        implied.push_back("offline");
      if (implied == availability) {
        ++availability_ok;
      } else {
        printf("gateway soak: %s: availability %s, the readings imply %s\n",
               m.name.c_str(), Join(availability).c_str(),
               Join(implied).c_str());
      }
      if (&m == silent) {
        // Offline during the silence, online again after it.
        int64_t offline_ms = -1, online_ms = -1;
        int misses = 0;
        for (size_t k = 0; k < answered.size(); ++k) {
          if (times[k] < silenced_ms) continue;
          if (!answered[k] && ++misses == 3 && offline_ms < 0)
            offline_ms = times[k];
          if (answered[k] && times[k] >= unsilenced_ms && online_ms < 0)
            online_ms = times[k];
        }
        // Counted in the bus's own cycles, not in time, so that a loaded
        // machine (slower cycles) does not change the verdict: a clean
        // meter of the same bus is read once in every cycle. Offline at the
        // third missed read; online again within the backoff of 16
        // intervals; a cycle of slack each.
        std::vector<int64_t> clock;
        for (auto& other : b->meters()) {
          if (other.get() == &m || other->faulty) continue;
          std::lock_guard<std::mutex> lock(other->mu);
          clock = other->reads;
          break;
        }
        auto cycles = [&clock](int64_t from, int64_t to) {
          return std::count_if(clock.begin(), clock.end(),
                               [&](int64_t t) { return t > from && t <= to; });
        };
        const bool story =
            offline_ms >= 0 && online_ms >= 0 && !clock.empty() &&
            cycles(silenced_ms, offline_ms) <= 3 + 1 &&
            cycles(unsilenced_ms, online_ms) <= 17 + 1 && silent_answers == 0;
        char text[200];
        auto after = [](int64_t at, int64_t since) {
          char t[32] = "never";
          if (at >= 0) snprintf(t, sizeof t, "%.1f s", (at - since) / 1000.0);
          return std::string(t);
        };
        snprintf(text, sizeof text,
                 "%s offline %s after falling silent, online %s after "
                 "answering again%s",
                 m.name.c_str(), after(offline_ms, silenced_ms).c_str(),
                 after(online_ms, unsilenced_ms).c_str(),
                 story ? "" : " (WRONG)");
        silent_story = text;
        ok = ok && story;
      }
    }
  }
  for (long n : per_outage) {
    after_outage += n;
    after_outage_max = std::max(after_outage_max, n);
  }

  // ---- The gateway's log.
  const std::string log = gateway.err();
  auto count = [&log](const std::string& text) {
    return gwtest::Occurrences(log, text);
  };
  const long connections = count(kConnected);
  const long queue_full = count("queue full");
  const long undelivered = count("undelivered");
  const long log_errors = count("error: ");

  // ---- Descriptors and memory: quiet samples (in a session for 1 s) of
  // the settled run and of its second half.
  const Sample* settled = nullptr;
  const Sample* mid = nullptr;
  const Sample* last = nullptr;
  int fds_max_second = -1;
  long rss_max_second = -1;
  for (const Sample& s : samples) {
    if (!s.quiet) continue;
    last = &s;
    if (settled == nullptr && s.t >= seconds * 0.2) settled = &s;
    if (mid == nullptr && s.t >= seconds * 0.5) mid = &s;
    if (mid != nullptr) {
      fds_max_second = std::max(fds_max_second, s.fds);
      rss_max_second = std::max(rss_max_second, s.rss);
    }
  }
  // Threads' stacks, the queue's blocks and the allocator's arenas settle
  // early in the run; the second half may add no more than a few pages.
  const long kSettleKiB = 2048, kSecondHalfKiB = 256;
  const bool resources_ok = settled && mid && last && last->fds <= mid->fds &&
                            fds_max_second <= mid->fds + 1 &&
                            last->rss - settled->rss <= kSettleKiB &&
                            rss_max_second - mid->rss <= kSecondHalfKiB;
  const double cpu_share = cpu / polled;

  // ---- The report.
  static const char* const kFaultNames[kFaultKinds] = {
      "none",  "silence", "cut",      "bad-sum",
      "stale", "noise",   "abnormal", "echo"};
  std::string by_kind;
  for (int k = 1; k < kFaultKinds; ++k)
    by_kind += std::string(by_kind.empty() ? "" : ", ") + kFaultNames[k] + " " +
               std::to_string(faults[size_t(k)]);
  std::string errors_text;
  for (const auto& [name, n] : error_names)
    errors_text += std::string(errors_text.empty() ? "" : ", ") + name + " " +
                   std::to_string(n);
  printf(
      "requests to the meters: %ld; faults injected: %ld (%s); voltage "
      "block refused %ld times; unanswered while silent: %ld\n",
      requests, faults_total, by_kind.c_str(), refusals, silenced_requests);
  double longest = 0;
  for (const Outage& o : outages) longest = std::max(longest, o.to - o.from);
  printf(
      "broker outages: %zu (longest %.1f s); the gateway connected %ld "
      "times\n",
      outages.size(), longest, connections);
  printf(
      "state messages: %ld reads of the meters (%ld abandoned at the stop), "
      "%ld delivered (and %ld "
      "duplicates), lost %ld, extra %ld, out of order %ld, not matching "
      "their read %ld (the latest request %lld ms after its read began), "
      "malformed %ld\n",
      reads, abandoned, delivered, duplicates, lost, extra, disorder, unpaired,
      static_cast<long long>(lag_max), malformed);
  printf(
      "published while the broker was away and delivered after: %ld "
      "(at most %ld in one outage)\n",
      after_outage, after_outage_max);
  printf(
      "values: %ld numbers checked, wrong %ld; errors: %s (%ld on meters "
      "without faults)\n",
      numbers, wrong, errors_text.empty() ? "none" : errors_text.c_str(),
      clean_errors);
  printf("availability: as the readings imply for %d of %d meters; %s\n",
         availability_ok, meters_n, silent_story.c_str());
  printf(
      "metrics: %d of %d scrapes answered, %ld values checked, wrong %ld; "
      "queue at most %.0f, dropped %.0f\n",
      scrapes.answered, scrapes.scrapes, scrapes.checked, scrapes.wrong,
      scrapes.queued_max, scrapes.dropped);
  printf(
      "gateway log: %ld errors, queue full %ld, undelivered at stop %ld; "
      "exit status %d\n",
      log_errors, queue_full, undelivered, status);
  if (settled && mid && last) {
    printf(
        "descriptors: %d at %.0f s, %d at %.0f s, %d at the end (at most "
        "%d in the second half)\n",
        settled->fds, settled->t, mid->fds, mid->t, last->fds, fds_max_second);
    printf(
        "resident memory: %ld KiB at %.0f s, %ld KiB at %.0f s, %ld KiB at "
        "the end (at most %ld KiB in the second half)\n",
        settled->rss, settled->t, mid->rss, mid->t, last->rss, rss_max_second);
  }
  printf("CPU: %.2f s over %.0f s of polling (%.1f%% of one core)\n", cpu,
         polled, 100 * cpu_share);

  ok = ok && reads > 0 && lost == 0 && extra == 0 && disorder == 0 &&
       unpaired == 0 && malformed == 0 && wrong == 0 && faults_total > 0 &&
       availability_ok == meters_n && scrapes.answered == scrapes.scrapes &&
       scrapes.wrong == 0 && scrapes.dropped == 0 && queue_full == 0 &&
       connections == long(outages.size()) + 1 && resources_ok &&
       cpu_share < 0.5 && outages.size() == plan.size();
  if (!ok) {
    const size_t from = log.size() > 4000 ? log.size() - 4000 : 0;
    printf("gateway log (end):\n%s\n", log.substr(from).c_str());
  }
  printf("%s\n", ok ? "gateway soak: passed" : "gateway soak: FAILED");
  return ok ? 0 : 1;
}
