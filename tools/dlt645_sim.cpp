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
#include "progs_net.h"

namespace {

// Clients served at once on --listen: a few hosts beside each other (a
// gateway and a reader), and a bound on the threads a stray loop of
// connections could start.
constexpr int kMaxClients = 16;

// main hands this text to cli::Usage, and --help prints it ahead of kHelp. A new option needs a
// line here and in kHelp, a code in the enum, a row in kOptions and a case in one of the
// Take...Option functions; nothing ties these places together at build time.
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

// The limits in this text are typed out, not built from the constants: 16 clients is kMaxClients,
// 5 to 200 is kMinFrameSize to kMaxFrameSize. Whoever changes one of those must change the text as
// well.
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

// One --set or --raw, split but not yet judged: whether a meter has the name and the value fits
// shows only in ApplySetting, once the meters exist. SimArgs keeps them in command-line order, and
// they are applied in that order.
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
  // Stays text until the meters are known, because the same name has to be looked up in the
  // edition of each meter it is for, and --edition may come later on the command line than the
  // list.
  std::string list;
  std::string arg;
};

// A meter of the command line: its address, and its edition where the
// address says it (ADDRESS/1997).
struct MeterArg {
  dlt645sim::Bytes address;
  // Kept beside `edition` because the default 2007 would otherwise look the same as a written
  // /2007. BuildBus puts the --edition value only where this is false.
  bool has_edition = false;
  dlt645::Edition edition = dlt645::Edition::e2007;
};

// Takes the two spellings exactly; for any other text, the empty one included, it returns false
// and leaves *edition as it was.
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
  // Splits at the first colon: "000000000001:50" gives the address 000000000001 and the rest "50".
  // The rest may be empty or hold more colons, which is for the caller to judge.
  const size_t colon = arg.find(':');
  address->clear();
  *rest = arg;
  // With no colon the whole argument is the rest and the address stays empty, which the later
  // steps read as "every meter".
  if (colon == std::string::npos) return true;
  *address = arg.substr(0, colon);
  *rest = arg.substr(colon + 1);
  // The parsed bytes are thrown away, as the address is kept as text. Later code parses that text
  // again and can ignore the result, since a bad one has been refused here.
  dlt645sim::Bytes unused;
  return dlt645sim::ParseAddress(*address, &unused);
}

// The names of a comma-separated list.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t from = 0;
  // The `<=` gives an empty text one empty name and keeps the empty name after a trailing comma:
  // for "a," the first round ends with from = 2, equal to the size, and a second round adds "".
  // Empty names thus reach the caller's parser instead of vanishing.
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
  // A double because a clock offset may be fractional or negative. ParseDelay stores whole numbers
  // up to 60000 here, which a double holds exactly, so the cast back to int in MeterOptionsOf
  // loses nothing.
  double seconds;
  std::string arg;
};
// 3650 days of 86400 s, that is 315360000 s, with no leap days counted. The limit itself is still
// accepted.
constexpr double kMaxClockOffset = 10 * 365 * 86400.0;  // ten years

// The identifiers of the --silent or --refuse lists for a meter: those
// for every meter and those for its address, in its edition.
std::set<uint32_t> IdentifiersOf(const std::vector<Silence>& lists,
                                 const dlt645sim::Bytes& meter,
                                 dlt645::Edition edition) {
  // A set, so an identifier named twice, or once for every meter and once for this one, counts
  // once.
  std::set<uint32_t> dis;
  for (const Silence& s : lists) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(s.address, &address);
    // An empty address text is tested first, so what ParseAddress left in `address` plays no part
    // in a list meant for every meter.
    if (!s.address.empty() && address != meter) continue;
    for (const std::string& name : Names(s.list)) {
      uint32_t di = 0;
      // A name this edition lacks is passed over silently. That is right for a list meant for
      // every meter of a mixed line; CheckNames has already refused names that no meter concerned
      // knows.
      if (dlt645sim::ParseIdentifier(name, &di, edition)) dis.insert(di);
    }
  }
  return dis;
}

