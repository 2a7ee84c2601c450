// SPDX-License-Identifier: Apache-2.0
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>

#include "dlt645api.h"
#include "north/topics.h"
#include "progs_hex.h"
#include "progs_net.h"
#include "progs_timeouts.h"

namespace gw {

namespace {

using std::chrono::milliseconds;

// The checks against this and the next limit use >, so "24h" itself, 86400000 ms, is still
// accepted.
constexpr milliseconds kMaxInterval{24LL * 3600 * 1000};
constexpr milliseconds kMaxExpireAfter{24LL * 3600 * 1000};
// Clock checks and time broadcasts: at most a week apart.
constexpr milliseconds kMaxClockInterval{7LL * 24 * 3600 * 1000};
// One hour. ReadBusClocks starts from this value, and a meter ends up with it when neither its bus
// nor the meter itself sets clock_check.
constexpr milliseconds kDefaultClockCheck{3600 * 1000};
// Zero is out of range for each of the timeout settings that use this lower bound; leaving the key
// out is how a default is asked for.
constexpr int kMinTimeoutMs = 1;
using progs::kMaxTimeoutMs;
// The bounds taken from the library's macros also appear in the error texts, so a changed limit
// shows up in the message by itself.
constexpr int kMaxPauseMs = DLT645_MAX_PAUSE_MS;
constexpr int kMaxRetries = DLT645_MAX_RETRIES;
// The library's: wake-up bytes before a request, RTS delays in RS-485 mode.
constexpr int kMaxPreamble = DLT645_MAX_PREAMBLE;
constexpr int kMaxRs485DelayMs = DLT645_MAX_RS485_DELAY_MS;
// TimeoutStopSec of dlt645-gateway.service.
constexpr int kUnitStopMs = 15000;
// A registration or heartbeat text; allow_from's entries.
constexpr size_t kMaxDtuText = DLT645_MAX_PEER_TEXT;
constexpr int kMaxAllowFrom = DLT645_MAX_ALLOW_FROM;
// Counted after the line end has been stripped. The read buffer in ReadSecret is sized from this
// constant, on the stack, so a much larger limit would need a different buffer there.
constexpr size_t kMaxSecretBytes = 4096;
constexpr int64_t kMaxSpoolMb = 65536;  // 64 GiB of spooled messages
// Far beyond any real configuration: a bound on what is read, so that
// /dev/zero or a runaway file is refused at once.
// A head-end's file (a thousand DTUs of four meters of 22 values) takes
// about 1.7 MiB.
constexpr size_t kMaxConfigBytes = size_t(16) << 20;
constexpr int64_t kMaxQueue = 1000000;
constexpr size_t kMaxPrefixBytes = 128;
// These are arrays and not pointers on purpose: sizeof kListenScheme - 1 is the length of the
// scheme, 9 here, and the code that cuts the scheme off a device depends on it. With a const char*
// the cut would land in the wrong place.
constexpr char kListenScheme[] = "listen://";
constexpr char kTcpScheme[] = "tcp://";
// The closing slash matters: KnownTimezone appends the zone's name directly.
constexpr char kZoneDir[] = "/usr/share/zoneinfo/";
constexpr char kEdition1997[] = "1997";
constexpr char kEdition2007[] = "2007";

// The words are chosen to follow "expected ..., not " in an error text. The switch has no default,
// so a compiler can point out a node type added later; none falls through to the last return.
const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Adds the quotes and nothing else: what is inside is shown as it was written.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The port a device path names, its links followed; the path as written
// where it does not resolve (not plugged in yet), and a URL as it is.
std::string ResolvedDevice(const std::string& device) {
  if (device.empty() || device[0] != '/') return device;
  // With a null second argument realpath allocates the result, which is why it is copied into a
  // string and then freed.
  char* real = realpath(device.c_str(), nullptr);
  if (real == nullptr) return device;
  std::string out = real;
  free(real);
  return out;
}

// Why `device` (the port `port`) is refused: `owner` reads that port
// already, as `owner_device`; both paths named where they differ.
std::string SameDeviceText(const std::string& device, const std::string& port,
                           const std::string& owner,
                           const std::string& owner_device) {
  // With device /dev/serial/by-id/x, port /dev/ttyUSB0 and owner bus[0] that wrote /dev/ttyUSB0,
  // the text is "/dev/serial/by-id/x (/dev/ttyUSB0) is already read by bus[0] as /dev/ttyUSB0".
  // The port is added in brackets only next to a path that differs from it.
  if (device == owner_device) return device + " is already read by " + owner;
  std::string text = device;
  if (device != port) text += " (" + port + ")";
  text += " is already read by " + owner + " as " + owner_device;
  if (owner_device != port) text += " (" + port + ")";
  return text;
}

// Names end up in MQTT topics and metric labels: no separators, no
// wildcards, no blanks.
bool GoodName(const std::string& s) {
  // The loop takes unsigned char because isalnum is undefined for negative values, which a plain
  // char may hold for bytes from 0x80 up.
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Works on its own copy of the text. Addresses and parity letters pass through here so that either
// case in the file means the same thing.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What is wrong with `p` as the topics' first levels, or "". Refused: what
// the broker keeps to itself or would take for a filter ($ first, + and #),
// empty levels (a / at either end, //), control characters (NUL among
// them), and Home Assistant's discovery prefix as the first level, where
// every message would be read as a discovery config.
std::string PrefixProblem(const std::string& p) {
  // This test comes first because p[0], front() and back() below need at least one character. The
  // first problem found is the one reported.
  if (p.empty()) return "empty";
  if (p.size() > kMaxPrefixBytes)
    return "longer than " + std::to_string(kMaxPrefixBytes) + " bytes";
  if (p[0] == '$')
    return "starts with $: such topics are the broker's own ($SYS), not "
           "for clients to publish";
  if (p.find_first_of("+#") != std::string::npos)
    return "holds a wildcard (+ or #)";
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  if (p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos)
    return "an empty level (a / at either end, or //)";
  // Without a slash find gives npos and substr takes the whole prefix. So "homeassistant" and
  // "homeassistant/x" are refused, while "homeassistant2" and "x/homeassistant" pass.
  if (p.substr(0, p.find('/')) == "homeassistant")
    return "\"homeassistant\" first: that is Home Assistant's discovery "
           "prefix";
  return "";
}

// "/etc/gw/a.toml" gives "/etc/gw", "a.toml" gives "." and "/a.toml" gives "/", so the result is
// not empty for any of these forms and Resolve can put a slash and a name after it.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The checks of one file, collecting every error.
class Reader {
 public:
  // dir_ is computed from the member file_, as the parameter has been moved from by then. This
  // relies on file_ being declared before dir_, since members are initialised in the order of
  // their declaration.
  Reader(std::string file, LoadResult* result)
      : file_(std::move(file)), dir_(DirOf(file_)), result_(result) {}

  // Goes on after an error, so that one run shows as many problems as it can. The config may
  // therefore be half filled or hold refused values when this returns; Load passes it on only if
  // no error was collected.
  void Read(const toml::table& root, Config* config);

 private:
  // The parser's line, counted from 1; a node that carries no source position gives 0.
  int LineOf(const toml::node& n) const { return int(n.source().begin.line); }

  // Errors are kept with their line and handed to the result at the end of Read, because the
  // checks run in the order of the code and not of the file.
  void Error(int line, const std::string& key, const std::string& text) {
    errors_.emplace_back(
        line, file_ + ":" + std::to_string(line) + ": " + key + ": " + text);
  }
  // About the file as a whole.
  void Error(const std::string& text) {
    errors_.emplace_back(0, file_ + ": " + text);
  }
  void Error(const toml::node& n, const std::string& key,
             const std::string& text) {
    Error(LineOf(n), key, text);
  }
  // Unlike errors, warnings go straight to the result, in the order they are found, and do not
  // keep the configuration from loading.
  void Warning(const toml::node& n, const std::string& key,
               const std::string& text) {
    result_->warnings.push_back(file_ + ":" + std::to_string(LineOf(n)) + ": " +
                                key + ": " + text);
  }

  // Reports every key of `t` that is not in `known`.
  void OnlyKeys(const toml::table& t, const std::string& path,
                std::initializer_list<const char*> known);

  // The value of t[key] as T, or nothing (absent: an error when required;
  // of another type: an error).
  template <typename T>
  std::optional<T> Get(const toml::table& t, const std::string& path,
                       const char* key, bool required);

  // The table under a top-level key, or null. An absent key is no error here; a key of another
  // type is reported before null is returned.
  const toml::table* Table(const toml::table& t, const char* key);
  // Builds the key path shown in messages: "bus[0]" and "name" give "bus[0].name", and an empty
  // path, the root table, gives the key alone.
  std::string Path(const std::string& path, const char* key) const {
    return path.empty() ? key : path + "." + key;
  }
  // Relative paths are taken from the directory of the configuration file, not from the working
  // directory: "pw" in /etc/gw/a.toml becomes "/etc/gw/pw". An empty path stays empty.
  std::string Resolve(const std::string& p) const {
    return p.empty() || p[0] == '/' ? p : dir_ + "/" + p;
  }

  // [mqtt]: the broker, the gateway's names and credentials on it, the
  // queue and the spool, Home Assistant's discovery.
  void ReadMqtt(const toml::table& t, MqttConfig* m);
  void ReadBrokerUrl(const toml::table& t, MqttConfig* m);
  void ReadMqttIdentity(const toml::table& t, MqttConfig* m);
  void ReadMqttQueue(const toml::table& t, MqttConfig* m);
  void ReadHomeAssistant(const toml::table& t, MqttConfig* m);
  bool ReadSecret(const toml::node& where, const std::string& key,
                  const std::string& path, std::string* secret);
  void ReadMetrics(const toml::table& t, MetricsConfig* m);
  void ReadHosts(const toml::table& t, MetricsConfig* m);
  void ReadTimezone(const toml::table& t, Config* config);
  // Every [[bus]], and the checks across them.
  void ReadBuses(const toml::table& root, Config* config);
  // A [[bus]]: its line, the line's settings, its clocks, its meters.
  void ReadBus(const toml::table& t, const std::string& path, BusConfig* bus);
  void ReadBusLine(const toml::table& t, const std::string& path,
                   BusConfig* bus);
  void ReadBusSettings(const toml::table& t, const std::string& path,
                       BusConfig* bus);
  // The serial line's framing and RS-485 delays, the timeouts beyond the
  // first byte's, the preamble.
  void ReadBusSerial(const toml::table& t, const std::string& path,
                     BusConfig* bus);
  void ReadBusTimeouts(const toml::table& t, const std::string& path,
                       BusConfig* bus);
  // t[key] as a whole number from `lo` to `hi`, or nothing (with an error
  // when it is out of range).
  std::optional<int> ReadRange(const toml::table& t, const std::string& path,
                               const char* key, int lo, int hi,
                               const char* unit);
  void WarnSilentRequest(const toml::table& t, const std::string& path,
                         const BusConfig& bus);
  void ReadAllowFrom(const toml::table& t, const std::string& path, bool listen,
                     std::string* out);
  void WarnOpenListener(const toml::table& t, const std::string& path,
                        const BusConfig& bus);
  // The bus's clock settings; its meters' clock_check unless they set one.
  milliseconds ReadBusClocks(const toml::table& t, const std::string& path,
                             BusConfig* bus);
  void ReadBusMeters(const toml::table& t, const std::string& path,
                     milliseconds clock_check, BusConfig* bus);
  // A meter's address against the others of its bus (`addresses`, of `count`
  // meters), and its name against every meter's.
  void CheckMeterAddress(const toml::table& mt, const std::string& mpath,
                         const MeterConfig& meter, size_t count,
                         std::map<std::string, std::string>* addresses);
  void CheckMeterName(const toml::table& mt, const std::string& mpath,
                      const MeterConfig& meter);
  // Home Assistant's entities against the buses' intervals.
  void WarnExpireBeforeReading(const toml::table& root, const Config& config);
  void ReadDtuText(const toml::table& t, const std::string& path,
                   const char* key, bool listen, std::string* text);
  // An interval up to kMaxClockInterval; "0" (when `zero_off`) is
  // milliseconds(0).
  std::optional<milliseconds> ReadClockInterval(const toml::table& t,
                                                const std::string& path,
                                                const char* key, bool zero_off);
  void ReadMeter(const toml::table& t, const std::string& path,
                 MeterConfig* meter);
  void ReadValues(const toml::table& t, const std::string& path,
                  MeterConfig* meter);

  // Must stay ahead of dir_, which the constructor derives from it.
  const std::string file_;
  const std::string dir_;
  // Borrowed from the caller and written to until Read returns, so it has to outlive the Reader.
  LoadResult* result_;
  // Meter names across buses: topics are keyed by them.
  std::map<std::string, std::string> meter_names_;   // name -> key path
  // The line is the sort key in Read; the text already contains the file, the line and the key
  // path.
  std::vector<std::pair<int, std::string>> errors_;  // line, text
};

void Reader::OnlyKeys(const toml::table& t, const std::string& path,
                      std::initializer_list<const char*> known) {
  // Only the keys directly in t are looked at; nested tables are checked by the functions that
  // read them. A new setting has to be added to the caller's list too, or it is reported as
  // unknown here.
  for (auto&& [k, v] : t) {
    bool ok = false;
    for (const char* name : known) ok = ok || k.str() == name;
    if (ok) continue;
    // The key's own position is preferred, since a value may start on a later line or have no
    // useful position; the value's line is the fallback when the key has none.
    const int line =
        k.source().begin.line != 0 ? int(k.source().begin.line) : LineOf(v);
    Error(line, Path(path, std::string(k.str()).c_str()), "unknown key");
  }
}

template <typename T>
std::optional<T> Reader::Get(const toml::table& t, const std::string& path,
                             const char* key, bool required) {
  // The caller cannot tell an absent key from one of the wrong type by the empty result; where
  // that matters it asks t.contains. In the other direction, a value returned means that
  // t.get(key) is not null, which the callers rely on when they dereference it for an error's
  // line.
  const toml::node* n = t.get(key);
  if (n == nullptr) {
    if (required) Error(t, Path(path, key), "missing");
    return std::nullopt;
  }
  // as<T> does not convert: 10.0 or "10" for an integer setting is an error, not 10.
  if (const auto* v = n->as<T>()) return v->get();
  // The last branch stands for bool, so a further T would need a text of its own here.
  const char* want = std::is_same_v<T, std::string> ? "a string"
                     : std::is_same_v<T, int64_t>   ? "an integer"
                                                    : "a boolean";
  Error(*n, Path(path, key),
        std::string("expected ") + want + ", not " + TypeName(n->type()));
  return std::nullopt;
}

// Callers that must tell an absent table from a mistyped one ask the root table directly, as Read
// does.
const toml::table* Reader::Table(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return nullptr;
  if (const toml::table* tt = n->as_table()) return tt;
  Error(*n, key,
        std::string("expected a table ([") + key + "]), not " +
            TypeName(n->type()));
  return nullptr;
}

void Reader::Read(const toml::table& root, Config* config) {
  // Called once for each Reader: meter_names_ and errors_ are not cleared, so a second call would
  // meet the names of the first as duplicates.
  OnlyKeys(root, "", {"timezone", "mqtt", "metrics", "bus"});
  ReadTimezone(root, config);
  if (const toml::table* t = Table(root, "mqtt")) {
    // Filled in before the settings are read, so an [mqtt] table counts as configured even if its
    // contents are refused. The same holds for [metrics] below.
    config->mqtt.emplace();
    ReadMqtt(*t, &*config->mqtt);
  }
  if (const toml::table* t = Table(root, "metrics")) {
    config->metrics.emplace();
    ReadMetrics(*t, &*config->metrics);
  }
  // Asks the file and not config: a key of the wrong type was already reported by Table and should
  // not also be called missing.
  if (!root.contains("mqtt") && !root.contains("metrics"))
    Error("neither [mqtt] nor [metrics]: the readings would go nowhere");

  ReadBuses(root, config);
  // Has to come after both the [mqtt] table and the buses are read, as it compares the two.
  WarnExpireBeforeReading(root, *config);
  // In the order of the file.
  std::stable_sort(
      errors_.begin(), errors_.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  // The strings are moved out, which leaves errors_ with its entries but without their texts.
  for (auto& e : errors_) result_->errors.push_back(std::move(e.second));
}

void Reader::ReadBuses(const toml::table& root, Config* config) {
  const toml::node* buses = root.get("bus");
  const toml::array* list = buses ? buses->as_array() : nullptr;
  // No [[bus]] is a gateway that reads nothing yet (the file as shipped):
  // it starts, and says what to edit.
  if (buses == nullptr) return;
  // After this check every element is a table, which is what lets the loop below dereference
  // as_table() without a test.
  if (list == nullptr || !list->is_array_of_tables()) {
    Error(*buses, "bus",
          std::string("expected an array of tables ([[bus]]), not ") +
              TypeName(buses->type()));
  } else {
    std::map<std::string, std::string> names;  // -> key path
    // By the port itself: a /dev/serial/by-id link and the node it names
    // are one line, which two buses would fight over.
    struct Owner {
      // Where the port was first claimed: the bus's key path and the device as that bus wrote it.
      // The map's key is the resolved port, so both spellings are at hand for SameDeviceText.
      std::string path, device;
    };
    std::map<std::string, Owner> devices;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::table& t = *(*list)[i].as_table();
      const std::string path = "bus[" + std::to_string(i) + "]";
      BusConfig bus;
      ReadBus(t, path, &bus);
      // An empty name means that it was missing or refused, which is reported already; two such
      // buses must not be called duplicates of each other as well. The first bus to use a name
      // keeps it, and later ones get the error.
      if (!bus.name.empty()) {
        auto [it, fresh] = names.emplace(bus.name, path);
        if (!fresh)
          Error(*t.get("name"), path + ".name",
                Quoted(bus.name) + " is already the name of " + it->second);
      }
      if (!bus.device.empty()) {
        // Links are followed at the moment of loading. A device that is not plugged in is compared
        // by the path as written, so two different links to it are not recognised as one port
        // until it exists.
        const std::string port = ResolvedDevice(bus.device);
        auto [it, fresh] = devices.emplace(port, Owner{path, bus.device});
        if (!fresh)
          Error(*t.get("device"), path + ".device",
                SameDeviceText(bus.device, port, it->second.path,
                               it->second.device));
      }
      // Kept even when it has errors, so that the checks across all buses see it. Load drops the
      // whole config in that case.
      config->buses.push_back(std::move(bus));
    }
  }
}

void Reader::WarnExpireBeforeReading(const toml::table& root,
                                     const Config& config) {
  // Entities that expire before the next reading flap between unavailable
  // and a value: allowed (a bus may be read rarely on purpose), and said.
  if (config.mqtt && config.mqtt->homeassistant_expire_after.count() > 0) {
    // Dereferences the node without a test, so homeassistant_expire_after must stay zero in the
    // config unless ReadHomeAssistant took it from the file.
    const toml::node& n = *root["mqtt"]["homeassistant_expire_after"].node();
    // One warning for each bus concerned. With an expiry of 60 s, an interval of 5m (300000 ms) is
    // warned about and one of 60 s is not; chrono converts the units for the comparison.
    for (const BusConfig& bus : config.buses)
      if (bus.interval > config.mqtt->homeassistant_expire_after)
        Warning(n, "mqtt.homeassistant_expire_after",
                "shorter than the interval of bus " + Quoted(bus.name) +
                    ": its meters' entities go unavailable between readings");
  }
}

void Reader::ReadMqtt(const toml::table& t, MqttConfig* m) {
  // "password" is listed as known although it is refused just below: otherwise it would get the
  // bare "unknown key" and not the hint about password_file.
  OnlyKeys(t, "mqtt",
           {"url", "prefix", "client_id", "username", "password",
            "password_file", "ca_file", "queue", "spool", "spool_max_mb",
            "homeassistant", "homeassistant_expire_after"});
  if (const toml::node* n = t.get("password"))
    Error(*n, "mqtt.password",
          "not in this file: put the password alone in a file of its own "
          "and name it in password_file");
  // The url comes first because the check of ca_file in ReadMqttIdentity looks at its scheme.
  ReadBrokerUrl(t, m);
  ReadMqttIdentity(t, m);
  ReadMqttQueue(t, m);
  ReadHomeAssistant(t, m);
}

void Reader::ReadBrokerUrl(const toml::table& t, MqttConfig* m) {
  if (auto url = Get<std::string>(t, "mqtt", "url", true)) {
    // Stored before it is checked, so that ca_file is judged by the scheme that was written even
    // when the rest of the url is refused.
    m->url = *url;
    const toml::node& n = *t.get("url");
    std::string rest;
    // Stays 0 when neither scheme matches, and that is how the check below recognises an unknown
    // one.
    int default_port = 0;
    // rfind with position 0 can match only at the start, which makes it a prefix test. The substr
    // arguments here and below, 8 and 7, are the lengths of the two schemes.
    if (url->rfind("mqtts://", 0) == 0) {
      rest = url->substr(8);
      default_port = 8883;
    } else if (url->rfind("mqtt://", 0) == 0) {
      rest = url->substr(7);
      default_port = 1883;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Host and port are parsed only to check them; the config keeps the url as a whole. The test
    // for @ comes before the split so that credentials in the url get their own message and not
    // one about the port.
    std::string host;
    int port;
    if (default_port == 0)
      Error(n, "mqtt.url", "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    else if (rest.find('@') != std::string::npos)
      Error(n, "mqtt.url",
            "no user name or password in the url: use username and "
            "password_file");
    else if (!progs::SplitHostPort(rest, &host, &port,
                                   progs::OrPort(default_port)))
      Error(n, "mqtt.url", "not HOST or HOST:PORT after the scheme");
  }
}

// The prefix and client id it goes by, and who it logs in as.
void Reader::ReadMqttIdentity(const toml::table& t, MqttConfig* m) {
  // The prefix is read before client_id, whose default is made from it.
  if (auto v = Get<std::string>(t, "mqtt", "prefix", false)) {
    const std::string problem = PrefixProblem(*v);
    if (!problem.empty()) Error(*t.get("prefix"), "mqtt.prefix", problem);
    m->prefix = *v;
  }
  if (auto v = Get<std::string>(t, "mqtt", "client_id", false)) {
    if (v->empty()) Error(*t.get("client_id"), "mqtt.client_id", "empty");
    m->client_id = *v;
  } else {
    // Also reached when client_id has the wrong type; the error from Get then keeps the config
    // from being used.
    m->client_id = DefaultClientId(m->prefix);
  }
  if (auto v = Get<std::string>(t, "mqtt", "username", false)) {
    if (v->empty()) Error(*t.get("username"), "mqtt.username", "empty");
    m->username = *v;
  }
  if (auto v = Get<std::string>(t, "mqtt", "password_file", false)) {
    const toml::node& n = *t.get("password_file");
    m->password_file = Resolve(*v);
    // No early return: the file is still read, so a missing username and an unreadable password
    // file are reported in the same run. The username has to be read before this point.
    if (m->username.empty())
      Error(n, "mqtt.password_file", "a password needs mqtt.username");
    ReadSecret(n, "mqtt.password_file", m->password_file, &m->password);
  }
  if (auto v = Get<std::string>(t, "mqtt", "ca_file", false)) {
    const toml::node& n = *t.get("ca_file");
    m->ca_file = Resolve(*v);
    if (m->url.rfind("mqtts://", 0) != 0)
      Error(n, "mqtt.ca_file", "only for an mqtts:// url");
    else if (access(m->ca_file.c_str(), R_OK) != 0)
      Error(n, "mqtt.ca_file",
            "cannot read " + m->ca_file + ": " + std::strerror(errno));
  }
}

// The memory queue and the spool on disk.
void Reader::ReadMqttQueue(const toml::table& t, MqttConfig* m) {
  if (auto v = Get<int64_t>(t, "mqtt", "queue", false)) {
    // Both ends are allowed. The cast to size_t follows only after the range check, as a negative
    // number would turn into a huge one.
    if (*v < 1 || *v > kMaxQueue)
      Error(*t.get("queue"), "mqtt.queue",
            "must be 1 to " + std::to_string(kMaxQueue) + " messages");
    else
      m->queue = size_t(*v);
  }
  if (auto v = Get<std::string>(t, "mqtt", "spool", false)) {
    if (v->empty())
      Error(*t.get("spool"), "mqtt.spool", "empty: leave it out for none");
    else
      m->spool = Resolve(*v);
  }
  if (auto v = Get<int64_t>(t, "mqtt", "spool_max_mb", false)) {
    if (*v < 1 || *v > kMaxSpoolMb)
      Error(*t.get("spool_max_mb"), "mqtt.spool_max_mb",
            "must be 1 to " + std::to_string(kMaxSpoolMb) + " (MiB)");
    else
      m->spool_max_mb = uint64_t(*v);
    // Asks whether the key is in the file and not whether m->spool is set: an empty spool has its
    // own error above and should not lead to a second one here.
    if (!t.contains("spool"))
      Error(*t.get("spool_max_mb"), "mqtt.spool_max_mb",
            "only with mqtt.spool");
  }
}

void Reader::ReadHomeAssistant(const toml::table& t, MqttConfig* m) {
  // Must be read before the expiry, which is refused unless this is true.
  if (auto v = Get<bool>(t, "mqtt", "homeassistant", false))
    m->homeassistant = *v;
  if (auto v =
          Get<std::string>(t, "mqtt", "homeassistant_expire_after", false)) {
    const toml::node& n = *t.get("homeassistant_expire_after");
    const char* key = "mqtt.homeassistant_expire_after";
    // ParseInterval also takes milliseconds, but the expiry is held in whole seconds. "2000ms"
    // passes as 2 s, while "1500ms" leaves a remainder of 500 and is refused, so the duration_cast
    // below does not drop anything.
    const auto ms = ParseInterval(*v);
    if (!m->homeassistant)
      Error(n, key, "only with homeassistant = true");
    else if (!ms || ms->count() % 1000 != 0)
      Error(n, key,
            Quoted(*v) + " is not a whole number of seconds such as \"90s\", " +
                "\"5m\", \"1h\"");
    else if (*ms > kMaxExpireAfter)
      Error(n, key, "longer than 24h");
    else
      m->homeassistant_expire_after =
          std::chrono::duration_cast<std::chrono::seconds>(*ms);
  }
}

// Reads the password into *secret and returns true, or reports one error on `where` and returns
// false with *secret untouched. After the open, the failures meet in `problem`, so that the
// descriptor is closed in one place.
bool Reader::ReadSecret(const toml::node& where, const std::string& key,
                        const std::string& path, std::string* secret) {
  // O_NONBLOCK: a FIFO without a writer is refused below, not waited on.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    Error(where, key, "cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st;
  std::string text;
  std::string problem;
  // Type and mode are asked of the open descriptor and not of the path, so they belong to the very
  // file that is read below, even if the path is replaced in between.
  if (fstat(fd, &st) != 0) {
    problem = std::string("cannot read ") + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = path + " is not a regular file";
  } else if (st.st_mode & (S_IRGRP | S_IROTH)) {
    // Only the read bits of group and others count: mode 0640 is refused because of its group bit,
    // 0600 passes.
    problem = path + " is readable by group or others (chmod 600 " + path + ")";
  } else {
    // The password, its line end, and a byte more to tell one too long.
    char buf[kMaxSecretBytes + 3];
    // The buffer has room for 4099 bytes: a password of 4096 with \r\n takes 4098 and fits. One of
    // 4097 with \r\n fills it, is 4097 long once stripped and is refused as too long.
    size_t have = 0;
    ssize_t n = 0;
    // Ends when the buffer is full, at the end of the file or on a real error. An interrupted read
    // goes round again and overwrites n, so after the loop a negative n means failure.
    while (have < sizeof buf &&
           ((n = read(fd, buf + have, sizeof buf - have)) > 0 ||
            (n < 0 && errno == EINTR)))
      if (n > 0) have += size_t(n);
    text.assign(buf, have);
    // Takes off all line ends at the end, \r\n included, so "pw\n\n" gives "pw". Blanks are kept,
    // as they may belong to the password.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (n < 0)
      problem =
          std::string("cannot read ") + path + ": " + std::strerror(errno);
    else if (text.size() > kMaxSecretBytes)
      problem = path + " is too long for a password";
    // The client would send every line as the password, and the broker
    // refuse it only at login, long after --check said yes.
    else if (text.find('\n') != std::string::npos)
      problem = path +
                ":2: a second line: the file holds the password alone, on "
                "one line";
    // Checked last and only without another problem, as a failed read also leaves the text empty.
    if (problem.empty() && text.empty()) problem = path + " is empty";
  }
  close(fd);
  if (!problem.empty()) {
    Error(where, key, problem);
    return false;
  }
  *secret = std::move(text);
  return true;
}

void Reader::ReadMetrics(const toml::table& t, MetricsConfig* m) {
  OnlyKeys(t, "metrics", {"listen", "hosts"});
  if (auto v = Get<std::string>(t, "metrics", "listen", false)) {
    const toml::node& n = *t.get("listen");
    std::string host;
    int port;
    // An address beyond loopback is a warning and not an error, since it may be wanted. The text
    // is stored in either case; a malformed one has its error by then.
    if (!progs::SplitHostPort(*v, &host, &port)) {
      Error(n, "metrics.listen", "not HOST:PORT (port 1 to 65535)");
    } else if (!IsLoopback(host)) {
      Warning(n, "metrics.listen",
              *v + " is not a loopback address: other hosts can read the "
                   "metrics");
    }
    m->listen = *v;
  }
  ReadHosts(t, m);
}

// A name as a browser sends it in Host: letters, digits and '-' in labels
// of at most 63 between dots, no port.
bool IsHostName(const std::string& name) {
  // 253 characters is the longest name DNS allows in text form.
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // A dot with no label before it: this refuses a leading dot and "a..b". `label` counts the
      // characters since the last dot.
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;  // a final dot is the same name
}

void Reader::ReadHosts(const toml::table& t, MetricsConfig* m) {
  const toml::node* n = t.get("hosts");
  if (n == nullptr) return;
  const toml::array* list = n->as_array();
  if (list == nullptr) {
    Error(*n, "metrics.hosts",
          std::string("expected a list of host names, not ") +
              TypeName(n->type()));
    return;
  }
  // Entries are judged one at a time, so each bad one is reported under its own index.
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::node& e = (*list)[i];
    const std::string key = "metrics.hosts[" + std::to_string(i) + "]";
    const auto* s = e.as_string();
    if (s == nullptr) {
      Error(e, key,
            std::string("expected a string, not ") + TypeName(e.type()));
    } else if (!IsHostName(s->get())) {
      Error(e, key,
            Quoted(s->get()) +
                " is not a host name (letters, digits, '-' and '.', no "
                "port)");
    } else {
      m->hosts.push_back(s->get());
    }
  }
}

void Reader::ReadTimezone(const toml::table& t, Config* config) {
  auto v = Get<std::string>(t, "", "timezone", false);
  if (!v) return;
  // The zone is checked here because the C library does not report an unknown TZ: it quietly falls
  // back to UTC.
  if (!KnownTimezone(*v))
    Error(*t.get("timezone"), "timezone",
          Quoted(*v) + " is neither a zone of " + kZoneDir +
              " (\"Asia/Shanghai\") nor a POSIX TZ text (\"CST-8\")");
  else
    config->timezone = *v;
}

void Reader::ReadDtuText(const toml::table& t, const std::string& path,
                         const char* key, bool listen, std::string* text) {
  auto v = Get<std::string>(t, path, key, false);
  if (!v) return;
  const toml::node& n = *t.get(key);
  if (!listen)
    Error(n, Path(path, key), "only for a listen:// bus (a DTU that dials in)");
  else if (v->empty())
    Error(n, Path(path, key), "empty: leave the key out for none");
  else if (v->size() > kMaxDtuText)
    Error(n, Path(path, key),
          "longer than " + std::to_string(kMaxDtuText) + " bytes");
  else
    *text = *v;
}

std::optional<milliseconds> Reader::ReadClockInterval(const toml::table& t,
                                                      const std::string& path,
                                                      const char* key,
                                                      bool zero_off) {
  // An empty result stands for both an absent key and a refused one, so the caller keeps its
  // default in either case; the refused one has been reported.
  auto v = Get<std::string>(t, path, key, false);
  if (!v) return std::nullopt;
  const toml::node& n = *t.get(key);
  // Just the text "0" switches the interval off. "0s" goes to ParseInterval, which does not take
  // zero, and is refused.
  if (zero_off && *v == "0") return milliseconds(0);
  const auto ms = ParseInterval(*v);
  if (!ms) {
    Error(n, Path(path, key),
          Quoted(*v) + " is not a positive time such as \"30m\", \"1h\", " +
              "\"24h\"" + (zero_off ? " (or \"0\" for never)" : ""));
    return std::nullopt;
  }
  // "168h" is 604800000 ms, exactly the limit, and passes.
  if (*ms > kMaxClockInterval) {
    Error(n, Path(path, key), "longer than a week (168h)");
    return std::nullopt;
  }
  return ms;
}

void Reader::ReadBus(const toml::table& t, const std::string& path,
                     BusConfig* bus) {
  OnlyKeys(t, path,
           {"name",
            "device",
            "baud",
            "parity",
            "interval",
            "timeout_ms",
            "byte_timeout_ms",
            "exchange_timeout_ms",
            "connect_timeout_ms",
            "preamble",
            "rs485",
            "rs485_delay_before_ms",
            "rs485_delay_after_ms",
            "pause_ms",
            "retries",
            "registration",
            "heartbeat",
            "allow_from",
            "clock_check",
            "time_sync",
            "time_sync_force",
            "meter"});
  // The order of these calls matters. The line comes first because the later steps look at
  // bus->device for its scheme, and the settings come before the warning and the timeouts, which
  // are worked out from timeout_ms, retries and pause_ms.
  ReadBusLine(t, path, bus);
  ReadBusSettings(t, path, bus);
  WarnSilentRequest(t, path, *bus);
  ReadBusSerial(t, path, bus);
  ReadBusTimeouts(t, path, bus);
  const milliseconds clock_check = ReadBusClocks(t, path, bus);
  ReadBusMeters(t, path, clock_check, bus);
}

// Its name and the line: a device, tcp:// or listen:// (with a DTU's texts).
void Reader::ReadBusLine(const toml::table& t, const std::string& path,
                         BusConfig* bus) {
  if (auto v = Get<std::string>(t, path, "name", true)) {
    // A refused name is left out of the bus, and the empty name then takes no part in the check
    // for duplicates.
    if (!GoodName(*v))
      Error(*t.get("name"), path + ".name",
            "not a name (1 to 64 letters, digits, '-', '_', '.')");
    else
      bus->name = *v;
  }
  if (auto v = Get<std::string>(t, path, "device", true)) {
    const toml::node& n = *t.get("device");
    std::string host;
    int port;
    if (v->rfind(kTcpScheme, 0) == 0) {
      // sizeof counts the closing NUL, hence the - 1. Host and port are not kept: they serve only
      // to check the text.
      if (!progs::SplitHostPort(v->substr(sizeof kTcpScheme - 1), &host, &port))
        Error(n, path + ".device", "not tcp://HOST:PORT (port 1 to 65535)");
    } else if (v->rfind(kListenScheme, 0) == 0) {
      if (!progs::SplitHostPort(v->substr(sizeof kListenScheme - 1), &host,
                                &port))
        Error(n, path + ".device", "not listen://HOST:PORT (port 1 to 65535)");
    } else if (v->empty() || (*v)[0] != '/') {
      Error(n, path + ".device",
            "neither a device path nor tcp://HOST:PORT nor listen://HOST:PORT");
    } else {
      // A device that is not there yet (a USB adapter not plugged in) is
      // fine: the bus opens it once it appears.
      struct stat st;
      if (stat(v->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        Error(n, path + ".device", *v + " is a directory, not a serial device");
    }
    // Stored even if it was refused, so that the checks by scheme below judge the other keys by
    // what was meant and do not add misleading errors.
    bus->device = *v;
  }
  const bool listen = bus->device.rfind(kListenScheme, 0) == 0;
  ReadDtuText(t, path, "registration", listen, &bus->registration);
  ReadDtuText(t, path, "heartbeat", listen, &bus->heartbeat);
  ReadAllowFrom(t, path, listen, &bus->allow_from);
  // Comes last, as it looks at the registration and allow_from read just above.
  if (listen) WarnOpenListener(t, path, *bus);
}

// allow_from: a list of addresses and networks, each as the library takes
// it, joined into the one text the library is given.
void Reader::ReadAllowFrom(const toml::table& t, const std::string& path,
                           bool listen, std::string* out) {
  // The list is refused as a whole when it is of the wrong type, empty or too long; single entries
  // are judged one by one. *out is left alone in the first cases.
  const toml::node* n = t.get("allow_from");
  if (n == nullptr) return;
  const std::string key = Path(path, "allow_from");
  if (!listen) {
    Error(*n, key, "only for a listen:// bus (a DTU that dials in)");
    return;
  }
  const toml::array* list = n->as_array();
  if (list == nullptr || list->empty()) {
    Error(*n, key,
          std::string("expected a list of addresses or networks, not ") +
              (list ? "an empty one" : TypeName(n->type())));
    return;
  }
  if (list->size() > size_t(kMaxAllowFrom)) {
    Error(*n, key, "more than " + std::to_string(kMaxAllowFrom) + " entries");
    return;
  }
  // A context made for checking: each entry is given to dlt645_set_allow_from, so the library's
  // own parser decides what is an address or a network. Should the context not be made, only the
  // tests on the text remain.
  dlt645_ctx* ctx = dlt645_new("listen://127.0.0.1:1");
  std::string joined;
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::node& e = (*list)[i];
    // A commas or blank inside an entry is refused before the library sees it: the entries are
    // joined with ", " below, so "A, B" written as one string could otherwise pass as a list of
    // two and get past the count above.
    const std::optional<std::string> v = e.value<std::string>();
    const std::string at = key + "[" + std::to_string(i) + "]";
    if (!v) {
      Error(e, at, std::string("expected a string, not ") + TypeName(e.type()));
    } else if (v->empty() || v->find_first_of(", \t") != std::string::npos ||
               (ctx != nullptr &&
                dlt645_set_allow_from(ctx, v->c_str()) != DLT645_OK)) {
      Error(e, at,
            Quoted(*v) +
                " is not an address or network (\"192.0.2.7\", "
                "\"10.0.0.0/8\", \"2001:db8::/32\")");
    } else {
      if (!joined.empty()) joined += ", ";
      joined += *v;
    }
  }
  // The loop has no early return, so the context is released on every path that created it.
  dlt645_free(ctx);
  *out = joined;
}

// A DTU's port open to every host with nothing asked of who connects:
// anyone who finds it becomes the bus's line.
void Reader::WarnOpenListener(const toml::table& t, const std::string& path,
                              const BusConfig& bus) {
  std::string host;
  int port;
  if (!progs::SplitHostPort(bus.device.substr(sizeof kListenScheme - 1), &host,
                            &port) ||
      IsLoopback(host) || !bus.registration.empty() || !bus.allow_from.empty())
    return;
  Warning(*t.get("device"), path + ".device",
          bus.device +
              " listens beyond this host with neither registration nor "
              "allow_from: any host that connects becomes the bus's line");
}

// The line's speed and timing, as the library takes them.
void Reader::ReadBusSettings(const toml::table& t, const std::string& path,
                             BusConfig* bus) {
  // The library's own checks decide which settings a line takes, and its
  // defaults are a bus's where the file says nothing.
  dlt645_ctx* ctx = dlt645_new("/dev/null");
  // The defaults are taken before any setter is called on the context, so they are the library's
  // and not values from the file.
  if (ctx != nullptr) {
    bus->baud = dlt645_get_baud(ctx);
    dlt645_get_timeouts(ctx, &bus->timeout_ms, nullptr, nullptr);
    bus->retries = dlt645_get_retries(ctx);
    bus->pause_ms = dlt645_get_pause(ctx);
    bus->preamble = dlt645_get_preamble(ctx);
  }
  if (auto v = Get<int64_t>(t, path, "baud", false)) {
    // The bounds are tested first because the library takes an int: 4294976896 cast to 32 bits
    // would arrive as 9600 and be accepted. Within the bounds the library decides which speeds
    // exist.
    if (*v < 1 || *v > 1000000 || dlt645_set_baud(ctx, int(*v)) != DLT645_OK)
      Error(*t.get("baud"), path + ".baud",
            std::to_string(*v) +
                " is not a speed of the line (1200, 2400, 4800, 9600, 19200, "
                "38400, 57600, 115200, 230400, 460800)");
    else
      bus->baud = int(*v);
  }
  if (auto v = Get<std::string>(t, path, "interval", false)) {
    const auto ms = ParseInterval(*v);
    if (!ms)
      Error(*t.get("interval"), path + ".interval",
            Quoted(*v) +
                " is not a positive time such as \"500ms\", \"10s\", \"5m\", "
                "\"1h\"");
    else if (*ms > kMaxInterval)
      Error(*t.get("interval"), path + ".interval", "longer than 24h");
    else
      bus->interval = *ms;
  }
  // Checked against the program's own bounds only; unlike the baud, the pause and the retries it
  // is not tried on the context.
  if (auto v = Get<int64_t>(t, path, "timeout_ms", false)) {
    if (*v < kMinTimeoutMs || *v > kMaxTimeoutMs)
      Error(*t.get("timeout_ms"), path + ".timeout_ms",
            "must be " + std::to_string(kMinTimeoutMs) + " to " +
                std::to_string(kMaxTimeoutMs));
    else
      bus->timeout_ms = int(*v);
  }
  if (auto v = Get<int64_t>(t, path, "pause_ms", false)) {
    // As with the baud, the range test must stay to the left of the cast to int.
    if (*v < 0 || *v > kMaxPauseMs ||
        dlt645_set_pause(ctx, int(*v)) != DLT645_OK)
      Error(*t.get("pause_ms"), path + ".pause_ms",
            "must be 0 to " + std::to_string(kMaxPauseMs) +
                " (leave it out for the library's own: none before 2007 "
                "requests, 100 ms before 1997 ones)");
    else
      bus->pause_ms = int(*v);
  }
  if (auto v = Get<int64_t>(t, path, "retries", false)) {
    if (*v < 0 || *v > kMaxRetries ||
        dlt645_set_retries(ctx, int(*v)) != DLT645_OK)
      Error(*t.get("retries"), path + ".retries",
            "must be 0 to " + std::to_string(kMaxRetries));
    else
      bus->retries = int(*v);
  }
  // Every path through the function comes by here; a return added above would leak the context.
  dlt645_free(ctx);
}

std::optional<int> Reader::ReadRange(const toml::table& t,
                                     const std::string& path, const char* key,
                                     int lo, int hi, const char* unit) {
  // Both ends of the range are allowed. The comparison is made in 64 bits, and as lo and hi are
  // ints the cast at the end cannot lose anything.
  auto v = Get<int64_t>(t, path, key, false);
  if (!v) return std::nullopt;
  if (*v < lo || *v > hi) {
    Error(*t.get(key), Path(path, key),
          "must be " + std::to_string(lo) + " to " + std::to_string(hi) + unit);
    return std::nullopt;
  }
  return int(*v);
}

void Reader::ReadBusSerial(const toml::table& t, const std::string& path,
                           BusConfig* bus) {
  // A serial server or a DTU sets its own line: a setting here would be
  // taken for one that acts.
  const bool serial = bus->device.rfind(kTcpScheme, 0) != 0 &&
                      bus->device.rfind(kListenScheme, 0) != 0;
  if (auto v = Get<std::string>(t, path, "parity", false)) {
    const toml::node& n = *t.get("parity");
    const std::string p = Upper(*v);
    if (p != "E" && p != "O" && p != "N")
      Error(
          n, path + ".parity",
          Quoted(*v) + " is not a parity (\"E\" even, \"O\" odd, \"N\" none)");
    else if (!serial)
      Error(n, path + ".parity",
            "only for a serial device: a serial server or a DTU has its own "
            "line settings");
    else
      bus->parity = p[0];
  }
  // Read before the delays, which are refused without it.
  if (auto v = Get<bool>(t, path, "rs485", false)) bus->rs485 = *v;
  static const struct {
    const char* key;
    int BusConfig::*delay;
  } kDelays[] = {{"rs485_delay_before_ms", &BusConfig::rs485_delay_before_ms},
                 {"rs485_delay_after_ms", &BusConfig::rs485_delay_after_ms}};
  // The member pointer in the table says which field a key fills, so one loop serves both delays.
  // Writing a delay without rs485 = true is an error even if the delay is 0.
  for (const auto& d : kDelays) {
    auto v = ReadRange(t, path, d.key, 0, kMaxRs485DelayMs, " (ms)");
    if (!v) continue;
    if (!bus->rs485)
      Error(*t.get(d.key), Path(path, d.key), "only with rs485 = true");
    else
      bus->*d.delay = *v;
  }
  if (auto v = ReadRange(t, path, "preamble", 0, kMaxPreamble, " (bytes)"))
    bus->preamble = *v;
}

void Reader::ReadBusTimeouts(const toml::table& t, const std::string& path,
                             BusConfig* bus) {
  // Must be read before exchange_timeout_ms, whose lower bound takes it into account through
  // LineTimeoutsOf.
  if (auto v = ReadRange(t, path, "byte_timeout_ms", kMinTimeoutMs,
                         kMaxTimeoutMs, ""))
    bus->byte_timeout_ms = *v;
  if (auto v = ReadRange(t, path, "exchange_timeout_ms", kMinTimeoutMs,
                         kMaxTimeoutMs, "")) {
    // The whole exchange cannot be shorter than a wait inside it. With timeout_ms 2000 and
    // byte_timeout_ms 3000 the least is 3000, so 2500 is refused. Without byte_timeout_ms the gap
    // derived from timeout_ms is used.
    const int least = std::max(bus->timeout_ms, LineTimeoutsOf(*bus).gap_ms);
    if (*v < least)
      Error(*t.get("exchange_timeout_ms"), path + ".exchange_timeout_ms",
            "shorter than timeout_ms or byte_timeout_ms: must be at least " +
                std::to_string(least));
    else
      bus->exchange_timeout_ms = *v;
  }
  if (auto v = ReadRange(t, path, "connect_timeout_ms", kMinTimeoutMs,
                         kMaxTimeoutMs, "")) {
    if (bus->device.rfind(kTcpScheme, 0) != 0)
      Error(*t.get("connect_timeout_ms"), path + ".connect_timeout_ms",
            "only for a tcp:// bus");
    else
      bus->connect_timeout_ms = *v;
  }
}

void Reader::WarnSilentRequest(const toml::table& t, const std::string& path,
                               const BusConfig& bus) {
  // A silent meter holds the bus for each attempt's first-byte timeout and
  // the pause; a stop abandons the request, and its reading with it.
  const long long silent_ms = progs::SilentRequestMs(
      progs::TimeoutsFor(bus.timeout_ms), bus.retries, bus.pause_ms);
  // The limit itself, 15000 ms, gives no warning yet.
  if (silent_ms > kUnitStopMs) {
    // Filed under the first of the settings it comes from that is written.
    const char* key = nullptr;
    // The order of this list decides under which key the warning appears when several are written:
    // timeout_ms before retries before pause_ms.
    for (const char* k : {"timeout_ms", "retries", "pause_ms"}) {
      if (t.contains(k)) {
        key = k;
        break;
      }
    }
    char text[200];
    // The attempts are the first one and the retries, so retries = 2 reads "3 attempts". snprintf
    // cuts a text that would not fit and still ends it with a NUL.
    snprintf(text, sizeof text,
             "a request to a silent meter takes up to %.1f s (%d attempt%s "
             "of %d ms and the pause), longer than the service's stop "
             "timeout of %d s: a stop or a reload abandons it",
             double(silent_ms) / 1000, 1 + bus.retries,
             bus.retries == 0 ? "" : "s", bus.timeout_ms, kUnitStopMs / 1000);
    // With none of the three keys in the file the time comes from defaults alone; there is no line
    // to point at, and no warning is given.
    if (key != nullptr) Warning(*t.get(key), path + "." + key, text);
  }
}

milliseconds Reader::ReadBusClocks(const toml::table& t,
                                   const std::string& path, BusConfig* bus) {
  // Returned and not stored in the bus, because the setting belongs to the meters: the bus's value
  // is only what a meter starts from.
  milliseconds clock_check = kDefaultClockCheck;
  // "0" is allowed here and means no checks. For time_sync it is not: leaving that key out is the
  // way to send no time.
  if (auto v = ReadClockInterval(t, path, "clock_check", true))
    clock_check = *v;
  if (auto v = ReadClockInterval(t, path, "time_sync", false))
    bus->time_sync = *v;
  if (auto v = Get<bool>(t, path, "time_sync_force", false)) {
    // Asks for the key and not for a valid value, so a mistyped time_sync is not reported twice.
    if (!t.contains("time_sync"))
      Error(*t.get("time_sync_force"), path + ".time_sync_force",
            "without time_sync no time is sent");
    bus->time_sync_force = *v;
  }
  return clock_check;
}

void Reader::ReadBusMeters(const toml::table& t, const std::string& path,
                           milliseconds clock_check, BusConfig* bus) {
  const toml::node* meters = t.get("meter");
  const toml::array* list = meters ? meters->as_array() : nullptr;
  if (meters == nullptr) {
    // There is no meter node to point at, so the error carries the line of the bus's own table.
    Error(t, path, "no [[bus.meter]]");
    return;
  }
  // An empty list is refused too. Past this point the elements are tables, and the loop relies on
  // that.
  if (list == nullptr || !list->is_array_of_tables() || list->empty()) {
    Error(*meters, path + ".meter",
          std::string("expected an array of tables ([[bus.meter]]), not ") +
              TypeName(meters->type()));
    return;
  }
  // One map for each bus: the same address may appear on different lines. Names are different, as
  // meter_names_ covers all buses.
  std::map<std::string, std::string> addresses;  // -> key path
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::table& mt = *(*list)[i].as_table();
    const std::string mpath = path + ".meter[" + std::to_string(i) + "]";
    MeterConfig meter;
    // Set before ReadMeter so that the meter's own clock_check can replace it.
    meter.clock_check = clock_check;
    ReadMeter(mt, mpath, &meter);
    // Checked here because ReadMeter does not know the bus's device.
    if (!meter.meter_number.empty() && bus->device.rfind(kListenScheme, 0) != 0)
      Error(*mt.get("meter_number"), mpath + ".meter_number",
            "only for a listen:// bus (a DTU that dials in)");
    CheckMeterAddress(mt, mpath, meter, list->size(), &addresses);
    CheckMeterName(mt, mpath, meter);
    bus->meters.push_back(std::move(meter));
  }
}

void Reader::CheckMeterAddress(const toml::table& mt, const std::string& mpath,
                               const MeterConfig& meter, size_t count,
                               std::map<std::string, std::string>* addresses) {
  // A missing or refused address is already reported, and without it there may be no node to
  // dereference on the next line.
  if (meter.address.empty()) return;
  const toml::node& n = *mt.get("address");
  // ReadMeter stores addresses in upper case, so two spellings of one address meet here as the
  // same key.
  auto [it, fresh] = addresses->emplace(meter.address, mpath);
  if (!fresh)
    Error(n, mpath + ".address",
          meter.address + " is already the address of " + it->second);
  // Bytes AA match any meter: with several on the line they would all
  // answer at once.
  for (size_t b = 0; b < 12 && count > 1; b += 2) {
    // Looks at whole bytes, that is at even positions: "AA" across two bytes, as in 1A A2, is not
    // a wildcard. The comparison with upper-case letters relies on the stored form.
    if (meter.address.compare(b, 2, "AA") == 0) {
      Error(n, mpath + ".address",
            "a wildcard address (AA bytes) needs a bus with one meter");
      // One message is enough for an address with several AA bytes.
      break;
    }
  }
}

void Reader::CheckMeterName(const toml::table& mt, const std::string& mpath,
                            const MeterConfig& meter) {
  if (meter.name.empty()) return;
  // Without a name the meter goes by its address, so the error is filed under whichever of the two
  // keys supplied the name.
  const bool named = mt.contains("name");
  auto [it, fresh] = meter_names_.emplace(meter.name, mpath);
  if (!fresh)
    Error(named ? *mt.get("name") : *mt.get("address"),
          mpath + (named ? ".name" : ".address"),
          "meter name " + Quoted(meter.name) + " is already used by " +
              it->second);
}

void Reader::ReadMeter(const toml::table& t, const std::string& path,
                       MeterConfig* meter) {
  OnlyKeys(
      t, path,
      {"name", "address", "edition", "clock_check", "meter_number", "values"});
  if (auto v = Get<std::string>(t, path, "address", true)) {
    const toml::node& n = *t.get("address");
    // From the cheapest test to the most specific: the form, then the broadcast address with a
    // message of its own, then the library's view of each byte. *v is a 12-digit text by the time
    // it reaches dlt645_check_address.
    if (v->size() != 12 || !progs::AllHex(*v))
      Error(n, path + ".address", "not 12 hexadecimal digits");
    else if (*v == "999999999999")
      Error(n, path + ".address", "the broadcast address: no meter answers");
    else if (dlt645_check_address(v->c_str()) != DLT645_OK)
      Error(n, path + ".address",
            "a byte neither decimal nor AA: no meter answers");
    else
      meter->address = Upper(*v);
  }
  if (auto v = Get<std::string>(t, path, "name", false)) {
    if (!GoodName(*v))
      Error(*t.get("name"), path + ".name",
            "not a name (1 to 64 letters, digits, '-', '_', '.')");
    else
      meter->name = *v;
  } else if (!t.contains("name")) {
    // Only when the key is absent. A name of the wrong type also ends up without a value, but is
    // not replaced by the address. The address has to be read before this.
    meter->name = meter->address;
  }
  // Comes before ReadValues, which looks the names up in this edition.
  if (auto v = Get<std::string>(t, path, "edition", false)) {
    if (*v == kEdition1997)
      meter->edition = DLT645_EDITION_1997;
    else if (*v == kEdition2007)
      meter->edition = DLT645_EDITION_2007;
    else
      Error(*t.get("edition"), path + ".edition",
            Quoted(*v) + " is not an edition (\"1997\" or \"2007\")");
  }
  // Overrides the bus's value that ReadBusMeters put there; "0" turns the checks off for this
  // meter alone.
  if (auto v = ReadClockInterval(t, path, "clock_check", true))
    meter->clock_check = *v;
  if (auto v = Get<std::string>(t, path, "meter_number", false)) {
    if (v->size() != 12 ||
        v->find_first_not_of("0123456789") != std::string::npos)
      Error(*t.get("meter_number"), path + ".meter_number",
            "not 12 decimal digits");
    else
      meter->meter_number = *v;
  }
  ReadValues(t, path, meter);
}

void Reader::ReadValues(const toml::table& t, const std::string& path,
                        MeterConfig* meter) {
  const std::string key = path + ".values";
  const toml::node* n = t.get("values");
  if (n == nullptr) {
    Error(t, key, "missing");
    return;
  }
  const toml::array* list = n->as_array();
  if (list == nullptr || list->empty()) {
    Error(*n, key,
          std::string("expected a list of value names, not ") +
              (list ? "an empty one" : TypeName(n->type())));
    return;
  }
  // Keyed by identifier and not by name, so a value listed once by name and once by its hex digits
  // is found to be the same.
  std::map<uint32_t, size_t> seen;  // identifier -> index
  // A head-end holds thousands of meters: no room beyond the list's.
  meter->values.reserve(list->size());
  meter->dis.reserve(list->size());
  meter->north.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::node& e = (*list)[i];
    const std::string ekey = key + "[" + std::to_string(i) + "]";
    const auto* s = e.as_string();
    if (s == nullptr) {
      Error(e, ekey,
            std::string("expected a string, not ") + TypeName(e.type()));
      continue;
    }
    const std::string& name = s->get();
    const int edition = meter->edition;
    // An identifier written in hex has 4 digits in the 1997 edition and 8 in the 2007 one.
    const size_t hex_digits = edition == DLT645_EDITION_1997 ? 4 : 8;
    // The tests on length and digits stand to the left of stoul, which throws on text that is not
    // a number; 8 hex digits at most also fit into uint32_t. A block is refused here, before the
    // lookup, to give a message that says what to write instead.
    if (name.size() == hex_digits && progs::AllHex(name) &&
        dlt645_edition_is_block(edition,
                                uint32_t(std::stoul(name, nullptr, 16)))) {
      Error(e, ekey,
            name + " is a block of values: list the values it holds instead");
      continue;
    }
    dlt645_item item;
    if (dlt645_edition_lookup(edition, name.c_str(), &item) != DLT645_OK) {
      Error(e, ekey,
            "unknown value name " + Quoted(name) + " in the " +
                std::to_string(edition) + " edition");
      continue;
    }
    // The index kept is that of the first mention, which the error names.
    auto [it, fresh] = seen.emplace(item.di, i);
    if (!fresh) {
      Error(e, ekey,
            Quoted(name) + " is the same value as " + key + "[" +
                std::to_string(it->second) + "]");
      continue;
    }
    // The three lists run in parallel: position k in each belongs to the same value. Every refusal
    // above leaves by continue before this point, so they keep the same length and must be
    // extended together.
    meter->values.push_back(name);
    meter->dis.push_back(item.di);
    meter->north.push_back(NorthIdOf(edition, item.di));
  }
}

// A POSIX TZ text: a name of 3 or more letters (or <...> with signs and
// digits), an offset [+-]hh[:mm[:ss]], and optionally a summer-time name,
// its offset and the rules of the change. The rules are left to the C
// library.
bool PosixTz(const std::string& tz) {
  // The position in the text, shared by both lambdas below: each moves it past what it has
  // recognised, so the order in which they are called is the grammar.
  size_t at = 0;
  const auto name = [&] {
    const size_t start = at;
    if (at < tz.size() && tz[at] == '<') {
      const size_t close = tz.find('>', at);
      // At least three characters between the brackets: in "<+08>-8" the closing one is at 4, and
      // 4 - 0 - 1 = 3 is just enough.
      if (close == std::string::npos || close - at - 1 < 3) return false;
      for (size_t i = at + 1; i < close; ++i)
        if (!std::isalnum(static_cast<unsigned char>(tz[i])) && tz[i] != '+' &&
            tz[i] != '-')
          return false;
      at = close + 1;
      return true;
    }
    while (at < tz.size() && std::isalpha(static_cast<unsigned char>(tz[at])))
      ++at;
    // "CST-8" stops at the minus after three letters and passes.
    return at - start >= 3;
  };
  const auto offset = [&] {
    if (at < tz.size() && (tz[at] == '+' || tz[at] == '-')) ++at;
    // Up to three groups of one or two digits. "5:30" takes two rounds and returns true at the end
    // of the text; "5:" fails in the second round for want of a digit. The size of the numbers is
    // not checked.
    for (int part = 0; part < 3; ++part) {
      size_t digits = 0;
      while (at < tz.size() && std::isdigit(static_cast<unsigned char>(tz[at])))
        ++at, ++digits;
      if (digits < 1 || digits > 2) return false;
      if (at >= tz.size() || tz[at] != ':') return true;
      ++at;
    }
    // Reached when a colon follows the third group.
    return false;
  };
  // The name must be tried first, as the offset continues where it stopped. "CST-8" is used up by
  // these two and is accepted on the next line.
  if (!name() || !offset()) return false;
  if (at == tz.size()) return true;
  if (!name()) return false;
  // The summer-time offset may be left out, so it is tried only if something other than a comma
  // follows. "EST5EDT" is at its end here and passes; "EST5EDT,M3.2.0,M11.1.0" goes on to the
  // rules, of which only the characters are checked.
  if (at < tz.size() && tz[at] != ',' && !offset()) return false;
  if (at == tz.size()) return true;
  if (tz[at] != ',') return false;
  for (; at < tz.size(); ++at)
    if (!std::isalnum(static_cast<unsigned char>(tz[at])) &&
        std::strchr(",./:+-", tz[at]) == nullptr)
      return false;
  return true;
}

}  // namespace

// Takes one whole number and one unit, with nothing before, between or after: "1h30m" has the unit
// "h30m" and is refused, as are "1.5h" and "10 s".
std::optional<milliseconds> ParseInterval(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() &&
         std::isdigit(static_cast<unsigned char>(text[digits])))
    ++digits;
  // Nine digits at most keep stoll from throwing and the product below from overflowing: 999999999
  // hours are about 3.6e15 ms, well within long long.
  if (digits == 0 || digits > 9) return std::nullopt;
  const long long n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  long long scale;
  if (unit == "ms")
    scale = 1;
  else if (unit == "s")
    scale = 1000;
  else if (unit == "m")
    scale = 60 * 1000;
  else if (unit == "h")
    scale = 3600 * 1000;
  else
    return std::nullopt;
  // Digits carry no sign here, so this is about zero, which is not an interval.
  if (n <= 0) return std::nullopt;
  // "5m" gives 5 * 60000 = 300000 ms.
  return milliseconds(n * scale);
}

NorthId NorthIdOf(int edition, uint32_t di) {
  // The identifiers of the 2007 edition are the common ones and need no lookup.
  if (edition == DLT645_EDITION_2007) return {edition, di};
  // A 1997 identifier is turned into its name, and the name is looked up in the 2007 edition.
  // Where both editions have the name, meters of either kind yield the same id for the same value.
  dlt645_item own, common;
  if (dlt645_edition_lookup(edition, progs::DiHex(edition, di).c_str(), &own) ==
          DLT645_OK &&
      dlt645_edition_lookup(DLT645_EDITION_2007, own.name, &common) ==
          DLT645_OK)
    return {DLT645_EDITION_2007, common.di};
  // Without a counterpart of that name the value keeps its own edition and identifier; the edition
  // in the id keeps it apart from a 2007 value with the same number.
  return {edition, di};
}

progs::LineTimeouts LineTimeoutsOf(const BusConfig& bus) {
  progs::LineTimeouts t = progs::TimeoutsFor(bus.timeout_ms);
  // Replaced before the exchange time is worked out, as that depends on the gap.
  if (bus.byte_timeout_ms) t.gap_ms = *bus.byte_timeout_ms;
  // A value from the file is used as it is. Otherwise the derived exchange time is raised to the
  // gap if a long byte_timeout_ms exceeds it, and then held to kMaxTimeoutMs.
  t.exchange_ms = bus.exchange_timeout_ms.value_or(
      std::min(progs::kMaxTimeoutMs, std::max(t.exchange_ms, t.gap_ms)));
  return t;
}

bool KnownTimezone(const std::string& tz) {
  // The empty text must go first, as tz[0] is looked at next.
  if (tz.empty() || tz.size() > 255) return false;
  // A zone file: no way out of the directory.
  if (tz[0] != '/' && tz.find("..") == std::string::npos) {
    // The entry has to be a regular file: "Asia" is a directory there, falls through to PosixTz
    // and fails for want of an offset.
    struct stat st;
    if (stat((std::string(kZoneDir) + tz).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return true;
  }
  // Reached as well when the zone files are not installed, so a TZ text such as "CST-8" works
  // without them.
  return PosixTz(tz);
}

bool IsLoopback(const std::string& host) {
  // Compares the text and resolves nothing. Any other spelling counts as reachable from outside,
  // which in this file leads to a warning and not to a refusal.
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

namespace {

// The file's text, at most kMaxConfigBytes of a regular file; or false with
// the one line that says why not.
bool ReadConfigText(const std::string& path, std::string* text,
                    std::string* problem) {
  // What is not a regular file is not even opened (a device may act on
  // that); once open, fstat tells whether it is still the same kind.
  struct stat st;
  // Judges whatever st holds at the time, so it serves both the stat of the path and the later
  // fstat of the descriptor. It expects *problem to be empty on entry, since that is also its
  // answer.
  const auto kind = [&] {
    if (S_ISDIR(st.st_mode))
      *problem = path + ": a directory, not a configuration file";
    else if (!S_ISREG(st.st_mode))
      *problem = path + ": not a regular file";
    return problem->empty();
  };
  if (stat(path.c_str(), &st) != 0) {
    *problem = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (!kind()) return false;
  // Not blocked by a FIFO put in its place meanwhile; no terminal taken.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *problem = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  // For the messages: 16, from the limit of 16 << 20 bytes.
  const std::string limit = std::to_string(kMaxConfigBytes / 1024 / 1024);
  if (fstat(fd, &st) != 0)
    *problem = path + ": cannot read: " + std::strerror(errno);
  else if (kind() && uintmax_t(st.st_size) > kMaxConfigBytes)
    *problem = path + ": larger than " + limit + " MiB";
  if (problem->empty()) {
    // Room for what the file holds (and a byte to see it grow); the size
    // may change while it is read: the bound holds regardless.
    text->resize(
        size_t(std::min<uintmax_t>(uintmax_t(st.st_size), kMaxConfigBytes)) +
        1);
    // For a file of 1000 bytes the buffer starts at 1001: the first read can bring all of it, the
    // next returns 0 at the spare byte, and no growth is needed. A file that reports size 0 starts
    // with one byte and grows by doubling.
    size_t have = 0;
    ssize_t n = 0;
    for (;;) {
      if (have == text->size()) {
        // The buffer is held to one byte over the limit, so having filled it proves the file too
        // large without reading the rest.
        if (have > kMaxConfigBytes) break;
        text->resize(std::min(have * 2, kMaxConfigBytes + 1));
      }
      n = read(fd, &(*text)[have], text->size() - have);
      if (n > 0) {
        // A short read is normal, and the next one continues at `have`.
        have += size_t(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (n < 0)
      *problem = path + ": cannot read: " + std::strerror(errno);
    else if (have > kMaxConfigBytes)
      *problem = path + ": larger than " + limit + " MiB";
    // Drops the unused room, so the parser does not see the NUL bytes that resize put there.
    text->resize(have);
  }
  close(fd);
  return problem->empty();
}

}  // namespace

LoadResult Load(const std::string& path) {
  // Starts without a config. The stages follow one another, reading, parsing and checking, and the
  // first two end the load at their first error, while the checks collect theirs.
  LoadResult result;
  std::string text, problem;
  if (!ReadConfigText(path, &text, &problem)) {
    result.errors.push_back(problem);
    return result;
  }
  toml::table root;
  try {
    // The path is given to the parser as the name of the source. A syntax error arrives as an
    // exception, with its position, and stops the load, as there is no table to check.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    result.errors.push_back(path + ":" + std::to_string(e.source().begin.line) +
                            ": " + std::string(e.description()));
    return result;
  }
  Config config;
  config.path = path;
  // The Reader is a temporary that writes through &result; its errors are there once Read has
  // returned, which is what the next line relies on.
  Reader(path, &result).Read(root, &config);
  // The config is handed over only when there is no error at all, so a caller does not get to see
  // a half-checked one. Warnings stay in the result either way.
  if (result.errors.empty()) result.config = std::move(config);
  return result;
}

}  // namespace gw
