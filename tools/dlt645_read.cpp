// dlt645-read: read values from DL/T 645-2007 meters through the public API
// (dlt645api.h): one context for all readings, the dictionary as the only
// table of identifiers.
#include <getopt.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "dlt645api.h"
#include "meter.h"

namespace {

constexpr char kUsage[] =
    "usage: dlt645-read (-d DEVICE | --simulate) [-a ADDRESS] [-b BAUD]\n"
    "                   [--parity E|O|N] [--json] [--every SECONDS]\n"
    "                   [--timeout MS] [--rs485] [--trace] ITEM...\n"
    "       dlt645-read (-d DEVICE | --simulate) --scan [--toml|--json]\n"
    "                   [--timeout MS]\n"
    "       dlt645-read --list\n"
    "ITEM: 1-7 or all (the seven items), a name from --list (voltage-b), or\n"
    "      an identifier as 8 hex digits DI3 first (02010100; a block:\n"
    "      0201FF00)\n";

constexpr char kHelp[] =
    "Reads each ITEM once (or every SECONDS) and prints one line per value,\n"
    "in the order asked: name, value, unit. Exit status 0 when every reading\n"
    "succeeded, 1 when one failed (the reason is on standard error), 2 for a\n"
    "usage error.\n"
    "\n"
    "  -d, --device DEVICE    the serial device leading to the meter, or\n"
    "                         tcp://HOST:PORT for a serial server\n"
    "  --simulate             read from a built-in simulated meter instead\n"
    "  -a, --address ADDRESS  meter address, 12 digits, each byte decimal\n"
    "                         or AA (AAAAAAAAAAAA, the default, is the\n"
    "                         wildcard any single meter answers)\n"
    "  -b, --baud BAUD        1200, 2400 (default), 4800, 9600, 19200,\n"
    "                         38400, 57600, 115200, 230400 or 460800\n"
    "  --parity E|O|N         even (default), odd or no parity\n"
    "  --json                 print one JSON object per round instead\n"
    "  --every SECONDS        repeat until interrupted, stamping each round\n"
    "  --timeout MS           wait this long for a reply (default 500)\n"
    "  --rs485                turn on the port's kernel RS-485 mode\n"
    "  --trace                print every frame in hex on standard error\n"
    "  --list                 print the dictionary: name, identifier,\n"
    "                         format, unit; then the seven items\n"
    "  --scan                 find every meter on the line and print each\n"
    "                         address as it is found (--timeout: each\n"
    "                         probe's wait); progress on standard error\n"
    "  --toml                 with --scan, print a [[bus.meter]] table per\n"
    "                         meter for dlt645-gateway's configuration\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "The seven items: 1 energy, 2 current, 3 voltage, 4 power,\n"
    "5 power-factor, 6 frequency, 7 reactive-power; all reads them all.\n";

// The seven items of the compatibility library, by number (1 first):
// names the dictionary takes as aliases.
std::vector<std::string> SevenItems() {
  std::vector<std::string> names;
  const char* name = nullptr;
  uint32_t di = 0;
  for (size_t i = 0; dlt645_alias(i, &name, &di) == DLT645_OK; ++i)
    names.push_back(name);
  return names;
}

constexpr int kDefaultExchangeMs = 3000;
// Time the reply may take after its first byte, on top of --timeout.
constexpr int kReplyMs = 2500;
constexpr int kMaxTimeoutMs = 60000;
constexpr int kDefaultGapMs = 500;
// Values of one block, at most.
constexpr size_t kMaxMembers = 64;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct Settings {
  long long baud = 2400;
  char parity = 'E';
  long long timeout_ms = 0;  // 0: the library's default
  bool rs485 = false;
};

// Applies the settings; the reason when one is refused, else "".
std::string Apply(dlt645_ctx* ctx, const Settings& s) {
  if (dlt645_set_baud(ctx, int(s.baud)) != DLT645_OK)
    return "unsupported speed: " + std::to_string(s.baud);
  if (dlt645_set_parity(ctx, s.parity) != DLT645_OK)
    return std::string("--parity takes E, O or N: ") + s.parity;
  if (s.timeout_ms > 0) {
    const int first = int(s.timeout_ms);
    const int bound =
        std::max(kDefaultExchangeMs, std::min(kMaxTimeoutMs, first + kReplyMs));
    if (dlt645_set_timeouts(ctx, first, kDefaultGapMs, bound) != DLT645_OK)
      return "--timeout takes milliseconds, 1 to 60000: " +
             std::to_string(s.timeout_ms);
  }
  if (dlt645_set_rs485(ctx, s.rs485 ? 1 : 0, 0, 0) != DLT645_OK)
    return "RS-485 mode refused";
  return "";
}

// Something to read, as the user asked for it.
struct Item {
  std::string name;  // printed under in text
  std::string key;   // in JSON: as asked
  uint32_t di;
  bool block;
};

// One value to print: the names it is printed under and what was read.
struct Entry {
  std::string name;
  std::string key;
  dlt645_value value;
};

bool HexDigits(const std::string& s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return isxdigit(c) != 0;
         });
}

