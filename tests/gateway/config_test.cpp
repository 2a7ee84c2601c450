// SPDX-License-Identifier: Apache-2.0
// The configuration file: what a good one gives, and for a bad one every
// error with its file, line and key.
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace {

using std::chrono::milliseconds;

// Replaces every @DIR@ in `text` with `dir`.
std::string WithDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
    text.replace(at, 5, dir);
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The one warning `r` is expected to carry, after "FILE:"; "" for none.
void ExpectWarning(const gw::LoadResult& r, const std::string& file,
                   const std::string& warning) {
  if (warning.empty()) {
    EXPECT_TRUE(r.warnings.empty()) << Joined(r.warnings);
  } else {
    ASSERT_EQ(r.warnings.size(), 1u) << Joined(r.warnings);
    EXPECT_EQ(r.warnings[0], file + ":" + warning);
  }
}

struct BadCase {
  const char* what;
  std::string text;  // the whole file
  // The one error expected, after "FILE:": "LINE: KEY: TEXT", or " TEXT"
  // for the file as a whole.
  std::string error;
  mode_t secret_mode = 0;  // writes "secret" with this mode unless 0
  bool prefix = false;     // the error only starts with `error`
  long secret_size = -1;   // "secret" holds that many x instead of a password
  const char* secret_text = nullptr;  // or this instead
};

// A good file with `line` added in one place: at the top (line 1), in
// [mqtt] (line 2), [metrics] (line 2), [[bus]] (line 3) or [[bus.meter]]
// (line 6). A line that sets a key the file sets anyway (url, name, device,
// address) stands for it.
enum class At { top, mqtt, metrics, bus, meter };
std::string With(At at, const std::string& line) {
  const auto sets = [&](const char* key) {
    return line.rfind(std::string(key) + " =", 0) == 0;
  };
  std::string text;
  const auto add = [&](At here, const char* key, const std::string& own) {
    if (at == here && key != nullptr && sets(key)) return;
    text += own + "\n";
  };
  if (at == At::top) text += line + "\n";
  if (at == At::mqtt) {
    text += "[mqtt]\n" + line + "\n";
    add(At::mqtt, "url", "url = \"mqtt://127.0.0.1\"");
  } else {
    text += "[metrics]\n";
    if (at == At::metrics) text += line + "\n";
  }
  text += "[[bus]]\n";
  if (at == At::bus) text += line + "\n";
  add(At::bus, "name", "name = \"b\"");
  add(At::bus, "device", "device = \"/dev/ttyS1\"");
  text += "[[bus.meter]]\n";
  if (at == At::meter) text += line + "\n";
  add(At::meter, "address", "address = \"000000000001\"");
  text += "values = [\"voltage-a\"]\n";
  return text;
}

const std::string kLongName(65, 'n');
// A POSIX TZ text that is good but for its length, 256 bytes.
const std::string kLongZone = "<" + std::string(252, 'Z') + ">-8";
const std::string kNotAName =
    "not a name (1 to 64 letters, digits, '-', '_', '.')";
const std::string kSpeeds =
    " is not a speed of the line (1200, 2400, 4800, 9600, 19200, 38400, "
    "57600, 115200, 230400, 460800)";
const char kPrefixEmptyLevel[] = "an empty level (a / at either end, or //)";

const BadCase kBadCases[] = {
    {"unknown key at the top", With(At::metrics, R"(colour = "red")"),
     "2: metrics.colour: unknown key"},
    {"unknown key in a meter",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
adress = "000000000002"
)",
     "8: bus[0].meter[0].adress: unknown key"},
    {"unknown table", With(At::metrics, R"([mqqt]
url = "mqtt://localhost")"),
     "2: mqqt: unknown key"},
    {"wrong type: a speed in quotes",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
baud = "2400"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].baud: expected an integer, not a string"},
    {"wrong type: a number for a flag",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
rs485 = 1
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].rs485: expected a boolean, not an integer"},
    {"wrong type: [bus] for [[bus]]",
     R"([metrics]
[bus]
name = "b"
)",
     "2: bus: expected an array of tables ([[bus]]), not a table"},
    {"address too short", With(At::meter, R"(address = "12345")"),
     "6: bus[0].meter[0].address: not 12 hexadecimal digits"},
    {"address not hexadecimal", With(At::meter, R"(address = "00000012345G")"),
     "6: bus[0].meter[0].address: not 12 hexadecimal digits"},
    {"the broadcast address", With(At::meter, R"(address = "999999999999")"),
     "6: bus[0].meter[0].address: the broadcast address: no meter answers"},
    {"an address byte neither decimal nor AA",
     With(At::meter, R"(address = "0000001234AB")"),
     "6: bus[0].meter[0].address: a byte neither decimal nor AA: no meter "
     "answers"},
    {"AA digits astride two bytes",
     With(At::meter, R"(address = "0AAAAAAAAAAA")"),
     "6: bus[0].meter[0].address: a byte neither decimal nor AA: no meter "
     "answers"},
    {"address missing",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
name = "m"
values = ["voltage-a"]
)",
     "5: bus[0].meter[0].address: missing"},
    {"unknown value name",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a",
          "voltage-d"]
)",
     "8: bus[0].meter[0].values[1]: unknown value name \"voltage-d\" in "
     "the 2007 edition"},
    {"a block is not a value",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["0201FF00"]
)",
     "7: bus[0].meter[0].values[0]: 0201FF00 is a block of values: list the "
     "values it holds instead"},
    {"the same value twice",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage", "voltage-a"]
)",
     "7: bus[0].meter[0].values[1]: \"voltage-a\" is the same value as "
     "bus[0].meter[0].values[0]"},
    {"no values",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = []
)",
     "7: bus[0].meter[0].values: expected a list of value names, not an "
     "empty one"},
    {"duplicate meter name across buses",
     R"([metrics]
[[bus]]
name = "b1"
device = "/dev/ttyS1"
[[bus.meter]]
name = "main"
address = "000000000001"
values = ["voltage-a"]
[[bus]]
name = "b2"
device = "/dev/ttyS2"
[[bus.meter]]
name = "main"
address = "000000000002"
values = ["voltage-a"]
)",
     "13: bus[1].meter[0].name: meter name \"main\" is already used by "
     "bus[0].meter[0]"},
    {"a default name (the address) twice",
     R"([metrics]
[[bus]]
name = "b1"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
[[bus]]
name = "b2"
device = "/dev/ttyS2"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "12: bus[1].meter[0].address: meter name \"000000000001\" is already "
     "used by bus[0].meter[0]"},
    {"duplicate address on a bus",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
name = "m1"
address = "000000000001"
values = ["voltage-a"]
[[bus.meter]]
name = "m2"
address = "000000000001"
values = ["voltage-a"]
)",
     "11: bus[0].meter[1].address: 000000000001 is already the address of "
     "bus[0].meter[0]"},
    {"a wildcard among several meters",
     With(At::meter, R"(address = "AAAAAAAAAAAA"
values = ["voltage-a"]
[[bus.meter]]
address = "000000000001")"),
     "6: bus[0].meter[0].address: a wildcard address (AA bytes) needs a bus "
     "with one meter"},
    {"duplicate bus name",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
[[bus]]
name = "b"
device = "/dev/ttyS2"
[[bus.meter]]
address = "000000000002"
values = ["voltage-a"]
)",
     "9: bus[1].name: \"b\" is already the name of bus[0]"},
    {"one device for two buses",
     R"([metrics]
[[bus]]
name = "b1"
device = "tcp://10.0.0.7:4001"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
[[bus]]
name = "b2"
device = "tcp://10.0.0.7:4001"
[[bus.meter]]
address = "000000000002"
values = ["voltage-a"]
)",
     "10: bus[1].device: tcp://10.0.0.7:4001 is already read by bus[0]"},
    {"a bus name that cannot be a topic level",
     With(At::bus, R"(name = "line/1")"),
     "3: bus[0].name: not a name (1 to 64 letters, digits, '-', '_', '.')"},
    {"neither mqtt nor metrics",
     R"([[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     " neither [mqtt] nor [metrics]: the readings would go nowhere"},
    {"interval without a unit",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
interval = "10"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].interval: \"10\" is not a positive time such as \"500ms\", "
     "\"10s\", \"5m\", \"1h\""},
    {"interval of zero",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
interval = "0s"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].interval: \"0s\" is not a positive time such as \"500ms\", "
     "\"10s\", \"5m\", \"1h\""},
    {"interval as a number",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
interval = 10
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].interval: expected a string, not an integer"},
    {"unsupported speed",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
baud = 2401
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].baud: 2401 is not a speed of the line (1200, 2400, 4800, "
     "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
    {"timeout of zero",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
timeout_ms = 0
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].timeout_ms: must be 1 to 60000"},
    {"timeout too long",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
timeout_ms = 60001
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].timeout_ms: must be 1 to 60000"},
    {"a device that is neither a path nor tcp://",
     R"([metrics]
[[bus]]
name = "b"
device = "ttyUSB0"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "4: bus[0].device: neither a device path nor tcp://HOST:PORT nor "
     "listen://HOST:PORT"},
    {"a serial server without its port",
     R"([metrics]
[[bus]]
name = "b"
device = "tcp://10.0.0.7"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "4: bus[0].device: not tcp://HOST:PORT (port 1 to 65535)"},
    {"url with another scheme",
     With(At::mqtt, R"(url = "http://127.0.0.1:1883")"),
     "2: mqtt.url: not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
    {"url with a password in it",
     With(At::mqtt, R"(url = "mqtt://meter:hunter2@127.0.0.1:1883")"),
     "2: mqtt.url: no user name or password in the url: use username and "
     "password_file"},
    {"mqtt without url",
     R"([mqtt]
prefix = "p"
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "1: mqtt.url: missing"},
    {"queue of zero", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
queue = 0)"),
     "3: mqtt.queue: must be 1 to 1000000 messages"},
    {"expire_after without homeassistant",
     With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant_expire_after = "5m")"),
     "3: mqtt.homeassistant_expire_after: only with homeassistant = true"},
    {"expire_after not a time", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = "soon")"),
     "4: mqtt.homeassistant_expire_after: \"soon\" is not a whole number of "
     "seconds such as \"90s\", \"5m\", \"1h\""},
    {"expire_after in part of a second",
     With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = "1500ms")"),
     "4: mqtt.homeassistant_expire_after: \"1500ms\" is not a whole number of "
     "seconds such as \"90s\", \"5m\", \"1h\""},
    {"expire_after of zero", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = "0s")"),
     "4: mqtt.homeassistant_expire_after: \"0s\" is not a whole number of "
     "seconds such as \"90s\", \"5m\", \"1h\""},
    {"expire_after over a day", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = "25h")"),
     "4: mqtt.homeassistant_expire_after: longer than 24h"},
    {"expire_after as a number", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = 300)"),
     "4: mqtt.homeassistant_expire_after: expected a string, not an integer"},
    {"spool bound out of range", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
spool = "/var/lib/dlt645/spool.db"
spool_max_mb = 0)"),
     "4: mqtt.spool_max_mb: must be 1 to 65536 (MiB)"},
    {"spool bound without a spool", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
spool_max_mb = 10)"),
     "3: mqtt.spool_max_mb: only with mqtt.spool"},
    {"empty spool path", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
spool = "")"),
     "3: mqtt.spool: empty: leave it out for none"},
    {"a wildcard in the prefix", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
prefix = "meters/#")"),
     "3: mqtt.prefix: holds a wildcard (+ or #)"},
    {"metrics listen without a port",
     With(At::metrics, R"(listen = "127.0.0.1")"),
     "2: metrics.listen: not HOST:PORT (port 1 to 65535)"},
    {"metrics listen on port 0", With(At::metrics, R"(listen = "[::1]:0")"),
     "2: metrics.listen: not HOST:PORT (port 1 to 65535)"},
    {"metrics hosts not a list", With(At::metrics, R"(hosts = "gw.local")"),
     "2: metrics.hosts: expected a list of host names, not a string"},
    {"metrics hosts with a port",
     With(At::metrics, R"(hosts = ["gw.local", "gw.local:9645"])"),
     "2: metrics.hosts[1]: \"gw.local:9645\" is not a host name (letters, "
     "digits, '-' and '.', no port)"},
    {"metrics hosts: a URL",
     With(At::metrics, R"(hosts = ["http://gw.local/"])"),
     "2: metrics.hosts[0]: \"http://gw.local/\" is not a host name "
     "(letters, digits, '-' and '.', no port)"},
    {"metrics hosts: an empty label",
     With(At::metrics, R"(hosts = ["gw..local"])"),
     "2: metrics.hosts[0]: \"gw..local\" is not a host name (letters, "
     "digits, '-' and '.', no port)"},
    {"metrics hosts: not a string", With(At::metrics, R"(hosts = [1])"),
     "2: metrics.hosts[0]: expected a string, not an integer"},
    {"a password in the file itself", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
username = "meter"
password = "s3cr3t-w0rd")"),
     "4: mqtt.password: not in this file: put the password alone in a file "
     "of its own and name it in password_file"},
    {"password file readable by others",
     With(At::mqtt, R"(url = "mqtt://127.0.0.1"
username = "meter"
password_file = "secret")"),
     "4: mqtt.password_file: @DIR@/secret is readable by group or others "
     "(chmod 600 @DIR@/secret)",
     0644},
    {"password file readable by the group",
     With(At::mqtt, R"(url = "mqtt://127.0.0.1"
username = "meter"
password_file = "@DIR@/secret")"),
     "4: mqtt.password_file: @DIR@/secret is readable by group or others "
     "(chmod 600 @DIR@/secret)",
     0640},
    {"password file missing", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
username = "meter"
password_file = "absent")"),
     "4: mqtt.password_file: cannot read @DIR@/absent: No such file or "
     "directory"},
    {"a password without a user", With(At::mqtt, R"(url = "mqtt://127.0.0.1"
password_file = "secret")"),
     "3: mqtt.password_file: a password needs mqtt.username", 0600},
    // Editions.
    {"an edition that is not one", With(At::meter, R"(address = "000000000001"
edition = "1999")"),
     "7: bus[0].meter[0].edition: \"1999\" is not an edition (\"1997\" or "
     "\"2007\")"},
    {"an edition as a number", With(At::meter, R"(address = "000000000001"
edition = 1997)"),
     "7: bus[0].meter[0].edition: expected a string, not an integer"},
    {"a 2007 name that 1997 lacks",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
edition = "1997"
values = ["voltage-a", "frequency"]
)",
     "8: bus[0].meter[0].values[1]: unknown value name \"frequency\" in the "
     "1997 edition"},
    {"a 2007 identifier on a 1997 meter",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
edition = "1997"
values = ["02010100"]
)",
     "8: bus[0].meter[0].values[0]: unknown value name \"02010100\" in the "
     "1997 edition"},
    {"a 1997 identifier on a 2007 meter",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["B611"]
)",
     "7: bus[0].meter[0].values[0]: unknown value name \"B611\" in the 2007 "
     "edition"},
    {"a 1997 block",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
edition = "1997"
values = ["B61F"]
)",
     "8: bus[0].meter[0].values[0]: B61F is a block of values: list the "
     "values it holds instead"},
    // DTUs that dial in.
    {"listen:// without a port",
     R"([metrics]
[[bus]]
name = "b"
device = "listen://0.0.0.0"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "4: bus[0].device: not listen://HOST:PORT (port 1 to 65535)"},
    {"a registration on a serial bus",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
registration = "DTU-7"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].registration: only for a listen:// bus (a DTU that dials in)"},
    {"a heartbeat on a serial server's bus",
     R"([metrics]
[[bus]]
name = "b"
device = "tcp://127.0.0.1:4001"
heartbeat = "hb"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].heartbeat: only for a listen:// bus (a DTU that dials in)"},
    {"a heartbeat longer than 64 bytes",
     R"([metrics]
[[bus]]
name = "b"
device = "listen://0.0.0.0:9000"
heartbeat = "0123456789012345678901234567890123456789012345678901234567890123X"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].heartbeat: longer than 64 bytes"},
    {"an empty registration",
     R"([metrics]
[[bus]]
name = "b"
device = "listen://0.0.0.0:9000"
registration = ""
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].registration: empty: leave the key out for none"},
    // Pacing and retries.
    {"a pause too long",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
pause_ms = 10001
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].pause_ms: must be 0 to 10000 (leave it out for the library's "
     "own: none before 2007 requests, 100 ms before 1997 ones)"},
    {"a negative pause",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
pause_ms = -1
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].pause_ms: ", 0, true},
    {"too many retries",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
retries = 6
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].retries: must be 0 to 5"},
    // Clocks.
    {"a clock check that is no time",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
clock_check = "hourly"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].clock_check: \"hourly\" is not a positive time such as "
     "\"30m\", \"1h\", \"24h\" (or \"0\" for never)"},
    {"a meter's clock check longer than a week",
     With(At::meter, R"(address = "000000000001"
clock_check = "169h")"),
     "7: bus[0].meter[0].clock_check: longer than a week (168h)"},
    {"a time sync of 0",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
time_sync = "0"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].time_sync: \"0\" is not a positive time such as \"30m\", "
     "\"1h\", \"24h\""},
    {"time_sync_force without time_sync",
     R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
time_sync_force = true
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)",
     "5: bus[0].time_sync_force: without time_sync no time is sent"},
    {"a time zone nobody knows",
     With(At::top, R"(timezone = "Mars/Olympus_Mons")"),
     "1: timezone: \"Mars/Olympus_Mons\" is neither a zone of "
     "/usr/share/zoneinfo/ (\"Asia/Shanghai\") nor a POSIX TZ text "
     "(\"CST-8\")"},
    // Every bound of every key, below and above.
    {"an empty time zone", With(At::top, R"(timezone = "")"),
     "1: timezone: \"\" is neither a zone of /usr/share/zoneinfo/ "
     "(\"Asia/Shanghai\") nor a POSIX TZ text (\"CST-8\")"},
    {"a time zone of 256 bytes",
     With(At::top, "timezone = \"" + kLongZone + "\""),
     "1: timezone: \"" + kLongZone +
         "\" is neither a zone of /usr/share/zoneinfo/ (\"Asia/Shanghai\") "
         "nor a POSIX TZ text (\"CST-8\")"},
    {"a broker on port 0", With(At::mqtt, R"(url = "mqtt://127.0.0.1:0")"),
     "2: mqtt.url: not HOST or HOST:PORT after the scheme"},
    {"a broker on port 65536", With(At::mqtt, R"(url = "mqtts://[::1]:65536")"),
     "2: mqtt.url: not HOST or HOST:PORT after the scheme"},
    // A path is no part of a host: the broker's client refuses it.
    {"a broker with a path", With(At::mqtt, R"(url = "mqtt://broker/x:1883")"),
     "2: mqtt.url: not HOST or HOST:PORT after the scheme"},
    {"an empty prefix", With(At::mqtt, R"(prefix = "")"),
     "2: mqtt.prefix: empty"},
    {"a prefix of 129 bytes",
     With(At::mqtt, "prefix = \"" + std::string(129, 'p') + "\""),
     "2: mqtt.prefix: longer than 128 bytes"},
    {"the broker's own topics as the prefix",
     With(At::mqtt, R"(prefix = "$SYS/x")"),
     "2: mqtt.prefix: starts with $: such topics are the broker's own "
     "($SYS), not for clients to publish"},
    {"a + in the prefix", With(At::mqtt, R"(prefix = "site+1")"),
     "2: mqtt.prefix: holds a wildcard (+ or #)"},
    {"a prefix with a leading /", With(At::mqtt, R"(prefix = "/meters")"),
     std::string("2: mqtt.prefix: ") + kPrefixEmptyLevel},
    {"a prefix with a trailing /", With(At::mqtt, R"(prefix = "meters/")"),
     std::string("2: mqtt.prefix: ") + kPrefixEmptyLevel},
    {"a prefix with an empty level",
     With(At::mqtt, R"(prefix = "site//meters")"),
     std::string("2: mqtt.prefix: ") + kPrefixEmptyLevel},
    {"a NUL in the prefix", With(At::mqtt, R"(prefix = "site\u0000x")"),
     "2: mqtt.prefix: holds a control character"},
    {"a tab in the prefix", With(At::mqtt, R"(prefix = "site\tx")"),
     "2: mqtt.prefix: holds a control character"},
    {"Home Assistant's discovery prefix",
     With(At::mqtt, R"(prefix = "homeassistant/meters")"),
     "2: mqtt.prefix: \"homeassistant\" first: that is Home Assistant's "
     "discovery prefix"},
    {"an empty client id", With(At::mqtt, R"(client_id = "")"),
     "2: mqtt.client_id: empty"},
    {"an empty user name", With(At::mqtt, R"(username = "")"),
     "2: mqtt.username: empty"},
    {"a queue of a million and one", With(At::mqtt, "queue = 1000001"),
     "2: mqtt.queue: must be 1 to 1000000 messages"},
    {"a spool bound past 64 GiB",
     With(At::mqtt, "spool = \"spool.db\"\nspool_max_mb = 65537"),
     "3: mqtt.spool_max_mb: must be 1 to 65536 (MiB)"},
    {"a password of 4097 bytes",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""),
     "3: mqtt.password_file: @DIR@/secret is too long for a password", 0600,
     false, 4097},
    {"an empty password file",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""),
     "3: mqtt.password_file: @DIR@/secret is empty", 0600, false, 0},
    // The whole file would be sent as the password, and refused at login.
    {"a password file of two lines",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""),
     "3: mqtt.password_file: @DIR@/secret:2: a second line: the file holds "
     "the password alone, on one line",
     0600, false, -1, "s3cr3t-w0rd\nanother\n"},
    {"a password file of two lines ending in CR LF",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""),
     "3: mqtt.password_file: @DIR@/secret:2: a second line: the file holds "
     "the password alone, on one line",
     0600, false, -1, "s3cr3t-w0rd\r\nanother\r\n"},
    {"a password after an empty first line",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""),
     "3: mqtt.password_file: @DIR@/secret:2: a second line: the file holds "
     "the password alone, on one line",
     0600, false, -1, "\ns3cr3t-w0rd\n"},
    {"a directory as the password file",
     With(At::mqtt, "username = \"meter\"\npassword_file = \"@DIR@\""),
     "3: mqtt.password_file: @DIR@ is not a regular file"},
    {"metrics on port 65536",
     With(At::metrics, R"(listen = "127.0.0.1:65536")"),
     "2: metrics.listen: not HOST:PORT (port 1 to 65535)"},
    {"a port of six digits",
     With(At::metrics, R"(listen = "127.0.0.1:009645")"),
     "2: metrics.listen: not HOST:PORT (port 1 to 65535)"},
    {"an empty bus name", With(At::bus, R"(name = "")"),
     "3: bus[0].name: " + kNotAName},
    {"a bus name of 65 bytes", With(At::bus, "name = \"" + kLongName + "\""),
     "3: bus[0].name: " + kNotAName},
    {"a directory as the device", With(At::bus, R"(device = "@DIR@")"),
     "3: bus[0].device: @DIR@ is a directory, not a serial device"},
    {"a serial server on port 65536",
     With(At::bus, R"(device = "tcp://10.0.0.7:65536")"),
     "3: bus[0].device: not tcp://HOST:PORT (port 1 to 65535)"},
    {"listening on port 0", With(At::bus, R"(device = "listen://0.0.0.0:0")"),
     "3: bus[0].device: not listen://HOST:PORT (port 1 to 65535)"},
    {"a speed of 0", With(At::bus, "baud = 0"), "3: bus[0].baud: 0" + kSpeeds},
    {"a speed beyond the list", With(At::bus, "baud = 921600"),
     "3: bus[0].baud: 921600" + kSpeeds},
    // 2^32 + 2400 and 2400 - 2^32: 2400 once cut to an int.
    {"a speed that wraps to 2400", With(At::bus, "baud = 4294969696"),
     "3: bus[0].baud: 4294969696" + kSpeeds},
    {"a negative speed that wraps to 2400", With(At::bus, "baud = -4294964896"),
     "3: bus[0].baud: -4294964896" + kSpeeds},
    {"an interval of 24h and 1ms", With(At::bus, R"(interval = "86400001ms")"),
     "3: bus[0].interval: longer than 24h"},
    {"a pause that wraps to 100", With(At::bus, "pause_ms = 4294967396"),
     "3: bus[0].pause_ms: ", 0, true},
    {"negative retries", With(At::bus, "retries = -1"),
     "3: bus[0].retries: must be 0 to 5"},
    {"retries that wrap to 1", With(At::bus, "retries = 4294967297"),
     "3: bus[0].retries: must be 0 to 5"},
    {"negative retries that wrap to 1", With(At::bus, "retries = -4294967295"),
     "3: bus[0].retries: must be 0 to 5"},
    // The line's settings beyond speed and pacing, at the library's limits.
    {"a parity that is not one", With(At::bus, R"(parity = "M")"),
     R"(3: bus[0].parity: "M" is not a parity ("E" even, "O" odd, "N" none))"},
    {"a parity of two letters", With(At::bus, R"(parity = "EO")"),
     R"(3: bus[0].parity: "EO" is not a parity ("E" even, "O" odd, "N" none))"},
    {"a parity as a number", With(At::bus, "parity = 1"),
     "3: bus[0].parity: expected a string, not an integer"},
    {"a parity on a serial server's bus",
     With(At::bus, "device = \"tcp://127.0.0.1:4001\"\nparity = \"O\""),
     "4: bus[0].parity: only for a serial device: a serial server or a DTU "
     "has its own line settings"},
    {"a parity on a DTU's bus",
     With(At::bus, "device = \"listen://0.0.0.0:9000\"\nparity = \"N\""),
     "4: bus[0].parity: only for a serial device: a serial server or a DTU "
     "has its own line settings"},
    {"a byte timeout of 0", With(At::bus, "byte_timeout_ms = 0"),
     "3: bus[0].byte_timeout_ms: must be 1 to 60000"},
    {"a byte timeout over a minute", With(At::bus, "byte_timeout_ms = 60001"),
     "3: bus[0].byte_timeout_ms: must be 1 to 60000"},
    {"an exchange timeout that wraps to 3000",
     With(At::bus, "exchange_timeout_ms = 4294970296"),
     "3: bus[0].exchange_timeout_ms: must be 1 to 60000"},
    {"an exchange shorter than the first byte's wait",
     With(At::bus, "timeout_ms = 2000\nexchange_timeout_ms = 1999"),
     "4: bus[0].exchange_timeout_ms: shorter than timeout_ms or "
     "byte_timeout_ms: must be at least 2000"},
    {"an exchange shorter than the gap between bytes",
     With(At::bus, "byte_timeout_ms = 4000\nexchange_timeout_ms = 3000"),
     "4: bus[0].exchange_timeout_ms: shorter than timeout_ms or "
     "byte_timeout_ms: must be at least 4000"},
    {"a connect timeout on a serial device",
     With(At::bus, "connect_timeout_ms = 1000"),
     "3: bus[0].connect_timeout_ms: only for a tcp:// bus"},
    {"a connect timeout on a DTU's bus",
     With(At::bus,
          "device = \"listen://0.0.0.0:9000\"\nconnect_timeout_ms = 1000"),
     "4: bus[0].connect_timeout_ms: only for a tcp:// bus"},
    {"a connect timeout of 0",
     With(At::bus, "device = \"tcp://127.0.0.1:4001\"\nconnect_timeout_ms = 0"),
     "4: bus[0].connect_timeout_ms: must be 1 to 60000"},
    {"a preamble of 5 bytes", With(At::bus, "preamble = 5"),
     "3: bus[0].preamble: must be 0 to 4 (bytes)"},
    {"a negative preamble", With(At::bus, "preamble = -1"),
     "3: bus[0].preamble: must be 0 to 4 (bytes)"},
    {"an RS-485 delay without rs485",
     With(At::bus, "rs485_delay_before_ms = 5"),
     "3: bus[0].rs485_delay_before_ms: only with rs485 = true"},
    {"an RS-485 delay with rs485 off",
     With(At::bus, "rs485 = false\nrs485_delay_after_ms = 5"),
     "4: bus[0].rs485_delay_after_ms: only with rs485 = true"},
    {"an RS-485 delay over a second",
     With(At::bus, "rs485 = true\nrs485_delay_after_ms = 1001"),
     "4: bus[0].rs485_delay_after_ms: must be 0 to 1000 (ms)"},
    {"a negative RS-485 delay",
     With(At::bus, "rs485 = true\nrs485_delay_before_ms = -1"),
     "4: bus[0].rs485_delay_before_ms: must be 0 to 1000 (ms)"},
    {"a registration longer than 64 bytes",
     With(At::bus, "device = \"listen://0.0.0.0:9000\"\nregistration = \"" +
                       std::string(65, 'r') + "\""),
     "4: bus[0].registration: longer than 64 bytes"},
    {"an empty heartbeat",
     With(At::bus, "device = \"listen://0.0.0.0:9000\"\nheartbeat = \"\""),
     "4: bus[0].heartbeat: empty: leave the key out for none"},
    {"allow_from on a serial bus", With(At::bus, R"(allow_from = ["::1"])"),
     "3: bus[0].allow_from: only for a listen:// bus (a DTU that dials in)"},
    {"allow_from as one text",
     With(At::bus,
          "device = \"listen://0.0.0.0:9000\"\nallow_from = \"10.0.0.1\""),
     "4: bus[0].allow_from: expected a list of addresses or networks, not a "
     "string"},
    {"an empty allow_from",
     With(At::bus, "device = \"listen://0.0.0.0:9000\"\nallow_from = []"),
     "4: bus[0].allow_from: expected a list of addresses or networks, not an "
     "empty one"},
    {"allow_from with a host name",
     With(At::bus,
          "device = \"listen://0.0.0.0:9000\"\n"
          "allow_from = [\"10.0.0.0/8\", \"dtu.example.net\"]"),
     "4: bus[0].allow_from[1]: \"dtu.example.net\" is not an address or "
     "network (\"192.0.2.7\", \"10.0.0.0/8\", \"2001:db8::/32\")"},
    {"allow_from with a prefix too long",
     With(At::bus,
          "device = \"listen://0.0.0.0:9000\"\n"
          "allow_from = [\"192.0.2.0/33\"]"),
     "4: bus[0].allow_from[0]: \"192.0.2.0/33\" is not an address or "
     "network (\"192.0.2.7\", \"10.0.0.0/8\", \"2001:db8::/32\")"},
    {"allow_from with two in one entry",
     With(At::bus,
          "device = \"listen://0.0.0.0:9000\"\n"
          "allow_from = [\"10.0.0.1,10.0.0.2\"]"),
     "4: bus[0].allow_from[0]: \"10.0.0.1,10.0.0.2\" is not an address or "
     "network (\"192.0.2.7\", \"10.0.0.0/8\", \"2001:db8::/32\")"},
    {"allow_from of 17 entries",
     With(
         At::bus, "device = \"listen://0.0.0.0:9000\"\nallow_from = [" +
                      [] {
                        std::string list;
                        for (int i = 1; i <= 17; ++i)
                          list += (i > 1 ? ", \"10.0.0." : "\"10.0.0.") +
                                  std::to_string(i) + "\"";
                        return list;
                      }() +
                      "]"),
     "4: bus[0].allow_from: more than 16 entries"},
    {"a meter number on a serial bus",
     With(At::meter, R"(meter_number = "123456789012")"),
     "6: bus[0].meter[0].meter_number: only for a listen:// bus (a DTU that "
     "dials in)"},
    {"a meter number of hexadecimal digits",
     With(At::meter, R"(meter_number = "12345678901A")"),
     "6: bus[0].meter[0].meter_number: not 12 decimal digits"},
    {"a bus's clock check of a week and 1ms",
     With(At::bus, R"(clock_check = "604800001ms")"),
     "3: bus[0].clock_check: longer than a week (168h)"},
    {"a time sync of a week and 1ms",
     With(At::bus, R"(time_sync = "604800001ms")"),
     "3: bus[0].time_sync: longer than a week (168h)"},
    {"an empty meter name", With(At::meter, R"(name = "")"),
     "6: bus[0].meter[0].name: " + kNotAName},
    {"a meter name of 65 bytes",
     With(At::meter, "name = \"" + kLongName + "\""),
     "6: bus[0].meter[0].name: " + kNotAName},
    {"an address of 13 digits", With(At::meter, R"(address = "0000000000011")"),
     "6: bus[0].meter[0].address: not 12 hexadecimal digits"},
    {"a TOML syntax error",
     R"([metrics]
listen = "127.0.0.1:9645
)",
     "2: ", 0, true},  // the parser's own words follow
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class BadConfig : public testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, IsRefusedWithFileLineKeyAndReason) {
  const BadCase& c = GetParam();
  TempDir dir;
  if (c.secret_mode != 0)
    dir.Write("secret",
              c.secret_text != nullptr ? c.secret_text
              : c.secret_size < 0      ? "s3cr3t-w0rd\n"
                                  : std::string(size_t(c.secret_size), 'x'),
              c.secret_mode);
  const std::string file =
      dir.Write("gateway.toml", WithDir(c.text, dir.path()));
  const gw::LoadResult r = gw::Load(file);
  EXPECT_FALSE(r.config) << c.what;
  ASSERT_EQ(r.errors.size(), 1u) << c.what << ":\n" << Joined(r.errors);
  const std::string want = file + ":" + WithDir(c.error, dir.path());
  if (c.prefix)
    EXPECT_EQ(r.errors[0].rfind(want, 0), 0u) << r.errors[0];
  else
    EXPECT_EQ(r.errors[0], want) << c.what;
  // Whatever is wrong, the secret never shows.
  EXPECT_EQ(Joined(r.errors).find("s3cr3t"), std::string::npos);
}

