// SPDX-License-Identifier: Apache-2.0
// dlt645_bench: how long a reading takes against the simulator, next to
// what the line itself allows, what it costs in CPU, and how readings on
// many ports at once compare with one; the exchange machine's own time for
// an exchange, without a line; then the public API: an exchange on a
// context kept open against a readItem645 call, and the three-phase set
// of one meter read as a list, from a meter that answers blocks and from
// one that refuses them; and the search for the meters of a bus,
// dlt645_scan on buses of 1, 8 and 32 meters; what a pause before each
// request costs a cycle, and what retries win back from a meter that drops
// requests; and how far a meter's clock offset is found from the truth.
//
//   dlt645_bench [--quick]
//                [--only
//                speeds|overhead|parallel|machine|context|list|refused|scan|
//                paced|retries|clock]
//
// Prints Markdown tables, the goals beside the figures. Machines are noisy,
// so the figures are not judged against the goals; but it exits 1, each
// reason on standard error, when a reading fails or returns another value
// than the simulator's, when a figure is absurd (a reading ten times as
// slow as the line allows, one call on an unpaced line costing more than
// 50 ms), or when a list takes other exchanges than its plan: 9 for the
// three-phase set from a meter that answers blocks, from one that refuses
// them 5 refused block requests in the first cycle and none after; or
// when a scan finds other meters than the bus holds, or takes other probes
// than its plan. The quick pass runs with the tests.
#include <poll.h>
#include <pty.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dlt645.h"
#include "dlt645api.h"
#include "exchange_machine.h"
#include "meter.h"
#include "progs_clock.h"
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

// User plus system time of the calling thread. The thread's CPU clock,
// not getrusage(): that one is brought up to date only when the thread
// sleeps or at a timer tick, so calls that never sleep would show none.
double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
}