std::string Reason(const dlt645_value& v) {
  char why[160];
  return dlt645_describe(v.error, v.meter_error, v.sys_errno, why, sizeof why);
}

std::string DiText(uint32_t di) {
  char text[9];
  snprintf(text, sizeof text, "%08X", unsigned(di));
  return text;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", unsigned(c));
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string Number(const dlt645_value& v) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", v.decimals, v.number);
  return text;
}

std::string TextLine(const Entry& e) {
  const dlt645_value& v = e.value;
  if (v.error != DLT645_OK) return e.name + " failed\n";
  std::string line =
      e.name + " " + (v.kind == DLT645_DEMAND ? Number(v) : v.text);
  if (*v.unit) line += std::string(" ") + v.unit;
  if (v.kind == DLT645_DEMAND && *v.text) line += std::string(" at ") + v.text;
  return line + "\n";
}

std::string JsonMember(const Entry& e) {
  const dlt645_value& v = e.value;
  std::string m = JsonString(e.key) + ":{\"di\":\"" + DiText(v.di) + "\",";
  if (v.error == DLT645_EABNORMAL)
    return m + "\"error\":" + JsonString(Reason(v)) +
           ",\"meter_error\":" + std::to_string(v.meter_error) + "}";
  if (v.error != DLT645_OK)
    return m + "\"error\":" + JsonString(Reason(v)) + "}";
  if (v.kind == DLT645_NUMBER) m += "\"value\":" + std::string(v.text);
  if (v.kind == DLT645_TEXT) m += "\"value\":" + JsonString(v.text);
  if (v.kind == DLT645_DEMAND) m += "\"value\":" + Number(v);
  m += ",\"unit\":" + JsonString(v.unit);
  // No time when the meter has no demand recorded.
  if (v.kind == DLT645_DEMAND)
    m += ",\"time\":" + (*v.text ? JsonString(v.text) : std::string("null"));
  return m + "}";
}

// The current UTC time as 2026-01-31T12:00:00.123Z.
std::string UtcStamp() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

void Trace(void*, int sent, const unsigned char* frame, size_t len) {
  std::string line = sent ? "TX" : "RX";
  char hex[4];
  for (size_t i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, " %02X", frame[i]);
    line += hex;
  }
  line += "\n";
  fputs(line.c_str(), stderr);
}

class Reader {
 public:
  Reader(dlt645_ctx* ctx, std::string address)
      : ctx_(ctx), address_(std::move(address)) {}

  // Opens the line if it is not open: DLT645_OK, or the code, with the
  // reason in *failed.
  int Connect(dlt645_value* failed) {
    memset(failed, 0, sizeof *failed);
    if (dlt645_is_connected(ctx_)) return DLT645_OK;
    failed->error = dlt645_connect(ctx_);
    failed->sys_errno = dlt645_errno(ctx_);
    return failed->error;
  }

  // Reads every item, each value once: every block asked in one exchange
  // of its own, then in one list read the identifiers that no block has
  // brought. An item asked twice is read once and printed twice. Entries
  // come in the items' order; with `unconnected` (the reason the line
  // could not be opened) nothing is read.
  std::vector<Entry> Read(const std::vector<Item>& items,
                          const dlt645_value* unconnected) {
    std::vector<Entry> entries;
    if (unconnected != nullptr) {
      for (const Item& item : items)
        entries.push_back(
            {item.name, item.key, Error(item.di, unconnected->error, 0)});
      return entries;
    }
    std::map<uint32_t, std::vector<dlt645_value>> blocks;
    std::map<uint32_t, dlt645_value> values;
    for (const Item& item : items) {
      if (!item.block || blocks.count(item.di) != 0) continue;
      dlt645_value members[kMaxMembers];
      const int n =
          dlt645_read(ctx_, address_.c_str(), item.di, members, kMaxMembers);
      std::vector<dlt645_value>& got = blocks[item.di];
      if (n < 0) {
        got.push_back(Error(
            item.di, n, n == DLT645_EABNORMAL ? members[0].meter_error : 0));
        continue;
      }
      got.assign(members, members + n);
      // A member the block did not bring is asked on its own.
      for (const dlt645_value& m : got)
        if (m.error == DLT645_OK) values.emplace(m.di, m);
    }
    std::vector<uint32_t> dis;
    for (const Item& item : items)
      if (!item.block && values.count(item.di) == 0 &&
          std::find(dis.begin(), dis.end(), item.di) == dis.end())
        dis.push_back(item.di);
    if (!dis.empty()) {
      std::vector<dlt645_value> got(dis.size());
      const int rc = dlt645_read_list(ctx_, address_.c_str(), dis.data(),
                                      dis.size(), got.data());
      for (size_t i = 0; i < dis.size(); ++i)
        values[dis[i]] = rc < 0 ? Error(dis[i], rc, 0) : got[i];
    }
    for (const Item& item : items) {
      if (!item.block) {
        entries.push_back({item.name, item.key, values[item.di]});
        continue;
      }
      const std::vector<dlt645_value>& got = blocks[item.di];
      if (got.size() == 1 && got[0].di == item.di) {
        entries.push_back({item.name, item.key, got[0]});
        continue;
      }
      for (const dlt645_value& m : got) entries.push_back({m.name, m.name, m});
    }
    return entries;
  }

