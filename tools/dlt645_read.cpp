// dlt645-read: read values from a DL/T 645-2007 meter on a serial line.
#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "dlt645.h"
#include "meter.h"
#include "result_stream.h"

namespace {

constexpr char kUsage[] =
    "usage: dlt645-read (-d DEVICE | --simulate) [-a ADDRESS] [-b BAUD]\n"
    "                   [--json] [--every SECONDS] ITEM...\n"
    "ITEM: 1-7, energy, current, voltage, power, power-factor, frequency,\n"
    "      reactive-power, or all\n";

constexpr char kHelp[] =
    "Reads each ITEM once (or every SECONDS) and prints one line per item:\n"
    "name, value, unit. Exit status 0 when every reading succeeded, 1 when\n"
    "one failed (the reason is on standard error), 2 for a usage error.\n"
    "\n"
    "  -d, --device DEVICE    the serial device leading to the meter\n"
    "  --simulate             read from a built-in simulated meter instead\n"
    "  -a, --address ADDRESS  meter address, 12 hex digits (AAAAAAAAAAAA,\n"
    "                         the wildcard any single meter answers)\n"
    "  -b, --baud BAUD        1200, 2400 (default), 4800, 9600, 115200 or\n"
    "                         460800\n"
    "  --json                 print one JSON object per round instead\n"
    "  --every SECONDS        repeat until interrupted, stamping each round\n"
    "  -h, --help, -V, --version\n";

constexpr int kSpeeds[] = {1200, 2400, 4800, 9600, 115200, 460800};

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Digits after the point in the library's unit: the meter's resolution.
int Decimals(const dlt645sim::ItemInfo& item) {
  return std::max(
      0, item.decimals - int(std::lround(std::log10(item.unit_scale))));
}

// Prints one round; returns false if a reading failed.
bool Round(FILE* out, const std::vector<const dlt645sim::ItemInfo*>& items,
           int baud, char* address, char* device, bool json, bool stamped) {
  bool all_ok = true;
  const std::string stamp = stamped ? dlt645sim::UtcStamp(3) : "";
  std::string line = json ? "{" : "";
  if (json && stamped) line += "\"time\":\"" + stamp + "\",";
  for (const dlt645sim::ItemInfo* item : items) {
    const float v = readItem645(item->number, baud, address, device);
    const bool ok = v != -1.0f;
    all_ok = all_ok && ok;
    char value[64] = "null";
    if (ok) snprintf(value, sizeof value, "%.*f", Decimals(*item), double(v));
    if (json) {
      line += std::string("\"") + item->name + "\":{\"value\":" + value +
              ",\"unit\":\"" + item->unit + "\"},";
    } else {
      if (stamped) line += stamp + " ";
      line += item->name;
      line += ok ? std::string(" ") + value : std::string(" failed");
      if (ok && *item->unit) line += std::string(" ") + item->unit;
      line += "\n";
    }
  }
  if (json) {
    line.back() = '}';
    line += "\n";
  }
  fputs(line.c_str(), out);
  fflush(out);
  return all_ok;
}

// Sleeps until `until` (monotonic) or a stop signal.
void SleepUntil(const timespec& until) {
  while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until,
                                    nullptr) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, address = "AAAAAAAAAAAA";
  long long baud = 2400;
  bool json = false, simulate = false;
  double every = 0;
  cli::Usage usage{"dlt645-read", kUsage};

  enum { kJson = 256, kEvery, kSimulate };
  static const option kOptions[] = {
      {"device", required_argument, nullptr, 'd'},
      {"address", required_argument, nullptr, 'a'},
      {"baud", required_argument, nullptr, 'b'},
      {"json", no_argument, nullptr, kJson},
      {"every", required_argument, nullptr, kEvery},
      {"simulate", no_argument, nullptr, kSimulate},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:a:b:hV", kOptions, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'd':
        device = arg;
        break;
      case 'a': {
        dlt645sim::Bytes unused;
        if (!dlt645sim::ParseAddress(arg, &unused))
          usage.Fail("the address must be 12 hexadecimal digits: " + arg);
        address = arg;
        break;
      }
      case 'b': {
        bool known = false;
        if (cli::ParseLong(arg, 1, 4000000, &baud))
          for (int s : kSpeeds) known = known || s == baud;
        if (!known) usage.Fail("unsupported speed: " + arg);
        break;
      }
      case kJson:
        json = true;
        break;
      case kEvery:
        if (!cli::ParseDouble(arg, &every) || !std::isfinite(every) ||
            every <= 0 || every > 86400)
          usage.Fail("--every takes a number of seconds: " + arg);
        break;
      case kSimulate:
        simulate = true;
        break;
      case 'h':
        printf("%s\n%s", kUsage, kHelp);
        return 0;
      case 'V':
        printf("dlt645-read %s\n", cli::kVersion);
        return 0;
      default:
        usage.BadOption(argv[optind - 1]);
    }
  }

  // Each item once, in the order first asked for.
  std::vector<const dlt645sim::ItemInfo*> items;
  auto add = [&items](const dlt645sim::ItemInfo* item) {
    if (std::find(items.begin(), items.end(), item) == items.end())
      items.push_back(item);
  };
  for (int i = optind; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "all") {
      for (const dlt645sim::ItemInfo& item : dlt645sim::kItems) add(&item);
    } else if (const dlt645sim::ItemInfo* item = dlt645sim::FindItem(word)) {
      add(item);
    } else {
      usage.Fail("unknown item: " + word);
    }
  }
  if (items.empty()) usage.Fail("no item to read");
  if (simulate && !device.empty())
    usage.Fail("-d and --simulate exclude each other");
  if (!simulate && device.empty())
    usage.Fail("no device: give -d DEVICE or --simulate");

  std::unique_ptr<dlt645sim::Meter> meter;
  std::unique_ptr<dlt645sim::PtyLine> line;
  if (simulate) {
    meter = std::make_unique<dlt645sim::Meter>();
    line = std::make_unique<dlt645sim::PtyLine>(meter->Responder());
    device = line->path();
  }

  FILE* out = DivertLibraryOutput();

  if (every > 0) {
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  bool all_ok = true;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  do {
    all_ok = Round(out, items, int(baud), &address[0], &device[0], json,
                   every > 0) &&
             all_ok;
    if (every <= 0) break;
    const long long step_ns = std::llround(every * 1e9);
    long long ns = next.tv_nsec + step_ns % 1000000000LL;
    next.tv_sec += time_t(step_ns / 1000000000LL + ns / 1000000000LL);
    next.tv_nsec = long(ns % 1000000000LL);
    SleepUntil(next);
  } while (!g_stop);

  fflush(out);
  return all_ok ? 0 : 1;
}