// A meter's figure of --clock-offset or --delay: its own (the last) comes
// before the last one of every meter; `none` where neither is given.
double OwnOrEvery(const std::vector<ClockOffset>& figures,
                  const dlt645sim::Bytes& meter, double none) {
  // One pass in command-line order. Given 50, 000000000001:200 and 70, meter 000000000001 takes
  // 50, then 200, and ignores 70 because `own` is set by then; any other meter takes 50, skips 200
  // and ends with 70.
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

// The seven legacy items are a 2007 meter's.
const dlt645sim::ItemInfo* LegacyItem(const dlt645sim::Meter& meter,
                                      const std::string& name) {
  // Null for a 1997 meter, so that Takes and Apply treat the name as one of that meter's own
  // identifiers or as unknown.
  return meter.edition() == dlt645::Edition::e2007 ? dlt645sim::FindItem(name)
                                                   : nullptr;
}

// Whether a meter has the name of a --set or --raw in its edition.
bool Takes(const dlt645sim::Meter& meter, const Setting& s) {
  // A legacy name counts for --set but not for --raw, in step with Apply, which hands a raw
  // setting straight to SetRaw. If the two disagreed, a setting for every meter would fail on a
  // meter that should have been skipped.
  return meter.Knows(s.name) || (!s.raw && LegacyItem(meter, s.name));
}

// Applies one --set to a meter: a legacy item in its reader's unit, any
// other name in the meter's form; or one --raw.
bool Apply(dlt645sim::Meter& meter, const Setting& s) {
  if (s.raw) return meter.SetRaw(s.name, s.value);
  // The legacy meaning is tried before the meter's own names, so on a 2007 meter it wins where a
  // name could be read both ways.
  if (const dlt645sim::ItemInfo* item = LegacyItem(meter, s.name)) {
    double x = 0;
    // A legacy value has to be a plain number; text that is not one makes the setting fail just as
    // a value out of the meter's range does. This overload of Set takes the item's number, the one
    // below a name and text.
    return cli::ParseDouble(s.value, &x) && meter.Set(item->number, x);
  }
  return meter.Set(s.name, s.value);
}

// The command line: the meters, what each answers and how, and the line
// they answer on.
struct SimArgs {
  // ParseOptions fills this in whatever order the options come. BuildBus then completes `meters`
  // with the default meter and the editions, and must do so before anything reads them. The
  // options here are shared: MeterOptionsOf copies them for each meter and changes the copy.
  dlt645sim::MeterOptions meter_options;
  dlt645sim::LineOptions line_options;
  // No address appears twice, as ParseMeter refuses that. The position matters too: it is added to
  // the seed of the meter's fault draws.
  std::vector<MeterArg> meters;
  dlt645::Edition edition = dlt645::Edition::e2007;  // of a bare address
  std::vector<Setting> settings;
  std::vector<Silence> silences, refusals;
  // --delay and --late: milliseconds in `seconds`.
  std::vector<ClockOffset> delays, lates;
  std::vector<dlt645sim::Bytes> any_address;
  std::vector<ClockOffset> clock_offsets;
  std::string listen_host;
  // -1 stands for "not given". Port 0 is a real choice for --listen, so the tests for it read `>=
  // 0` and not `> 0`.
  int listen_port = -1;
  std::string connect_host;
  int connect_port = -1;
  dlt645sim::DtuOptions dtu;
  // Whether each option was given. The values in `dtu` cannot tell: an empty TEXT is still a given
  // one, and the heartbeat interval has a value either way.
  bool registration = false, heartbeat = false, heartbeat_every = false;
};

// Codes of the options without a short letter. They start at 256, above any character, so that
// they cannot clash with 'a', 'q', 'h' and 'V' or with the ':' and '?' that getopt_long returns
// for errors.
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

// The null third column makes getopt_long return the code in the fourth. For the options that also
// have a letter this is that letter, so both spellings reach the same case. The row of zeros ends
// the table and must stay last.
const option kOptions[] = {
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

// -a ADDRESS[/EDITION], an address not given before.
MeterArg ParseMeter(const std::string& arg, const std::vector<MeterArg>& meters,
                    const cli::Usage& usage) {
  // Here and in the parsers below, the lines after a usage.Fail use the values it has just judged,
  // so they count on Fail not returning.
  MeterArg m;
  const size_t slash = arg.find('/');
  // Without a slash, find gives npos and substr takes the whole argument as the address.
  if (!dlt645sim::ParseAddress(arg.substr(0, slash), &m.address))
    usage.Fail("the address must be 12 hexadecimal digits: " + arg);
  m.has_edition = slash != std::string::npos;
  // "ADDRESS/" with nothing behind the slash counts as having an edition and is refused here,
  // instead of falling back to --edition.
  if (m.has_edition && !ParseEdition(arg.substr(slash + 1), &m.edition))
    usage.Fail("the edition after the address is 1997 or 2007: " + arg);
  // Compares addresses alone: 000000000001 and 000000000001/1997 clash, so one address cannot be
  // on the line in both editions.
  for (const MeterArg& a : meters)
    if (a.address == m.address)
      usage.Fail("the address is given twice: " + arg);
  return m;
}

// --set [ADDRESS:]NAME=VALUE, or (`raw`) --raw [ADDRESS:]NAME=HEX.
Setting ParseSetting(bool raw, const std::string& arg,
                     const cli::Usage& usage) {
  const std::string option = raw ? "--raw" : "--set";
  const std::string what = raw ? "HEX" : "VALUE";
  // The first '=' ends the name, so the value may contain more of them.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0)
    usage.Fail(option + " takes NAME=" + what + ": " + arg);
  Setting s{"", "", arg.substr(eq + 1), arg, raw};
  // Only the part before the '=' is searched for an address, because values have colons of their
  // own: "time=01:02:03" is for every meter, and "000000000001:time=01:02:03" gives address, name
  // `time` and value 01:02:03. An empty value passes here and is left to the meter.
  if (!SplitAddress(arg.substr(0, eq), &s.address, &s.name) || s.name.empty())
    usage.Fail(option + " takes ADDRESS:NAME=" + what + ": " + arg);
  return s;
}

// --delay [ADDRESS:]MS, or (`late`) --late ADDRESS:MS.
ClockOffset ParseDelay(bool late, const std::string& arg,
                       const cli::Usage& usage) {
  ClockOffset d{"", 0, arg};
  std::string ms;
  long long n = 0;
  // --late insists on an address, since it sets one meter apart from the others, while --delay may
  // go without. Both take whole milliseconds from 0 to 60000, one minute.
  if (!SplitAddress(arg, &d.address, &ms) || (late && d.address.empty()) ||
      !cli::ParseLong(ms, 0, 60000, &n))
    usage.Fail(late ? "--late takes ADDRESS:MS: " + arg
                    : "--delay takes milliseconds: " + arg);
  d.seconds = double(n);
  return d;
}

// --clock-offset [ADDRESS:]S.
ClockOffset ParseClockOffset(const std::string& arg, const cli::Usage& usage) {
  ClockOffset o{"", 0, arg};
  std::string seconds;
  // The limit is written as !(x <= max) and not as x > max, so that a NaN, which compares false
  // with everything, would be refused too.
  if (!SplitAddress(arg, &o.address, &seconds) ||
      !cli::ParseDouble(seconds, &o.seconds) ||
      !(std::fabs(o.seconds) <= kMaxClockOffset))
    usage.Fail("--clock-offset takes seconds, at most ten years either way: " +
               arg);
  return o;
}

// --fault LIST: each of its faults.
void ParseFaults(const std::string& arg, std::vector<dlt645sim::Fault>* faults,
                 const cli::Usage& usage) {
  // Appends to what is there, so a second --fault adds to the first, and a fault named twice is in
  // the list twice.
  for (const std::string& name : Names(arg)) {
    dlt645sim::Fault f;
    if (!dlt645sim::ParseFault(name, &f)) usage.Fail("unknown fault: " + name);
    faults->push_back(f);
  }
}

// The options of the meters and of what each answers; false for another.
bool TakeMeterOption(int c, const std::string& arg, const cli::Usage& usage,
                     SimArgs* a) {
  // Returns false for a code it has no case for, which sends ParseOptions on to the next of the
  // three Take functions. An option belongs in just one of them, as the first to return true ends
  // the search.
  switch (c) {
    case 'a':
      // Gets the meters read so far, so that a repeated address is reported at its second -a.
      a->meters.push_back(ParseMeter(arg, a->meters, usage));
      return true;
    case kEdition:
      // Only noted here; BuildBus applies it after the last option, so --edition works before and
      // after the -a options alike. The last one given holds.
      if (!ParseEdition(arg, &a->edition))
        usage.Fail("--edition takes 1997 or 2007: " + arg);
      return true;
    case kSet:
    case kRaw:
      a->settings.push_back(ParseSetting(c == kRaw, arg, usage));
      return true;
    case kSilent:
    case kRefuse: {
      // Address and list start empty, and SplitAddress fills them from `arg`, which is kept whole
      // for the messages. The names are not looked at until CheckNames.
      Silence s{"", "", arg};
      if (!SplitAddress(arg, &s.address, &s.list))
        usage.Fail(std::string(c == kSilent ? "--silent" : "--refuse") +
                   " takes ADDRESS:LIST: " + arg);
      (c == kSilent ? a->silences : a->refusals).push_back(s);
      return true;
    }
    // Unlike the options around it, this takes a bare address with nothing after it, so it is kept
    // parsed; CheckAddresses turns it back into text for its message.
    case kAnyAddress: {
      dlt645sim::Bytes address;
      if (!dlt645sim::ParseAddress(arg, &address))
        usage.Fail("--any-address takes a meter's address: " + arg);
      a->any_address.push_back(address);
      return true;
    }
    case kClockOffset:
      a->clock_offsets.push_back(ParseClockOffset(arg, usage));
      return true;
    case kLate:
    case kDelay:
      (c == kLate ? a->lates : a->delays)
          .push_back(ParseDelay(c == kLate, arg, usage));
      return true;
  }
  return false;
}

// A whole number from `lo` to `hi`, else the usage error `why`.
int Count(const std::string& arg, long long lo, long long hi,
          const std::string& why, const cli::Usage& usage) {
  // The cast at the end is exact only while `lo` and `hi` fit an int, which the bounds of the
  // callers do. `why` is expected to end in ": ", since the argument is put right behind it.
  long long n = 0;
  if (!cli::ParseLong(arg, lo, hi, &n)) usage.Fail(why + arg);
  return int(n);
}

// The options of how every meter behaves; false for another.
bool TakeBehaviourOption(int c, const std::string& arg, const cli::Usage& usage,
                         SimArgs* a) {
  dlt645sim::MeterOptions& m = a->meter_options;
  switch (c) {
    case kSilentBlocks:
      m.silent_blocks = true;
      return true;
    case kRefuseBlocks:
      m.refuse_blocks = true;
      return true;
    case kMinPause:
      // The longest pause is one minute, the same limit as for --delay.
      m.min_pause_ms =
          Count(arg, 0, 60000, "--min-pause takes milliseconds: ", usage);
      return true;
    case kPreamble:
      m.preamble =
          Count(arg, 0, 64, "--preamble takes a count from 0 to 64: ", usage);
      return true;
    case kFrameSize:
      // The bounds come from the meter's constants, but the 5 and 200 in the message are typed out
      // and have to follow them by hand.
      m.frame_size =
          Count(arg, dlt645sim::kMinFrameSize, dlt645sim::kMaxFrameSize,
                "--frame-size takes a byte count from 5 to 200: ", usage);
      return true;
    case kFault:
      ParseFaults(arg, &m.faults, usage);
      return true;
    case kRate:
      // Both ends count: 0 draws no fault and 1 gives one to each request, as far as --fault names
      // any.
      if (!cli::ParseDouble(arg, &m.fault_rate) || m.fault_rate < 0 ||
          m.fault_rate > 1)
        usage.Fail("--fault-rate takes a share from 0 to 1: " + arg);
      return true;
    case kSeed: {
      long long n = 0;
      // Does not go through Count, because a seed may be as large as 4294967295, the top of
      // uint32_t and beyond an int.
      if (!cli::ParseLong(arg, 0, 4294967295LL, &n))
        usage.Fail("--seed takes a whole number: " + arg);
      m.seed = uint32_t(n);
      return true;
    }
  }
  return false;
}

// The options of the line the meters answer on; false for another.
bool TakeLineOption(int c, const std::string& arg, const cli::Usage& usage,
                    SimArgs* a) {
  switch (c) {
    case kListen:
      // kFreePort is what lets port 0 through here; --connect below does without it, having to
      // name a port that a host listens on.
      if (!progs::SplitHostPort(arg, &a->listen_host, &a->listen_port,
                                progs::kFreePort))
        usage.Fail("--listen takes HOST:PORT: " + arg);
      return true;
    case kConnect:
      if (!progs::SplitHostPort(arg, &a->connect_host, &a->connect_port))
        usage.Fail("--connect takes HOST:PORT: " + arg);
      return true;
    case kRegistration:
      a->dtu.registration = arg;
      a->registration = true;
      return true;
    case kHeartbeat:
      a->dtu.heartbeat = arg;
      a->heartbeat = true;
      return true;
    case kHeartbeatEvery:
      // Seconds to milliseconds: 30 becomes 30000. The highest, 86400, gives 86400000, well within
      // an int; a much higher bound would need a wider type.
      a->dtu.heartbeat_ms =
          Count(arg, 1, 86400,
                "--heartbeat-every takes seconds from 1 to 86400: ", usage) *
          1000;
      a->heartbeat_every = true;
      return true;
    case kBaud:
      a->line_options.baud =
          Count(arg, 1, 4000000, "--baud takes bits per second: ", usage);
      return true;
    case kEcho:
      a->line_options.echo = true;
      return true;
    case 'q':
      // A null log is how the line is told to keep quiet. It replaces the stderr that ParseOptions
      // set before reading the first option.
      a->line_options.log = nullptr;
      return true;
  }
  return false;
}

// The options as given, each one judged on its own; --help and --version
// answered.
SimArgs ParseOptions(int argc, char** argv, const cli::Usage& usage) {
  SimArgs a;
  // Has to come before the loop: set afterwards, it would undo -q.
  a.line_options.log = stderr;
  // Keeps getopt_long from printing messages of its own, as usage.BadOption reports the errors.
  // The ':' at the head of the option string makes a missing argument come back as ':' and an
  // unknown option as '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":a:qhV", kOptions, nullptr)) != -1) {
    // optarg is null for an option without an argument, and a std::string must not be built from
    // null.
    const std::string arg = optarg ? optarg : "";
    // Help and version end the program as soon as they are met, with status 0. Options before them
    // have been judged by then; those after them, and the checks below the loop, have not.
    if (c == 'h') {
      printf("%s\n%s", kUsage, kHelp);
      exit(0);
    }
    if (c == 'V') {
      printf("dlt645-sim %s\n", cli::kVersion);
      exit(0);
    }
    // The ':' and '?' of getopt_long match no case in the three functions, so a missing argument
    // and an unknown option both end up in BadOption.
    if (!TakeMeterOption(c, arg, usage, &a) &&
        !TakeBehaviourOption(c, arg, usage, &a) &&
        !TakeLineOption(c, arg, usage, &a))
      usage.BadOption(argv[optind - 1]);
  }
  if (optind < argc)
    usage.Fail(std::string("unexpected argument: ") + argv[optind]);
  // The checks from here on compare options with each other, so they wait until all are read and
  // the order on the command line does not matter.
  if (a.connect_port > 0 && a.listen_port >= 0)
    usage.Fail("--connect and --listen exclude each other");
  if (a.heartbeat_every && !a.heartbeat)
    usage.Fail("--heartbeat-every goes with --heartbeat");
  // Where both were given without --connect, the message names --registration.
  if ((a.registration || a.heartbeat) && a.connect_port < 0)
    usage.Fail(std::string(a.registration ? "--registration" : "--heartbeat") +
               " goes with --connect");
  return a;
}

// Whether a meter of the command line has the address `text`.
bool HasMeter(const std::vector<MeterArg>& meters, const std::string& text) {
  // Compares parsed bytes, the form MeterArg holds. The result of ParseAddress is not checked,
  // since the texts that come here were judged when their options were read.
  dlt645sim::Bytes address;
  dlt645sim::ParseAddress(text, &address);
  return std::any_of(meters.begin(), meters.end(),
                     [&](const MeterArg& m) { return m.address == address; });
}

// Every address an option names is a meter's (one of --late's must be).
void CheckAddresses(const SimArgs& a, const cli::Usage& usage) {
  // `optional` lets an empty address pass as "every meter"; with false, as for --late and
  // --any-address, there must be a meter. --set and --raw are not among the checks here, because
  // ApplySetting looks their addresses up on the bus.
  const auto check = [&](const std::string& address, bool optional,
                         const std::string& what) {
    if (!(optional && address.empty()) && !HasMeter(a.meters, address))
      usage.Fail("no meter has the address of " + what);
  };
  for (const Silence& s : a.silences)
    check(s.address, true, "--silent " + s.arg);
  for (const ClockOffset& o : a.clock_offsets)
    check(o.address, true, "--clock-offset " + o.arg);
  for (const ClockOffset& d : a.delays)
    check(d.address, true, "--delay " + d.arg);
  for (const ClockOffset& d : a.lates)
    check(d.address, false, "--late " + d.arg);
  for (const Silence& s : a.refusals)
    check(s.address, true, "--refuse " + s.arg);
  for (const dlt645sim::Bytes& address : a.any_address) {
    const std::string text = dlt645sim::AddressText(address);
    check(text, false, "--any-address " + text);
  }
}

// Every name of a --silent or --refuse list is an identifier of each
// meter it is for, or, for every meter, of at least one.
void CheckNames(const std::vector<Silence>& lists,
                const std::vector<MeterArg>& meters, const std::string& option,
                const cli::Usage& usage) {
  // Needs the final edition of each meter, and CheckAddresses before it: a list for an address
  // without a meter would find no meter to ask, and a good name would be reported as unknown.
  for (const Silence& s : lists) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(s.address, &address);
    for (const std::string& name : Names(s.list)) {
      // Starts anew for each name. One meter that knows it is enough, so on a line with both
      // editions a list for every meter may mix names of the two; a list with an address has only
      // that meter to ask.
      bool known = false;
      for (const MeterArg& m : meters) {
        if (!s.address.empty() && address != m.address) continue;
        uint32_t di = 0;
        known = known || dlt645sim::ParseIdentifier(name, &di, m.edition);
      }
      if (!known) usage.Fail(option + ": no such identifier: " + name);
    }
  }
}

