// dlt645_bench: how long a reading takes against the simulator, next to
// what the line itself allows, what it costs in CPU, and how readings on
// many ports at once compare with one.
//
//   dlt645_bench [--quick] [--only speeds|overhead|parallel]
//
// Prints Markdown tables, the goals beside the figures. Machines are noisy,
// so the figures are not judged against the goals; but it exits 1, each
// reason on standard error, when a reading fails or returns another value
// than the simulator's, or when a figure is absurd: a reading ten times as
// slow as the line allows, or one call on an unpaced line costing more than
// 50 ms. The quick pass runs with the tests.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dlt645.h"
#include "meter.h"
#include "result_stream.h"

namespace {

constexpr int kTurnaroundMs = 20;
constexpr int kCharsPerReading = 20 + 22;  // request, and a voltage reply
constexpr int kBitsPerChar = 11;
constexpr int kVoltage = 3;

using Clock = std::chrono::steady_clock;

// Limits of the absurd, far beyond any goal.
constexpr double kMaxWallPerFloor = 10;
constexpr double kMaxCallMs = 50;

FILE* g_out = stdout;  // where the tables go
std::vector<std::string> g_problems;

void Problem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Problem(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_problems.push_back(text);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double ThreadCpuMs() {
  rusage r;
  getrusage(RUSAGE_THREAD, &r);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
}

// A simulated meter on its own pty, paced at `baud` (0: unpaced).
struct Sim {
  Sim(int baud, int delay_ms)
      : meter(Options(delay_ms)), line(meter.Responder(), Line(baud)) {}
  static dlt645sim::MeterOptions Options(int delay_ms) {
    dlt645sim::MeterOptions o;
    o.delay_ms = delay_ms;
    return o;
  }
  static dlt645sim::LineOptions Line(int baud) {
    dlt645sim::LineOptions o;
    o.baud = baud;
    o.record = false;
    return o;
  }
  dlt645sim::Meter meter;
  dlt645sim::PtyLine line;
};

char g_address[] = "AAAAAAAAAAAA";
constexpr float kVoltageValue = 230.0f;  // the simulator's default

// Readings that failed, and readings that returned another value.
struct Misses {
  int failed = 0;
  int wrong = 0;
  float wrong_value = 0;
  void operator+=(const Misses& m) {
    failed += m.failed;
    wrong += m.wrong;
    if (m.wrong) wrong_value = m.wrong_value;
  }
  explicit operator bool() const { return failed || wrong; }
  // Reports them as a problem of `what`.
  void Report(const char* what) const {
    if (failed) Problem("%s: failed readings: %d", what, failed);
    if (wrong)
      Problem("%s: wrong values: %d (%g, not %g)", what, wrong,
              double(wrong_value), double(kVoltageValue));
  }
};

void ReadOnce(Sim& sim, int baud, Misses* m) {
  const float v = readItem645(kVoltage, baud, g_address, sim.line.path());
  if (v == -1.0f) {
    ++m->failed;
  } else if (v != kVoltageValue) {
    ++m->wrong;
    m->wrong_value = v;
  }
}

void CheckWall(const char* what, double wall_ms, double floor_ms) {
  if (wall_ms > kMaxWallPerFloor * floor_ms)
    Problem("%s: a reading took %.1f ms, more than %g times the line's %.1f ms",
            what, wall_ms, kMaxWallPerFloor, floor_ms);
}

double FloorMs(int baud) {
  return kCharsPerReading * kBitsPerChar * 1000.0 / baud + kTurnaroundMs;
}

void Speeds(bool quick) {
  fprintf(g_out,
          "## Wall time and CPU per reading, paced line, %d ms turnaround\n\n",
          kTurnaroundMs);
  fprintf(g_out,
          "| bit/s | floor (ms) | wall, median (ms) | wall / floor | "
          "above floor (ms) | CPU (ms) | CPU / wall |\n");
  fprintf(g_out, "|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int baud : {1200, 2400, 9600, 115200}) {
    Sim sim(baud, kTurnaroundMs);
    const int n = quick ? 2 : (baud <= 2400 ? 10 : 40);
    std::vector<double> wall, cpu;
    Misses misses;
    for (int i = 0; i < n; ++i) {
      const double c0 = ThreadCpuMs();
      const auto t0 = Clock::now();
      ReadOnce(sim, baud, &misses);
      wall.push_back(Ms(Clock::now() - t0));
      cpu.push_back(ThreadCpuMs() - c0);
    }
    const double w = Median(wall), floor = FloorMs(baud), c = Median(cpu);
    fprintf(g_out, "| %d | %.2f | %.2f | %.3f | %.2f | %.3f | %.3f%% |%s\n",
            baud, floor, w, w / floor, w - floor, c, 100 * c / w,
            misses ? " (bad readings!)" : "");
    char what[64];
    snprintf(what, sizeof what, "paced line at %d bit/s", baud);
    misses.Report(what);
    CheckWall(what, w, floor);
  }
  fprintf(g_out, "\n");
}

// The floor under any exchange on a pty: one byte to a thread on the
// master side and one byte back, through the kernel's tty buffers.
double PtyRoundTripUs(int n) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
  termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  tcsetattr(slave, TCSANOW, &t);
  std::thread echo([&] {
    char b[16];
    for (int i = 0; i < n; ++i) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0 || read(master, b, sizeof b) <= 0) break;
      if (write(master, b, 1) != 1) break;
    }
  });
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    char b[16] = {'x'};
    if (write(slave, b, 1) != 1) break;
    pollfd p = {slave, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0 || read(slave, b, sizeof b) <= 0) break;
    us.push_back(Ms(Clock::now() - t0) * 1000);
  }
  echo.join();
  close(master);
  close(slave);
  return Median(us);
}

