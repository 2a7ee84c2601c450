// SPDX-License-Identifier: Apache-2.0
// dlt645-sim: DL/T 645 meters (2007 and 1997 editions) on a pseudo-terminal
// or behind a TCP port, for testing a host program without hardware.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "connect_line.h"
#include "meter.h"

namespace {

// Clients served at once on --listen: a few hosts beside each other (a
// gateway and a reader), and a bound on the threads a stray loop of
// connections could start.
constexpr int kMaxClients = 16;

constexpr char kUsage[] =
    "usage: dlt645-sim [-a ADDRESS[/EDITION]]... [--edition EDITION]\n"
    "                  [--set [ADDRESS:]NAME=VALUE]...\n"
    "                  [--raw [ADDRESS:]NAME=HEX]... [--listen HOST:PORT]\n"
    "                  [--connect HOST:PORT [--registration TEXT]\n"
    "                   [--heartbeat TEXT [--heartbeat-every S]]]\n"
    "                  [--delay [ADDRESS:]MS]... [--late ADDRESS:MS]...\n"
    "                  [--baud N] [--preamble N]\n"
    "                  [--frame-size N] [--refuse-blocks] [--silent-blocks]\n"
    "                  [--silent [ADDRESS:]LIST]... [--refuse "
    "[ADDRESS:]LIST]...\n"
    "                  [--any-address ADDRESS]... [--echo] [--fault LIST]\n"
    "                  [--fault-rate SHARE] [--seed N]\n"
    "                  [--clock-offset [ADDRESS:]S]... [--min-pause MS]\n"
    "                  [--quiet]\n";

constexpr char kHelp[] =
    "Opens a pseudo-terminal (or listens on a TCP port, or dials a host as\n"
    "a DTU), prints the device to connect to (tcp://HOST:PORT, or the\n"
    "listen://HOST:PORT it dials) as the first line of standard output,\n"
    "and answers DL/T 645 requests until SIGINT or SIGTERM. A 2007\n"
    "meter answers read data (0x11) for every identifier it knows and their\n"
    "blocks, read follow-up data (0x12), read address (0x13); a 1997 meter\n"
    "read data (0x01) for its two-byte identifiers (B611 voltage A) and\n"
    "their blocks (B61F), read follow-up data (0x02). Each ignores the\n"
    "other's functions. Every meter takes the broadcast time (0x08 to\n"
    "999999999999, ss mm hh DD MM YY), with no reply, as its clock; the\n"
    "date and time otherwise follow local time.\n"
    "\n"
    "  -a, --address ADDRESS  a meter's address, 12 hex digits\n"
    "                         (000000000001), ADDRESS/1997 for a 1997 meter\n"
    "                         (ADDRESS/2007 for a 2007 one); repeat for\n"
    "                         several meters on the line. Every meter that a\n"
    "                         request's address fits answers (AA bytes fit\n"
    "                         any, as in AAAAAAAAAAAA or AAAAAAAAAA56);\n"
    "                         replies that go out at once collide as on\n"
    "                         RS-485: their bytes are ANDed together\n"
    "  --edition EDITION      1997 or 2007, of every meter whose address has\n"
    "                         none (2007)\n"
    "  --set NAME=VALUE       a value of every meter; ADDRESS:NAME=VALUE of\n"
    "                         one. NAME is an identifier's name (voltage-b,\n"
    "                         energy-forward-t2, date), 8 hex digits DI3\n"
    "                         first (02010200), or 1-7 and the seven short\n"
    "                         names (energy, current, voltage, power,\n"
    "                         power-factor, frequency, reactive-power) in\n"
    "                         dlt645-read's units (W and var for powers).\n"
    "                         A 1997 meter takes its own names and 4 hex\n"
    "                         digits (B611, voltage-a in whole volts); for\n"
    "                         every meter, those whose edition has NAME\n"
    "                         VALUE as the meter shows it: 231.4, -0.500,\n"
    "                         2026-12-21, 01:02:03, 000000123456,\n"
    "                         \"12.3456 2026-12-21 01:02\" (demand)\n"
    "  --raw NAME=HEX         the bytes of a field as they are, of every\n"
    "                         meter or (ADDRESS:NAME=HEX) of one: HEX is\n"
    "                         the field's bytes most significant first, as\n"
    "                         the format reads, exactly its width, any\n"
    "                         values (date=26023001: 2026-02-30, weekday 1;\n"
    "                         time=240000; voltage-a=A5F0)\n"
    "  --listen HOST:PORT     serve over TCP as a transparent serial server,\n"
    "                         up to 16 clients at once, each on its own line\n"
    "                         to the same meters (one more is closed at once,\n"
    "                         with a message); port 0 takes a free one\n"
    "  --connect HOST:PORT    play a cellular DTU: connect to HOST:PORT and\n"
    "                         carry the bus on that connection; dial again\n"
    "                         1 s after it drops or fails\n"
    "  --registration TEXT    with --connect: send TEXT first on each\n"
    "                         connection\n"
    "  --heartbeat TEXT       with --connect: send TEXT when the line has\n"
    "                         been idle for --heartbeat-every seconds\n"
    "  --heartbeat-every S    seconds between heartbeats, 1 to 86400 (30)\n"
    "  --delay MS             turnaround before each reply, of every meter or\n"
    "                         (ADDRESS:MS, which comes first) of one (0)\n"
    "  --late ADDRESS:MS      the meter of that address answers MS after the\n"
    "                         request and after the others' replies instead\n"
    "                         of colliding with them, as a meter that answers\n"
    "                         late within the reply limit\n"
    "  --baud N               pace the line at N bit/s, 11-bit characters\n"
    "  --preamble N           wake-up bytes 0xFE before a reply (4)\n"
    "  --frame-size N         most identifier and value bytes in one reply\n"
    "                         (5 to 200, 200); the rest in follow-up frames\n"
    "  --refuse-blocks        answer every block with an abnormal reply\n"
    "  --silent-blocks        answer no block at all\n"
    "  --silent LIST          no answer at all to reads of these identifiers,\n"
    "                         on every meter or (ADDRESS:LIST) on one:\n"
    "                         comma-separated names or 8 hex digits\n"
    "                         (voltage-b,0201FF00; 4 in 1997, B61F); a block\n"
    "                         is silent as a block, its members still answer\n"
    "  --refuse LIST          an abnormal reply (no requested data) to reads\n"
    "                         of these identifiers, on every meter or\n"
    "                         (ADDRESS:LIST) on one, named as for --silent\n"
    "                         (04000401: a meter that answers read-address\n"
    "                         but refuses its address register)\n"
    "  --any-address ADDRESS  the meter of that address is broken: it takes\n"
    "                         every address but the broadcast for its own and\n"
    "                         answers from the address asked\n"
    "  --echo                 hand every request back before its reply, as\n"
    "                         a two-wire adapter without echo suppression\n"
    "  --fault LIST           misbehave: comma-separated silence, cut,\n"
    "                         bad-sum, stale, noise, abnormal, echo, junk (a\n"
    "                         false start before the reply), bad-end (end\n"
    "                         code 0x17)\n"
    "  --fault-rate SHARE     share of requests that get a fault (1.0)\n"
    "  --seed N               seed for the fault draws (1)\n"
    "  --clock-offset S       seconds the clock of every meter (or, as\n"
    "                         ADDRESS:S, of one, which comes first) runs\n"
    "                         ahead of local time, behind when negative; at\n"
    "                         most ten years either way (0)\n"
    "  --min-pause MS         a slow meter: a request that comes sooner than\n"
    "                         this after the end of the meter's last reply\n"
    "                         (its delay included) is dropped unanswered (0)\n"
    "  -q, --quiet            no exchange log on standard error\n"
    "  -h, --help, -V, --version\n";

struct Setting {
  std::string address;  // "" for every meter
  std::string name, value;
  std::string arg;  // as given, for messages
  bool raw;         // --raw rather than --set
};

// Identifiers a meter leaves unanswered: of every meter, or of one. The
// names are taken in each meter's edition.
struct Silence {
  std::string address;  // "" for every meter
  std::string list;
  std::string arg;
};

// A meter of the command line: its address, and its edition where the
// address says it (ADDRESS/1997).
struct MeterArg {
  dlt645sim::Bytes address;
  bool has_edition = false;
  dlt645::Edition edition = dlt645::Edition::e2007;
};

bool ParseEdition(const std::string& text, dlt645::Edition* edition) {
  if (text == "2007") {
    *edition = dlt645::Edition::e2007;
    return true;
  }
  if (text == "1997") {
    *edition = dlt645::Edition::e1997;
    return true;
  }
  return false;
}

// "[ADDRESS:]REST" into its parts; false for an address that is not 12
// hexadecimal digits.
bool SplitAddress(const std::string& arg, std::string* address,
                  std::string* rest) {
  const size_t colon = arg.find(':');
  address->clear();
  *rest = arg;
  if (colon == std::string::npos) return true;
  *address = arg.substr(0, colon);
  *rest = arg.substr(colon + 1);
  dlt645sim::Bytes unused;
  return dlt645sim::ParseAddress(*address, &unused);
}

// The names of a comma-separated list.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    names.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return names;
}