std::string CaseName(const testing::TestParamInfo<BadCase>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, BadConfig, testing::ValuesIn(kBadCases),
                         CaseName);

TEST(Config, EveryErrorOfAFileIsReported) {
  TempDir dir;
  const std::string file = dir.Write("gateway.toml", R"([metrics]
[[bus]]
name = "b"
device = "/dev/ttyS1"
baud = 2401
interval = "soon"
[[bus.meter]]
address = "1"
values = ["nothing"]
)");
  const gw::LoadResult r = gw::Load(file);
  ASSERT_FALSE(r.config);
  ASSERT_EQ(r.errors.size(), 4u) << Joined(r.errors);
  EXPECT_EQ(r.errors[0].rfind(file + ":5: bus[0].baud: ", 0), 0u);
  EXPECT_EQ(r.errors[1].rfind(file + ":6: bus[0].interval: ", 0), 0u);
  EXPECT_EQ(r.errors[2].rfind(file + ":8: bus[0].meter[0].address: ", 0), 0u);
  EXPECT_EQ(r.errors[3].rfind(file + ":9: bus[0].meter[0].values[0]: ", 0), 0u);
}

// A pseudo terminal as the port, for as long as it lives.
class Pty {
 public:
  Pty() : fd_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0)
      throw std::runtime_error("no pseudo terminal");
    path_ = ptsname(fd_);
  }
  ~Pty() { close(fd_); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Buses b1 and b2 on these devices, one meter each: after one line of its
// own, a file has b2's device on line 10.
std::string TwoBuses(const std::string& first, const std::string& second) {
  std::string text;
  for (const auto& [name, device, address] :
       {std::tuple(std::string("b1"), first, "000000000001"),
        std::tuple(std::string("b2"), second, "000000000002")})
    text += "[[bus]]\nname = \"" + name + "\"\ndevice = \"" + device +
            "\"\n[[bus.meter]]\naddress = \"" + address +
            "\"\nvalues = [\"voltage-a\"]\n";
  return text;
}

// One port under two names (a /dev/serial/by-id link and the node it
// names, two links) is one line, not two buses: refused, both names said.
TEST(Config, OnePortUnderTwoNamesIsOneBus) {
  TempDir dir;
  const Pty pty, other;
  const std::string link = dir.path() + "/usb-adapter-if00";
  const std::string link2 = dir.path() + "/usb-adapter-port0";
  const std::string chain = dir.path() + "/by-path";
  const std::string other_link = dir.path() + "/usb-other-if00";
  const std::string dangling = dir.path() + "/usb-unplugged";
  ASSERT_EQ(symlink(pty.path().c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(pty.path().c_str(), link2.c_str()), 0);
  ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
  ASSERT_EQ(symlink(other.path().c_str(), other_link.c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/nothing").c_str(), dangling.c_str()), 0);
  const std::string& node = pty.path();
  const struct {
    const char* what;
    std::string first, second;
    std::string error;  // "" for none
  } cases[] = {
      {"the node, then a link to it", node, link,
       link + " (" + node + ") is already read by bus[0] as " + node},
      {"a link, then the node", link, node,
       node + " is already read by bus[0] as " + link + " (" + node + ")"},
      {"two links", link, link2,
       link2 + " (" + node + ") is already read by bus[0] as " + link + " (" +
           node + ")"},
      {"a link to the link", link, chain,
       chain + " (" + node + ") is already read by bus[0] as " + link + " (" +
           node + ")"},
      {"the same name twice", link, link, link + " is already read by bus[0]"},
      {"links to two ports", link, other_link, ""},
      {"a link to nothing yet beside a port", link, dangling, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file =
        dir.Write("gateway.toml", "[metrics]\n" + TwoBuses(c.first, c.second));
    const gw::LoadResult r = gw::Load(file);
    if (c.error.empty()) {
      EXPECT_TRUE(r.config) << Joined(r.errors);
    } else {
      EXPECT_FALSE(r.config);
      EXPECT_EQ(Joined(r.errors),
                file + ":10: bus[1].device: " + c.error + "\n");
    }
  }
}

// The password's own line end is not part of it, whichever it is.
TEST(Config, APasswordFileEndsItsLineAsItLikes) {
  TempDir dir;
  const std::string file = dir.Write(
      "gateway.toml",
      With(At::mqtt, "username = \"meter\"\npassword_file = \"secret\""));
  for (const char* text :
       {"s3cr3t-w0rd", "s3cr3t-w0rd\n", "s3cr3t-w0rd\r\n", "s3cr3t-w0rd\n\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    dir.Write("secret", text, 0600);
    const gw::LoadResult r = gw::Load(file);
    ASSERT_TRUE(r.config) << Joined(r.errors);
    EXPECT_EQ(r.config->mqtt->password, "s3cr3t-w0rd");
  }
}

// Each bound itself is allowed: the file at every lower bound, then at
// every upper one.
TEST(Config, EveryBoundItselfIsAllowed) {
  TempDir dir;
  const struct {
    const char* what;
    std::string top, mqtt, bus, meter;
    long secret;  // bytes of the password
  } cases[] = {
      {"lower", R"(timezone = "UTC")",
       "prefix = \"p\"\nqueue = 1\nclient_id = \"c\"\nspool = \"s.db\"\n"
       "spool_max_mb = 1\nhomeassistant = true\n"
       "homeassistant_expire_after = \"1s\"",
       "name = \"b\"\nbaud = 1200\ninterval = \"1ms\"\ntimeout_ms = 1\n"
       "pause_ms = 0\nretries = 0\nclock_check = \"1ms\"\n"
       "time_sync = \"1ms\"\nbyte_timeout_ms = 1\nexchange_timeout_ms = 1\n"
       "preamble = 0\nrs485 = true\nrs485_delay_before_ms = 0\n"
       "rs485_delay_after_ms = 0",
       "name = \"m\"\nclock_check = \"0\"", 1},
      {"upper", "timezone = \"<" + std::string(251, 'Z') + ">-8\"",
       "prefix = \"home/homeassistant/" + std::string(128 - 19, 'p') +
           "\"\nqueue = 1000000\nspool = \"s.db\"\nspool_max_mb = 65536\n"
           "homeassistant = true\nhomeassistant_expire_after = \"24h\"",
       "name = \"" + std::string(64, 'b') +
           "\"\nbaud = 460800\ninterval = \"24h\"\ntimeout_ms = 60000\n"
           "pause_ms = 10000\nretries = 5\nclock_check = \"168h\"\n"
           "time_sync = \"604800000ms\"\nbyte_timeout_ms = 60000\n"
           "exchange_timeout_ms = 60000\npreamble = 4\nrs485 = true\n"
           "rs485_delay_before_ms = 1000\nrs485_delay_after_ms = 1000",
       "name = \"" + std::string(64, 'm') + "\"\nclock_check = \"604800000ms\"",
       4096},
  };
  for (const auto& c : cases) {
    dir.Write("secret", std::string(size_t(c.secret), 'x') + "\n", 0600);
    const std::string text =
        c.top + "\n[mqtt]\nurl = \"mqtt://127.0.0.1:65535\"\n" + c.mqtt +
        "\nusername = \"u\"\npassword_file = \"secret\"\n[[bus]]\n" + c.bus +
        "\ndevice = \"/dev/ttyS1\"\n[[bus.meter]]\naddress = "
        "\"000000000001\"\n" +
        c.meter + "\nvalues = [\"voltage-a\"]\n" +
        "[[bus]]\nname = \"dtu\"\ndevice = \"listen://127.0.0.1:1\"\n" +
        "heartbeat = \"" + std::string(64, 'h') + "\"\n" +
        "[[bus.meter]]\naddress = \"000000000002\"\nvalues = [\"voltage-a\"]\n";
    const gw::LoadResult r = gw::Load(dir.Write("gateway.toml", text));
    ASSERT_TRUE(r.config) << c.what << ":\n" << Joined(r.errors);
    EXPECT_EQ(r.config->mqtt->password.size(), size_t(c.secret)) << c.what;
  }
}

// What is not a file of text is refused at once, in one line: the program
// (--check too) reads at most 16 MiB, and only of a regular file.
TEST(Config, OnlyARegularFileOfAtMost16MiB) {
  TempDir dir;
  const std::string good = With(At::metrics, "");
  // Padded with a comment to exactly 16 MiB, and one byte more.
  const size_t limit = size_t(16) << 20;
  const std::string padded =
      good + "#" + std::string(limit - good.size() - 2, '-') + "\n";
  ASSERT_EQ(padded.size(), limit);
  ASSERT_TRUE(gw::Load(dir.Write("full.toml", padded)).config);
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {dir.Write("over.toml", padded + "\n"), ": larger than 16 MiB"},
      {dir.path(), ": a directory, not a configuration file"},
      {fifo, ": not a regular file"},  // no writer: must not wait for one
      {"/dev/zero", ": not a regular file"},
      {dir.path() + "/absent.toml", ": cannot read: No such file or directory"},
  };
  for (const auto& c : cases) {
    const gw::LoadResult r = gw::Load(c.path);
    EXPECT_FALSE(r.config) << c.path;
    EXPECT_EQ(Joined(r.errors), c.path + c.error + "\n");
  }
  // Nor is a FIFO as the password file waited on.
  const gw::LoadResult secret = gw::Load(dir.Write(
      "secret.toml",
      With(At::mqtt, "username = \"u\"\npassword_file = \"" + fifo + "\"")));
  EXPECT_EQ(Joined(secret.errors),
            dir.path() + "/secret.toml:3: mqtt.password_file: " + fifo +
                " is not a regular file\n");
  const RunResult check =
      RunTool({DLT645_GATEWAY_PATH, "--check", "-c", "/dev/zero"});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.err, "/dev/zero: not a regular file\n");
}

// A device not there yet (a USB adapter plugged in later) is allowed.
TEST(Config, AMissingDeviceIsAllowed) {
  TempDir dir;
  const gw::LoadResult r = gw::Load(
      dir.Write("gateway.toml",
                With(At::bus, "device = \"" + dir.path() + "/ttyUSB9\"")));
  ASSERT_TRUE(r.config) << Joined(r.errors);
  EXPECT_TRUE(r.warnings.empty()) << Joined(r.warnings);
}

TEST(Config, UnreadableFileIsOneError) {
  const gw::LoadResult r = gw::Load("/nonexistent/gateway.toml");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(
      r.errors[0],
      "/nonexistent/gateway.toml: cannot read: No such file or directory");
}

TEST(Config, SpoolBesideTheFileAndItsBound) {
  TempDir dir;
  const std::string bus = R"(
[[bus]]
name = "b"
device = "/dev/ttyS1"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
)";
  const struct {
    const char* lines;
    std::string spool;
    uint64_t max_mb;
  } cases[] = {
      {"spool = \"spool.db\"\n", dir.path() + "/spool.db", 100},
      {"spool = \"/var/lib/dlt645/spool.db\"\nspool_max_mb = 65536\n",
       "/var/lib/dlt645/spool.db", 65536},
  };
  for (const auto& c : cases) {
    const std::string file = dir.Write(
        "gateway.toml",
        std::string("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n") + c.lines + bus);
    const gw::LoadResult r = gw::Load(file);
    ASSERT_TRUE(r.config) << Joined(r.errors);
    EXPECT_EQ(r.config->mqtt->spool, c.spool);
    EXPECT_EQ(r.config->mqtt->spool_max_mb, c.max_mb);
  }
}

TEST(Config, GoodFileWithDefaults) {
  TempDir dir;
  dir.Write("mqtt.secret", "s3cr3t-w0rd\n", 0600);
  const std::string file = dir.Write("gateway.toml", R"([mqtt]
url = "mqtts://broker.example:8883"
username = "meter"
password_file = "mqtt.secret"
[metrics]
listen = "0.0.0.0:9645"
hosts = ["gw.example.net", "GW2.local."]
[[bus]]
name = "line1"
device = "/dev/ttyUSB0"
[[bus.meter]]
address = "0000001234aa"
values = ["voltage", "02800002", "energy-forward"]
[[bus]]
name = "annex"
device = "tcp://[::1]:4001"
baud = 9600
interval = "500ms"
timeout_ms = 1000
rs485 = true
[[bus.meter]]
name = "pump"
address = "000000000042"
values = ["power-total"]
)");
  const gw::LoadResult r = gw::Load(file);
  ASSERT_TRUE(r.config) << Joined(r.errors);
  const gw::Config& c = *r.config;
  EXPECT_EQ(c.path, file);
  ASSERT_TRUE(c.mqtt);
  EXPECT_EQ(c.mqtt->prefix, "dlt645");
  EXPECT_EQ(c.mqtt->client_id.rfind("dlt645-gateway-", 0), 0u);
  EXPECT_GT(c.mqtt->client_id.size(), 15u);  // the host name
  EXPECT_EQ(c.mqtt->queue, 10000u);
  EXPECT_EQ(c.mqtt->spool, "");  // none: the memory queue only
  EXPECT_FALSE(c.mqtt->homeassistant);
  EXPECT_EQ(c.mqtt->password_file, dir.path() + "/mqtt.secret");
  EXPECT_EQ(c.mqtt->password, "s3cr3t-w0rd");
  ASSERT_TRUE(c.metrics);
  EXPECT_EQ(c.metrics->listen, "0.0.0.0:9645");
  EXPECT_EQ(c.metrics->hosts,
            std::vector<std::string>({"gw.example.net", "GW2.local."}));
  // Reachable from other hosts: allowed, and said.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], file +
                               ":6: metrics.listen: 0.0.0.0:9645 is not a "
                               "loopback address: other hosts can read the "
                               "metrics");

  ASSERT_EQ(c.buses.size(), 2u);
  const gw::BusConfig& b0 = c.buses[0];
  EXPECT_EQ(b0.baud, 2400);
  EXPECT_EQ(b0.interval, milliseconds(10000));
  EXPECT_EQ(b0.timeout_ms, 500);
  EXPECT_FALSE(b0.rs485);
  ASSERT_EQ(b0.meters.size(), 1u);
  EXPECT_EQ(b0.meters[0].name, "0000001234AA");
  EXPECT_EQ(b0.meters[0].address, "0000001234AA");
  EXPECT_EQ(b0.meters[0].values, (std::vector<std::string>{
                                     "voltage", "02800002", "energy-forward"}));
  EXPECT_EQ(b0.meters[0].dis,
            (std::vector<uint32_t>{0x02010100, 0x02800002, 0x00010000}));
  const gw::BusConfig& b1 = c.buses[1];
  EXPECT_EQ(b1.device, "tcp://[::1]:4001");
  EXPECT_EQ(b1.baud, 9600);
  EXPECT_EQ(b1.interval, milliseconds(500));
  EXPECT_EQ(b1.timeout_ms, 1000);
  EXPECT_TRUE(b1.rs485);
  EXPECT_EQ(b1.meters[0].name, "pump");
}

TEST(Config, HomeAssistantExpireAfter) {
  TempDir dir;
  const std::string file = dir.Write("gateway.toml", R"([mqtt]
url = "mqtt://127.0.0.1"
homeassistant = true
homeassistant_expire_after = "90s"
[[bus]]
name = "fast"
device = "/dev/ttyUSB0"
interval = "90s"
[[bus.meter]]
address = "000000000001"
values = ["voltage-a"]
[[bus]]
name = "slow"
device = "/dev/ttyUSB1"
interval = "2m"
[[bus.meter]]
address = "000000000002"
values = ["voltage-a"]
)");
  const gw::LoadResult r = gw::Load(file);
  ASSERT_TRUE(r.config) << Joined(r.errors);
  EXPECT_EQ(r.config->mqtt->homeassistant_expire_after,
            std::chrono::seconds(90));
  // Only the bus read less often than its entities expire.
  ASSERT_EQ(r.warnings.size(), 1u) << Joined(r.warnings);
  EXPECT_EQ(r.warnings[0],
            file +
                ":4: mqtt.homeassistant_expire_after: shorter than the "
                "interval of bus \"slow\": its meters' entities go "
                "unavailable between readings");
}

TEST(Config, FleetKeys) {
  TempDir dir;
  const std::string file =
      dir.Write("gateway.toml", R"(timezone = "Asia/Shanghai"
[metrics]
[[bus]]
name = "old"
device = "/dev/ttyUSB0"
pause_ms = 250
retries = 3
clock_check = "30m"
time_sync = "24h"
[[bus.meter]]
address = "000000000001"
edition = "1997"
values = ["voltage-a", "B621", "max-demand-forward",
          "max-demand-forward-time", "energy-reactive-forward-t2"]
[[bus.meter]]
address = "000000000002"
edition = "2007"
clock_check = "0"
values = ["voltage-a", "02020100"]
[[bus]]
name = "dtu"
device = "listen://0.0.0.0:9000"
registration = "DTU-0042"
heartbeat = "hb"
time_sync = "12h"
time_sync_force = true
[[bus.meter]]
address = "000000000003"
values = ["voltage-a"]
)");
  const gw::LoadResult r = gw::Load(file);
  ASSERT_TRUE(r.config) << Joined(r.errors);
  const gw::Config& c = *r.config;
  EXPECT_EQ(c.timezone, "Asia/Shanghai");
  ASSERT_EQ(c.buses.size(), 2u);
  const gw::BusConfig& old = c.buses[0];
  EXPECT_EQ(old.pause_ms, 250);
  EXPECT_EQ(old.retries, 3);
  EXPECT_EQ(old.time_sync, milliseconds(24 * 3600 * 1000));
  EXPECT_FALSE(old.time_sync_force);
  ASSERT_EQ(old.meters.size(), 2u);
  const gw::MeterConfig& m1 = old.meters[0];
  EXPECT_EQ(m1.edition, DLT645_EDITION_1997);
  EXPECT_EQ(m1.clock_check, milliseconds(30 * 60 * 1000));  // the bus's
  EXPECT_EQ(m1.dis,
            (std::vector<uint32_t>{0xB611, 0xB621, 0xA010, 0xB010, 0x9112}));
  // North: under 2007's identifier where 2007 has the quantity.
  const struct {
    int edition;
    uint32_t di;
  } north[] = {{2007, 0x02010100},
               {2007, 0x02020100},
               {2007, 0x01010000},
               {1997, 0xB010},
               {1997, 0x9112}};
  ASSERT_EQ(m1.north.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m1.north[i].edition, north[i].edition) << i;
    EXPECT_EQ(m1.north[i].di, north[i].di) << i;
  }
  const gw::MeterConfig& m2 = old.meters[1];
  EXPECT_EQ(m2.edition, DLT645_EDITION_2007);
  EXPECT_EQ(m2.clock_check, milliseconds(0));
  EXPECT_EQ(m2.dis, (std::vector<uint32_t>{0x02010100, 0x02020100}));
  const gw::BusConfig& dtu = c.buses[1];
  EXPECT_EQ(dtu.registration, "DTU-0042");
  EXPECT_EQ(dtu.heartbeat, "hb");
  EXPECT_EQ(dtu.time_sync, milliseconds(12 * 3600 * 1000));
  EXPECT_TRUE(dtu.time_sync_force);
  EXPECT_EQ(dtu.pause_ms, DLT645_PAUSE_AUTO);
  EXPECT_EQ(dtu.retries, 1);
  EXPECT_EQ(dtu.meters[0].clock_check, milliseconds(3600 * 1000));
}

TEST(Config, TimeZones) {
  const struct {
    const char* tz;
    bool known;
  } cases[] = {
      {"Asia/Shanghai", true},
      {"UTC", true},
      {"CST-8", true},
      {"<+08>-8", true},
      {"EST5EDT,M3.2.0,M11.1.0", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"IST-5:30", true},
      {"", false},
      {"Asia/Nowhere", false},
      {"CST", false},     // no offset
      {"8", false},       // no name
      {"CST-8x", false},  // the summer-time name too short
      {"../zoneinfo/UTC", false},
      {"/usr/share/zoneinfo/UTC", false},
      {"Asia", false},  // a directory
  };
  for (const auto& c : cases)
    EXPECT_EQ(gw::KnownTimezone(c.tz), c.known) << c.tz;
}

// The shipped file (installed as /etc/dlt645/dlt645-gateway.toml) reads
// nothing: a service enabled unedited dials no address. Its buses are
// examples to uncomment, and each of them is good as it stands.
TEST(Config, TheShippedFileHasNoBusAndGoodExamples) {
  const gw::LoadResult r = gw::Load(DLT645_GATEWAY_EXAMPLE);
  ASSERT_TRUE(r.config) << Joined(r.errors);
  EXPECT_TRUE(r.warnings.empty()) << Joined(r.warnings);
  EXPECT_TRUE(r.config->metrics);
  EXPECT_TRUE(r.config->buses.empty());

  // Every "# " from the first example bus on taken away where it comments
  // out a table, a key or a continued list: the file a user gets who
  // uncomments them all.
  std::ifstream in(DLT645_GATEWAY_EXAMPLE);
  const std::regex example(R"(^# (\[\[bus(\.meter)?\]\]|[a-z0-9_]+ = |\s).*)");
  std::string text, line;
  for (bool buses = false; std::getline(in, line);) {
    buses = buses || line == "# [[bus]]";
    text += (buses && std::regex_match(line, example) ? line.substr(2) : line) +
            "\n";
  }
  TempDir dir;
  const gw::LoadResult all = gw::Load(dir.Write("gateway.toml", text));
  ASSERT_TRUE(all.config) << Joined(all.errors) << text;
  EXPECT_TRUE(all.warnings.empty()) << Joined(all.warnings);
  // A serial bus, a serial server, a DTU, and a 1997 meter.
  const std::vector<gw::BusConfig>& buses = all.config->buses;
  ASSERT_EQ(buses.size(), 3u);
  EXPECT_EQ(buses[0].device.rfind("/dev/", 0), 0u);
  EXPECT_EQ(buses[0].meters.size(), 2u);
  EXPECT_EQ(buses[1].device.rfind("tcp://", 0), 0u);
  EXPECT_EQ(buses[2].device.rfind("listen://", 0), 0u);
  ASSERT_EQ(buses[2].meters.size(), 1u);
  EXPECT_EQ(buses[2].meters[0].edition, DLT645_EDITION_1997);
}

// A file with no bus is a gateway that reads nothing yet: good, not an
// error, and nothing to warn of.
TEST(Config, NoBusIsGood) {
  TempDir dir;
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"metrics alone", "[metrics]\nlisten = \"127.0.0.1:9645\"\n"},
      {"mqtt alone", "[mqtt]\nurl = \"mqtt://127.0.0.1\"\n"},
  };
  for (const auto& c : cases) {
    const gw::LoadResult r = gw::Load(dir.Write("gateway.toml", c.text));
    ASSERT_TRUE(r.config) << c.what << ":\n" << Joined(r.errors);
    EXPECT_TRUE(r.warnings.empty()) << c.what << ":\n" << Joined(r.warnings);
    EXPECT_TRUE(r.config->buses.empty()) << c.what;
  }
}