// The options of the `i`th meter: every meter's, and those for its
// address. Each meter draws its faults from a seed of its own.
dlt645sim::MeterOptions MeterOptionsOf(const SimArgs& a, size_t i) {
  dlt645sim::MeterOptions o = a.meter_options;
  o.address = a.meters[i].address;
  o.edition = a.meters[i].edition;
  // With --seed 1 the meters draw from 1, 2, 3 and so on, which keeps them from misbehaving in
  // step while a run can still be repeated. The sum is unsigned and wraps: after 4294967295 comes
  // 0.
  o.seed = a.meter_options.seed + uint32_t(i);
  o.silent = IdentifiersOf(a.silences, o.address, o.edition);
  o.refused = IdentifiersOf(a.refusals, o.address, o.edition);
  o.any_address = std::find(a.any_address.begin(), a.any_address.end(),
                            o.address) != a.any_address.end();
  // The delay already in the options is passed as the fallback, so without a --delay for this
  // meter it stays as it is.
  o.delay_ms = int(OwnOrEvery(a.delays, o.address, o.delay_ms));
  // Runs after the --delay step so that --late replaces it: with --delay 100 and --late
  // 000000000002:400, that meter waits 400 ms and is marked late, the others wait 100. Of several
  // --late for one meter the last holds.
  for (const ClockOffset& d : a.lates) {
    dlt645sim::Bytes address;
    dlt645sim::ParseAddress(d.address, &address);
    if (address != o.address) continue;
    o.delay_ms = int(d.seconds);
    o.late = true;
  }
  o.clock_offset_s = OwnOrEvery(a.clock_offsets, o.address, o.clock_offset_s);
  return o;
}