 private:
  dlt645_value Error(uint32_t di, int code, int meter_error) {
    dlt645_value v;
    memset(&v, 0, sizeof v);
    v.di = di;
    v.name = "";
    v.unit = "";
    v.error = code;
    v.meter_error = meter_error;
    v.sys_errno = code == DLT645_EIO ? dlt645_errno(ctx_) : 0;
    return v;
  }

  dlt645_ctx* ctx_;
  std::string address_;
};

// Prints one round; returns false if a reading failed. `unconnected`: see
// Reader::Read.
bool Round(Reader* reader, const std::vector<Item>& items, bool json,
           bool stamped, const dlt645_value* unconnected) {
  const std::string stamp = stamped ? UtcStamp() : "";
  const std::vector<Entry> entries = reader->Read(items, unconnected);
  bool all_ok = true;
  std::string out = json ? "{" : "";
  if (json && stamped) out += "\"time\":\"" + stamp + "\",";
  std::set<std::string> keys, reasons;
  for (const Entry& e : entries) {
    const dlt645_value& v = e.value;
    all_ok = all_ok && v.error == DLT645_OK;
    // JSON keys are unique: the first of a key asked twice stands.
    if (json && !keys.insert(e.key).second) continue;
    if (v.error != DLT645_OK && unconnected == nullptr) {
      const std::string reason =
          "dlt645-read: " + (json ? e.key : e.name) + ": " + Reason(v) + "\n";
      if (reasons.insert(reason).second) fputs(reason.c_str(), stderr);
    }
    if (json) {
      out += JsonMember(e) + ",";
    } else {
      out += (stamped ? stamp + " " : "") + TextLine(e);
    }
  }
  if (json) {
    out.back() = '}';
    out += "\n";
  }
  fputs(out.c_str(), stdout);
  fflush(stdout);
  return all_ok;
}

void PrintList() {
  std::vector<dlt645_item> items(dlt645_dictionary_size());
  size_t name_width = 0, format_width = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    dlt645_dictionary_item(i, &items[i]);
    name_width = std::max(name_width, strlen(items[i].name));
    format_width = std::max(format_width, strlen(items[i].format));
  }
  std::string out;
  for (const dlt645_item& item : items) {
    char line[160];
    snprintf(line, sizeof line, "%-*s %08X %-*s %s", int(name_width), item.name,
             unsigned(item.di), int(format_width), item.format, item.unit);
    out += line;
    while (out.back() == ' ') out.pop_back();
    out += "\n";
  }
  out += "\nthe seven items:\n";
  const std::vector<std::string> seven = SevenItems();
  for (size_t n = 0; n < seven.size(); ++n) {
    dlt645_item item;
    if (dlt645_lookup(seven[n].c_str(), &item) != DLT645_OK) continue;
    char line[160];
    snprintf(line, sizeof line, "%zu %-14s = %s\n", n + 1, seven[n].c_str(),
             item.name);
    out += line;
  }
  fputs(out.c_str(), stdout);
}

// What --scan prints: each address on standard output as it is found
// (a JSON object or a configuration table with --json or --toml), the
// search on standard error (on a terminal, the probe in progress on one
// line that keeps being rewritten).
struct ScanOutput {
  bool json, toml, terminal;
  int probes = 0;
  bool progress_shown = false;