// The line's settings as written, and the library's where nothing is: what
// the engine gives the bus's context.
TEST(Config, LineSettings) {
  TempDir dir;
  const struct {
    const char* what;
    std::string device, lines;
    char parity;
    int preamble, before, after;
    std::optional<int> gap, exchange, connect;
    progs::LineTimeouts timeouts;  // as the context gets them
  } cases[] = {
      {"defaults",
       "/dev/ttyS1",
       "",
       'E',
       4,
       0,
       0,
       {},
       {},
       {},
       {500, 500, 3000}},
      {"odd",
       "/dev/ttyS1",
       "parity = \"O\"",
       'O',
       4,
       0,
       0,
       {},
       {},
       {},
       {500, 500, 3000}},
      {"none, in lower case",
       "/dev/ttyS1",
       "parity = \"n\"",
       'N',
       4,
       0,
       0,
       {},
       {},
       {},
       {500, 500, 3000}},
      {"even, written",
       "/dev/ttyS1",
       "parity = \"E\"\npreamble = 0",
       'E',
       0,
       0,
       0,
       {},
       {},
       {},
       {500, 500, 3000}},
      {"RS-485 delays",
       "/dev/ttyS1",
       "rs485 = true\nrs485_delay_before_ms = 2\nrs485_delay_after_ms = 1000",
       'E',
       4,
       2,
       1000,
       {},
       {},
       {},
       {500, 500, 3000}},
      {"a long first byte stretches the exchange",
       "/dev/ttyS1",
       "timeout_ms = 5000",
       'E',
       4,
       0,
       0,
       {},
       {},
       {},
       {5000, 500, 7500}},
      {"a long gap stretches the exchange",
       "/dev/ttyS1",
       "byte_timeout_ms = 4000",
       'E',
       4,
       0,
       0,
       4000,
       {},
       {},
       {500, 4000, 4000}},
      {"every timeout written",
       "/dev/ttyS1",
       "timeout_ms = 200\nbyte_timeout_ms = 20\nexchange_timeout_ms = 250",
       'E',
       4,
       0,
       0,
       20,
       250,
       {},
       {200, 20, 250}},
      {"a serial server's connect timeout",
       "tcp://127.0.0.1:4001",
       "connect_timeout_ms = 60000",
       'E',
       4,
       0,
       0,
       {},
       {},
       60000,
       {500, 500, 3000}},
      {"the shortest connect timeout",
       "tcp://127.0.0.1:4001",
       "connect_timeout_ms = 1",
       'E',
       4,
       0,
       0,
       {},
       {},
       1,
       {500, 500, 3000}},
  };
  for (const auto& c : cases) {
    const std::string text = "[metrics]\n[[bus]]\nname = \"b\"\ndevice = \"" +
                             c.device + "\"\n" + c.lines +
                             "\n[[bus.meter]]\naddress = \"000000000001\"\n"
                             "values = [\"voltage-a\"]\n";
    const gw::LoadResult r = gw::Load(dir.Write("gateway.toml", text));
    ASSERT_TRUE(r.config) << c.what << ":\n" << Joined(r.errors);
    const gw::BusConfig& b = r.config->buses.at(0);
    EXPECT_EQ(b.parity, c.parity) << c.what;
    EXPECT_EQ(b.preamble, c.preamble) << c.what;
    EXPECT_EQ(b.rs485_delay_before_ms, c.before) << c.what;
    EXPECT_EQ(b.rs485_delay_after_ms, c.after) << c.what;
    EXPECT_EQ(b.byte_timeout_ms, c.gap) << c.what;
    EXPECT_EQ(b.exchange_timeout_ms, c.exchange) << c.what;
    EXPECT_EQ(b.connect_timeout_ms, c.connect) << c.what;
    const progs::LineTimeouts t = gw::LineTimeoutsOf(b);
    EXPECT_EQ(t.first_byte_ms, c.timeouts.first_byte_ms) << c.what;
    EXPECT_EQ(t.gap_ms, c.timeouts.gap_ms) << c.what;
    EXPECT_EQ(t.exchange_ms, c.timeouts.exchange_ms) << c.what;
  }
}