// A setting of every meter goes to those whose edition has the name; one
// of them at least.
void ApplySetting(const Setting& s, dlt645sim::Bus* bus,
                  const cli::Usage& usage) {
  // Stays empty for a setting of every meter, and the loop below tells the two kinds apart by
  // that.
  dlt645sim::Bytes address;
  if (!s.address.empty()) {
    dlt645sim::ParseAddress(s.address, &address);
    if (bus->Find(address) == nullptr)
      usage.Fail(std::string("no meter has the address of ") +
                 (s.raw ? "--raw " : "--set ") + s.arg);
  }
  bool taken = false;
  for (size_t i = 0; i < bus->size(); ++i) {
    dlt645sim::Meter& m = bus->meter(i);
    if (!address.empty() && m.address() != address) continue;
    // Only a setting for every meter skips those without the name. One with an address goes on to
    // Apply, where an unknown name fails and is reported.
    if (address.empty() && !Takes(m, s)) continue;
    taken = Apply(m, s);
    // The first meter that refuses the value ends the loop with `taken` false, and the whole
    // command line is turned down even if meters before it took the value. `taken` is also false
    // when no meter had the name at all.
    if (!taken) break;
  }
  if (taken) return;
  usage.Fail(s.raw ? "no such identifier, or not the field's width in "
                     "hexadecimal digits: --raw " +
                         s.arg
                   : "no such identifier, or the value does not fit its "
                     "field: --set " +
                         s.arg);
}

