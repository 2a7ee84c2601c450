// SPDX-License-Identifier: Apache-2.0
// dlt645-read: read values from DL/T 645 meters, of the 2007 edition or of
// the 1997 one, through the public API (dlt645api.h): one context for all
// readings, the edition's dictionary as the only table of identifiers.
#include <getopt.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "dlt645api.h"
#include "progs_clock.h"
#include "progs_hex.h"
#include "progs_json.h"
#include "progs_timeouts.h"
#include "simulator.h"

namespace {

constexpr char kUsage[] =
    "usage: dlt645-read (-d DEVICE | --simulate) [-a ADDRESS] [-b BAUD]\n"
    "                   [--parity E|O|N] [--edition 1997|2007] [--json]\n"
    "                   [--every SECONDS] [--timeout MS] [--pause MS]\n"
    "                   [--retries N] [--rs485] [--trace] [--clock] ITEM...\n"
    "       dlt645-read (-d DEVICE | --simulate) [OPTION]... --clock\n"
    "       dlt645-read (-d DEVICE | --simulate) [OPTION]... --set-time\n"
    "       dlt645-read (-d DEVICE | --simulate) --scan [--toml|--json]\n"
    "                   [--timeout MS] [--expect N]\n"
    "       dlt645-read --list [--edition 1997|2007]\n"
    "DEVICE: a serial device, tcp://HOST:PORT (a serial server), or\n"
    "        listen://HOST:PORT (a DTU that dials in; with it [--wait "
    "SECONDS]\n"
    "        [--registration TEXT] [--heartbeat TEXT])\n"
    "ITEM: 1-7 or all (the seven items), a name from --list (voltage-b), or\n"
    "      an identifier in hex digits DI3 first: 8 for 2007 (02010100; a\n"
    "      block: 0201FF00), 4 for 1997 (B611; a block: B61F)\n";

// A limit of the library's header as text, for the help and the messages
// that name a range.
#define LIMIT_TEXT(n) #n
#define LIMIT(n) LIMIT_TEXT(n)

constexpr char kHelp[] =
    "Reads each ITEM once (or every SECONDS) and prints one line per value,\n"
    "in the order asked: name, value, unit. Exit status 0 when every reading\n"
    "succeeded, 1 when one failed (the reason is on standard error), 2 for a\n"
    "usage error.\n"
    "\n"
    "  -d, --device DEVICE    the serial device leading to the meter,\n"
    "                         tcp://HOST:PORT for a serial server, or\n"
    "                         listen://HOST:PORT to listen for a DTU that\n"
    "                         dials in and carries the line\n"
    "  --simulate             read from a simulated meter instead: the\n"
    "                         dlt645-sim beside this program, on a\n"
    "                         pseudo-terminal\n"
    "  -a, --address ADDRESS  meter address, 12 digits, each byte decimal\n"
    "                         or AA (AAAAAAAAAAAA is the wildcard every\n"
    "                         meter answers). Without it the address is\n"
    "                         learnt first (read-address to the wildcard)\n"
    "                         and the values read from it; when several\n"
    "                         meters answer, nothing is read (exit 1)\n"
    "  -b, --baud BAUD        1200, 2400 (default), 4800, 9600, 19200,\n"
    "                         38400, 57600, 115200, 230400 or 460800\n"
    "  --parity E|O|N         even (default), odd or no parity\n"
    "  --edition 1997|2007    the edition the meter speaks (2007): ITEM names\n"
    "                         and identifiers are its dictionary's\n"
    "  --json                 print one JSON object per round instead\n"
    "  --every SECONDS        repeat until interrupted, stamping each round\n"
    "  --timeout MS           wait this long for a reply (default 500)\n"
    "  --pause MS             keep the line quiet this long before each\n"
    "                         request, 0 to " LIMIT(DLT645_MAX_PAUSE_MS) " (default: none for 2007,\n"
    "                         " LIMIT(DLT645_AUTO_PAUSE_1997_MS) " for 1997)\n"
    "  --retries N            send a request that drew no reply again, up to\n"
    "                         N times, 0 to " LIMIT(DLT645_MAX_RETRIES) " (default 1)\n"
    "  --rs485                turn on the port's kernel RS-485 mode\n"
    "  --trace                print every frame in hex on standard error\n"
    "  --clock                read the meter's clock and print it with its\n"
    "                         offset from this system's clock in seconds\n"
    "                         (the meter's time taken as local time), after\n"
    "                         the items\n"
    "  --set-time             send this system's local time once to every\n"
    "                         meter on the line (broadcast, no reply)\n"
    "  --wait SECONDS         listen://: wait this long for the DTU, 0 to\n"
    "                         3600 (default 60)\n"
    "  --registration TEXT    listen://: the text the DTU sends first on\n"
    "                         each connection (default none)\n"
    "  --heartbeat TEXT       listen://: the text the DTU sends to keep its\n"
    "                         connection, dropped between frames\n"
    "  --list                 print the dictionary: name, identifier,\n"
    "                         format, unit; then the seven items (2007)\n"
    "  --scan                 find every meter on the line and print each\n"
    "                         address as it is found (--timeout: each\n"
    "                         probe's wait; by default, on a serial line,\n"
    "                         one derived from the speed); progress on\n"
    "                         standard error\n"
    "  --expect N             with --scan, end the search once N meters are\n"
    "                         found (1 to 1024); fewer found is a failure\n"
    "  --toml                 with --scan, print a [[bus.meter]] table per\n"
    "                         meter for dlt645-gateway's configuration once\n"
    "                         the search is over (of the edition's meters),\n"
    "                         with the values each answers of: voltage,\n"
    "                         current and power of each phase, power total,\n"
    "                         power factors, frequency, energy combined,\n"
    "                         forward and reverse\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "The seven items (2007): 1 energy, 2 current, 3 voltage, 4 power,\n"
    "5 power-factor, 6 frequency, 7 reactive-power; all reads them all.\n";

// The seven items of the compatibility library, by number (1 first):
// names the dictionary takes as aliases.
std::vector<std::string> SevenItems() {
  // Walks the library's aliases by index until it reports anything but DLT645_OK, so the count
  // comes from the library. main uses the size of this list as the highest item number it accepts.
  std::vector<std::string> names;
  const char* name = nullptr;
  uint32_t di = 0;
  for (size_t i = 0; dlt645_alias(i, &name, &di) == DLT645_OK; ++i)
    names.push_back(name);
  return names;
}

using progs::kMaxTimeoutMs;
// Room for the values of a block at first: every block of the
// dictionaries fits; a larger one is read again with room for all.
constexpr size_t kMaxMembers = 64;
constexpr int kMaxPauseMs = DLT645_MAX_PAUSE_MS;
constexpr int kMaxRetries = DLT645_MAX_RETRIES;
// Hexadecimal digits of an identifier.
constexpr size_t kDiDigits2007 = 8;
// Identifiers of the two editions differ in width, and main relies on that: a word of the other
// width earns a hint about --edition rather than a plain "unknown item".
constexpr size_t kDiDigits1997 = 4;

// listen://: how long to wait for the DTU, and the slices of that wait,
// after each of which a stop signal is looked at (the library's waits are
// not cut short by signals).
constexpr char kListenScheme[] = "listen://";
constexpr double kDefaultWaitS = 60;
constexpr double kMaxWaitS = 3600;
// Upper bound on how long a stop signal goes unnoticed while a DTU is awaited. A larger slice
// makes Ctrl-C slower to act, a smaller one wakes the program more often.
constexpr int kWaitSliceMs = 200;

// --expect, at most: the meters a scan reports once each.
constexpr long long kMaxExpected = 1024;

// Where --set-time sends: every meter, and no meter answers.
constexpr char kBroadcastAddress[] = "999999999999";

// volatile sig_atomic_t is what the language lets a signal handler write while the main flow reads
// it. The loops in SleepUntil, WaitForDtu and main poll it.
volatile sig_atomic_t g_stop = 0;
// Does nothing but set the flag, since little else may be done in a handler. main installs it only
// with --every; in the other modes SIGINT and SIGTERM keep the action they had at start.
void OnStop(int) { g_stop = 1; }

// Any edition other than 1997 counts as 2007 here; main has already refused other values.
size_t DiDigits(int edition) {
  return edition == DLT645_EDITION_1997 ? kDiDigits1997 : kDiDigits2007;
}

// Filled from the command line and handed to Apply twice, first on a throwaway context to have it
// judged, then on the real one. Each default that stands for "not given" lies outside what main
// accepts for that option, so Apply can tell the two apart.
struct Settings {
  long long baud = 0;        // 0: the library's default
  char parity = '\0';        // '\0': the library's default
  long long timeout_ms = 0;  // 0: the library's default
  bool rs485 = false;
  int edition = DLT645_EDITION_2007;
  // Cannot be 0 for "not given", because --pause 0 is a valid request for no pause.
  long long pause_ms = DLT645_PAUSE_AUTO;
  // Zero is a valid count (never send again), hence -1 for "not given".
  long long retries = -1;               // -1: the library's default
  std::string registration, heartbeat;  // "": none
};

// Applies the settings; the reason when one is refused, else "".
std::string Apply(dlt645_ctx* ctx, const Settings& s) {
  if (s.baud != 0 && dlt645_set_baud(ctx, int(s.baud)) != DLT645_OK)
    return "unsupported speed: " + std::to_string(s.baud);
  if (s.parity != '\0' && dlt645_set_parity(ctx, s.parity) != DLT645_OK)
    return std::string("--parity takes E, O or N: ") + s.parity;
  if (s.timeout_ms > 0) {
    // The wait for the first byte only: a fixed bound of the whole would
    // cut a slow reply whose every byte keeps within the gap.
    progs::LineTimeouts t = progs::TimeoutsFor(int(s.timeout_ms));
    t.exchange_ms = DLT645_BOUND_AUTO;
    if (progs::SetTimeouts(ctx, t) != DLT645_OK)
      return "--timeout takes milliseconds, 1 to " +
             std::to_string(kMaxTimeoutMs) + ": " +
             std::to_string(s.timeout_ms);
  }
  if (dlt645_set_rs485(ctx, s.rs485 ? 1 : 0, 0, 0) != DLT645_OK)
    return "RS-485 mode refused";
  if (dlt645_set_edition(ctx, s.edition) != DLT645_OK)
    return "--edition takes 1997 or 2007: " + std::to_string(s.edition);
  if (s.pause_ms != DLT645_PAUSE_AUTO &&
      dlt645_set_pause(ctx, int(s.pause_ms)) != DLT645_OK)
    return "--pause takes milliseconds, 0 to " + std::to_string(kMaxPauseMs) +
           ": " + std::to_string(s.pause_ms);
  if (s.retries >= 0 && dlt645_set_retries(ctx, int(s.retries)) != DLT645_OK)
    return "--retries takes a count from 0 to " + std::to_string(kMaxRetries) +
           ": " + std::to_string(s.retries);
  if (!s.registration.empty() &&
      dlt645_set_registration(ctx, s.registration.c_str()) != DLT645_OK)
    return "--registration refused (at most " +
           std::to_string(DLT645_MAX_PEER_TEXT) + " bytes): " + s.registration;
  if (!s.heartbeat.empty() &&
      dlt645_set_heartbeat(ctx, s.heartbeat.c_str()) != DLT645_OK)
    return "--heartbeat refused (at most " +
           std::to_string(DLT645_MAX_PEER_TEXT) + " bytes): " + s.heartbeat;
  return "";
}

// Something to read, as the user asked for it.
struct Item {
  std::string name;  // printed under in text
  std::string key;   // in JSON: as asked
  // Both the identity of the item and the key under which Reader::Read stores what it read, so two
  // spellings of one value share a single reading.
  uint32_t di;
  // Decides the path through Reader::Read: a block gets an exchange of its own and prints as its
  // members, anything else joins the common list.
  bool block;
};

// One value to print: the names it is printed under and what was read.
struct Entry {
  // For a member of a block both names are its dictionary name, as the user asked for the block
  // and not for the member.
  std::string name;
  std::string key;
  dlt645_value value;
};

using progs::JsonString;

std::string Reason(const dlt645_value& v) {
  // The result is copied into the returned std::string before this buffer goes out of scope.
  char why[160];
  return dlt645_describe(v.error, v.meter_error, v.sys_errno, why, sizeof why);
}

std::string Number(const dlt645_value& v) {
  std::string text;
  progs::AppendFixed(&text, v);
  return text;
}

std::string TextLine(const Entry& e) {
  const dlt645_value& v = e.value;
  // Only the name goes to standard output on failure; Round puts the reason on standard error, so
  // the output keeps one line for the value.
  if (v.error != DLT645_OK) return e.name + " failed\n";
  // For a demand, text holds the time it occurred and the figure has to be formatted from the
  // value. For the other kinds, text already is the printable value.
  std::string line =
      e.name + " " + (v.kind == DLT645_DEMAND ? Number(v) : v.text);
  if (*v.unit) line += std::string(" ") + v.unit;
  // A demand with an empty time prints as a bare figure, without " at ". JsonMember shows the same
  // case as a null time.
  if (v.kind == DLT645_DEMAND && *v.text) line += std::string(" at ") + v.text;
  return line + "\n";
}

std::string JsonMember(const Entry& e, int edition) {
  const dlt645_value& v = e.value;
  // Builds "key":{...} without a trailing comma; Round adds that. A failed value has "error" in
  // place of "value" and "unit", so a consumer can tell the two apart by which member is present.
  std::string m =
      JsonString(e.key) + ":{\"di\":\"" + progs::DiHex(edition, v.di) + "\",";
  // The meter itself answered with an error, so its numeric code is given beside the wording.
  // Other failures have no such code.
  if (v.error == DLT645_EABNORMAL)
    return m + "\"error\":" + JsonString(Reason(v)) +
           ",\"meter_error\":" + std::to_string(v.meter_error) + "}";
  if (v.error != DLT645_OK)
    return m + "\"error\":" + JsonString(Reason(v)) + "}";
  m += "\"value\":";
  // Numbers and demands go out bare, as JSON numbers, while text is quoted and escaped.
  if (v.kind == DLT645_NUMBER) progs::AppendNumber(&m, v);
  if (v.kind == DLT645_TEXT) m += JsonString(v.text);
  if (v.kind == DLT645_DEMAND) progs::AppendFixed(&m, v);
  m += ",\"unit\":" + JsonString(v.unit);
  // No time when the meter has no demand recorded.
  if (v.kind == DLT645_DEMAND)
    m += ",\"time\":" + (*v.text ? JsonString(v.text) : std::string("null"));
  return m + "}";
}

// A date and time as 2026-12-21 09:30:07, or with `separator` 'T' as
// 2026-12-21T09:30:07.
std::string DateTime(int year, int month, int day, int hour, int minute,
                     int second, char separator) {
  // The normal result takes 19 characters and a zero. The rest is room for fields out of their
  // usual range, and snprintf cuts anything longer.
  char text[40];
  snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month,
           day, separator, hour, minute, second);
  return text;
}