// A simulated meter on its own pty, paced at `baud` (0: unpaced). With
// `record`, the line keeps every request.
struct Sim {
  Sim(int baud, int delay_ms, bool refuse_blocks = false, bool record = false,
      bool clear_inpck = true)
      : meter(Options(delay_ms, refuse_blocks)),
        line(meter.Responder(), Line(baud, record, clear_inpck)) {}
  Sim(int baud, const dlt645sim::MeterOptions& options)
      : meter(options), line(meter.Responder(), Line(baud, true, true)) {}
  static dlt645sim::MeterOptions Options(int delay_ms, bool refuse_blocks) {
    dlt645sim::MeterOptions o;
    o.delay_ms = delay_ms;
    o.refuse_blocks = refuse_blocks;
    return o;
  }
  static dlt645sim::LineOptions Line(int baud, bool record, bool clear_inpck) {
    dlt645sim::LineOptions o;
    o.baud = baud;
    o.record = record;
    o.clear_inpck = clear_inpck;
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

// ---------------------------------------------------------------------------
// The public API: a context kept open, lists of one meter.

// The simulator's default wake-up bytes before each reply: the trace shows
// a received frame from its start byte, the line carries these too.
constexpr int kMeterPreamble = 4;

// A context of the public API on a simulated line, with what its trace saw:
// characters sent (from the first wake-up byte) and received (from the
// start byte), and the frames received.
struct Context {
  Context(Sim& sim, int baud, bool trace) : ctx(dlt645_new(sim.line.path())) {
    if (ctx == nullptr) return;
    dlt645_set_baud(ctx, baud);
    if (trace) dlt645_set_trace(ctx, Count, this);
    rc = dlt645_connect(ctx);
  }
  ~Context() { dlt645_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  bool ok() const { return ctx != nullptr && rc == DLT645_OK; }

  static void Count(void* user, int sent, const unsigned char*, size_t len) {
    Context* c = static_cast<Context*>(user);
    if (sent) {
      c->sent += long(len);
    } else {
      c->received += long(len);
      ++c->replies;
    }
  }

  dlt645_ctx* ctx;
  int rc = DLT645_ENOTCONN;
  long sent = 0, received = 0, replies = 0;
};

constexpr char kMeterAddress[] = "000000000001";  // the simulator's default

// A value as the API returned it, against the simulator's text for it.
bool ValueRight(Sim& sim, uint32_t di, const dlt645_value& v) {
  return v.error == DLT645_OK && v.di == di && v.name != nullptr &&
         sim.meter.Value(v.name) == v.text;
}

// The identifier a recorded request asks for (DI0 first after the length,
// each byte with the line offset 0x33).
uint32_t RequestDi(const dlt645sim::Request& r) {
  if (r.frame.size() < 14) return 0;
  uint32_t di = 0;
  for (int i = 3; i >= 0; --i) di = di << 8 | uint8_t(r.frame[10 + i] - 0x33);
  return di;
}

// A goal under a table, for the reader; never judged (machines are noisy).
// The quick pass runs on other lines than the goals name, so it has none.
bool g_quick = false;
void Goal(const char* what, double figure, double limit) {
  if (g_quick) return;
  fprintf(g_out, "Goal: %s at most %g: %.3f, %s.\n\n", what, limit, figure,
          figure <= limit ? "met" : "missed");
}

// One way of getting a reading (or of doing the part of one that a path
// leaves out), timed call by call.
struct Path {
  Path(const char* w, std::function<bool()> c) : what(w), call(std::move(c)) {}
  const char* what;
  std::function<bool()> call;  // false: a failed or wrong reading
  std::vector<double> us;
  double cpu_ms = 0;
  int bad = 0;
};

void KeptOpen(bool quick) {
  // Each path on its own meter, in alternating rounds, so that a slow
  // spell of the machine falls on all of them.
  Sim legacy(0, 0), api(0, 0), reopened(0, 0);
  // The simulator resets the line's settings after each request so that
  // readItem645's next opening changes a flag (a pty refuses the very same
  // settings again); a kept-open context does not need that, and without it
  // the simulator's part of an exchange is smaller.
  Sim plain(0, 0, false, false, false);
  Context c(api, 9600, false), cp(plain, 9600, false),
      cr(reopened, 9600, false);
  if (!c.ok() || !cp.ok() || !cr.ok()) {
    Problem("kept-open context: cannot connect");
    return;
  }
  const uint32_t di = 0x02010100;  // voltage A
  dlt645_value v;
  auto read_on = [&](Sim& sim, Context& ctx) {
    return dlt645_read(ctx.ctx, g_address, di, &v, 1) == 1 &&
           ValueRight(sim, di, v);
  };
  Misses misses;
  int parity = 0;
  Path paths[] = {
      {"readItem645 (open, configure, exchange, close)",
       [&] {
         Misses m;
         ReadOnce(legacy, 9600, &m);
         misses += m;
         return !m;
       }},
      {"dlt645_read, one identifier, context kept open",
       [&] { return read_on(api, c); }},
      {"the same, the simulator not resetting the settings per request",
       [&] { return read_on(plain, cp); }},
      // Alternating the parity makes the pty take the settings each time.
      {"dlt645_connect again alone (close, open, configure)",
       [&] {
         dlt645_set_parity(cr.ctx, parity++ % 2 ? 'O' : 'E');
         return dlt645_connect(cr.ctx) == DLT645_OK;
       }},
  };
  const int rounds = quick ? 4 : 50, per_round = 100;
  const int n = rounds * per_round;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up
    for (Path& p : paths) {
      const double cpu0 = ThreadCpuMs();
      for (int i = 0; i < per_round; ++i) {
        const auto t0 = Clock::now();
        const bool ok = p.call();
        const double us = Ms(Clock::now() - t0) * 1000;
        if (r < 0) continue;
        p.us.push_back(us);
        p.bad += !ok;
      }
      if (r >= 0) p.cpu_ms += ThreadCpuMs() - cpu0;
    }
  }
  const double round_trip = PtyRoundTripUs(n);
  const double one_call = Median(paths[0].us);
  fprintf(g_out,
          "## One exchange on a kept-open context against one readItem645 "
          "call, unpaced pty\n\n");
  fprintf(g_out,
          "| path | calls | median (µs) | 10th percentile (µs) | 90th "
          "percentile (µs) | caller's CPU, mean (µs) | median against "
          "readItem645 |\n");
  fprintf(g_out, "|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Path& p : paths) {
    fprintf(g_out, "| %s | %d | %.1f | %.1f | %.1f | %.1f | %.3f |%s\n", p.what,
            n, Median(p.us), Percentile(p.us, 0.1), Percentile(p.us, 0.9),
            p.cpu_ms * 1000 / n, Median(p.us) / one_call,
            p.bad ? " (bad readings!)" : "");
  }
  fprintf(g_out,
          "| pty round trip alone (a byte each way) | %d | %.1f | | | | "
          "%.3f |\n\n",
          n, round_trip, round_trip / one_call);
  Goal("a kept-open exchange against one readItem645 call (medians)",
       Median(paths[1].us) / one_call, 0.5);
  misses.Report("readItem645 beside a kept-open context");
  for (const Path& p : paths) {
    if (p.bad) Problem("%s: %d calls failed or wrong", p.what, p.bad);
    if (Median(p.us) > kMaxCallMs * 1000)
      Problem("%s: a call took %.1f ms (median), more than %g ms", p.what,
              Median(p.us) / 1000, kMaxCallMs);
  }
}

// ---------------------------------------------------------------------------
// The exchange machine alone: its own time for one exchange, without a line
// (the request taken at once, the reply arriving in reads of a given size),
// beside the parser's for the same bytes fed at once. What a blocking
// exchange or an event loop adds on top of the line's time.

// The voltage reply of the simulator's default meter, wake-up bytes first.
std::vector<uint8_t> MachineReply() {
  std::vector<uint8_t> f(kMeterPreamble, 0xFE);
  const uint8_t body[] = {0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68,
                          0x91, 0x06, 0x33, 0x34, 0x34, 0x35, 0x33, 0x56};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    f.push_back(b);
    sum = uint8_t(sum + b);
  }
  f.push_back(sum);
  f.push_back(0x16);
  return f;
}

dlt645::Question MachineQuestion() {
  dlt645::Question q = {};
  const uint8_t addr[6] = {0x01, 0, 0, 0, 0, 0};
  const uint8_t di[4] = {0x00, 0x01, 0x01, 0x02};
  memcpy(q.addr, addr, sizeof addr);
  q.function = 0x11;
  q.match_function = true;
  q.di_len = 4;
  memcpy(q.di, di, sizeof di);
  q.max_data_len = 116;
  q.min_data_len = 4;
  q.hunt_on = true;
  q.check_end = true;
  return q;
}

// One exchange through the machine, the reply in reads of `chunk` bytes
// (its clock a millisecond on per read): whether it ended with the reply.
bool MachineExchange(const std::vector<uint8_t>& reply, size_t chunk,
                     dlt645::ReplyParser* parser) {
  using namespace dlt645;
  static const uint8_t request[20] = {0xFE, 0xFE, 0xFE, 0xFE, 0x68};
  reply_begin(parser, MachineQuestion());
  ExchangeSettings settings = {{500, 50, 1000000, 0}, 0, true};
  ExchangeMachine m;
  int64_t now = 1;
  size_t at = 0;
  exchange_begin(&m, request, int(sizeof request), parser, settings, nullptr,
                 now);
  while (!exchange_done(&m)) {
    const ExchangeNext& w = exchange_want(&m);
    switch (w.what) {
      case ExchangeWant::discard:
        exchange_discarded(&m, now);
        break;
      case ExchangeWant::write:
        exchange_written(&m, w.len, now);
        break;
      case ExchangeWant::drain:
        exchange_drained(&m, now);
        break;
      case ExchangeWant::read: {
        const size_t n = std::min(chunk, reply.size() - at);
        exchange_arrived(&m, reply.data() + at, int(n), ++now);
        at += n;
        break;
      }
      case ExchangeWant::wait_input:
        exchange_readable(&m, now);
        break;
      default:
        exchange_waited(&m, now);
        break;
    }
  }
  return exchange_result(&m).status == ExchangeStatus::ok;
}

void MachineAlone(bool quick) {
  const std::vector<uint8_t> reply = MachineReply();
  const int n = quick ? 2000 : 200000;
  dlt645::ReplyParser parser;
  struct Row {
    const char* what;
    size_t chunk;  // 0: the parser alone, all bytes at once
    double ns = 0;
  } rows[] = {{"the parser alone, the reply at once", 0},
              {"the machine, the reply in one read", reply.size()},
              {"the machine, reads of 4 bytes", 4},
              {"the machine, a byte a read", 1}};
  bool bad = false;
  for (Row& r : rows) {
    std::vector<double> per;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < n / 5; ++i) {
        if (r.chunk == 0) {
          reply_begin(&parser, MachineQuestion());
          int used = 0;
          bad |= dlt645::reply_feed(&parser, reply.data(), int(reply.size()),
                                    &used) != dlt645::RxStatus::done;
        } else {
          bad |= !MachineExchange(reply, r.chunk, &parser);
        }
      }
      per.push_back(Ms(Clock::now() - t0) * 1e6 / (n / 5));
    }
    r.ns = Median(per);
  }
  const double round_trip_us = PtyRoundTripUs(quick ? 200 : 2000);
  fprintf(g_out,
          "## The exchange machine alone: one exchange without a line "
          "(%zu-byte reply)\n\n",
          reply.size());
  fprintf(g_out, "| path | exchanges | ns per exchange (median of 5) |\n");
  fprintf(g_out, "|---|---:|---:|\n");
  for (const Row& r : rows)
    fprintf(g_out, "| %s | %d | %.0f |\n", r.what, n, r.ns);
  fprintf(g_out, "| pty round trip alone (a byte each way) | | %.0f |\n\n",
          round_trip_us * 1000);
  Goal(
      "the machine's time for an exchange in one read against a pty round "
      "trip",
      rows[1].ns / (round_trip_us * 1000), 0.02);
  if (bad) Problem("the exchange machine: a reply not taken");
}