// The meters of the command line on one bus, judged against each other.
void BuildBus(SimArgs* a, dlt645sim::Bus* bus, const cli::Usage& usage) {
  // Without -a there is one meter, at the address MeterOptions has by default. It leaves
  // has_edition false, so --edition applies to it as to any bare address.
  if (a->meters.empty()) a->meters.push_back({a->meter_options.address});
  for (MeterArg& m : a->meters)
    if (!m.has_edition) m.edition = a->edition;
  // The order counts: editions are settled above, addresses are checked before names, and only
  // then are meters built, since IdentifiersOf drops unknown names without a word.
  CheckAddresses(*a, usage);
  CheckNames(a->refusals, a->meters, "--refuse", usage);
  CheckNames(a->silences, a->meters, "--silent", usage);
  for (size_t i = 0; i < a->meters.size(); ++i) bus->Add(MeterOptionsOf(*a, i));
  // Waits until all meters are on the bus, because a setting may be for any of them and fails if
  // none takes it.
  for (const Setting& s : a->settings) ApplySetting(s, bus, usage);
}

// Where the bus answers: a DTU's connection, a TCP listener or a
// pseudo-terminal. The device to connect to goes to standard output.
struct Served {
  // Serve fills one of the two and leaves the other null, so main tests each before stopping it.
  // Both are owned here.
  std::unique_ptr<dlt645sim::Line> line;
  std::unique_ptr<dlt645sim::TcpServer> server;
};

