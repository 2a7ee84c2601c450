// SPDX-License-Identifier: Apache-2.0
// dlt645_soak: many readings in one process, on simulated meters that
// misbehave at random from a seed. It checks the library's promise under
// faults: every success is the simulator's value, every failure is -1.0
// with its message (an abnormal reply fails silently), and no descriptor or
// memory is lost over the run.
//
//   dlt645_soak [--readings N] [--ports N] [--fault-rate SHARE] [--seed N]
//               [--memory no]
//
// Each port has a thread, a simulated meter with an address of its own and
// a symbolic link that stands for the device node: a "gone" fault removes
// the link for one reading (an adapter unplugged), a "hang-up" fault closes
// the pty under the reading, after which the port gets a new pty.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.h"
#include "dlt645.h"
#include "meter.h"
#include "proc_stats.h"
#include "result_stream.h"

namespace {

using dlt645sim::Fault;

FILE* g_report = stdout;  // standard output as it was before the run

// The simulator's faults, and two of the line itself.
enum Kind {
  kNone,
  kSilence,
  kCut,
  kBadSum,
  kStale,
  kNoise,
  kAbnormal,
  kHangUp,
  kGone,
  kKinds
};
const char* const kKindNames[kKinds] = {"none",     "silence", "cut",
                                        "bad-sum",  "stale",   "noise",
                                        "abnormal", "hang-up", "gone"};
const Fault kSimFault[kKinds] = {Fault::none,     Fault::silence, Fault::cut,
                                 Fault::bad_sum,  Fault::stale,   Fault::noise,
                                 Fault::abnormal, Fault::none,    Fault::none};
// What the reading must come to: the value, or -1.0 with or without a
// message.
bool Succeeds(int k) { return k == kNone || k == kStale || k == kNoise; }
bool Reports(int k) { return !Succeeds(k) && k != kAbnormal; }

struct Totals {
  std::atomic<long> readings{0}, successes{0}, failures{0}, wrong{0}, lost{0};
  std::atomic<long> expected_messages{0};
  std::array<std::atomic<long>, kKinds> kinds{};
};

class Port {
 public:
  Port(int index, const std::string& dir, uint32_t seed)
      : rng_(seed), link_(dir + "/meter" + std::to_string(index)) {
    dlt645sim::MeterOptions options;
    options.address = {uint8_t(index + 1), 0, 0, 0, 0, 0};
    char text[32];
    snprintf(text, sizeof text, "0000000000%02X", unsigned(index + 1) & 0xFF);
    address_ = text;
    meter_ = std::make_unique<dlt645sim::Meter>(options);
    NewLine();
  }
  ~Port() { unlink(link_.c_str()); }

  void Run(int readings, double fault_rate, Totals* t) {
    for (int i = 0; i < readings; ++i) One(fault_rate, t);
  }

 private:
  void NewLine() {
    line_.reset();  // closes the old pty first
    line_ = std::make_unique<dlt645sim::PtyLine>(
        [this](const dlt645sim::Request& r) {
          if (kind_ == kHangUp) return dlt645sim::Script{dlt645sim::HangUp()};
          return meter_->Respond(r, kSimFault[kind_]);
        },
        LineOptions());
    unlink(link_.c_str());
    if (symlink(line_->path(), link_.c_str()) != 0) {
      perror("symlink");
      exit(2);
    }
  }

  static dlt645sim::LineOptions LineOptions() {
    dlt645sim::LineOptions o;
    o.record = false;  // requests are not looked at again
    return o;
  }

  // A random value that the item's field holds, and the float the library
  // makes of it.
  double RandomValue(const dlt645sim::ItemInfo& item, float* as_read) {
    const int digits = 2 * item.bytes - (item.is_signed ? 1 : 0);
    long long x = 0;
    for (int d = 0; d < digits; ++d)
      x = x * 10 + std::uniform_int_distribution<int>(0, 9)(rng_);
    if (item.is_signed) {
      x += std::uniform_int_distribution<long long>(0, 7)(rng_) *
           static_cast<long long>(std::pow(10, digits));
      // The reader takes the top bit of the frequency as a sign, but the
      // meter's field has none: it stays positive.
      const bool negative = rng_() & 1;
      if (negative && dlt645::dictionary_find(item.id)->is_signed) x = -x;
    }
    static const long kMultiplier[7] = {1, 1, 1, 1000, 1, 1, 1000};
    static const double kDivisor[7] = {100, 1000, 10, 10000, 1000, 100, 10000};
    const int n = item.number - 1;
    const double value = double(x * kMultiplier[n]) / kDivisor[n];
    *as_read = float(value);
    return value;
  }