// What --clock read: the meter's clock, or why it could not be read.
struct ClockReading {
  int error;
  int meter_error;
  int sys_errno;
  // Meaningful only when error is DLT645_OK.
  dlt645_clock clock;
};

// Meter minus system, in seconds: the meter's time taken as local time,
// at the middle of the second it showed, against the moment it was read.
double ClockOffset(const dlt645_clock& c) {
  // mktime interprets the fields in this system's time zone, so a meter set to another zone shows
  // the difference between the zones in its offset. It may also adjust the fields it is given,
  // which is harmless on this local copy.
  tm t = progs::ClockTm(c);
  return progs::ClockOffset(mktime(&t), c);
}

// The offset with one decimal, never "-0.0".
std::string OffsetText(double offset, bool sign) {
  char text[40];
  // Anything that would round to zero is made exactly zero first: -0.04 would otherwise print as
  // -0.0, while -0.06 still prints as -0.1.
  if (std::fabs(offset) < 0.05) offset = 0;
  snprintf(text, sizeof text, sign ? "%+.1f" : "%.1f", offset);
  return text;
}

std::string ClockReason(const ClockReading& r) {
  char why[160];
  return dlt645_describe(r.error, r.meter_error, r.sys_errno, why, sizeof why);
}

std::string ClockLine(const ClockReading& r) {
  // As with items, the reason goes to standard error from Round, not into this line.
  if (r.error != DLT645_OK) return "clock failed\n";
  const dlt645_clock& c = r.clock;
  return "clock " +
         DateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, ' ') +
         " offset " + OffsetText(ClockOffset(c), true) + " s\n";
}