// TcpServer gets this as its callback. It writes to standard error because standard output carries
// the device line that a host program reads, and it does so under --quiet as well.
void RefusedClient(const std::string& peer) {
  fprintf(stderr,
          "dlt645-sim: refused the connection from %s: %d clients are "
          "connected already\n",
          peer.c_str(), kMaxClients);
}

// Throws what keeps the line from opening.
Served Serve(const SimArgs& a, dlt645sim::Bus* bus) {
  // Each branch opens its line first and prints the device after that, so a host program that has
  // read the name can use it at once, and nothing is printed if opening throws.
  Served s;
  if (a.connect_port > 0) {
    auto dtu = std::make_unique<dlt645sim::ConnectLine>(
        bus->Responder(), a.line_options, a.connect_host, a.connect_port,
        a.dtu);
    // Has to precede the std::move below, which leaves `dtu` null; the same goes for `pty` in the
    // last branch.
    printf("%s\n", dtu->url().c_str());
    s.line = std::move(dtu);
  } else if (a.listen_port >= 0) {
    s.server = std::make_unique<dlt645sim::TcpServer>(
        bus->Responder(), a.line_options, a.listen_host, a.listen_port,
        kMaxClients, RefusedClient);
    printf("%s\n", s.server->url().c_str());
  } else {
    auto pty =
        std::make_unique<dlt645sim::PtyLine>(bus->Responder(), a.line_options);
    printf("%s\n", pty->path());
    s.line = std::move(pty);
  }
  // Into a pipe, standard output is buffered in full. Without the flush, a program that started
  // the simulator and waits for the device name would get it only when the simulator ends.
  fflush(stdout);
  return s;
}