void Overhead(bool quick) {
  Sim sim(0, 0);
  const int n = quick ? 200 : 5000;
  std::vector<double> us;
  Misses misses;
  for (int i = 0; i < n / 10; ++i) ReadOnce(sim, 9600, &misses);  // warm up
  const double cpu0 = ThreadCpuMs();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    ReadOnce(sim, 9600, &misses);
    us.push_back(Ms(Clock::now() - t0) * 1000);
  }
  const double cpu_us = (ThreadCpuMs() - cpu0) * 1000 / n;
  const double round_trip = PtyRoundTripUs(n);
  fprintf(
      g_out,
      "## One call on an unpaced pty (open, configure, exchange, close)\n\n");
  fprintf(g_out,
          "| calls | median (µs) | 10th percentile (µs) | 90th percentile (µs) "
          "| caller's CPU, mean (µs) | pty round trip alone, median (µs) |\n");
  fprintf(g_out, "|---:|---:|---:|---:|---:|---:|\n");
  fprintf(g_out, "| %d | %.1f | %.1f | %.1f | %.1f | %.1f |%s\n\n", n,
          Median(us), Percentile(us, 0.1), Percentile(us, 0.9), cpu_us,
          round_trip, misses ? " (bad readings!)" : "");
  misses.Report("unpaced pty");
  if (Median(us) > kMaxCallMs * 1000)
    Problem("unpaced pty: a call took %.1f ms (median), more than %g ms",
            Median(us) / 1000, kMaxCallMs);
}

void Parallel(bool quick) {
  const int baud = 9600;
  const int rounds = quick ? 2 : 10;
  fprintf(g_out,
          "## Ports read at the same time, one thread each, %d bit/s, "
          "%d ms turnaround\n\n",
          baud, kTurnaroundMs);
  fprintf(g_out, "| ports | wall per reading (ms) | against one port |\n");
  fprintf(g_out, "|---:|---:|---:|\n");
  double one = 0;
  for (int ports : {1, 2, 4, 8, 16, 32}) {
    std::vector<std::unique_ptr<Sim>> sims;
    for (int i = 0; i < ports; ++i)
      sims.push_back(std::make_unique<Sim>(baud, kTurnaroundMs));
    std::vector<Misses> misses(ports);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < ports; ++i)
      threads.emplace_back([&, i] {
        for (int r = 0; r < rounds; ++r) ReadOnce(*sims[i], baud, &misses[i]);
      });
    for (std::thread& t : threads) t.join();
    const double per = Ms(Clock::now() - t0) / rounds;
    if (ports == 1) one = per;
    Misses all;
    for (const Misses& m : misses) all += m;
    fprintf(g_out, "| %d | %.2f | %.3f |%s\n", ports, per, per / one,
            all ? " (bad readings!)" : "");
    char what[64];
    snprintf(what, sizeof what, "%d ports at once", ports);
    all.Report(what);
    CheckWall(what, per, FloorMs(baud));
  }
  fprintf(g_out, "\n");
}

std::string Machine() {
  utsname u;
  uname(&u);
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  char text[512];
  snprintf(text, sizeof text, "%s %s, %ld cores%s%s", u.sysname, u.machine,
           sysconf(_SC_NPROCESSORS_ONLN), cpu.empty() ? "" : ", ", cpu.c_str());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else {
      fprintf(
          stderr,
          "usage: dlt645_bench [--quick] [--only speeds|overhead|parallel]\n");
      return 2;
    }
  }
  // The library writes its attribution line on every call; the tables go
  // to the original standard output.
  g_out = DivertLibraryOutput();
  fprintf(g_out, "Machine: %s%s\n\n", Machine().c_str(),
          quick ? " (quick pass)" : "");
  if (only.empty() || only == "speeds") Speeds(quick);
  if (only.empty() || only == "overhead") Overhead(quick);
  if (only.empty() || only == "parallel") Parallel(quick);
  fflush(g_out);
  for (const std::string& p : g_problems)
    fprintf(stderr, "dlt645_bench: %s\n", p.c_str());
  return g_problems.empty() ? 0 : 1;
}