// "clock":"2026-12-21T09:30:07","offset":7.0, or "clock":{"error":...}.
std::string ClockMembers(const ClockReading& r) {
  if (r.error != DLT645_OK)
    return "\"clock\":{\"error\":" + JsonString(ClockReason(r)) + "}";
  const dlt645_clock& c = r.clock;
  // The offset is a bare JSON number, and JSON allows no leading plus, so it is written without
  // the forced sign that ClockLine uses: 7.0 here, +7.0 there.
  return "\"clock\":\"" +
         DateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, 'T') +
         "\",\"offset\":" + OffsetText(ClockOffset(c), false);
}

// The callback given to dlt645_set_trace. The line is put together first and written with one
// call, on standard error so that it does not mix with the values. A frame of no bytes leaves just
// TX or RX.
void Trace(void*, int sent, const unsigned char* frame, size_t len) {
  std::string line = sent ? "TX" : "RX";
  if (len > 0) line += " " + progs::HexBytes(frame, len);
  line += "\n";
  fputs(line.c_str(), stderr);
}

// A value lost with the DTU's connection: one that dials again carries the
// same bus, so it is read again there.
bool LostWithTheDtu(const dlt645_value& v) { return v.error == DLT645_ENOPEER; }

class Reader {
 public:
  // Waits for a DTU to carry the line again after its connection went
  // away: true once one does (set_redial; none: a lost line stays lost).
  using Redial = std::function<bool()>;
  Reader(dlt645_ctx* ctx, std::string address)
      : ctx_(ctx), address_(std::move(address)) {}

  void set_address(const std::string& address) { address_ = address; }
  void set_redial(Redial redial) { redial_ = std::move(redial); }
  bool WaitForRedial() { return redial_ && redial_(); }

  // Opens the line if it is not open: DLT645_OK, or the code, with the
  // reason in *failed.
  int Connect(dlt645_value* failed) {
    // main reuses one record for all rounds, so what an earlier failure left must go first.
    memset(failed, 0, sizeof *failed);
    if (dlt645_is_connected(ctx_)) return DLT645_OK;
    failed->error = dlt645_connect(ctx_);
    // Fetched right after the attempt, before another call on the context can replace it.
    failed->sys_errno = dlt645_errno(ctx_);
    return failed->error;
  }

