// dlt645-sim: a DL/T 645-2007 meter on a pseudo-terminal, for testing a
// host program without hardware.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "meter.h"

namespace {

constexpr char kUsage[] =
    "usage: dlt645-sim [-a ADDRESS] [--set ITEM=VALUE]... [--delay MS]\n"
    "                  [--baud N] [--preamble N] [--fault LIST]\n"
    "                  [--fault-rate SHARE] [--seed N] [--quiet]\n";

constexpr char kHelp[] =
    "Opens a pseudo-terminal, prints the device to connect to as the first\n"
    "line of standard output, and answers DL/T 645-2007 read-data requests\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "  -a, --address ADDRESS  own address, 12 hex digits (000000000001);\n"
    "                         requests to AAAAAAAAAAAA are answered too\n"
    "  --set ITEM=VALUE       a value in the item's unit; ITEM is 1-7 or a\n"
    "                         name (energy, current, voltage, power,\n"
    "                         power-factor, frequency, reactive-power)\n"
    "  --delay MS             turnaround before each reply (0)\n"
    "  --baud N               pace the line at N bit/s, 11-bit characters\n"
    "  --preamble N           wake-up bytes 0xFE before a reply (4)\n"
    "  --fault LIST           misbehave: comma-separated silence, cut,\n"
    "                         bad-sum, stale, noise, abnormal\n"
    "  --fault-rate SHARE     share of requests that get a fault (1.0)\n"
    "  --seed N               seed for the fault draws (1)\n"
    "  -q, --quiet            no exchange log on standard error\n"
    "  -h, --help, -V, --version\n";

}  // namespace

int main(int argc, char** argv) {
  dlt645sim::MeterOptions meter_options;
  dlt645sim::LineOptions line_options;
  line_options.log = stderr;
  cli::Usage usage{"dlt645-sim", kUsage};

  enum { kSet = 256, kDelay, kBaud, kPreamble, kFault, kRate, kSeed };
  static const option kOptions[] = {
      {"address", required_argument, nullptr, 'a'},
      {"set", required_argument, nullptr, kSet},
      {"delay", required_argument, nullptr, kDelay},
      {"baud", required_argument, nullptr, kBaud},
      {"preamble", required_argument, nullptr, kPreamble},
      {"fault", required_argument, nullptr, kFault},
      {"fault-rate", required_argument, nullptr, kRate},
      {"seed", required_argument, nullptr, kSeed},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":a:qhV", kOptions, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    long long n = 0;
    double x = 0;
    switch (c) {
      case 'a':
        if (!dlt645sim::ParseAddress(arg, &meter_options.address))
          usage.Fail("the address must be 12 hexadecimal digits: " + arg);
        break;
      case kSet: {
        size_t eq = arg.find('=');
        const dlt645sim::ItemInfo* item =
            eq == std::string::npos ? nullptr
                                    : dlt645sim::FindItem(arg.substr(0, eq));
        if (item == nullptr || !cli::ParseDouble(arg.substr(eq + 1), &x))
          usage.Fail("--set takes ITEM=VALUE: " + arg);
        dlt645sim::Bytes field;
        if (!dlt645sim::EncodeValue(*item, x, &field))
          usage.Fail("the value does not fit the item's field: " + arg);
        meter_options.values[item->number - 1] = x;
        break;
      }
      case kDelay:
        if (!cli::ParseLong(arg, 0, 60000, &n))
          usage.Fail("--delay takes milliseconds: " + arg);
        meter_options.delay_ms = int(n);
        break;
      case kBaud:
        if (!cli::ParseLong(arg, 1, 4000000, &n))
          usage.Fail("--baud takes bits per second: " + arg);
        line_options.baud = int(n);
        break;
      case kPreamble:
        if (!cli::ParseLong(arg, 0, 64, &n))
          usage.Fail("--preamble takes a count from 0 to 64: " + arg);
        meter_options.preamble = int(n);
        break;
      case kFault: {
        size_t from = 0;
        while (from <= arg.size()) {
          size_t comma = arg.find(',', from);
          if (comma == std::string::npos) comma = arg.size();
          dlt645sim::Fault f;
          if (!dlt645sim::ParseFault(arg.substr(from, comma - from), &f))
            usage.Fail("unknown fault: " + arg.substr(from, comma - from));
          meter_options.faults.push_back(f);
          from = comma + 1;
        }
        break;
      }
      case kRate:
        if (!cli::ParseDouble(arg, &x) || x < 0 || x > 1)
          usage.Fail("--fault-rate takes a share from 0 to 1: " + arg);
        meter_options.fault_rate = x;
        break;
      case kSeed:
        if (!cli::ParseLong(arg, 0, 4294967295LL, &n))
          usage.Fail("--seed takes a whole number: " + arg);
        meter_options.seed = uint32_t(n);
        break;
      case 'q':
        line_options.log = nullptr;
        break;
      case 'h':
        printf("%s\n%s", kUsage, kHelp);
        return 0;
      case 'V':
        printf("dlt645-sim %s\n", cli::kVersion);
        return 0;
      default:
        usage.BadOption(argv[optind - 1]);
    }
  }
  if (optind < argc)
    usage.Fail(std::string("unexpected argument: ") + argv[optind]);

  // The signals are taken by sigwait below; blocked before the line's
  // thread starts, so that it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dlt645sim::Meter meter(meter_options);
  dlt645sim::PtyLine line(meter.Responder(), line_options);
  printf("%s\n", line.path());
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  line.stop();
  return 0;
}