// The standard three-phase set of one meter.
constexpr uint32_t kThreePhaseSet[] = {
    0x02010100, 0x02010200, 0x02010300,              // voltage A, B, C
    0x02020100, 0x02020200, 0x02020300,              // current A, B, C
    0x02030000, 0x02030100, 0x02030200, 0x02030300,  // active power, total
    0x02040000, 0x02040100, 0x02040200, 0x02040300,  // reactive power, total
    0x02060000, 0x02060100, 0x02060200, 0x02060300,  // power factor, total
    0x02800002,                                      // frequency
    0x00000000, 0x00010000, 0x00020000,  // combined, forward, reverse energy
};
constexpr int kSetSize = int(sizeof kThreePhaseSet / sizeof kThreePhaseSet[0]);
// From a meter that answers blocks: one exchange for each of the voltage,
// current, active power, reactive power and power factor blocks; the
// frequency and each energy total alone (no block holds two of them).
constexpr int kSetBlocks = 5;
constexpr int kSetExchanges = kSetBlocks + 1 + 3;

// Exchanges and characters of some reads, wall time, and what the
// simulator saw of them.
struct Tally {
  unsigned long exchanges = 0;  // dlt645_exchanges()
  long chars = 0;  // both ways, the wake-up bytes of both sides included
  double wall_ms = 0;
  int bad = 0;             // values that failed or came back wrong
  long requests = 0;       // as the simulator recorded them
  long request_chars = 0;  // the same, preamble included
  long sent = 0;           // characters the trace showed sent
  long replies = 0;        // frames the trace showed received
  int block_requests = 0;  // requests for a block

  double LineMs(int baud) const {
    return double(chars) * kBitsPerChar * 1000.0 / baud;
  }
  double FloorMs(int baud, int turnaround_ms) const {
    return LineMs(baud) + double(exchanges) * turnaround_ms;
  }
};

// Runs `reads` (returning how many values were bad) and tallies it.
template <typename Reads>
Tally Measure(Sim& sim, Context& c, Reads reads) {
  const unsigned long x0 = dlt645_exchanges(c.ctx);
  const long s0 = c.sent, r0 = c.received, f0 = c.replies;
  const size_t q0 = sim.line.request_count();
  Tally t;
  const auto t0 = Clock::now();
  t.bad = reads();
  t.wall_ms = Ms(Clock::now() - t0);
  t.exchanges = dlt645_exchanges(c.ctx) - x0;
  t.sent = c.sent - s0;
  t.replies = c.replies - f0;
  t.chars = t.sent + (c.received - r0) + t.replies * kMeterPreamble;
  const std::vector<dlt645sim::Request> requests = sim.line.requests();
  for (size_t i = q0; i < requests.size(); ++i) {
    ++t.requests;
    t.request_chars += long(requests[i].raw.size());
    t.block_requests += dlt645_is_block(RequestDi(requests[i]));
  }
  return t;
}