  // Reads every item, each value once: every block asked in one exchange
  // of its own, then in one list read the identifiers that no block has
  // brought. An item asked twice is read once and printed twice. Entries
  // come in the items' order; with `unconnected` (the reason the line
  // could not be opened) nothing is read. Values lost with a DTU's
  // connection are read again once a DTU has dialled in again, as long as
  // each connection brings some.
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
    for (;;) {
      const size_t before = Lost(items, blocks, values);
      ReadBlocks(items, &blocks, &values);
      ReadSingles(items, &values);
      const size_t lost = Lost(items, blocks, values);
      // A connection that brought nothing ends the tries, as does one
      // that the wait did not bring.
      if (lost == 0 || lost >= before || !redial_ || !redial_()) break;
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

  // The meter's clock; with `unconnected`, its reason without a request.
  ClockReading ReadClock(const dlt645_value* unconnected) {
    ClockReading r;
    memset(&r, 0, sizeof r);
    if (unconnected != nullptr) {
      r.error = unconnected->error;
      r.sys_errno = unconnected->sys_errno;
      return r;
    }
    r.error = dlt645_read_clock(ctx_, address_.c_str(), &r.clock);
    if (r.error == DLT645_ENOPEER && redial_ && redial_())
      r.error = dlt645_read_clock(ctx_, address_.c_str(), &r.clock);
    if (r.error == DLT645_EABNORMAL) r.meter_error = dlt645_meter_error(ctx_);
    if (r.error == DLT645_EIO) r.sys_errno = dlt645_errno(ctx_);
    return r;
  }

 private:
  // Makes a value that stands for a failure. name and unit must point at text, not null, because
  // the printing code turns them into strings.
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

  // Values still to read: every item not read yet, or lost with the
  // DTU's connection (all of them before the first read).
  size_t Lost(const std::vector<Item>& items,
              const std::map<uint32_t, std::vector<dlt645_value>>& blocks,
              const std::map<uint32_t, dlt645_value>& values) const {
    size_t n = 0;
    for (const Item& item : items) {
      if (item.block) {
        const auto b = blocks.find(item.di);
        n += b == blocks.end()
                 ? 1
                 : size_t(std::count_if(b->second.begin(), b->second.end(),
                                        LostWithTheDtu));
      } else {
        const auto v = values.find(item.di);
        n += v == values.end() || LostWithTheDtu(v->second) ? 1 : 0;
      }
    }
    return n;
  }

  // Every block not read yet (or lost), in one exchange each.
  void ReadBlocks(const std::vector<Item>& items,
                  std::map<uint32_t, std::vector<dlt645_value>>* blocks,
                  std::map<uint32_t, dlt645_value>* values) {
    std::set<uint32_t> asked;
    for (const Item& item : items) {
      if (!item.block || !asked.insert(item.di).second) continue;
      const auto had = blocks->find(item.di);
      if (had != blocks->end() &&
          std::none_of(had->second.begin(), had->second.end(), LostWithTheDtu))
        continue;
      std::vector<dlt645_value> members(kMaxMembers);
      int n = dlt645_read(ctx_, address_.c_str(), item.di, members.data(),
                          members.size());
      if (n > int(members.size())) {  // more members than room: again
        members.resize(size_t(n));
        n = dlt645_read(ctx_, address_.c_str(), item.di, members.data(),
                        members.size());
      }
      std::vector<dlt645_value>& got = (*blocks)[item.di];
      got.clear();
      if (n < 0) {
        got.push_back(Error(
            item.di, n, n == DLT645_EABNORMAL ? members[0].meter_error : 0));
        continue;
      }
      got.assign(members.begin(),
                 members.begin() + std::min(n, int(members.size())));
      // A member the block did not bring is asked on its own.
      for (const dlt645_value& m : got)
        if (m.error == DLT645_OK) (*values)[m.di] = m;
    }
  }

  // The identifiers no block has brought (and those lost), in one list
  // read.
  void ReadSingles(const std::vector<Item>& items,
                   std::map<uint32_t, dlt645_value>* values) {
    std::vector<uint32_t> dis;
    for (const Item& item : items) {
      if (item.block || std::find(dis.begin(), dis.end(), item.di) != dis.end())
        continue;
      const auto v = values->find(item.di);
      if (v == values->end() || LostWithTheDtu(v->second))
        dis.push_back(item.di);
    }
    if (dis.empty()) return;
    std::vector<dlt645_value> got(dis.size());
    const int rc = dlt645_read_list(ctx_, address_.c_str(), dis.data(),
                                    dis.size(), got.data());
    for (size_t i = 0; i < dis.size(); ++i)
      (*values)[dis[i]] = rc < 0 ? Error(dis[i], rc, 0) : got[i];
  }

  dlt645_ctx* ctx_;
  std::string address_;
  Redial redial_;
};

// How rounds are printed.
struct Style {
  bool json = false;
  bool stamped = false;  // --every: each line (object) with the time
  bool clock = false;    // --clock: the meter's clock after the items
  int edition = DLT645_EDITION_2007;
};

// Prints one round; returns false if a reading failed. `unconnected`: see
// Reader::Read.
bool Round(Reader* reader, const std::vector<Item>& items, const Style& style,
           const dlt645_value* unconnected) {
  const bool json = style.json;
  // Taken once, before the reading starts, so all lines of a round carry the same time and can be
  // grouped by it.
  const std::string stamp = style.stamped ? progs::UtcNow() : "";
  const std::vector<Entry> entries = reader->Read(items, unconnected);
  bool all_ok = true;
  std::string out = json ? "{" : "";
  if (json && style.stamped) out += "\"time\":\"" + stamp + "\",";
  const std::string prefix = style.stamped && !json ? stamp + " " : "";
  std::set<std::string> keys, reasons;
  for (const Entry& e : entries) {
    const dlt645_value& v = e.value;
    // Counted before the check for duplicate keys, so skipping a repeated JSON member cannot hide
    // a failure from the exit status.
    all_ok = all_ok && v.error == DLT645_OK;
    // JSON keys are unique: the first of a key asked twice stands.
    if (json && !keys.insert(e.key).second) continue;
    // When the line could not be opened, main or WaitForDtu deals with the message, and repeating
    // it for each item would only add noise.
    if (v.error != DLT645_OK && unconnected == nullptr) {
      const std::string reason =
          "dlt645-read: " + (json ? e.key : e.name) + ": " + Reason(v) + "\n";
      // An item asked twice fails twice with the same text; the set lets it through once.
      if (reasons.insert(reason).second) fputs(reason.c_str(), stderr);
    }
    if (json) {
      out += JsonMember(e, style.edition) + ",";
    } else {
      out += prefix + TextLine(e);
    }
  }
  if (style.clock) {
    // Read after the items and inside the same round, so it shares the round's stamp and counts
    // towards its result.
    const ClockReading clock = reader->ReadClock(unconnected);
    all_ok = all_ok && clock.error == DLT645_OK;
    if (clock.error != DLT645_OK && unconnected == nullptr)
      fprintf(stderr, "dlt645-read: clock: %s\n", ClockReason(clock).c_str());
    out += json ? ClockMembers(clock) + "," : prefix + ClockLine(clock);
  }
  if (json) {
    // Each member was added with a comma after it, so the last comma becomes the closing brace.
    out.back() = '}';
    out += "\n";
  }
  // The round goes out in one piece and is flushed at once. Through a pipe, stdout is fully
  // buffered, and a reader would otherwise wait for many rounds with --every.
  fputs(out.c_str(), stdout);
  fflush(stdout);
  return all_ok;
}

// Goes over the dictionary twice: once to fetch the items and find the widest name and format,
// then to print them in columns of those widths.
void PrintList(int edition) {
  std::vector<dlt645_item> items(dlt645_edition_dictionary_size(edition));
  size_t name_width = 0, format_width = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    dlt645_edition_dictionary_item(edition, i, &items[i]);
    name_width = std::max(name_width, strlen(items[i].name));
    format_width = std::max(format_width, strlen(items[i].format));
  }
  std::string out;
  for (const dlt645_item& item : items) {
    char line[160];
    snprintf(line, sizeof line, "%-*s %s %-*s %s", int(name_width), item.name,
             progs::DiHex(edition, item.di).c_str(), int(format_width),
             item.format, item.unit);
    // An item with no unit ends in the padding of the format column; the loop below takes those
    // blanks off again.
    out += line;
    while (out.back() == ' ') out.pop_back();
    out += "\n";
  }
  // The seven items are the compatibility library's, of 2007.
  if (edition == DLT645_EDITION_2007) {
    out += "\nthe seven items:\n";
    const std::vector<std::string> seven = SevenItems();
    for (size_t n = 0; n < seven.size(); ++n) {
      dlt645_item item;
      // A name the dictionary does not know is left out, but the numbers of the others stay, as
      // they are what the user types.
      if (dlt645_lookup(seven[n].c_str(), &item) != DLT645_OK) continue;
      char line[160];
      snprintf(line, sizeof line, "%zu %-14s = %s\n", n + 1, seven[n].c_str(),
               item.name);
      out += line;
    }
  }
  fputs(out.c_str(), stdout);
}

// What --scan --toml offers each meter found: the values a gateway is
// usually asked for. A meter's table keeps those it answers, so a
// single-phase meter gets its phase-A set, and a 1997 meter none that its
// dictionary lacks (frequency, the combined energy).
constexpr const char* kScanValues[] = {
    "voltage-a",      "voltage-b",      "voltage-c",          "current-a",
    "current-b",      "current-c",      "power-total",        "power-a",
    "power-b",        "power-c",        "power-factor-total", "power-factor-a",
    "power-factor-b", "power-factor-c", "frequency",          "energy-combined",
    "energy-forward", "energy-reverse"};

// What --scan prints: each address on standard output as it is found (a
// JSON object with --json; with --toml a configuration table per meter
// once the search is over, when its values can be asked), the search on
// standard error (on a terminal, the probe in progress on one line that
// keeps being rewritten).
struct ScanOutput {
  bool json = false, toml = false, terminal = false;
  int edition = DLT645_EDITION_2007;
  int probes = 0;
  bool progress_shown = false;
  std::vector<std::string> found;  // --toml: the addresses, in order
  // --expect: how many to find (0: all), and the descriptor that ends the
  // scan once they are.
  int expect = 0;
  int stop_fd = -1;
  int count = 0;
  std::string gave_up;  // the range that kept colliding, if any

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
                strchr(address, 'A') != nullptr
                    ? "dlt645-read: scan: replies to %s collided: searching "
                      "the next byte\n"
                    : "dlt645-read: scan: replies to %s collided: more than "
                      "one meter answers that address\n",
                address);
        break;
      case DLT645_SCAN_GAVE_UP:
        EndProgress();
        gave_up = address;
        break;
      case DLT645_SCAN_FOUND:
        EndProgress();
        if (++count == expect && stop_fd >= 0) {
          const uint64_t one = 1;
          [[maybe_unused]] const ssize_t n = write(stop_fd, &one, sizeof one);
        }
        if (toml) {
          // The context is the scan's until it returns.
          found.push_back(address);
          break;
        }
        printf(json ? "{\"address\":\"%s\"}\n" : "%s\n", address);
        fflush(stdout);
        break;
    }
  }
  void EndProgress() {
    if (progress_shown) fputc('\n', stderr);
    progress_shown = false;
  }
};