  void One(double fault_rate, Totals* t) {
    int kind = kNone;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < fault_rate)
      kind = std::uniform_int_distribution<int>(kSilence, kGone)(rng_);
    const dlt645sim::ItemInfo& item =
        dlt645sim::kItems[std::uniform_int_distribution<int>(0, 6)(rng_)];
    float expected = 0;
    double value = RandomValue(item, &expected);
    // A genuine -1.0 cannot be told from a failure; the meter never holds it.
    while (expected == -1.0f) value = RandomValue(item, &expected);
    if (!meter_->Set(item.number, value)) {
      fprintf(g_report, "soak: value out of range for %s\n", item.name);
      exit(2);
    }
    kind_ = kind;
    if (kind == kGone) unlink(link_.c_str());

    const float got = readItem645(item.number, 9600, &address_[0], &link_[0]);

    ++t->readings;
    ++t->kinds[kind];
    if (got != -1.0f) ++t->successes;
    if (got == -1.0f) ++t->failures;
    if (Succeeds(kind)) {
      if (got == -1.0f) {
        ++t->lost;
        fprintf(g_report, "soak: %s failed on %s after a %s reading (%s)\n",
                item.name, link_.c_str(), kKindNames[previous_],
                kKindNames[kind]);
      } else if (got != expected) {
        ++t->wrong;
        fprintf(g_report, "soak: %s read %.9g, the meter holds %.9g (%s)\n",
                item.name, double(got), double(expected), kKindNames[kind]);
      }
    } else if (got != -1.0f) {
      ++t->wrong;
      fprintf(g_report, "soak: %s read %.9g from a reply with fault %s\n",
              item.name, double(got), kKindNames[kind]);
    }
    if (Reports(kind)) ++t->expected_messages;

    previous_ = kind;
    if (kind == kHangUp) NewLine();
    if (kind == kGone && symlink(line_->path(), link_.c_str()) != 0) {
      perror("symlink");
      exit(2);
    }
  }

  std::mt19937 rng_;
  std::string link_, address_;
  std::unique_ptr<dlt645sim::Meter> meter_;
  std::unique_ptr<dlt645sim::PtyLine> line_;
  std::atomic<int> kind_{kNone};  // read by the line's thread
  int previous_ = kNone;
};

void RunAll(std::vector<std::unique_ptr<Port>>& ports, int readings,
            double fault_rate, Totals* t) {
  std::vector<std::thread> threads;
  const int each = readings / int(ports.size());
  const int extra = readings % int(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    const int n = each + (int(i) < extra ? 1 : 0);
    threads.emplace_back([&, i, n] { ports[i]->Run(n, fault_rate, t); });
  }
  for (std::thread& th : threads) th.join();
}