// The clock of every meter, or of one.
struct ClockOffset {
  std::string address;  // "" for every meter
  double seconds;
  std::string arg;
};
constexpr double kMaxClockOffset = 10 * 365 * 86400.0;  // ten years

// The identifiers of the --silent or --refuse lists for a meter: those
// for every meter and those for its address, in its edition.
std::set<uint32_t> IdentifiersOf(const std::vector<Silence>& lists,
                                 const dlt645sim::Bytes& meter,
                                 dlt645::Edition edition) {
  std::set<uint32_t> dis;
  for (const Silence& s : lists) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(s.address, &address);
    if (!s.address.empty() && address != meter) continue;
    for (const std::string& name : Names(s.list)) {
      uint32_t di = 0;
      if (dlt645sim::ParseIdentifier(name, &di, edition)) dis.insert(di);
    }
  }
  return dis;
}

// A meter's figure of --clock-offset or --delay: its own (the last) comes
// before the last one of every meter; `none` where neither is given.
double OwnOrEvery(const std::vector<ClockOffset>& figures,
                  const dlt645sim::Bytes& meter, double none) {
  double value = none;
  bool own = false;
  for (const ClockOffset& f : figures) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(f.address, &address);
    if (address == meter || (f.address.empty() && !own)) value = f.seconds;
    own = own || address == meter;
  }
  return value;
}