// The names of kScanValues that the meter at `address` answers, asked in
// the context's edition in one list read.
std::vector<std::string> AnsweredValues(dlt645_ctx* ctx,
                                        const std::string& address) {
  const int edition = dlt645_get_edition(ctx);
  std::vector<const char*> names;
  std::vector<uint32_t> dis;
  for (const char* name : kScanValues) {
    dlt645_item item;
    if (dlt645_edition_lookup(edition, name, &item) != DLT645_OK) continue;
    names.push_back(name);
    dis.push_back(item.di);
  }
  std::vector<dlt645_value> values(dis.size());
  dlt645_read_list(ctx, address.c_str(), dis.data(), dis.size(), values.data());
  std::vector<std::string> answered;
  for (size_t i = 0; i < dis.size(); ++i)
    if (values[i].error == DLT645_OK) answered.push_back(names[i]);
  return answered;
}

// A meter's [[bus.meter]] table. One that answered nothing is printed as a
// comment: a table without values would stop the gateway from loading the
// configuration it is pasted into. False for that one.
bool PrintMeterTable(const std::string& address, int edition,
                     const std::vector<std::string>& values) {
  std::string table = "[[bus.meter]]\naddress = \"" + address + "\"\n";
  if (edition == DLT645_EDITION_1997) table += "edition = \"1997\"\n";
  table += "values = [";
  for (size_t i = 0; i < values.size(); ++i)
    table += (i > 0 ? ", \"" : "\"") + values[i] + "\"";
  table += "]\n";
  if (values.empty()) {
    fprintf(stderr,
            "dlt645-read: scan: %s answered none of the values asked: its "
            "table is left as a comment\n",
            address.c_str());
    std::string commented;
    for (size_t from = 0; from < table.size();) {
      const size_t end = table.find('\n', from) + 1;
      commented += "# " + table.substr(from, end - from);
      from = end;
    }
    table = commented;
  }
  printf("%s\n", table.c_str());
  fflush(stdout);
  return !values.empty();
}

// Sleeps until `until` (monotonic) or a stop signal.
void SleepUntil(const timespec& until) {
  // The deadline is absolute, so a signal other than a stop merely resumes the same wait without
  // lengthening it. A deadline already past returns at once.
  while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until,
                                    nullptr) != 0) {
  }
}

// listen://: waits up to `wait_s` for a DTU to be the line, unless one
// is, saying so on standard error. DLT645_OK, else the reason in *failed
// (DLT645_ENOPEER when none came).
int WaitForDtu(dlt645_ctx* ctx, const std::string& where, double wait_s,
               dlt645_value* failed) {
  memset(failed, 0, sizeof *failed);
  dlt645_peer_info peer;
  // With a DTU already connected this returns without a message, so calling it before each round
  // stays quiet.
  if (dlt645_peer(ctx, &peer) == DLT645_OK && peer.connected) return DLT645_OK;
  fprintf(stderr, "dlt645-read: waiting for a DTU on %s\n", where.c_str());
  // Rounded to whole milliseconds: 0.5 s gives 500. The steady clock keeps a change of the
  // system's time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::llround(wait_s * 1000));
  int rc;
  do {
    // The rest of the wait, cut into slices: with 350 ms left the loop waits 200, then about 150.
    // Because the test comes last, --wait 0 still looks once, and the lower bound of 0 covers a
    // deadline that has just passed.
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now())
            .count();
    rc = dlt645_wait_peer(
        ctx, int(std::max(0LL, std::min<long long>(left, kWaitSliceMs))));
  } while (rc == DLT645_ETIMEOUT && !g_stop &&
           std::chrono::steady_clock::now() < until);
  // Asked after the wait, as the answer serves both outcomes: the address of the DTU that came, or
  // the count of those refused.
  const bool known = dlt645_peer(ctx, &peer) == DLT645_OK;
  if (rc == DLT645_OK) {
    fprintf(stderr, "dlt645-read: DTU connected from %s\n",
            known ? peer.peer : "?");
    return DLT645_OK;
  }
  // Interrupted by the user: the round must not go on, but a message about a missing DTU would be
  // misleading, so there is none.
  if (rc == DLT645_ETIMEOUT && g_stop) {
    failed->error = DLT645_ENOPEER;
    return failed->error;
  }
  if (rc == DLT645_ETIMEOUT) {
    std::string refused;
    // Points at a likely cause: something did dial in, but with another registration text than the
    // one expected.
    if (known && peer.refused > 0)
      refused = " (" + std::to_string(peer.refused) +
                " refused for their registration, the last from " +
                peer.refused_peer + ")";
    fprintf(stderr, "dlt645-read: no DTU connected on %s within %g s%s\n",
            where.c_str(), wait_s, refused.c_str());
    failed->error = DLT645_ENOPEER;
    return failed->error;
  }
  // Neither a connection nor a timeout, so waiting longer would not help. The code is passed on
  // for the round to report against its items.
  failed->error = rc;
  failed->sys_errno = rc == DLT645_EIO ? dlt645_errno(ctx) : 0;
  fprintf(stderr, "dlt645-read: %s: %s\n", where.c_str(),
          Reason(*failed).c_str());
  return rc;
}

// Without -a: the address of the one meter on the line, learnt with a
// read-address request to the wildcard, so that the values come from that
// meter alone (a read by the wildcard on a shared line takes whatever the
// meters' replies ANDed together make of a frame, a good check sum
// included). DLT645_OK with *address, else the reason, said on standard
// error. A DTU's connection lost meanwhile is waited for once (`reader`).
int LearnAddress(dlt645_ctx* ctx, const std::string& device,
                 std::string* address, Reader* reader) {
  char found[13];
  int rc = dlt645_read_address(ctx, found, sizeof found);
  if (rc == DLT645_ENOPEER && reader != nullptr && reader->WaitForRedial())
    rc = dlt645_read_address(ctx, found, sizeof found);
  if (rc == DLT645_OK) {
    *address = found;
    return rc;
  }
  char why[160];
  dlt645_describe(rc, dlt645_meter_error(ctx), dlt645_errno(ctx), why,
                  sizeof why);
  switch (rc) {
    case DLT645_ECOLLISION:
    case DLT645_ECHECKSUM:
    case DLT645_EFRAME:
    case DLT645_EGAP:
      fprintf(stderr,
              "dlt645-read: %s: more than one meter answers the wildcard "
              "address (%s): give the meter's address with -a (--scan finds "
              "them)\n",
              device.c_str(), why);
      break;
    default:
      fprintf(stderr,
              "dlt645-read: %s: no meter's address (read-address to the "
              "wildcard): %s\n",
              device.c_str(), why);
      break;
  }
  return rc;
}