TEST(Config, IntervalText) {
  const struct {
    const char* text;
    long long ms;  // 0: refused
  } cases[] = {
      {"500ms", 500}, {"10s", 10000},     {"5m", 300000}, {"1h", 3600000},
      {"1", 0},       {"0ms", 0},         {"-5s", 0},     {"1.5s", 0},
      {"10 s", 0},    {"s", 0},           {"", 0},        {"1d", 0},
      {"10S", 0},     {"9999999999s", 0},
  };
  for (const auto& c : cases) {
    const auto ms = gw::ParseInterval(c.text);
    if (c.ms == 0)
      EXPECT_FALSE(ms) << c.text;
    else
      EXPECT_EQ(ms, milliseconds(c.ms)) << c.text;
  }
}

// A request to a silent meter that outlasts the service's stop timeout
// (15 s) is said, under the first of its settings written.
TEST(Config, WarnsOfARequestLongerThanTheStopTimeout) {
  const struct {
    const char* settings;  // lines of the bus, from line 4 of the file
    const char* warning;   // after "FILE:"; "" for none
  } cases[] = {
      {"timeout_ms = 7000", ""},  // 2 x 7 s and 0.1 s
      {"timeout_ms = 60000",
       "4: bus[0].timeout_ms: a request to a silent meter takes up to 120.1 s "
       "(2 attempts of 60000 ms and the pause), longer than the service's "
       "stop timeout of 15 s: a stop or a reload abandons it"},
      {"retries = 0\ntimeout_ms = 15000",
       "5: bus[0].timeout_ms: a request to a silent meter takes up to 15.1 s "
       "(1 attempt of 15000 ms and the pause), longer than the service's "
       "stop timeout of 15 s: a stop or a reload abandons it"},
      {"retries = 2\ntimeout_ms = 4000\npause_ms = 3100",
       "5: bus[0].timeout_ms: a request to a silent meter takes up to 15.1 s "
       "(3 attempts of 4000 ms and the pause), longer than the service's "
       "stop timeout of 15 s: a stop or a reload abandons it"},
      {"retries = 5\npause_ms = 10000", ""},  // 6 x 0.5 s and 10 s
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string file =
        dir.Write("gateway.toml", std::string("[metrics]\n[[bus]]\n"
                                              "device = \"/dev/ttyUSB0\"\n") +
                                      c.settings +
                                      "\nname = \"b\"\n[[bus.meter]]\n"
                                      "address = \"000000000001\"\n"
                                      "values = [\"voltage-a\"]\n");
    const gw::LoadResult r = gw::Load(file);
    ASSERT_TRUE(r.config) << Joined(r.errors);
    ExpectWarning(r, file, c.warning);
  }
}