// Counts the lines of the captured standard error; every one must be a
// message of the library's.
long CountMessages(FILE* captured, long* strangers) {
  static const char* const kKnown[] = {
      "站点超过 500ms 没有继续发送数据，站点异常",
      "站点返回的数据帧校验和错误，",
      "串口设备已断开（读到输入结束），站点无法访问",
      "无法打开串口设备 `",
  };
  rewind(captured);
  long lines = 0;
  *strangers = 0;
  char line[1024];
  while (fgets(line, sizeof line, captured)) {
    ++lines;
    bool known = false;
    for (const char* k : kKnown)
      known = known || strncmp(line, k, strlen(k)) == 0;
    if (!known) {
      ++*strangers;
      if (*strangers <= 5)
        fprintf(g_report, "soak: unexpected message: %s", line);
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  int readings = 10000, ports_n = 16;
  double fault_rate = 0.3;
  uint32_t seed = 1;
  // Under an emulator the resident memory is mostly the emulator's own
  // (qemu-user keeps memory of every thread that ever ran); "--memory no"
  // leaves it out of the verdict.
  bool check_memory = true;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      fprintf(stderr, "dlt645_soak: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string opt = argv[i];
    if (opt == "--readings")
      readings = atoi(argv[i + 1]);
    else if (opt == "--ports")
      ports_n = atoi(argv[i + 1]);
    else if (opt == "--fault-rate")
      fault_rate = atof(argv[i + 1]);
    else if (opt == "--seed")
      seed = uint32_t(strtoul(argv[i + 1], nullptr, 10));
    else if (opt == "--memory")
      check_memory = strcmp(argv[i + 1], "no") != 0;
    else {
      fprintf(stderr,
              "usage: dlt645_soak [--readings N] [--ports N] "
              "[--fault-rate SHARE] [--seed N] [--memory no]\n");
      return 2;
    }
  }
  const int warm_up = 100;
  if (readings < warm_up + 1 || ports_n < 1 || ports_n > 200) return 2;

  // The library's messages go to a file, to be counted; the banner on
  // standard output to /dev/null.
  FILE* captured = tmpfile();
  fflush(stderr);
  dup2(fileno(captured), STDERR_FILENO);
  FILE* report = DivertLibraryOutput();
  g_report = report;
  setvbuf(report, nullptr, _IOLBF, 0);

  char dir[] = "/tmp/dlt645-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  std::vector<std::unique_ptr<Port>> ports;
  for (int i = 0; i < ports_n; ++i)
    ports.push_back(std::make_unique<Port>(i, dir, seed * 1000u + uint32_t(i)));

  Totals t;
  RunAll(ports, warm_up, fault_rate, &t);
  const int fds_warm = OpenDescriptors();
  const long rss_warm = ResidentKiB();
  const int half = readings / 2;
  RunAll(ports, half - warm_up, fault_rate, &t);
  const long rss_half = ResidentKiB();
  RunAll(ports, readings - half, fault_rate, &t);
  const int fds_end = OpenDescriptors();
  const long rss_end = ResidentKiB();
  ports.clear();
  rmdir(dir);

  fflush(stderr);
  long strangers = 0;
  const long messages = CountMessages(captured, &strangers);

  long faults = 0;
  std::string by_kind;
  for (int k = kSilence; k < kKinds; ++k) {
    faults += t.kinds[k];
    by_kind += std::string(by_kind.empty() ? "" : ", ") + kKindNames[k] + " " +
               std::to_string(t.kinds[k]);
  }
  fprintf(report, "soak: %ld readings on %d ports, seed %u, fault rate %.2f\n",
          t.readings.load(), ports_n, seed, fault_rate);
  fprintf(report, "faults injected: %ld (%s)\n", faults, by_kind.c_str());
  fprintf(report,
          "successes: %ld, failures: %ld (messages: %ld, expected %ld; "
          "unexpected lines: %ld)\n",
          t.successes.load(), t.failures.load(), messages,
          t.expected_messages.load(), strangers);
  fprintf(report, "wrong values: %ld, clean readings lost: %ld\n",
          t.wrong.load(), t.lost.load());
  fprintf(report,
          "open descriptors: %d after %d readings, %d at the end (lost: %d)\n",
          fds_warm, warm_up, fds_end, fds_end - fds_warm);
  fprintf(report,
          "resident memory: %ld KiB after %d readings, %ld KiB after %d, "
          "%ld KiB at the end\n",
          rss_warm, warm_up, rss_half, half, rss_end);

  // The simulator's threads (a new one after every hang-up) and their
  // stacks settle in the first part of the run; memory that grows with the
  // readings shows between the middle and the end, where the second half
  // of the readings may add no more than a few pages.
  const long kSettleKiB = 512, kSecondHalfKiB = 64;
  const bool memory_ok =
      !check_memory || (rss_end - rss_warm <= kSettleKiB &&
                        rss_end - rss_half <= kSecondHalfKiB);
  if (!check_memory) fprintf(report, "resident memory: not judged\n");
  const bool ok = t.wrong == 0 && t.lost == 0 && fds_end == fds_warm &&
                  memory_ok && strangers == 0 &&
                  messages == t.expected_messages;
  fprintf(report, "%s\n", ok ? "soak: passed" : "soak: FAILED");
  return ok ? 0 : 1;
}