// The signals that end the simulator, blocked: sigwait takes them. Done
// before the line's thread starts, so that it inherits the mask.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A thread started earlier would keep these signals unblocked, and one delivered to it would
  // kill the process by default action, with no stop() of the line. The set is returned because
  // sigwait has to be given the same signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Usage usage{"dlt645-sim", kUsage};
  SimArgs args = ParseOptions(argc, argv, usage);
  // Declared before `served` and therefore destroyed after it, so the bus outlives the line or
  // server that was given its responder.
  dlt645sim::Bus bus;
  // Command-line errors, those of --set values included, end the program here, before any port or
  // pseudo-terminal is opened.
  BuildBus(&args, &bus, usage);
  const sigset_t stop_signals = BlockStopSignals();
  // Declared outside the try block so that the open line lives on until the signal comes.
  Served served;
  try {
    served = Serve(args, &bus);
  } catch (const std::exception& e) {
    fprintf(stderr, "dlt645-sim: %s\n", e.what());
    return 1;
  }
  int sig = 0;
  // The main thread sleeps here while requests are answered elsewhere. A SIGINT or SIGTERM that
  // came during Serve has stayed pending and is taken at once. Which of the two it was makes no
  // difference: both lead to a stop and status 0.
  sigwait(&stop_signals, &sig);
  if (served.line) served.line->stop();
  if (served.server) served.server->stop();
  return 0;
}