// A DTU's port open beyond this host with nothing asked of who connects
// is said; a loopback one, or one with a registration or allow_from, is
// not. The keys reach the bus as the library takes them.
TEST(Config, WarnsOfAListenerOpenToAnyHost) {
  const struct {
    const char* settings;  // lines of the bus, from line 4 of the file
    const char* warning;   // after "FILE:"; "" for none
    const char* allow_from;
  } cases[] = {
      {"device = \"listen://0.0.0.0:9000\"",
       "4: bus[0].device: listen://0.0.0.0:9000 listens beyond this host with "
       "neither registration nor allow_from: any host that connects becomes "
       "the bus's line",
       ""},
      {"device = \"listen://[::]:9000\"",
       "4: bus[0].device: listen://[::]:9000 listens beyond this host with "
       "neither registration nor allow_from: any host that connects becomes "
       "the bus's line",
       ""},
      {"device = \"listen://127.0.0.1:9000\"", "", ""},
      {"device = \"listen://[::1]:9000\"", "", ""},
      {"device = \"listen://0.0.0.0:9000\"\nregistration = \"DTU-7\"", "", ""},
      {"device = \"listen://0.0.0.0:9000\"\n"
       "allow_from = [\"192.0.2.0/24\", \"2001:db8::7\"]",
       "", "192.0.2.0/24, 2001:db8::7"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string file = dir.Write(
        "gateway.toml", std::string("[metrics]\n[[bus]]\nname = \"b\"\n") +
                            c.settings +
                            "\n[[bus.meter]]\naddress = \"000000000001\"\n"
                            "meter_number = \"123456789012\"\n"
                            "values = [\"voltage-a\"]\n");
    const gw::LoadResult r = gw::Load(file);
    ASSERT_TRUE(r.config) << Joined(r.errors);
    ExpectWarning(r, file, c.warning);
    ASSERT_EQ(r.config->buses.size(), 1u);
    EXPECT_EQ(r.config->buses[0].allow_from, c.allow_from);
    EXPECT_EQ(r.config->buses[0].meters[0].meter_number, "123456789012");
  }
}

// Each field of a configuration changed alone makes it another one: a
// field the comparison forgot would let a reload keep a bus, or a broker
// session, that runs with the old setting. The table has a row for every
// field (its size is checked against the struct's), so a field added to
// a struct is also a row missing here.
template <typename T>
struct FieldChange {
  const char* field;
  void (*change)(T&);
};

template <typename T, size_t N>
void ExpectEachFieldCounts(const T& base, const FieldChange<T> (&rows)[N]) {
  EXPECT_EQ(N, gw::fields::Count<T>()) << "a field without its row";
  EXPECT_TRUE(base == base);
  for (const FieldChange<T>& row : rows) {
    T other = base;
    row.change(other);
    EXPECT_FALSE(base == other) << row.field;
    EXPECT_TRUE(base != other) << row.field;
  }
}

gw::MeterConfig ComparedMeter() {
  gw::MeterConfig m;
  m.name = "main";
  m.address = "000000123456";
  m.values = {"voltage-a"};
  m.dis = {0x02010100};
  m.north = {gw::NorthId{DLT645_EDITION_2007, 0x02010100}};
  m.clock_check = std::chrono::hours(1);
  return m;
}

TEST(ConfigCompare, EveryFieldOfAMeter) {
  const FieldChange<gw::MeterConfig> rows[] = {
      {"name", [](gw::MeterConfig& m) { m.name = "other"; }},
      {"address", [](gw::MeterConfig& m) { m.address = "000000123457"; }},
      {"edition", [](gw::MeterConfig& m) { m.edition = DLT645_EDITION_1997; }},
      {"values", [](gw::MeterConfig& m) { m.values = {"voltage-b"}; }},
      {"dis", [](gw::MeterConfig& m) { m.dis = {0x02010200}; }},
      {"north", [](gw::MeterConfig& m) { m.north[0].di = 0x02010200; }},
      {"clock_check",
       [](gw::MeterConfig& m) { m.clock_check = std::chrono::hours(2); }},
      {"meter_number",
       [](gw::MeterConfig& m) { m.meter_number = "000000000001"; }},
  };
  ExpectEachFieldCounts(ComparedMeter(), rows);
}

TEST(ConfigCompare, EveryFieldOfABus) {
  using B = gw::BusConfig;
  gw::BusConfig base;
  base.name = "bus1";
  base.device = "/dev/ttyUSB0";
  base.meters = {ComparedMeter()};
  const FieldChange<B> rows[] = {
      {"name", [](B& b) { b.name = "bus2"; }},
      {"device", [](B& b) { b.device = "/dev/ttyUSB1"; }},
      {"baud", [](B& b) { b.baud = 9600; }},
      {"interval", [](B& b) { b.interval = milliseconds(5000); }},
      {"timeout_ms", [](B& b) { b.timeout_ms = 600; }},
      {"byte_timeout_ms", [](B& b) { b.byte_timeout_ms = 50; }},
      {"exchange_timeout_ms", [](B& b) { b.exchange_timeout_ms = 2000; }},
      {"connect_timeout_ms", [](B& b) { b.connect_timeout_ms = 3000; }},
      {"parity", [](B& b) { b.parity = 'N'; }},
      {"preamble", [](B& b) { b.preamble = 0; }},
      {"rs485", [](B& b) { b.rs485 = true; }},
      {"rs485_delay_before_ms", [](B& b) { b.rs485_delay_before_ms = 1; }},
      {"rs485_delay_after_ms", [](B& b) { b.rs485_delay_after_ms = 1; }},
      {"pause_ms", [](B& b) { b.pause_ms = 20; }},
      {"retries", [](B& b) { b.retries = 0; }},
      {"registration", [](B& b) { b.registration = "DTU1"; }},
      {"heartbeat", [](B& b) { b.heartbeat = "HB"; }},
      {"allow_from", [](B& b) { b.allow_from = "127.0.0.1"; }},
      {"time_sync", [](B& b) { b.time_sync = milliseconds(3600000); }},
      {"time_sync_force", [](B& b) { b.time_sync_force = true; }},
      {"meters", [](B& b) { b.meters[0].meter_number = "000000000001"; }},
  };
  ExpectEachFieldCounts(base, rows);
}

TEST(ConfigCompare, EveryFieldOfTheBroker) {
  using M = gw::MqttConfig;
  gw::MqttConfig base;
  base.url = "mqtt://127.0.0.1:1883";
  const FieldChange<M> rows[] = {
      {"url", [](M& m) { m.url = "mqtt://127.0.0.1:1884"; }},
      {"prefix", [](M& m) { m.prefix = "site"; }},
      {"client_id", [](M& m) { m.client_id = "gw2"; }},
      {"username", [](M& m) { m.username = "user"; }},
      {"password_file", [](M& m) { m.password_file = "/etc/secret"; }},
      {"password", [](M& m) { m.password = "new"; }},
      {"ca_file", [](M& m) { m.ca_file = "/etc/ca.pem"; }},
      {"queue", [](M& m) { m.queue = 10; }},
      {"spool", [](M& m) { m.spool = "/var/spool/dlt645"; }},
      {"spool_max_mb", [](M& m) { m.spool_max_mb = 1; }},
      {"homeassistant", [](M& m) { m.homeassistant = true; }},
      {"homeassistant_expire_after",
       [](M& m) { m.homeassistant_expire_after = std::chrono::seconds(60); }},
  };
  ExpectEachFieldCounts(base, rows);
}

// What a reload leaves the sinks' tables alone for: the meters' names,
// addresses, editions and values as written on the same buses; what
// follows from those, or only the bus's engine uses, does not count.
TEST(ConfigCompare, TheMetersAsTheSinksKnowThem) {
  const struct {
    const char* what;
    void (*change)(gw::Config&);
    bool same;
  } cases[] = {
      {"nothing", [](gw::Config&) {}, true},
      {"a meter's name",
       [](gw::Config& c) { c.buses[0].meters[0].name = "other"; }, false},
      {"a meter's address",
       [](gw::Config& c) { c.buses[0].meters[0].address = "000000000001"; },
       false},
      {"a meter's edition",
       [](gw::Config& c) {
         c.buses[0].meters[0].edition = DLT645_EDITION_1997;
       },
       false},
      {"a meter's values",
       [](gw::Config& c) { c.buses[0].meters[0].values.push_back("x"); },
       false},
      {"a bus's name", [](gw::Config& c) { c.buses[0].name = "bus2"; }, false},
      {"a meter more",
       [](gw::Config& c) { c.buses[0].meters.push_back(ComparedMeter()); },
       false},
      {"a bus more", [](gw::Config& c) { c.buses.emplace_back(); }, false},
      {"a meter's resolved identifiers",
       [](gw::Config& c) { c.buses[0].meters[0].dis = {1}; }, true},
      {"a meter's clock check",
       [](gw::Config& c) {
         c.buses[0].meters[0].clock_check = std::chrono::hours(9);
       },
       true},
      {"a meter's number",
       [](gw::Config& c) { c.buses[0].meters[0].meter_number = "1"; }, true},
      {"a bus's line",
       [](gw::Config& c) { c.buses[0].device = "tcp://127.0.0.1:1"; }, true},
      {"the broker", [](gw::Config& c) { c.mqtt.emplace(); }, true},
  };
  gw::Config base;
  base.buses.emplace_back();
  base.buses[0].name = "bus1";
  base.buses[0].meters = {ComparedMeter()};
  for (const auto& c : cases) {
    gw::Config other = base;
    c.change(other);
    EXPECT_EQ(gw::SameMeters(base, other), c.same) << c.what;
    EXPECT_EQ(base == other, std::string(c.what) == "nothing") << c.what;
  }
}

}  // namespace