// --set-time: this system's local time to every meter, at the start of a
// second, so that the meters are off by no more than the frame's way.
// Prints what went out; returns false when it could not go.
bool SetTime(dlt645_ctx* ctx, bool json) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The start of the next whole second: at 10.3 this is 11.0, so the wait is a second at most.
  const timespec second = {now.tv_sec + 1, 0};
  // Sleeps to an absolute time, and an interrupted sleep is taken up again with the same target.
  // Sending early would put the meters ahead.
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &second, nullptr) !=
         0) {
  }
  // Converts the second that was waited for instead of reading the clock again, so the fields sent
  // match the instant aimed at.
  tm local;
  localtime_r(&second.tv_sec, &local);
  const int rc = dlt645_broadcast_time(ctx, &local);
  if (rc != DLT645_OK) {
    char why[160];
    fprintf(stderr, "dlt645-read: set-time: %s\n",
            dlt645_describe(rc, 0, dlt645_errno(ctx), why, sizeof why));
    return false;
  }
  const auto text = [&local](char separator) {
    // tm counts years from 1900 and months from 0: tm_year 126 and tm_mon 11 give 2026-12.
    return DateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour, local.tm_min, local.tm_sec, separator);
  };
  if (json) {
    printf("{\"set_time\":\"%s\",\"address\":\"%s\"}\n", text('T').c_str(),
           kBroadcastAddress);
  } else {
    printf("set-time %s sent to %s\n", text(' ').c_str(), kBroadcastAddress);
  }
  fflush(stdout);
  return true;
}

// What the command line asks for.
struct Options {
  std::string device, address = "AAAAAAAAAAAA";
  bool address_given = false;
  Settings settings;
  Style style;
  bool simulate = false, trace = false, list = false, scan = false,
       toml = false, set_time = false;
  double every = 0, wait_s = kDefaultWaitS;
  long long expect = 0;  // --expect: 0 for every meter
  // The options given that only a listen:// device takes.
  std::vector<std::string> listen_options;
  bool listen = false;  // the device is listen://
};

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
  kToml,
  kEdition,
  kPause,
  kRetries,
  kWait,
  kRegistration,
  kHeartbeat,
  kSetTime,
  kClock,
  kExpect
};

const option kOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"address", required_argument, nullptr, 'a'},
    {"baud", required_argument, nullptr, 'b'},
    {"parity", required_argument, nullptr, kParity},
    {"edition", required_argument, nullptr, kEdition},
    {"json", no_argument, nullptr, kJson},
    {"every", required_argument, nullptr, kEvery},
    {"simulate", no_argument, nullptr, kSimulate},
    {"timeout", required_argument, nullptr, kTimeout},
    {"pause", required_argument, nullptr, kPause},
    {"retries", required_argument, nullptr, kRetries},
    {"rs485", no_argument, nullptr, kRs485},
    {"trace", no_argument, nullptr, kTrace},
    {"clock", no_argument, nullptr, kClock},
    {"set-time", no_argument, nullptr, kSetTime},
    {"wait", required_argument, nullptr, kWait},
    {"registration", required_argument, nullptr, kRegistration},
    {"heartbeat", required_argument, nullptr, kHeartbeat},
    {"list", no_argument, nullptr, kList},
    {"scan", no_argument, nullptr, kScan},
    {"toml", no_argument, nullptr, kToml},
    {"expect", required_argument, nullptr, kExpect},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};

// -a: a meter's address the library takes, and one that a meter answers.
std::string CheckedAddress(const std::string& arg, const cli::Usage& usage) {
  if (!progs::IsHex(arg, 12))
    usage.Fail("the address must be 12 hexadecimal digits: " + arg);
  if (arg == kBroadcastAddress)
    usage.Fail("the broadcast address, which no meter answers: " + arg);
  if (dlt645_check_address(arg.c_str()) != DLT645_OK)
    usage.Fail("each byte of the address must be decimal or AA: " + arg);
  return arg;
}

// A bounded whole number, else the usage error `why`.
long long Bounded(const std::string& arg, long long lo, long long hi,
                  const std::string& why, const cli::Usage& usage) {
  long long n = 0;
  if (!cli::ParseLong(arg, lo, hi, &n)) usage.Fail(why + arg);
  return n;
}

// The options of the line and of the library's context; false for another.
bool TakeLineOption(int c, const std::string& arg, const cli::Usage& usage,
                    Options* o) {
  Settings& s = o->settings;
  switch (c) {
    case 'd':
      o->device = arg;
      return true;
    case 'a':
      o->address = CheckedAddress(arg, usage);
      o->address_given = true;
      return true;
    case 'b':
      s.baud = Bounded(arg, 1, 4000000, "unsupported speed: ", usage);
      return true;
    case kParity:
      if (arg.size() != 1 || !strchr("EON", toupper((unsigned char)arg[0])))
        usage.Fail("--parity takes E, O or N: " + arg);
      s.parity = char(toupper((unsigned char)arg[0]));
      return true;
    case kEdition:
      if (arg != std::to_string(DLT645_EDITION_1997) &&
          arg != std::to_string(DLT645_EDITION_2007))
        usage.Fail("--edition takes 1997 or 2007: " + arg);
      s.edition = std::stoi(arg);
      return true;
    case kTimeout:
      s.timeout_ms = Bounded(arg, 1, kMaxTimeoutMs,
                             "--timeout takes milliseconds, 1 to " LIMIT(
                                 DLT645_MAX_TIMEOUT_MS) ": ",
                             usage);
      return true;
    case kPause:
      s.pause_ms = Bounded(
          arg, 0, kMaxPauseMs,
          "--pause takes milliseconds, 0 to " LIMIT(DLT645_MAX_PAUSE_MS) ": ",
          usage);
      return true;
    case kRetries:
      s.retries = Bounded(
          arg, 0, kMaxRetries,
          "--retries takes a count from 0 to " LIMIT(DLT645_MAX_RETRIES) ": ",
          usage);
      return true;
    case kRs485:
      s.rs485 = true;
      return true;
  }
  return false;
}

// The options only a listen:// device takes; false for another.
bool TakeListenOption(int c, const std::string& arg, const cli::Usage& usage,
                      Options* o) {
  switch (c) {
    case kWait:
      if (!cli::ParseDouble(arg, &o->wait_s) || !std::isfinite(o->wait_s) ||
          o->wait_s < 0 || o->wait_s > kMaxWaitS)
        usage.Fail("--wait takes seconds, 0 to 3600: " + arg);
      o->listen_options.push_back("--wait");
      return true;
    case kRegistration:
      o->settings.registration = arg;
      o->listen_options.push_back("--registration");
      return true;
    case kHeartbeat:
      o->settings.heartbeat = arg;
      o->listen_options.push_back("--heartbeat");
      return true;
  }
  return false;
}

// The options of what is done and how it is printed; false for another.
bool TakeModeOption(int c, const std::string& arg, const cli::Usage& usage,
                    Options* o) {
  switch (c) {
    case kJson:
      o->style.json = true;
      return true;
    case kEvery:
      if (!cli::ParseDouble(arg, &o->every) || !std::isfinite(o->every) ||
          o->every <= 0 || o->every > 86400)
        usage.Fail("--every takes a number of seconds: " + arg);
      return true;
    case kSimulate:
      o->simulate = true;
      return true;
    case kTrace:
      o->trace = true;
      return true;
    case kClock:
      o->style.clock = true;
      return true;
    case kSetTime:
      o->set_time = true;
      return true;
    case kList:
      o->list = true;
      return true;
    case kScan:
      o->scan = true;
      return true;
    case kToml:
      o->toml = true;
      return true;
    case kExpect:
      o->expect =
          Bounded(arg, 1, kMaxExpected,
                  "--expect takes a count of meters, 1 to 1024: ", usage);
      return true;
  }
  return false;
}