// Problems with a tally: values, the accounting the floor rests on (every
// exchange one request and one reply, the characters the trace counted
// those the simulator took), the expected exchanges and block requests
// (negative: any), and an absurd wall time.
void CheckTally(const char* what, const Tally& t, int baud, int turnaround_ms,
                long exchanges, int block_requests) {
  if (t.bad) Problem("%s: %d values failed or wrong", what, t.bad);
  if (t.requests != long(t.exchanges) || t.replies != long(t.exchanges) ||
      t.request_chars != t.sent)
    Problem(
        "%s: %lu exchanges, but the simulator took %ld requests (%ld "
        "characters, the trace %ld) and the trace saw %ld replies",
        what, t.exchanges, t.requests, t.request_chars, t.sent, t.replies);
  if (exchanges >= 0 && long(t.exchanges) != exchanges)
    Problem("%s: %lu exchanges, not %ld", what, t.exchanges, exchanges);
  if (block_requests >= 0 && t.block_requests != block_requests)
    Problem("%s: %d block requests, not %d", what, t.block_requests,
            block_requests);
  CheckWall(what, t.wall_ms, t.FloorMs(baud, turnaround_ms));
}

int ReadSetOneByOne(Sim& sim, Context& c) {
  int bad = 0;
  for (uint32_t di : kThreePhaseSet) {
    dlt645_value v;
    if (dlt645_read(c.ctx, kMeterAddress, di, &v, 1) != 1 ||
        !ValueRight(sim, di, v))
      ++bad;
  }
  return bad;
}

int ReadSetAsList(Sim& sim, Context& c) {
  dlt645_value v[kSetSize];
  const int got =
      dlt645_read_list(c.ctx, kMeterAddress, kThreePhaseSet, kSetSize, v);
  int bad = 0;
  for (int i = 0; i < kSetSize; ++i)
    bad += !ValueRight(sim, kThreePhaseSet[i], v[i]);
  return got == kSetSize || bad > 0 ? bad : kSetSize - got;
}

// Line speed and turnaround of the list tables: the bus of a concentrator;
// the quick pass takes a fast line to stay short.
struct ListLine {
  int baud, turnaround_ms;
};
ListLine ListBus(bool quick) {
  return quick ? ListLine{115200, 5} : ListLine{2400, 20};
}

// One exchange per value, once per run: the measure of the list tables.
const Tally& OnePerValue(bool quick) {
  static bool done = false;
  static Tally t;
  if (done) return t;
  done = true;
  const ListLine bus = ListBus(quick);
  Sim sim(bus.baud, bus.turnaround_ms, false, true);
  Context c(sim, bus.baud, true);
  if (!c.ok()) {
    Problem("one value per exchange: cannot connect (%s)",
            dlt645_error_name(c.rc));
    return t;
  }
  t = Measure(sim, c, [&] { return ReadSetOneByOne(sim, c); });
  CheckTally("one value per exchange", t, bus.baud, bus.turnaround_ms, kSetSize,
             0);
  return t;
}

void ListRow(const char* what, const Tally& t, const ListLine& bus) {
  const double floor = t.FloorMs(bus.baud, bus.turnaround_ms);
  fprintf(g_out, "| %s | %lu | %ld | %.1f | %.1f | %.1f | %.4f |%s\n", what,
          t.exchanges, t.chars, t.LineMs(bus.baud), floor, t.wall_ms,
          t.wall_ms / floor, t.bad ? " (bad readings!)" : "");
}

void List(bool quick) {
  const ListLine bus = ListBus(quick);
  const Tally& single = OnePerValue(quick);
  Sim sim(bus.baud, bus.turnaround_ms, false, true);
  Context c(sim, bus.baud, true);
  if (!c.ok()) {
    Problem("list: cannot connect (%s)", dlt645_error_name(c.rc));
    return;
  }
  const Tally list = Measure(sim, c, [&] { return ReadSetAsList(sim, c); });
  CheckTally("list from a meter that answers blocks", list, bus.baud,
             bus.turnaround_ms, kSetExchanges, kSetBlocks);

  fprintf(g_out,
          "## The three-phase set of one meter (%d values), %d bit/s, %d ms "
          "turnaround\n\n",
          kSetSize, bus.baud, bus.turnaround_ms);
  fprintf(g_out,
          "| read | exchanges | characters | their line time (ms) | floor, "
          "with turnarounds (ms) | wall (ms) | wall / floor |\n");
  fprintf(g_out, "|---|---:|---:|---:|---:|---:|---:|\n");
  ListRow("one dlt645_read per value", single, bus);
  ListRow("dlt645_read_list, meter answers blocks", list, bus);
  const double fs = single.FloorMs(bus.baud, bus.turnaround_ms);
  const double fl = list.FloorMs(bus.baud, bus.turnaround_ms);
  fprintf(g_out,
          "| list against one per value | %.3f | %.3f | %.3f | %.3f | "
          "%.3f | |\n\n",
          double(list.exchanges) / double(single.exchanges),
          double(list.chars) / double(single.chars),
          list.LineMs(bus.baud) / single.LineMs(bus.baud), fl / fs,
          list.wall_ms / single.wall_ms);
  Goal(
      "the list's line time (with turnarounds) against one exchange per "
      "value",
      fl / fs, 0.5);
  Goal("the list's wall time against the floor of its exchanges",
       list.wall_ms / fl, 1.05);
}