// HOST:PORT, HOST possibly [an IPv6 address].
bool ParseListen(const std::string& arg, std::string* host, int* port) {
  const size_t colon = arg.rfind(':');
  long long n = 0;
  if (colon == std::string::npos || colon == 0 ||
      !cli::ParseLong(arg.substr(colon + 1), 0, 65535, &n))
    return false;
  *host = arg.substr(0, colon);
  *port = int(n);
  return true;
}

// The seven legacy items are a 2007 meter's.
const dlt645sim::ItemInfo* LegacyItem(const dlt645sim::Meter& meter,
                                      const std::string& name) {
  return meter.edition() == dlt645::Edition::e2007 ? dlt645sim::FindItem(name)
                                                   : nullptr;
}

// Whether a meter has the name of a --set or --raw in its edition.
bool Takes(const dlt645sim::Meter& meter, const Setting& s) {
  return meter.Knows(s.name) || (!s.raw && LegacyItem(meter, s.name));
}

// Applies one --set to a meter: a legacy item in its reader's unit, any
// other name in the meter's form; or one --raw.
bool Apply(dlt645sim::Meter& meter, const Setting& s) {
  if (s.raw) return meter.SetRaw(s.name, s.value);
  if (const dlt645sim::ItemInfo* item = LegacyItem(meter, s.name)) {
    double x = 0;
    return cli::ParseDouble(s.value, &x) && meter.Set(item->number, x);
  }
  return meter.Set(s.name, s.value);
}

}  // namespace