// The options as given, each one judged on its own; --help and --version
// answered.
Options ParseOptions(int argc, char** argv, const cli::Usage& usage) {
  Options o;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:a:b:hV", kOptions, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    if (c == 'h') {
      printf("%s\n%s", kUsage, kHelp);
      exit(0);
    }
    if (c == 'V') {
      printf("dlt645-read %s\n", cli::kVersion);
      exit(0);
    }
    if (!TakeLineOption(c, arg, usage, &o) &&
        !TakeListenOption(c, arg, usage, &o) &&
        !TakeModeOption(c, arg, usage, &o))
      usage.BadOption(argv[optind - 1]);
  }
  o.style.edition = o.settings.edition;
  o.listen = o.device.compare(0, strlen(kListenScheme), kListenScheme) == 0;
  return o;
}

// A name of the edition's dictionary, a classic name or a single
// identifier, which prints under its dictionary name in text and as asked
// in JSON; false for none of them.
bool AddNamed(std::vector<Item>* items, int edition, const std::string& word) {
  dlt645_item found;
  if (dlt645_edition_lookup(edition, word.c_str(), &found) != DLT645_OK)
    return false;
  const bool di = progs::IsHex(word, DiDigits(edition));
  items->push_back({di ? found.name : word, word, found.di, false});
  return true;
}

// A block by its identifier; for anything else the usage error that says
// why it is none.
Item BlockItem(const std::string& word, int edition, const cli::Usage& usage) {
  const size_t digits = DiDigits(edition);
  const std::string edition_name = std::to_string(edition);
  const size_t other = digits == kDiDigits2007 ? kDiDigits1997 : kDiDigits2007;
  const std::string widths =
      "a " + edition_name + " identifier has " + std::to_string(digits) +
      " hex digits (" + std::to_string(other) +
      (edition == DLT645_EDITION_2007 ? " with" : " without") +
      " --edition 1997)";
  if (progs::IsHex(word, other)) usage.Fail(widths + ": " + word);
  if (!progs::IsHex(word, digits))
    usage.Fail("unknown item: " + word +
               (word.size() > 1 && progs::IsHex(word, word.size())
                    ? "; " + widths
                    : ""));
  const uint32_t di = uint32_t(strtoul(word.c_str(), nullptr, 16));
  if (!dlt645_edition_is_block(edition, di))
    usage.Fail("no such identifier in the dictionary: " + word +
               (edition == DLT645_EDITION_2007
                    ? ""
                    : " (--edition " + edition_name + ")"));
  return {word, word, di, true};
}

// Every ITEM (the arguments after the options) as asked, in that order.
std::vector<Item> ParseItems(int argc, char** argv, int edition,
                             const cli::Usage& usage) {
  std::vector<Item> items;
  const std::string edition_name = std::to_string(edition);
  const std::vector<std::string> seven = SevenItems();
  for (int i = optind; i < argc; ++i) {
    const std::string word = argv[i];
    long long number = 0;
    const bool seven_item =
        word == "all" ||
        (cli::ParseLong(word, 1, (long long)seven.size(), &number) &&
         word.size() == 1);
    if (seven_item && edition != DLT645_EDITION_2007)
      usage.Fail("the seven items (1-7, all) are of the 2007 edition: " + word +
                 "; with --edition " + edition_name +
                 ", name the values (--list --edition " + edition_name + ")");
    if (word == "all") {
      for (const std::string& name : seven) AddNamed(&items, edition, name);
    } else if (seven_item) {
      AddNamed(&items, edition, seven[size_t(number - 1)]);
    } else if (!AddNamed(&items, edition, word)) {
      // Not a name nor a single identifier: a block, or nothing known.
      items.push_back(BlockItem(word, edition, usage));
    }
  }
  return items;
}

// The modes that exclude each other, and the options that go with one.
void CheckModes(const Options& o, bool has_items, const cli::Usage& usage) {
  if (o.scan && has_items) usage.Fail("--scan takes no item");
  if (o.scan && o.every > 0)
    usage.Fail("--scan and --every exclude each other");
  if (o.scan && (o.style.clock || o.set_time))
    usage.Fail(std::string("--scan and ") +
               (o.set_time ? "--set-time" : "--clock") + " exclude each other");
  if (o.set_time && has_items) usage.Fail("--set-time takes no item");
  if (o.set_time && o.style.clock)
    usage.Fail("--set-time and --clock exclude each other");
  if (o.set_time && o.every > 0)
    usage.Fail("--set-time and --every exclude each other");
  if (o.set_time && o.address_given)
    usage.Fail(std::string("--set-time goes to every meter (") +
               kBroadcastAddress + "): it takes no address");
  if (o.toml && !o.scan) usage.Fail("--toml goes with --scan");
  if (o.expect > 0 && !o.scan) usage.Fail("--expect goes with --scan");
  if (o.toml && o.style.json)
    usage.Fail("--toml and --json exclude each other");
  if (!o.scan && !o.set_time && !o.style.clock && !has_items)
    usage.Fail("no item to read");
}

// The options taken together, and the settings as the library judges them
// before anything is opened, on a context of the same kind (the texts of a
// DTU are a listen:// one's).
void CheckTogether(const Options& o, bool has_items, const cli::Usage& usage) {
  if (!o.listen && !o.listen_options.empty())
    usage.Fail(o.listen_options.front() + " goes with -d listen://HOST:PORT");
  CheckModes(o, has_items, usage);
  if (o.simulate && !o.device.empty())
    usage.Fail("-d and --simulate exclude each other");
  if (!o.simulate && o.device.empty())
    usage.Fail("no device: give -d DEVICE or --simulate");
  dlt645_ctx* probe =
      dlt645_new(o.device.empty() ? "settings" : o.device.c_str());
  const std::string refused = probe ? Apply(probe, o.settings) : "";
  dlt645_free(probe);
  if (!refused.empty()) usage.Fail(refused);
}

// The context of the line (with --simulate, of the simulator's), its
// settings applied; nullptr, said on standard error, where there is none.
dlt645_ctx* NewContext(Options* o, Simulator* simulator) {
  if (o->simulate) {
    std::string why;
    if (!simulator->Start(o->settings.edition, &why)) {
      fprintf(stderr, "dlt645-read: --simulate: %s\n", why.c_str());
      return nullptr;
    }
    o->device = simulator->device();
  }
  dlt645_ctx* ctx = dlt645_new(o->device.c_str());
  if (ctx == nullptr) {
    perror("dlt645-read");
    return nullptr;
  }
  Apply(ctx, o->settings);  // judged by CheckTogether
  if (o->trace) dlt645_set_trace(ctx, Trace, nullptr);
  return ctx;
}

// --every: SIGINT and SIGTERM end the rounds (g_stop) instead of the
// process.
void StopOnSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Where a DTU is awaited, as given: 0.0.0.0:9000.
std::string Where(const Options& o) {
  return o.listen ? o.device.substr(strlen(kListenScheme)) : o.device;
}