void Refused(bool quick) {
  const ListLine bus = ListBus(quick);
  const Tally& single = OnePerValue(quick);
  const double single_floor = single.FloorMs(bus.baud, bus.turnaround_ms);
  Sim sim(bus.baud, bus.turnaround_ms, true, true);
  Context c(sim, bus.baud, true);
  if (!c.ok()) {
    Problem("refusing meter: cannot connect (%s)", dlt645_error_name(c.rc));
    return;
  }
  fprintf(g_out,
          "## A meter that refuses blocks: the same %d values, cycle after "
          "cycle on one context, %d bit/s, %d ms turnaround\n\n",
          kSetSize, bus.baud, bus.turnaround_ms);
  fprintf(g_out,
          "| cycle | exchanges | block requests (refused) | characters | "
          "floor (ms) | wall (ms) | wall / floor | wall / floor of one "
          "exchange per value |\n");
  fprintf(g_out, "|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  double later = 0;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    const Tally t = Measure(sim, c, [&] { return ReadSetAsList(sim, c); });
    const double floor = t.FloorMs(bus.baud, bus.turnaround_ms);
    fprintf(g_out, "| %d | %lu | %d | %ld | %.1f | %.1f | %.4f | %.4f |%s\n",
            cycle, t.exchanges, t.block_requests, t.chars, floor, t.wall_ms,
            t.wall_ms / floor, t.wall_ms / single_floor,
            t.bad ? " (bad readings!)" : "");
    char what[64];
    snprintf(what, sizeof what, "refusing meter, cycle %d", cycle);
    // The first cycle tries each block once; later ones none.
    const bool first = cycle == 1;
    CheckTally(what, t, bus.baud, bus.turnaround_ms,
               kSetSize + (first ? kSetBlocks : 0), first ? kSetBlocks : 0);
    if (cycle > 1) later = std::max(later, t.wall_ms / single_floor);
  }
  fprintf(g_out, "\n");
  Goal(
      "the slower of cycles 2 and 3 against the floor of one exchange per "
      "value",
      later, 1.05);
}

// ---------------------------------------------------------------------------
// Paced buses and retries.

// The list of the three-phase set, cycle after cycle on one context, with
// a pause before each request: what the pause costs a cycle.
void Paced(bool quick) {
  const ListLine bus = ListBus(quick);
  const int cycles = quick ? 1 : 5;
  fprintf(g_out,
          "## Paced requests: the three-phase set (%d values, %d exchanges) "
          "as a list, %d bit/s, %d ms turnaround, median of %d cycles\n\n",
          kSetSize, kSetExchanges, bus.baud, bus.turnaround_ms, cycles);
  fprintf(g_out,
          "| pause_ms | wall per cycle (ms) | added to pause 0 (ms) | added "
          "per exchange (ms) |\n|---:|---:|---:|---:|\n");
  double base = 0;
  const std::vector<int> pauses =
      quick ? std::vector<int>{0, 50} : std::vector<int>{0, 50, 100, 200};
  for (int pause : pauses) {
    Sim sim(bus.baud, bus.turnaround_ms, false, true);
    Context c(sim, bus.baud, true);
    if (!c.ok()) {
      Problem("paced: cannot connect (%s)", dlt645_error_name(c.rc));
      return;
    }
    dlt645_set_pause(c.ctx, pause);
    std::vector<double> wall;
    for (int i = 0; i < cycles; ++i) {
      const Tally t = Measure(sim, c, [&] { return ReadSetAsList(sim, c); });
      if (t.bad)
        Problem("paced %d ms: %d values failed or wrong", pause, t.bad);
      wall.push_back(t.wall_ms);
    }
    const double w = Median(wall);
    if (pause == 0) base = w;
    fprintf(g_out, "| %d | %.1f | %.1f | %.1f |\n", pause, w, w - base,
            (w - base) / kSetExchanges);
    // Every request but the context's first waits the pause after the
    // reply before it (the first of a cycle after the last of the one
    // before).
    if (pause > 0 && w - base < 0.9 * pause * (kSetExchanges - 1))
      Problem("paced %d ms: a cycle took only %.1f ms more than unpaced", pause,
              w - base);
  }
  fprintf(g_out, "\n");
}

// A meter that drops a share of the requests it gets (no answer at all),
// read cycle after cycle as a list: what the retries win back and cost.
void Retries(bool quick) {
  const ListLine bus = ListBus(quick);
  const int cycles = quick ? 5 : 40;
  constexpr double kDropped = 0.1;
  constexpr int kFirstByteMs = 200;
  fprintf(g_out,
          "## Retries: a meter that drops %.0f %% of the requests, the "
          "three-phase set as a list for %d cycles, %d bit/s, %d ms "
          "turnaround, first-byte timeout %d ms\n\n",
          kDropped * 100, cycles, bus.baud, bus.turnaround_ms, kFirstByteMs);
  fprintf(g_out,
          "| retries | values read | exchanges per cycle | wall per cycle "
          "(ms) |\n|---:|---:|---:|---:|\n");
  for (int retries : {0, 1, 2}) {
    dlt645sim::MeterOptions o;
    o.delay_ms = bus.turnaround_ms;
    o.faults = {dlt645sim::Fault::silence};
    o.fault_rate = kDropped;
    o.seed = 645;
    Sim sim(bus.baud, o);
    Context c(sim, bus.baud, true);
    if (!c.ok()) {
      Problem("retries: cannot connect (%s)", dlt645_error_name(c.rc));
      return;
    }
    dlt645_set_timeouts(c.ctx, kFirstByteMs, kFirstByteMs, 3000);
    dlt645_set_retries(c.ctx, retries);
    long read = 0;
    unsigned long exchanges = 0;
    double wall = 0;
    for (int i = 0; i < cycles; ++i) {
      dlt645_value v[kSetSize];
      const unsigned long x0 = dlt645_exchanges(c.ctx);
      const auto t0 = Clock::now();
      dlt645_read_list(c.ctx, kMeterAddress, kThreePhaseSet, kSetSize, v);
      wall += Ms(Clock::now() - t0);
      exchanges += dlt645_exchanges(c.ctx) - x0;
      for (int k = 0; k < kSetSize; ++k) {
        if (v[k].error != DLT645_OK) continue;
        if (!ValueRight(sim, kThreePhaseSet[k], v[k]))
          Problem("retries %d: a wrong value", retries);
        ++read;
      }
    }
    const long asked = long(cycles) * kSetSize;
    fprintf(g_out, "| %d | %ld of %ld (%.1f %%) | %.1f | %.1f |\n", retries,
            read, asked, 100.0 * double(read) / double(asked),
            double(exchanges) / cycles, wall / cycles);
  }
  fprintf(g_out, "\n");
}