int main(int argc, char** argv) {
  dlt645sim::MeterOptions meter_options;
  dlt645sim::LineOptions line_options;
  line_options.log = stderr;
  cli::Usage usage{"dlt645-sim", kUsage};
  std::vector<MeterArg> meters;
  dlt645::Edition edition = dlt645::Edition::e2007;  // of a bare address
  std::vector<Setting> settings;
  std::vector<Silence> silences, refusals;
  // --delay and --late: milliseconds in `seconds`.
  std::vector<ClockOffset> delays, lates;
  std::vector<dlt645sim::Bytes> any_address;
  std::vector<ClockOffset> clock_offsets;
  std::string listen_host;
  int listen_port = -1;
  std::string connect_host;
  int connect_port = -1;
  dlt645sim::DtuOptions dtu;
  bool registration = false, heartbeat = false, heartbeat_every = false;

  enum {
    kSet = 256,
    kDelay,
    kBaud,
    kPreamble,
    kFault,
    kRate,
    kSeed,
    kFrameSize,
    kRefuseBlocks,
    kListen,
    kEcho,
    kRaw,
    kSilent,
    kSilentBlocks,
    kClockOffset,
    kMinPause,
    kEdition,
    kConnect,
    kRegistration,
    kHeartbeat,
    kHeartbeatEvery,
    kRefuse,
    kAnyAddress,
    kLate
  };
  static const option kOptions[] = {
      {"address", required_argument, nullptr, 'a'},
      {"set", required_argument, nullptr, kSet},
      {"raw", required_argument, nullptr, kRaw},
      {"silent", required_argument, nullptr, kSilent},
      {"silent-blocks", no_argument, nullptr, kSilentBlocks},
      {"refuse", required_argument, nullptr, kRefuse},
      {"any-address", required_argument, nullptr, kAnyAddress},
      {"late", required_argument, nullptr, kLate},
      {"delay", required_argument, nullptr, kDelay},
      {"baud", required_argument, nullptr, kBaud},
      {"preamble", required_argument, nullptr, kPreamble},
      {"fault", required_argument, nullptr, kFault},
      {"fault-rate", required_argument, nullptr, kRate},
      {"seed", required_argument, nullptr, kSeed},
      {"frame-size", required_argument, nullptr, kFrameSize},
      {"refuse-blocks", no_argument, nullptr, kRefuseBlocks},
      {"listen", required_argument, nullptr, kListen},
      {"connect", required_argument, nullptr, kConnect},
      {"registration", required_argument, nullptr, kRegistration},
      {"heartbeat", required_argument, nullptr, kHeartbeat},
      {"heartbeat-every", required_argument, nullptr, kHeartbeatEvery},
      {"echo", no_argument, nullptr, kEcho},
      {"clock-offset", required_argument, nullptr, kClockOffset},
      {"min-pause", required_argument, nullptr, kMinPause},
      {"edition", required_argument, nullptr, kEdition},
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
      case 'a': {
        MeterArg m;
        const size_t slash = arg.find('/');
        if (!dlt645sim::ParseAddress(arg.substr(0, slash), &m.address))
          usage.Fail("the address must be 12 hexadecimal digits: " + arg);
        m.has_edition = slash != std::string::npos;
        if (m.has_edition && !ParseEdition(arg.substr(slash + 1), &m.edition))
          usage.Fail("the edition after the address is 1997 or 2007: " + arg);
        for (const MeterArg& a : meters)
          if (a.address == m.address)
            usage.Fail("the address is given twice: " + arg);
        meters.push_back(m);
        break;
      }
      case kEdition:
        if (!ParseEdition(arg, &edition))
          usage.Fail("--edition takes 1997 or 2007: " + arg);
        break;
      case kSet:
      case kRaw: {
        const std::string option = c == kSet ? "--set" : "--raw";
        const std::string what = c == kSet ? "VALUE" : "HEX";
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
          usage.Fail(option + " takes NAME=" + what + ": " + arg);
        Setting s{"", "", arg.substr(eq + 1), arg, c == kRaw};
        if (!SplitAddress(arg.substr(0, eq), &s.address, &s.name) ||
            s.name.empty())
          usage.Fail(option + " takes ADDRESS:NAME=" + what + ": " + arg);
        settings.push_back(s);
        break;
      }
      case kSilent:
      case kRefuse: {
        Silence s{"", "", arg};
        if (!SplitAddress(arg, &s.address, &s.list))
          usage.Fail(std::string(c == kSilent ? "--silent" : "--refuse") +
                     " takes ADDRESS:LIST: " + arg);
        (c == kSilent ? silences : refusals).push_back(s);
        break;
      }
      case kAnyAddress: {
        dlt645sim::Bytes address;
        if (!dlt645sim::ParseAddress(arg, &address))
          usage.Fail("--any-address takes a meter's address: " + arg);
        any_address.push_back(address);
        break;
      }
      case kSilentBlocks:
        meter_options.silent_blocks = true;
        break;
      case kClockOffset: {
        ClockOffset o{"", 0, arg};
        std::string seconds;
        if (!SplitAddress(arg, &o.address, &seconds) ||
            !cli::ParseDouble(seconds, &o.seconds) ||
            !(std::fabs(o.seconds) <= kMaxClockOffset))
          usage.Fail(
              "--clock-offset takes seconds, at most ten years either way: " +
              arg);
        clock_offsets.push_back(o);
        break;
      }
      case kMinPause:
        if (!cli::ParseLong(arg, 0, 60000, &n))
          usage.Fail("--min-pause takes milliseconds: " + arg);
        meter_options.min_pause_ms = int(n);
        break;
      case kLate: {
        ClockOffset d{"", 0, arg};
        std::string ms;
        if (!SplitAddress(arg, &d.address, &ms) || d.address.empty() ||
            !cli::ParseLong(ms, 0, 60000, &n))
          usage.Fail("--late takes ADDRESS:MS: " + arg);
        d.seconds = double(n);
        lates.push_back(d);
        break;
      }
      case kDelay: {
        ClockOffset d{"", 0, arg};
        std::string ms;
        if (!SplitAddress(arg, &d.address, &ms) ||
            !cli::ParseLong(ms, 0, 60000, &n))
          usage.Fail("--delay takes milliseconds: " + arg);
        d.seconds = double(n);
        delays.push_back(d);
        break;
      }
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
      case kFrameSize:
        if (!cli::ParseLong(arg, dlt645sim::kMinFrameSize,
                            dlt645sim::kMaxFrameSize, &n))
          usage.Fail("--frame-size takes a byte count from 5 to 200: " + arg);
        meter_options.frame_size = int(n);
        break;
      case kRefuseBlocks:
        meter_options.refuse_blocks = true;
        break;
      case kListen:
        if (!ParseListen(arg, &listen_host, &listen_port))
          usage.Fail("--listen takes HOST:PORT: " + arg);
        break;
      case kConnect:
        if (!ParseListen(arg, &connect_host, &connect_port) ||
            connect_port == 0)
          usage.Fail("--connect takes HOST:PORT: " + arg);
        break;
      case kRegistration:
        dtu.registration = arg;
        registration = true;
        break;
      case kHeartbeat:
        dtu.heartbeat = arg;
        heartbeat = true;
        break;
      case kHeartbeatEvery:
        if (!cli::ParseLong(arg, 1, 86400, &n))
          usage.Fail("--heartbeat-every takes seconds from 1 to 86400: " + arg);
        dtu.heartbeat_ms = int(n) * 1000;
        heartbeat_every = true;
        break;
      case kEcho:
        line_options.echo = true;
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
  if (connect_port > 0 && listen_port >= 0)
    usage.Fail("--connect and --listen exclude each other");
  if (heartbeat_every && !heartbeat)
    usage.Fail("--heartbeat-every goes with --heartbeat");
  if ((registration || heartbeat) && connect_port < 0)
    usage.Fail(std::string(registration ? "--registration" : "--heartbeat") +
               " goes with --connect");

  // Each meter draws its faults from a seed of its own.
  dlt645sim::Bus bus;
  if (meters.empty()) meters.push_back({meter_options.address});
  for (MeterArg& m : meters)
    if (!m.has_edition) m.edition = edition;
  auto has_meter = [&meters](const std::string& text) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(text, &address);
    return std::any_of(meters.begin(), meters.end(),
                       [&](const MeterArg& m) { return m.address == address; });
  };
  for (const Silence& s : silences)
    if (!s.address.empty() && !has_meter(s.address))
      usage.Fail("no meter has the address of --silent " + s.arg);
  for (const ClockOffset& o : clock_offsets)
    if (!o.address.empty() && !has_meter(o.address))
      usage.Fail("no meter has the address of --clock-offset " + o.arg);
  for (const ClockOffset& d : delays)
    if (!d.address.empty() && !has_meter(d.address))
      usage.Fail("no meter has the address of --delay " + d.arg);
  for (const ClockOffset& d : lates)
    if (!has_meter(d.address))
      usage.Fail("no meter has the address of --late " + d.arg);
  for (const Silence& s : refusals)
    if (!s.address.empty() && !has_meter(s.address))
      usage.Fail("no meter has the address of --refuse " + s.arg);
  for (const dlt645sim::Bytes& a : any_address)
    if (!has_meter(dlt645sim::AddressText(a)))
      usage.Fail("no meter has the address of --any-address " +
                 dlt645sim::AddressText(a));
  // Every name of a --silent or --refuse list is an identifier of each
  // meter it is for, or, for every meter, of at least one.
  const auto check_names = [&](const std::vector<Silence>& lists,
                               const std::string& option) {
    for (const Silence& s : lists) {
      for (const std::string& name : Names(s.list)) {
        bool known = false;
        for (const MeterArg& m : meters) {
          dlt645sim::Bytes address;
          dlt645sim::ParseAddress(s.address, &address);
          if (!s.address.empty() && address != m.address) continue;
          uint32_t di = 0;
          known = known || dlt645sim::ParseIdentifier(name, &di, m.edition);
        }
        if (!known) usage.Fail(option + ": no such identifier: " + name);
      }
    }
  };
  check_names(refusals, "--refuse");
  check_names(silences, "--silent");
  for (size_t i = 0; i < meters.size(); ++i) {
    dlt645sim::MeterOptions o = meter_options;
    o.address = meters[i].address;
    o.edition = meters[i].edition;
    o.seed = meter_options.seed + uint32_t(i);
    o.silent = IdentifiersOf(silences, o.address, o.edition);
    o.refused = IdentifiersOf(refusals, o.address, o.edition);
    o.any_address = std::find(any_address.begin(), any_address.end(),
                              o.address) != any_address.end();
    o.delay_ms = int(OwnOrEvery(delays, o.address, o.delay_ms));
    for (const ClockOffset& d : lates) {
      dlt645sim::Bytes address;
      dlt645sim::ParseAddress(d.address, &address);
      if (address != o.address) continue;
      o.delay_ms = int(d.seconds);
      o.late = true;
    }
    o.clock_offset_s = OwnOrEvery(clock_offsets, o.address, o.clock_offset_s);
    bus.Add(o);
  }
  // A setting of every meter goes to those whose edition has the name;
  // one of them at least.
  for (const Setting& s : settings) {
    dlt645sim::Bytes address;
    if (!s.address.empty()) {
      dlt645sim::ParseAddress(s.address, &address);
      if (bus.Find(address) == nullptr)
        usage.Fail(std::string("no meter has the address of ") +
                   (s.raw ? "--raw " : "--set ") + s.arg);
    }
    bool taken = false;
    for (size_t i = 0; i < bus.size(); ++i) {
      dlt645sim::Meter& m = bus.meter(i);
      if (!address.empty() && m.address() != address) continue;
      if (address.empty() && !Takes(m, s)) continue;
      taken = Apply(m, s);
      if (!taken) break;
    }
    if (taken) continue;
    usage.Fail(s.raw ? "no such identifier, or not the field's width in "
                       "hexadecimal digits: --raw " +
                           s.arg
                     : "no such identifier, or the value does not fit its "
                       "field: --set " +
                           s.arg);
  }

  // The signals are taken by sigwait below; blocked before the line's
  // thread starts, so that it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<dlt645sim::Line> line;
  std::unique_ptr<dlt645sim::TcpServer> server;
  try {
    if (connect_port > 0) {
      auto dtu_line = std::make_unique<dlt645sim::ConnectLine>(
          bus.Responder(), line_options, connect_host, connect_port, dtu);
      printf("%s\n", dtu_line->url().c_str());
      line = std::move(dtu_line);
    } else if (listen_port >= 0) {
      server = std::make_unique<dlt645sim::TcpServer>(
          bus.Responder(), line_options, listen_host, listen_port, kMaxClients,
          [](const std::string& peer) {
            fprintf(stderr,
                    "dlt645-sim: refused the connection from %s: %d clients "
                    "are connected already\n",
                    peer.c_str(), kMaxClients);
          });
      printf("%s\n", server->url().c_str());
    } else {
      auto pty =
          std::make_unique<dlt645sim::PtyLine>(bus.Responder(), line_options);
      printf("%s\n", pty->path());
      line = std::move(pty);
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "dlt645-sim: %s\n", e.what());
    return 1;
  }
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (line) line->stop();
  if (server) server->stop();
  return 0;
}