  static void Event(void* user, int event, const char* address) {
    static_cast<ScanOutput*>(user)->On(event, address);
  }
  void On(int event, const char* address) {
    switch (event) {
      case DLT645_SCAN_PROBE:
        ++probes;
        if (terminal) {
          fprintf(stderr, "\rdlt645-read: scan: probe %d: %s", probes, address);
          progress_shown = true;
        }
        break;
      case DLT645_SCAN_COLLISION:
        EndProgress();
        fprintf(stderr,
                "dlt645-read: scan: replies to %s collided: searching the "
                "next byte\n",
                address);
        break;
      case DLT645_SCAN_FOUND:
        EndProgress();
        if (toml) {
          printf(
              "[[bus.meter]]\n"
              "address = \"%s\"\n"
              "values = [\"energy\", \"voltage\", \"current\", \"power\", "
              "\"power-factor\", \"frequency\", \"reactive-power\"]\n\n",
              address);
        } else {
          printf(json ? "{\"address\":\"%s\"}\n" : "%s\n", address);
        }
        fflush(stdout);
        break;
    }
  }
  void EndProgress() {
    if (progress_shown) fputc('\n', stderr);
    progress_shown = false;
  }
};

// Sleeps until `until` (monotonic) or a stop signal.
void SleepUntil(const timespec& until) {
  while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until,
                                    nullptr) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, address = "AAAAAAAAAAAA";
  Settings settings;
  bool json = false, simulate = false, trace = false, list = false,
       scan = false, toml = false;
  double every = 0;
  cli::Usage usage{"dlt645-read", kUsage};

  enum {
    kParity = 256,
    kJson,
    kEvery,
    kSimulate,
    kTimeout,
    kRs485,
    kTrace,
    kList,
    kScan,
    kToml
  };
  static const option kOptions[] = {
      {"device", required_argument, nullptr, 'd'},
      {"address", required_argument, nullptr, 'a'},
      {"baud", required_argument, nullptr, 'b'},
      {"parity", required_argument, nullptr, kParity},
      {"json", no_argument, nullptr, kJson},
      {"every", required_argument, nullptr, kEvery},
      {"simulate", no_argument, nullptr, kSimulate},
      {"timeout", required_argument, nullptr, kTimeout},
      {"rs485", no_argument, nullptr, kRs485},
      {"trace", no_argument, nullptr, kTrace},
      {"list", no_argument, nullptr, kList},
      {"scan", no_argument, nullptr, kScan},
      {"toml", no_argument, nullptr, kToml},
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
      case 'a':
        if (!HexDigits(arg, 12))
          usage.Fail("the address must be 12 hexadecimal digits: " + arg);
        if (arg == "999999999999")
          usage.Fail("the broadcast address, which no meter answers: " + arg);
        if (dlt645_check_address(arg.c_str()) != DLT645_OK)
          usage.Fail("each byte of the address must be decimal or AA: " + arg);
        address = arg;
        break;
      case 'b':
        if (!cli::ParseLong(arg, 1, 4000000, &settings.baud))
          usage.Fail("unsupported speed: " + arg);
        break;
      case kParity:
        if (arg.size() != 1 || !strchr("EON", toupper((unsigned char)arg[0])))
          usage.Fail("--parity takes E, O or N: " + arg);
        settings.parity = char(toupper((unsigned char)arg[0]));
        break;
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
      case kTimeout:
        if (!cli::ParseLong(arg, 1, kMaxTimeoutMs, &settings.timeout_ms))
          usage.Fail("--timeout takes milliseconds, 1 to 60000: " + arg);
        break;
      case kRs485:
        settings.rs485 = true;
        break;
      case kTrace:
        trace = true;
        break;
      case kList:
        list = true;
        break;
      case kScan:
        scan = true;
        break;
      case kToml:
        toml = true;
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

  if (list) {
    if (optind < argc || scan || simulate || !device.empty())
      usage.Fail("--list takes no device and no item");
    PrintList();
    return 0;
  }

  // Every item as asked, in that order.
  std::vector<Item> items;
  // A name of the dictionary, a classic name or a single identifier, which
  // prints under its dictionary name in text and as asked in JSON.
  auto add_named = [&items](const std::string& word) {
    dlt645_item found;
    if (dlt645_lookup(word.c_str(), &found) != DLT645_OK) return false;
    const bool di = HexDigits(word, 8);
    items.push_back({di ? found.name : word, word, found.di, false});
    return true;
  };
  const std::vector<std::string> seven = SevenItems();
  for (int i = optind; i < argc; ++i) {
    const std::string word = argv[i];
    long long number = 0;
    if (word == "all") {
      for (const std::string& name : seven) add_named(name);
    } else if (cli::ParseLong(word, 1, (long long)seven.size(), &number) &&
               word.size() == 1) {
      add_named(seven[size_t(number - 1)]);
    } else if (!add_named(word)) {
      // Not a name nor a single identifier: a block, or nothing known.
      if (!HexDigits(word, 8)) usage.Fail("unknown item: " + word);
      const uint32_t di = uint32_t(strtoul(word.c_str(), nullptr, 16));
      if (!dlt645_is_block(di))
        usage.Fail("no such identifier in the dictionary: " + word);
      items.push_back({word, word, di, true});
    }
  }
  if (scan && !items.empty()) usage.Fail("--scan takes no item");
  if (scan && every > 0) usage.Fail("--scan and --every exclude each other");
  if (toml && !scan) usage.Fail("--toml goes with --scan");
  if (toml && json) usage.Fail("--toml and --json exclude each other");
  if (!scan && items.empty()) usage.Fail("no item to read");
  if (simulate && !device.empty())
    usage.Fail("-d and --simulate exclude each other");
  if (!simulate && device.empty())
    usage.Fail("no device: give -d DEVICE or --simulate");
  {
    // The library judges the settings before anything is opened.
    dlt645_ctx* probe = dlt645_new("settings");
    const std::string refused = probe ? Apply(probe, settings) : "";
    dlt645_free(probe);
    if (!refused.empty()) usage.Fail(refused);
  }

  std::unique_ptr<dlt645sim::Meter> meter;
  std::unique_ptr<dlt645sim::PtyLine> line;
  if (simulate) {
    meter = std::make_unique<dlt645sim::Meter>();
    line = std::make_unique<dlt645sim::PtyLine>(meter->Responder());
    device = line->path();
  }

  dlt645_ctx* ctx = dlt645_new(device.c_str());
  if (ctx == nullptr) {
    perror("dlt645-read");
    return 1;
  }
  Apply(ctx, settings);  // judged above
  if (trace) dlt645_set_trace(ctx, Trace, nullptr);
  Reader reader(ctx, address);

  // A device text that names no line is a usage error; any other reason
  // the line does not open fails the readings.
  dlt645_value failed;
  int rc = reader.Connect(&failed);
  if (rc == DLT645_ENOHOST || rc == DLT645_EPORT || rc == DLT645_EARG) {
    dlt645_free(ctx);
    usage.Fail(device + ": " + Reason(failed) +
               (rc == DLT645_EARG ? ": not tcp://HOST:PORT" : ""));
  }
  if (rc != DLT645_OK)
    fprintf(stderr, "dlt645-read: %s: %s\n", device.c_str(),
            Reason(failed).c_str());

  if (scan) {
    ScanOutput out{json, toml, isatty(STDERR_FILENO) != 0};
    int found = rc;
    if (rc == DLT645_OK) {
      // A collision ends when the line falls quiet: no longer than a
      // probe's own wait.
      if (settings.timeout_ms > 0 && settings.timeout_ms < kDefaultGapMs)
        dlt645_set_timeouts(
            ctx, int(settings.timeout_ms), int(settings.timeout_ms),
            std::max(kDefaultExchangeMs, int(settings.timeout_ms) + kReplyMs));
      const auto t0 = std::chrono::steady_clock::now();
      found = dlt645_scan(ctx, &ScanOutput::Event, &out);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      out.EndProgress();
      if (found < 0) {
        char why[160];
        fprintf(stderr, "dlt645-read: scan: %s\n",
                dlt645_describe(found, 0, dlt645_errno(ctx), why, sizeof why));
      } else {
        fprintf(stderr,
                "dlt645-read: scan: %d meter%s found, %lu exchanges in %.1f "
                "s\n",
                found, found == 1 ? "" : "s", dlt645_exchanges(ctx), took);
      }
    }
    dlt645_free(ctx);
    return found > 0 ? 0 : 1;
  }

  if (every > 0) {
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  bool all_ok = true;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (bool first = true; !g_stop; first = false) {
    if (!first) {
      rc = reader.Connect(&failed);
      if (rc != DLT645_OK)
        fprintf(stderr, "dlt645-read: %s: %s\n", device.c_str(),
                Reason(failed).c_str());
    }
    all_ok = Round(&reader, items, json, every > 0,
                   rc == DLT645_OK ? nullptr : &failed) &&
             all_ok;
    if (every <= 0) break;
    const long long step_ns = std::llround(every * 1e9);
    long long ns = next.tv_nsec + step_ns % 1000000000LL;
    next.tv_sec += time_t(step_ns / 1000000000LL + ns / 1000000000LL);
    next.tv_nsec = long(ns % 1000000000LL);
    SleepUntil(next);
  }

  dlt645_free(ctx);
  return all_ok ? 0 : 1;
}