// Opens the line and, on listen://, waits for the DTU: DLT645_OK, else the
// reason in *failed, said on standard error. A device text that names no
// line is a usage error; any other reason fails the readings.
int OpenLine(dlt645_ctx* ctx, Reader* reader, const Options& o,
             const cli::Usage& usage, dlt645_value* failed) {
  int rc = reader->Connect(failed);
  if (rc == DLT645_ENOHOST || rc == DLT645_EPORT || rc == DLT645_EARG) {
    dlt645_free(ctx);
    usage.Fail(o.device + ": " + Reason(*failed) +
               (rc != DLT645_EARG ? ""
                : o.listen        ? ": not listen://HOST:PORT"
                                  : ": not tcp://HOST:PORT"));
  }
  if (rc != DLT645_OK)
    fprintf(stderr, "dlt645-read: %s: %s\n", o.device.c_str(),
            Reason(*failed).c_str());
  if (rc == DLT645_OK && o.listen)
    rc = WaitForDtu(ctx, Where(o), o.wait_s, failed);
  return rc;
}

// What a scan ended with (`found`: meters, or the reason none), on
// standard error.
void ReportScan(dlt645_ctx* ctx, int found, double took, const ScanOutput& out,
                long long expect) {
  if (found == DLT645_ECOLLISION) {
    fprintf(stderr,
            "dlt645-read: scan: every address of %s drew replies that "
            "were not one meter's, down to the last byte: a meter that "
            "answers every address? The search ends there, %d meter%s "
            "found\n",
            out.gave_up.c_str(), out.count, out.count == 1 ? "" : "s");
  } else if (found < 0) {
    char why[160];
    fprintf(stderr, "dlt645-read: scan: %s\n",
            dlt645_describe(found, 0, dlt645_errno(ctx), why, sizeof why));
  } else {
    fprintf(stderr,
            "dlt645-read: scan: %d meter%s found, %llu exchanges in %.1f s\n",
            found, found == 1 ? "" : "s",
            static_cast<unsigned long long>(dlt645_exchanges(ctx)), took);
    if (found < expect)
      fprintf(stderr, "dlt645-read: scan: %lld meter%s expected\n", expect,
              expect == 1 ? "" : "s");
  }
}

// The search on an open line: the meters found, or the reason none were.
int Scan(dlt645_ctx* ctx, const Options& o, ScanOutput* out) {
  // A collision ends when the line falls quiet: no longer than a probe's
  // own wait.
  const long long timeout_ms = o.settings.timeout_ms;
  if (timeout_ms > 0 && timeout_ms < progs::Defaults().gap_ms) {
    progs::LineTimeouts t = progs::TimeoutsFor(int(timeout_ms));
    t.gap_ms = t.first_byte_ms;
    progs::SetTimeouts(ctx, t);
  }
  const auto t0 = std::chrono::steady_clock::now();
  int found = dlt645_scan(ctx, &ScanOutput::Event, out);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  out->EndProgress();
  if (found == DLT645_ECANCELED && o.expect > 0 && out->count >= o.expect)
    found = out->count;
  ReportScan(ctx, found, took, *out, o.expect);
  return found;
}

// --scan on the line that opened with `rc`: the exit status.
int RunScan(dlt645_ctx* ctx, const Options& o, int rc) {
  ScanOutput out;
  out.json = o.style.json;
  out.toml = o.toml;
  out.terminal = isatty(STDERR_FILENO) != 0;
  out.edition = o.settings.edition;
  out.expect = int(o.expect);
  if (o.expect > 0) {
    // Ends the scan at its next wait once enough meters are found.
    out.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    dlt645_set_cancel_fd(ctx, out.stop_fd);
  }
  const int found = rc == DLT645_OK ? Scan(ctx, o, &out) : rc;
  if (out.stop_fd >= 0) {
    dlt645_set_cancel_fd(ctx, -1);
    close(out.stop_fd);
  }
  bool tables_ok = true;
  for (const std::string& address : out.found)
    tables_ok =
        PrintMeterTable(address, out.edition, AnsweredValues(ctx, address)) &&
        tables_ok;
  return found > 0 && found >= o.expect && tables_ok ? 0 : 1;
}

// Before each round but the first: the line opened again if it closed, a
// DTU that went away awaited as the first was.
int Reopen(dlt645_ctx* ctx, Reader* reader, const Options& o,
           dlt645_value* failed) {
  int rc = reader->Connect(failed);
  if (rc != DLT645_OK)
    fprintf(stderr, "dlt645-read: %s: %s\n", o.device.c_str(),
            Reason(*failed).c_str());
  if (rc == DLT645_OK && o.listen)
    rc = WaitForDtu(ctx, Where(o), o.wait_s, failed);
  return rc;
}

// The start of the next round, `every` seconds after the last one's.
void NextRound(timespec* next, double every) {
  constexpr long long kNsPerS = 1000000000LL;
  const long long step_ns = std::llround(every * 1e9);
  const long long ns = next->tv_nsec + step_ns % kNsPerS;
  next->tv_sec += time_t(step_ns / kNsPerS + ns / kNsPerS);
  next->tv_nsec = long(ns % kNsPerS);
}

// The rounds on the line that opened with `rc` (the reason in *failed):
// one, or with --every one each period until a stop signal. True when
// every reading succeeded.
bool RunRounds(dlt645_ctx* ctx, Reader* reader, Options* o,
               const std::vector<Item>& items, int rc, dlt645_value* failed) {
  o->style.stamped = o->every > 0;
  bool all_ok = true;
  bool learnt = false;  // without -a: the meter's address is known
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (bool first = true; !g_stop; first = false) {
    if (!first) {
      rc = Reopen(ctx, reader, *o, failed);
      if (g_stop) break;
    }
    if (rc == DLT645_OK && !o->address_given && !learnt) {
      rc = LearnAddress(ctx, o->device, &o->address,
                        o->listen ? reader : nullptr);
      learnt = rc == DLT645_OK;
      if (learnt) reader->set_address(o->address);
      failed->error = rc;
      failed->sys_errno = rc == DLT645_EIO ? dlt645_errno(ctx) : 0;
    }
    all_ok =
        Round(reader, items, o->style, rc == DLT645_OK ? nullptr : failed) &&
        all_ok;
    if (o->every <= 0) break;
    NextRound(&next, o->every);
    SleepUntil(next);
  }
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Usage usage{"dlt645-read", kUsage};
  Options o = ParseOptions(argc, argv, usage);
  if (o.list) {
    if (optind < argc || o.scan || o.simulate || !o.device.empty())
      usage.Fail("--list takes no device and no item");
    PrintList(o.settings.edition);
    return 0;
  }
  const std::vector<Item> items =
      ParseItems(argc, argv, o.settings.edition, usage);
  CheckTogether(o, !items.empty(), usage);

  Simulator simulator;
  dlt645_ctx* ctx = NewContext(&o, &simulator);
  if (ctx == nullptr) return 1;
  Reader reader(ctx, o.address);
  if (o.every > 0) StopOnSignals();
  dlt645_value failed;
  const int rc = OpenLine(ctx, &reader, o, usage, &failed);
  if (o.listen) {
    // A DTU that drops and dials back carries the same bus: what its old
    // connection lost is read through the new one, as the gateway does.
    reader.set_redial([&]() {
      dlt645_value why;
      return WaitForDtu(ctx, Where(o), o.wait_s, &why) == DLT645_OK;
    });
  }
  int status;
  if (o.scan) {
    status = RunScan(ctx, o, rc);
  } else if (o.set_time) {
    status = rc == DLT645_OK && SetTime(ctx, o.style.json) ? 0 : 1;
  } else {
    status = RunRounds(ctx, &reader, &o, items, rc, &failed) ? 0 : 1;
  }
  dlt645_free(ctx);
  return status;
}