// ---------------------------------------------------------------------------
// Meter clocks.

// A simulated meter whose clock is off by a known amount, read again and
// again: how far the offset found (the meter's local time + 0.5 s, minus
// the real time at the midpoint of the time's exchange) lies from it. The
// meter's seconds are whole, so the error spreads over about ±0.5 s.
void ClockOffset(bool quick) {
  const ListLine bus = ListBus(quick);
  constexpr double kOffset = 30.25;
  const int reads = quick ? 4 : 40;
  fprintf(g_out,
          "## Meter clock offset: a meter %.2f s ahead, %d reads, %d bit/s, "
          "%d ms turnaround\n\n",
          kOffset, reads, bus.baud, bus.turnaround_ms);
  fprintf(g_out,
          "| edition | mean error (s) | largest error (s) | exchanges per "
          "read |\n|---|---:|---:|---:|\n");
  // The local time's distance from UTC, taken while no simulator runs:
  // the meter's fields are then turned into a time with timegm(), which,
  // unlike mktime(), leaves the C library's time zone state alone while
  // the simulated meter reads its clock on the line's thread.
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const long utc_offset = local.tm_gmtoff;
  for (int edition : {DLT645_EDITION_2007, DLT645_EDITION_1997}) {
    dlt645sim::MeterOptions o;
    o.delay_ms = bus.turnaround_ms;
    o.clock_offset_s = kOffset;
    if (edition == DLT645_EDITION_1997) o.edition = dlt645::Edition::e1997;
    Sim sim(bus.baud, o);
    Context c(sim, bus.baud, false);
    if (!c.ok()) {
      Problem("clock: cannot connect (%s)", dlt645_error_name(c.rc));
      return;
    }
    dlt645_set_edition(c.ctx, edition);
    double sum = 0, worst = 0;
    int got = 0;
    const unsigned long x0 = dlt645_exchanges(c.ctx);
    for (int i = 0; i < reads; ++i) {
      dlt645_clock clock;
      if (dlt645_read_clock(c.ctx, kMeterAddress, &clock) != DLT645_OK) {
        Problem("clock: a read failed");
        continue;
      }
      struct tm tm = progs::ClockTm(clock);
      const double error =
          progs::ClockOffset(timegm(&tm) - utc_offset, clock) - kOffset;
      sum += error;
      worst = std::max(worst, std::fabs(error));
      ++got;
      // Spread the reads over the second.
      std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
    if (got == 0) continue;
    fprintf(g_out, "| %d | %+.3f | %.3f | %.1f |\n", edition, sum / got, worst,
            double(dlt645_exchanges(c.ctx) - x0) / got);
    if (worst > 1.5) Problem("clock: an offset %.3f s off", worst);
  }
  fprintf(g_out, "\n");
}

// ---------------------------------------------------------------------------
// Finding the meters of a bus.

// The scan's timeouts on a 9600 bit/s bus. The first byte of a reply comes
// after the meter's turnaround (20 ms here, tens of ms for most meters);
// on the pty the request's own line time (about 23 ms for a read) falls
// in that wait too, so 100 ms leaves half of it to spare. Characters come
// 1.15 ms apart at 9600 bit/s, so a byte gap of 100 ms is ample even
// through a serial server; no longer than the first-byte timeout, since
// after a probe that drew no reply or a broken one, the next probe that a
// late reply could seem to answer waits for a quiet line of that long.
// The bound is that wait, the request and the first-byte wait, with room
// for the reply.
constexpr int kScanFirstByteMs = 100;
constexpr int kScanGapMs = 100;
constexpr int kScanBoundMs = 500;
constexpr int kScanBusBaud = 9600;
constexpr uint32_t kScanSeed = 645;
constexpr int kAddrBytes = 6;
constexpr int kBcdValues = 100;  // 00 to 99 in one address byte

// Addresses of a bus of `n` meters (line order, lowest byte first), the
// same for every run, the first ones of a bigger bus those of a smaller.
// A bus gets its meters from a delivery batch or two, numbered by the
// maker with the batch in the high digits, so addresses share their high
// digits and differ in the low ones, drawn at random: a batch is spread
// over many sites. The low byte (the last two digits) is what the search
// tries first; with 32 meters over its 100 values, some share it (as
// nearly always with 32 random draws), with 8 it may not. So that every
// bus of several meters makes the search descend, every fourth meter
// takes the low byte of one before it, and every eighth its two low bytes
// (the search then descends twice). mt19937's output is the same with
// every standard library, unlike its distributions.
std::vector<dlt645sim::Bytes> ScanAddresses(int n) {
  std::mt19937 gen(kScanSeed);
  auto digits = [&](int count) {
    std::string d;
    for (int i = 0; i < count; ++i) d += char('0' + gen() % 10);
    return d;
  };
  const std::string batches[] = {digits(6), digits(6)};
  std::vector<dlt645sim::Bytes> out;
  while (int(out.size()) < n) {
    const int k = int(out.size());
    dlt645sim::Bytes a;
    dlt645sim::ParseAddress(batches[k >= 16] + digits(6), &a);
    const int shared = k % 8 == 7 ? 2 : k % 4 == 3 ? 1 : 0;
    if (shared > 0) {
      const dlt645sim::Bytes& other = out[gen() % k];
      std::copy(other.begin(), other.begin() + shared, a.begin());
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// What the search should cost for these addresses: one probe to the
// wildcard; where several meters answer, 100 probes of a byte for the
// wildcard and for every prefix of low bytes that several addresses share
// (each a collision); one confirming read per meter.
struct ScanPlan {
  long probes = 1;
  long collisions = 0;
};
void PlanSearch(const std::vector<dlt645sim::Bytes>& meters, int at,
                ScanPlan* plan) {
  plan->probes += kBcdValues;
  for (int v = 0; v < kBcdValues; ++v) {
    std::vector<dlt645sim::Bytes> fit;
    for (const dlt645sim::Bytes& a : meters)
      if (a[at] == ((v / 10) << 4 | v % 10)) fit.push_back(a);
    if (fit.size() == 1) ++plan->probes;  // the confirming read
    if (fit.size() < 2 || at + 1 >= kAddrBytes) continue;
    ++plan->collisions;
    PlanSearch(fit, at + 1, plan);
  }
}
ScanPlan PlanScan(const std::vector<dlt645sim::Bytes>& meters) {
  ScanPlan plan;
  if (meters.size() == 1) ++plan.probes;
  if (meters.size() < 2) return plan;
  ++plan.collisions;
  PlanSearch(meters, 0, &plan);
  return plan;
}

// Characters both ways as the scan's context saw them, and as the
// simulated line carried them.
struct ScanCount {
  // The trace: characters sent (from the first wake-up byte) and
  // received (each frame from its start byte).
  long sent = 0, received = 0;
  long silent = 0;      // probes that drew no frame at all
  bool heard = true;    // of the latest probe
  long collisions = 0;  // DLT645_SCAN_COLLISION events
  // The simulated line, on its own thread: requests taken with their
  // wake-up bytes, and what the meters sent back (collisions as one).
  std::atomic<long> line_requests{0}, line_sent{0};

  static void Trace(void* user, int sent, const unsigned char*, size_t len) {
    ScanCount* c = static_cast<ScanCount*>(user);
    if (sent) {
      c->silent += !c->heard;
      c->heard = false;
      c->sent += long(len);
    } else {
      c->heard = true;
      c->received += long(len);
    }
  }
  static void Event(void* user, int event, const char*) {
    if (event == DLT645_SCAN_COLLISION)
      ++static_cast<ScanCount*>(user)->collisions;
  }
};

// The probe wait dlt645_scan derives from the speed where the first-byte
// timeout is left at its default (scan.cpp): a meter's turnaround, an
// adapter's latency and one character. On the pty the request is taken at
// once and the simulator plays its line time before the reply, which a
// real port spends draining before the wait begins: the bench sets that
// wait plus the line time of a probe (a read with 4 wake-up bytes).
constexpr int kDerivedTurnaroundMs = 20, kDerivedAdapterMs = 16;
constexpr int kProbeRequestChars = 4 + 16;
int DerivedProbeWaitMs(int baud) {
  const int char_us = kBitsPerChar * 1000000 / baud;
  return kDerivedTurnaroundMs + kDerivedAdapterMs + (char_us + 999) / 1000;
}
int PtyProbeWaitMs(int baud) {
  return DerivedProbeWaitMs(baud) +
         (kProbeRequestChars * kBitsPerChar * 1000 + baud - 1) / baud;
}

void ScanBus(int meters, bool quick, bool derived = false) {
  // The quick pass: one meter on a fast line.
  const int baud = quick ? 115200 : kScanBusBaud;
  const int turnaround_ms = quick ? 5 : kTurnaroundMs;
  const std::vector<dlt645sim::Bytes> addresses = ScanAddresses(meters);
  dlt645sim::Bus bus;
  for (const dlt645sim::Bytes& a : addresses) {
    dlt645sim::MeterOptions o;
    o.address = a;
    o.delay_ms = turnaround_ms;
    bus.Add(o);
  }
  ScanCount count;
  dlt645sim::LineOptions lo;
  lo.baud = baud;
  lo.record = false;
  dlt645sim::PtyLine line(
      [&](const dlt645sim::Request& r) {
        count.line_requests += long(r.raw.size());
        dlt645sim::Script s = bus.Respond(r);
        for (const dlt645sim::Step& step : s)
          if (step.kind == dlt645sim::Step::send)
            count.line_sent += long(step.bytes.size());
        return s;
      },
      lo);
  char what[64];
  snprintf(what, sizeof what, "scan of %d meters", meters);
  dlt645_ctx* ctx = dlt645_new(line.path());
  const int first_byte_ms = derived ? PtyProbeWaitMs(baud) : kScanFirstByteMs;
  const int gap_ms = derived ? first_byte_ms : kScanGapMs;
  if (ctx == nullptr || dlt645_set_baud(ctx, baud) != DLT645_OK ||
      dlt645_set_timeouts(ctx, first_byte_ms, gap_ms, kScanBoundMs) !=
          DLT645_OK ||
      dlt645_connect(ctx) != DLT645_OK) {
    Problem("%s: cannot connect", what);
    dlt645_free(ctx);
    return;
  }
  dlt645_set_trace(ctx, ScanCount::Trace, &count);
  const auto t0 = Clock::now();
  const int found = dlt645_scan(ctx, ScanCount::Event, &count);
  const double wall_ms = Ms(Clock::now() - t0);
  count.silent += !count.heard;
  const long probes = long(dlt645_exchanges(ctx));
  dlt645_free(ctx);
  line.stop();

  // Sent: the trace, from the first wake-up byte, checked against what
  // the line took. Received: what the meters sent, as the line counted it.
  // The trace shows each frame from its start byte (the meters' wake-up
  // bytes added here), but not a collision's bytes exactly: a false start
  // is shown as far as it went and the hunt goes on from the byte after
  // its start, so a frame found inside it is shown again, and bytes
  // before a start byte are never shown. Without collisions the two
  // agree.
  const long traced = count.received + (probes - count.silent) * kMeterPreamble;
  const long received = count.line_sent;
  const double line_ms =
      double(count.sent + received) * kBitsPerChar * 1000.0 / baud;
  const ScanPlan plan = PlanScan(addresses);
  fprintf(g_out,
          "| %d | %d | %ld (%ld) | %ld (%ld) | %ld | %.3f | %ld | %ld (%ld) "
          "| %.3f | %.3f |\n",
          meters, found, probes, plan.probes, count.collisions, plan.collisions,
          count.silent, wall_ms / 1000, count.sent, received, traced,
          line_ms / 1000, line_ms / wall_ms);
  if (found != meters) Problem("%s: %d found", what, found);
  if (probes != plan.probes || count.collisions != plan.collisions)
    Problem("%s: %ld probes and %ld collisions, not %ld and %ld", what, probes,
            count.collisions, plan.probes, plan.collisions);
  if (count.sent != count.line_requests)
    Problem("%s: the trace sent %ld characters, the line took %ld", what,
            count.sent, count.line_requests.load());
  if (count.collisions == 0 && traced != received)
    Problem("%s: the trace received %ld characters, the line sent %ld", what,
            traced, received);
  if (wall_ms > double(probes) * kScanBoundMs)
    Problem("%s: %.1f s for %ld probes, more than their bound of %d ms", what,
            wall_ms / 1000, probes, kScanBoundMs);
}

void Scan(bool quick) {
  const int baud = quick ? 115200 : kScanBusBaud;
  fprintf(g_out,
          "## Finding the meters of a bus: dlt645_scan, %d bit/s, %d ms "
          "turnaround, first-byte timeout %d ms, byte gap %d ms\n\n",
          baud, quick ? 5 : kTurnaroundMs, kScanFirstByteMs, kScanGapMs);
  fprintf(g_out,
          "| meters | found | probes (planned) | collisions (planned) | "
          "probes unanswered | wall (s) | characters sent | characters "
          "received (the trace's) | their line time (s) | line time / wall "
          "|\n");
  fprintf(g_out, "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const int sizes[] = {1, 8, 32};
  for (int meters : sizes) {
    if (quick && meters > 1) break;
    ScanBus(meters, quick);
  }
  if (!quick) {
    fprintf(g_out,
            "\nThe same with the probe wait dlt645_scan derives from the "
            "speed (first-byte timeout left at its default): %d ms at %d "
            "bit/s after the request has left, %d ms on the pty, which "
            "takes the request at once; byte gap the same:\n\n",
            DerivedProbeWaitMs(baud), baud, PtyProbeWaitMs(baud));
    fprintf(g_out,
            "| meters | found | probes (planned) | collisions (planned) | "
            "probes unanswered | wall (s) | characters sent | characters "
            "received (the trace's) | their line time (s) | line time / wall "
            "|\n");
    fprintf(g_out, "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int meters : {8, 32}) ScanBus(meters, quick, true);
  }
  const int largest = quick ? 1 : sizes[2];
  fprintf(g_out, "\nThe addresses of the bus of %d", largest);
  if (!quick) fprintf(g_out, " (the first 8 those of the bus of 8)");
  fprintf(g_out, ":");
  for (const dlt645sim::Bytes& a : ScanAddresses(largest))
    fprintf(g_out, " %s", dlt645sim::AddressText(a).c_str());
  fprintf(g_out, ".\n\n");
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
      quick = g_quick = true;
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else {
      fprintf(stderr,
              "usage: dlt645_bench [--quick] [--only "
              "speeds|overhead|parallel|machine|context|list|refused|scan|"
              "paced|retries|clock]\n");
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
  if (only.empty() || only == "machine") MachineAlone(quick);
  if (only.empty() || only == "context") KeptOpen(quick);
  if (only.empty() || only == "list") List(quick);
  if (only.empty() || only == "refused") Refused(quick);
  if (only.empty() || only == "scan") Scan(quick);
  if (only.empty() || only == "paced") Paced(quick);
  if (only.empty() || only == "retries") Retries(quick);
  if (only.empty() || only == "clock") ClockOffset(quick);
  fflush(g_out);
  for (const std::string& p : g_problems)
    fprintf(stderr, "dlt645_bench: %s\n", p.c_str());
  return g_problems.empty() ? 0 : 1;
}
