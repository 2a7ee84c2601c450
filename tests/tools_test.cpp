// SPDX-License-Identifier: Apache-2.0
// The command-line tools as a user runs them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <regex>
#include <thread>
#include <tuple>

#include "connect_line.h"
#include "meter.h"
#include "process.h"
#include "raw_line.h"
#include "test_support.h"

namespace {

// Runs dlt645-read and dlt645-sim as child processes and judges them by what a user sees: exit
// status, standard output and standard error. Rows of one table drive a parameterised test that
// builds a command line, starts a simulator on a TCP port where the row gives one, and compares
// the text. The tests after it cover what needs a running reader, signals, several runs on one
// simulator, or a DTU that dials in. Helpers turn the reader's trace and the simulator's log into
// requests, counts and times. A simulator's first output line is its address, so that line is read
// before a reader is started.
const std::string kRead = DLT645_READ_PATH;
const std::string kSim = DLT645_SIM_PATH;

// Whether dlt645-read --simulate can start the dlt645-sim beside it: an
// emulated reader (a cross build's, under qemu-user) starts a program of
// the target only where the kernel hands those to an emulator
// (binfmt_misc), as on the target itself.
bool SimulatorStarts() {
  // The emulator macro has to expand to a string literal. When it is empty the expression ends at
  // the first operand and the file under /proc is not looked at. Under an emulator the kernel
  // entry looked for is the one named qemu-arm; where that is absent, the tests that need
  // --simulate are skipped instead of failing.
  return *DLT645_TOOL_EMULATOR == '\0' ||
         access("/proc/sys/fs/binfmt_misc/qemu-arm", F_OK) == 0;
}
// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave only the helper and the test would go on. For the same reason it fits
// only functions that return void. The do/while makes it one statement, so it can follow an if
// without braces, as it does in ExitStatusAndOutput.
#define SKIP_UNLESS_SIMULATOR_STARTS()                                    \
  do {                                                                    \
    if (!SimulatorStarts())                                               \
      GTEST_SKIP() << "the emulated dlt645-read cannot start dlt645-sim " \
                      "(no binfmt_misc for the target)";                  \
  } while (0)

// dlt645-read's exit status for a usage error.
constexpr int kUsageError = 2;

constexpr char kAllValues[] =
    "energy 12345.67 kWh\n"
    "current 5.000 A\n"
    "voltage 230.0 V\n"
    "power 1.1270 kW\n"
    "power-factor 0.980\n"
    "frequency 50.00 Hz\n"
    "reactive-power 0.2289 kvar\n";

// Without -a, as --trace prints them: the meter's address learnt with a
// read-address request to the wildcard, then the request for voltage-a to
// that address, and the simulator's replies.
constexpr char kVoltageTrace[] =
    "TX FE FE FE FE 68 AA AA AA AA AA AA 68 13 00 DF 16\n"
    "RX 68 01 00 00 00 00 00 68 93 06 34 33 33 33 33 33 9D 16\n"
    "TX FE FE FE FE 68 01 00 00 00 00 00 68 11 04 33 34 34 35 B6 16\n"
    "RX 68 01 00 00 00 00 00 68 91 06 33 34 34 35 33 56 C1 16\n";

// What a single-phase meter lacks, as dlt645-sim --silent takes it.
constexpr char kPhasesBAndC[] =
    "voltage-b,voltage-c,current-b,current-c,power-b,power-c,"
    "power-factor-b,power-factor-c";

// Whether dlt645-gateway --check takes `tables` (--scan --toml's) as the
// meters of a bus; the reason when it does not.
testing::AssertionResult GatewayTakes(const std::string& tables) {
#ifdef DLT645_GATEWAY_PATH
  // An array and not a pointer to the literal, because mkstemp writes the name it chose over the
  // six X characters. The same array then names the file for the gateway and for unlink.
  char path[] = "/tmp/dlt645-scan-XXXXXX";
  const int fd = mkstemp(path);
  // Nothing has been created at this point, so returning at once leaves no file behind. After this
  // line the function must reach close and unlink before it returns.
  if (fd < 0) return testing::AssertionFailure() << "mkstemp failed";
  // The [[bus]] entry has to come before the scanned tables: in TOML a [[bus.meter]] table belongs
  // to the [[bus]] defined last before it. Placed the other way round, the meters would have no
  // bus to belong to, and the text that a scan prints could not be tried as it stands.
  const std::string config =
      "[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n\n[[bus]]\nname = "
      "\"line1\"\ndevice = \"tcp://127.0.0.1:4001\"\n\n" +
      tables;
  // The result is kept and not acted on yet, so that the descriptor is closed and the file removed
  // on the failing path too. The comparison needs the cast because write returns a signed count,
  // with -1 for an error, while size() is unsigned.
  const bool written =
      write(fd, config.data(), config.size()) == ssize_t(config.size());
  close(fd);
  RunResult r = RunTool({DLT645_GATEWAY_PATH, "--check", "-c", path});
  unlink(path);
  // Told before the gateway's own verdict: with a file cut short, both a refusal and an acceptance
  // would be about a text other than the one the scan printed.
  if (!written) return testing::AssertionFailure() << "short write";
  // The configuration follows the gateway's message, since the file it speaks of is already gone
  // and a position in it could not be looked up otherwise.
  if (r.status != 0) return testing::AssertionFailure() << r.err << config;
  return testing::AssertionSuccess();
#else
  (void)tables;
  // Built without the gateway's path, the check accepts any text, so the --toml rows then rest on
  // the comparison of the reader's output alone.
  return testing::AssertionSuccess();
#endif
}

// One command line and what must come of it. Rows are filled in by position, so a new field
// belongs at the end with a default, as `sim` has; otherwise the existing rows would shift. A row
// without `sim` either starts its simulator through --simulate, names a device itself, or is meant
// to end before any line is needed.
struct ReaderCase {
  // Also the source of the test's name, through ByWhat and CaseName: "scan in json" becomes
  // ScanInJson. GoogleTest wants these names unique within the suite, and CaseName drops all but
  // letters and digits, so two descriptions that differ only in punctuation or in the case of a
  // word's first letter would clash.
  const char* what;
  std::vector<std::string> args;
  // Besides being compared, the value 2 tells the test that the reader stops at its arguments, so
  // such a row is run even where the simulator cannot be started.
  int status;
  const char* out;  // the whole of standard output, or null: not checked
  const char* err;  // a part of standard error; "": it must be empty; null:
                    // not checked
  // Not empty: dlt645-sim runs with these arguments on a TCP port of
  // 127.0.0.1, and the reader reads from it (-d comes first).
  std::vector<std::string> sim = {};
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ReaderCase. Without it a failing row would be shown as the raw bytes of the struct, pointers
// included, and not by its description.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

// The fixture of the table's rows only. Instantiated with the prefix Arguments, they run as the
// suite Arguments/Reader, while the plain TEST(Reader, ...) cases further down form the suite
// Reader and derive from testing::Test. The prefix is what lets both kinds share the name.
class Reader : public testing::TestWithParam<ReaderCase> {};

// Puts the command line together as program, then -d with the address of the row's simulator if it
// has one, then the row's own arguments. RunTool returns once the reader has ended, and the checks
// then go from the exit status to the two streams. The expectations do not stop the test, so one
// run shows every difference of a row.
TEST_P(Reader, ExitStatusAndOutput) {
  const ReaderCase& c = GetParam();
  // Usage errors are told before a simulator is started.
  if (c.status != kUsageError &&
      std::find(c.args.begin(), c.args.end(), "--simulate") != c.args.end())
    SKIP_UNLESS_SIMULATOR_STARTS();
  std::vector<std::string> argv = {kRead};
  // Declared outside the block that fills it, so that the simulator is still held while the reader
  // runs below. As a local of the block it would be gone before the first request.
  std::unique_ptr<Child> sim;
  if (!c.sim.empty()) {
    // Port 0 lets the kernel pick a free port, so rows run side by side do not compete for one.
    // The row's arguments are appended afterwards and describe the meters and their faults, such
    // as two -a options for a bus of two meters.
    std::vector<std::string> sim_argv = {kSim, "--quiet", "--listen",
                                         "127.0.0.1:0"};
    sim_argv.insert(sim_argv.end(), c.sim.begin(), c.sim.end());
    sim = std::make_unique<Child>(sim_argv);
    const std::string url = sim->ReadLine();
    // An assertion that ends the test, because without an address the reader would be given a
    // useless device and fail for a reason that has nothing to do with the row. rfind with
    // position 0 tests for a prefix: it can match at the start only.
    ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
    argv.insert(argv.end(), {"-d", url});
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunTool(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Null and "" differ here: null leaves standard output unchecked, as for --help, whose text has
  // a test of its own, while "" demands that nothing was printed. A usage error row uses "", so a
  // stray line before the error is noticed.
  if (c.out) {
    EXPECT_EQ(r.out, c.out);
  }
  // The empty string needs a branch of its own. Searched for like the other texts it would be
  // found at position 0 of any output, and a row that demands a silent standard error would pass
  // whatever was written there.
  if (c.err && !*c.err) {
    EXPECT_EQ(r.err, "");
  } else if (c.err) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Applied to each row, also to those that leave `out` null, so it is the one check on standard
  // output that --help gets here.
  EXPECT_EQ(r.out.find("example.com"), std::string::npos)
      << "the library's banner reached standard output";
  // Tables for the gateway are meant to be pasted into its configuration.
  if (c.status == 0 &&
      std::find(c.args.begin(), c.args.end(), "--toml") != c.args.end()) {
    // Only output of a successful scan is put to the gateway. The scan of a meter that answers
    // none of the values ends with status 1 and prints its table as comment lines with an empty
    // list, which is for a person to complete.
    EXPECT_TRUE(GatewayTakes(r.out));
  }
}

// Status 0 is a full success, 1 a reading that failed or a scan that fell short, 2 a refusal
// before any reading; rows with 2 expect an empty standard output. A worked row is the one where
// two replies AND into a good frame. Voltages travel as BCD with 33 hex added to each byte, so
// 231.0 V and 331.0 V differ in 56 and 66 hex. 56 AND 66 is 46, which is 13 after the offset is
// taken off: 131.0 V, a plausible value that the reader must still reject.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Reader,
    testing::Values(
        ReaderCase{"all items", {"--simulate", "all"}, 0, kAllValues, ""},
        ReaderCase{"items by number and name",
                   {"--simulate", "6", "voltage", "power-factor"},
                   0,
                   "frequency 50.00 Hz\nvoltage 230.0 V\npower-factor 0.980\n",
                   ""},
        ReaderCase{"an item asked for twice is printed each time as asked",
                   {"--simulate", "3", "voltage", "voltage-a", "02010100"},
                   0,
                   "voltage 230.0 V\nvoltage 230.0 V\nvoltage-a 230.0 V\n"
                   "voltage-a 230.0 V\n",
                   ""},
        ReaderCase{"an identifier is printed under its dictionary name",
                   {"--simulate", "02800002", "02010100"},
                   0,
                   "frequency 50.00 Hz\nvoltage-a 230.0 V\n",
                   ""},
        ReaderCase{"json keys are as asked and each appears once",
                   {"--simulate", "--json", "02800002", "frequency", "02800002",
                    "voltage-b", "0201FF00"},
                   0,
                   "{\"02800002\":{\"di\":\"02800002\",\"value\":50.00,"
                   "\"unit\":\"Hz\"},\"frequency\":{\"di\":\"02800002\","
                   "\"value\":50.00,\"unit\":\"Hz\"},\"voltage-b\":{\"di\":"
                   "\"02010200\",\"value\":231.2,\"unit\":\"V\"},"
                   "\"voltage-a\":{\"di\":\"02010100\",\"value\":230.0,"
                   "\"unit\":\"V\"},\"voltage-c\":{\"di\":\"02010300\","
                   "\"value\":229.5,\"unit\":\"V\"}}\n",
                   ""},
        ReaderCase{"dictionary names",
                   {"--simulate", "voltage-b", "energy-forward-t2"},
                   0,
                   "voltage-b 231.2 V\nenergy-forward-t2 4936.10 kWh\n",
                   ""},
        ReaderCase{"a block prints each member",
                   {"--simulate", "0201FF00"},
                   0,
                   "voltage-a 230.0 V\nvoltage-b 231.2 V\nvoltage-c 229.5 V\n",
                   ""},
        ReaderCase{
            "a value asked for alone and in a block is printed each time",
            {"--simulate", "voltage-b", "0201ff00", "3", "0201FF00"},
            0,
            "voltage-b 231.2 V\nvoltage-a 230.0 V\nvoltage-b 231.2 V\n"
            "voltage-c 229.5 V\nvoltage 230.0 V\nvoltage-a 230.0 V\n"
            "voltage-b 231.2 V\nvoltage-c 229.5 V\n",
            ""},
        ReaderCase{"demand and text values",
                   {"--simulate", "max-demand-forward", "meter-address"},
                   0,
                   "max-demand-forward 4.1250 kW at 2026-12-01 18:45\n"
                   "meter-address 000000000001\n",
                   ""},
        ReaderCase{"json with a block, demand and text",
                   {"--simulate", "--json", "0202FF00", "max-demand-forward",
                    "meter-address"},
                   0,
                   "{\"current-a\":{\"di\":\"02020100\",\"value\":5.000,"
                   "\"unit\":\"A\"},\"current-b\":{\"di\":\"02020200\","
                   "\"value\":4.800,\"unit\":\"A\"},\"current-c\":{\"di\":"
                   "\"02020300\",\"value\":5.200,\"unit\":\"A\"},"
                   "\"max-demand-forward\":{\"di\":\"01010000\",\"value\":"
                   "4.1250,\"unit\":\"kW\",\"time\":\"2026-12-01 18:45\"},"
                   "\"meter-address\":{\"di\":\"04000401\",\"value\":"
                   "\"000000000001\",\"unit\":\"\"}}\n",
                   ""},
        ReaderCase{
            "a 1997 meter by name and by identifier",
            {"--simulate", "--edition", "1997", "voltage-a", "B611", "power-a"},
            0,
            "voltage-a 230 V\nvoltage-a 230 V\npower-a 1.1270 kW\n",
            ""},
        ReaderCase{"a 1997 block prints each member",
                   {"--simulate", "--edition", "1997", "B61F"},
                   0,
                   "voltage-a 230 V\nvoltage-b 231 V\nvoltage-c 230 V\n",
                   ""},
        ReaderCase{
            "json of a 1997 meter with identifiers of 4 digits",
            {"--simulate", "--edition", "1997", "--json", "9010", "B62F",
             "max-demand-forward-time"},
            0,
            "{\"9010\":{\"di\":\"9010\",\"value\":12340.25,\"unit\":"
            "\"kWh\"},\"current-a\":{\"di\":\"B621\",\"value\":5.00,"
            "\"unit\":\"A\"},\"current-b\":{\"di\":\"B622\",\"value\":"
            "4.80,\"unit\":\"A\"},\"current-c\":{\"di\":\"B623\","
            "\"value\":5.20,\"unit\":\"A\"},\"max-demand-forward-time\":"
            "{\"di\":\"B010\",\"value\":\"12-01 18:45\",\"unit\":\"\"}}\n",
            ""},
        // The probe's wait set (not 500: that is the default's, and left
        // at it the wait derived from the speed, 41 ms, is less than a
        // simulator on a loaded machine may take to answer).
        ReaderCase{"scan",
                   {"--simulate", "--scan", "--timeout", "600"},
                   0,
                   "000000000001\n",
                   "dlt645-read: scan: 1 meter found, 2 exchanges"},
        ReaderCase{"scan in json",
                   {"--simulate", "--scan", "--json", "--timeout", "600"},
                   0,
                   "{\"address\":\"000000000001\"}\n",
                   "1 meter found"},
        ReaderCase{"scan of a three-phase meter for the gateway",
                   {"--simulate", "--scan", "--toml", "--timeout", "600"},
                   0,
                   "[[bus.meter]]\naddress = \"000000000001\"\nvalues = ["
                   "\"voltage-a\", \"voltage-b\", \"voltage-c\", "
                   "\"current-a\", \"current-b\", \"current-c\", "
                   "\"power-total\", \"power-a\", \"power-b\", \"power-c\", "
                   "\"power-factor-total\", \"power-factor-a\", "
                   "\"power-factor-b\", \"power-factor-c\", \"frequency\", "
                   "\"energy-combined\", \"energy-forward\", "
                   "\"energy-reverse\"]\n\n",
                   "1 meter found"},
        ReaderCase{"scan of a three-phase 1997 meter for the gateway",
                   {"--simulate", "--edition", "1997", "--scan", "--toml",
                    "--timeout", "600"},
                   0,
                   "[[bus.meter]]\naddress = \"000000000001\"\nedition = "
                   "\"1997\"\nvalues = [\"voltage-a\", \"voltage-b\", "
                   "\"voltage-c\", \"current-a\", \"current-b\", "
                   "\"current-c\", \"power-total\", \"power-a\", "
                   "\"power-b\", \"power-c\", \"power-factor-total\", "
                   "\"power-factor-a\", \"power-factor-b\", "
                   "\"power-factor-c\", \"energy-forward\", "
                   "\"energy-reverse\"]\n\n",
                   "1 meter found"},
        ReaderCase{"scan of a single-phase meter for the gateway",
                   {"--scan", "--toml", "--timeout", "300", "--retries", "0"},
                   0,
                   "[[bus.meter]]\naddress = \"000000000002\"\nvalues = ["
                   "\"voltage-a\", \"current-a\", \"power-total\", "
                   "\"power-a\", \"power-factor-total\", "
                   "\"power-factor-a\", \"frequency\", "
                   "\"energy-combined\", \"energy-forward\", "
                   "\"energy-reverse\"]\n\n",
                   "1 meter found",
                   {"-a", "000000000002", "--silent",
                    std::string(kPhasesBAndC) +
                        ",0201FF00,0202FF00,0203FF00,0206FF00"}},
        ReaderCase{"scan of a single-phase 1997 meter for the gateway",
                   {"--edition", "1997", "--scan", "--toml", "--timeout", "300",
                    "--retries", "0"},
                   0,
                   "[[bus.meter]]\naddress = \"000000000002\"\nedition = "
                   "\"1997\"\nvalues = [\"voltage-a\", \"current-a\", "
                   "\"power-total\", \"power-a\", \"power-factor-total\", "
                   "\"power-factor-a\", \"energy-forward\", "
                   "\"energy-reverse\"]\n\n",
                   "1 meter found",
                   {"-a", "000000000002/1997", "--silent",
                    std::string(kPhasesBAndC) + ",B61F,B62F,B63F,B65F"}},
        ReaderCase{
            "scan of a meter that answers none of the values",
            {"--scan", "--toml", "--timeout", "300", "--retries", "0"},
            1,
            "# [[bus.meter]]\n# address = \"000000000001\"\n"
            "# values = []\n\n",
            "000000000001 answered none of the values asked",
            {"--silent",
             "0201FF00,0202FF00,0203FF00,0206FF00,"
             "02800002,0000FF00,0001FF00,0002FF00",
             "--silent",
             std::string(kPhasesBAndC) + ",voltage-a,current-a,power-a,"
                                         "power-factor-a,power-total,"
                                         "power-factor-total,energy-combined,"
                                         "energy-forward,energy-reverse"}},
        ReaderCase{
            "scan of three meters, two with the same low byte",
            {"--scan", "--timeout", "20"},
            0,
            "000000000001\n000000000301\n000000000102\n",
            "replies to AAAAAAAAAA01 collided",
            {"-a", "000000000001", "-a", "000000000102", "-a", "000000000301"}},
        ReaderCase{"scan of two meters that refuse their address register, "
                   "to the two expected",
                   {"--scan", "--timeout", "300", "--expect", "2"},
                   0,
                   "000000000000\n000000000001\n",
                   "2 meters found, 5 exchanges",
                   {"-a", "000000000000", "-a", "000000000001", "--refuse",
                    "04000401"}},
        ReaderCase{"scan of a meter that answers late after another",
                   {"--scan", "--timeout", "800", "--expect", "2"},
                   0,
                   "000000000000\n000000000001\n",
                   "replies to AAAAAAAAAAAA collided",
                   {"-a", "000000000000", "-a", "000000000001", "--late",
                    "000000000001:100"}},
        ReaderCase{"scan finding fewer meters than expected",
                   {"--scan", "--timeout", "20", "--expect", "2"},
                   1,
                   "000000000001\n",
                   "1 meter found, 2 exchanges in",
                   {"-a", "000000000001"}},
        ReaderCase{"scan ended by a meter that answers every address",
                   {"--scan", "--timeout", "20"},
                   1,
                   "",
                   "scan: every address of AA0000000000 drew replies that "
                   "were not one meter's, down to the last byte: a meter "
                   "that answers every address? The search ends there, 0 "
                   "meters found\n",
                   {"-a", "000000000001", "-a", "000000000102", "--any-address",
                    "000000000001"}},
        ReaderCase{"scan of a line where no meter answers",
                   {"--scan", "--timeout", "20"},
                   1,
                   "",
                   "0 meters found, 1 exchanges",
                   {"--fault", "silence"}},
        ReaderCase{"scan without a line",
                   {"-d", "tcp://127.0.0.1:1", "--scan"},
                   1,
                   "",
                   "dlt645-read: tcp://127.0.0.1:1: I/O error: Connection "
                   "refused\n"},
        ReaderCase{"json",
                   {"--simulate", "--json", "energy", "power-factor"},
                   0,
                   "{\"energy\":{\"di\":\"00000000\",\"value\":12345.67,"
                   "\"unit\":\"kWh\"},\"power-factor\":{\"di\":\"02060100\","
                   "\"value\":0.980,\"unit\":\"\"}}\n",
                   ""},
        ReaderCase{"own address and speed",
                   {"--simulate", "-a", "000000000001", "-b", "9600", "2"},
                   0,
                   "current 5.000 A\n",
                   ""},
        ReaderCase{"odd parity",
                   {"--simulate", "--parity", "O", "3"},
                   0,
                   "voltage 230.0 V\n",
                   ""},
        ReaderCase{"a parity that is no parity",
                   {"--simulate", "--parity", "M", "3"},
                   2,
                   "",
                   "--parity takes E, O or N: M\n"},
        ReaderCase{"a parity as a word",
                   {"--simulate", "--parity", "even", "3"},
                   2,
                   "",
                   "--parity takes E, O or N: even\n"},
        ReaderCase{"a speed of the library beyond the old six",
                   {"--simulate", "-b", "19200", "6"},
                   0,
                   "frequency 50.00 Hz\n",
                   ""},
        ReaderCase{"a generous timeout",
                   {"--simulate", "--timeout", "5000", "3"},
                   0,
                   "voltage 230.0 V\n",
                   ""},
        ReaderCase{"trace",
                   {"--simulate", "--trace", "3"},
                   0,
                   "voltage 230.0 V\n",
                   kVoltageTrace},
        ReaderCase{"a device that cannot be opened",
                   {"-d", "/nonexistent/tty", "voltage", "frequency"},
                   1,
                   "voltage failed\nfrequency failed\n",
                   "dlt645-read: /nonexistent/tty: I/O error: No such file or "
                   "directory\n"},
        ReaderCase{"a meter that does not answer",
                   {"--simulate", "-a", "000000000002", "3"},
                   1,
                   "voltage failed\n",
                   "dlt645-read: voltage: timeout: no reply\n"},
        ReaderCase{
            "a short timeout",
            {"--simulate", "-a", "000000000002", "--timeout", "1", "frequency"},
            1,
            "frequency failed\n",
            "dlt645-read: frequency: timeout: no reply\n"},
        ReaderCase{"a refused connection",
                   {"-d", "tcp://127.0.0.1:1", "3"},
                   1,
                   "voltage failed\n",
                   "dlt645-read: tcp://127.0.0.1:1: I/O error: Connection "
                   "refused\n"},
        ReaderCase{"rs485 on a port without the mode",
                   {"--simulate", "--rs485", "3"},
                   1,
                   "voltage failed\n",
                   ": RS-485 mode not supported by the port\n"},
        ReaderCase{"json with a device that cannot be opened",
                   {"-d", "/nonexistent/tty", "--json", "3"},
                   1,
                   "{\"voltage\":{\"di\":\"02010100\",\"error\":\"I/O error: "
                   "No such file or directory\"}}\n",
                   "No such file or directory"},
        ReaderCase{"json with a meter that does not answer",
                   {"--simulate", "--json", "-a", "000000000002", "6", "3"},
                   1,
                   "{\"frequency\":{\"di\":\"02800002\",\"error\":\"timeout: "
                   "no reply\"},\"voltage\":{\"di\":\"02010100\",\"error\":"
                   "\"timeout: no reply\"}}\n",
                   "dlt645-read: frequency: timeout: no reply\n"},
        ReaderCase{
            "json keeps the error byte of an abnormal reply",
            {"-a", "000000000001", "--json", "02010100"},
            1,
            "{\"02010100\":{\"di\":\"02010100\",\"error\":\"abnormal "
            "reply: no requested data (error byte 0x02)\",\"meter_error\":"
            "2}}\n",
            "dlt645-read: 02010100: abnormal reply: no requested data "
            "(error byte 0x02)\n",
            {"--fault", "abnormal"}},
        ReaderCase{
            "a refused block in text and json",
            {"0201FF00", "--json", "0202FF00"},
            1,
            "{\"0201FF00\":{\"di\":\"0201FF00\",\"error\":\"abnormal "
            "reply: no requested data (error byte 0x02)\",\"meter_error\":"
            "2},\"0202FF00\":{\"di\":\"0202FF00\",\"error\":\"abnormal "
            "reply: no requested data (error byte 0x02)\",\"meter_error\":"
            "2}}\n",
            "dlt645-read: 0201FF00: abnormal reply",
            {"--refuse-blocks"}},
        ReaderCase{"a refused block in text",
                   {"0201FF00", "frequency"},
                   1,
                   "0201FF00 failed\nfrequency 50.00 Hz\n",
                   "dlt645-read: 0201FF00: abnormal reply: no requested data "
                   "(error byte 0x02)\n",
                   {"--refuse-blocks"}},
        ReaderCase{"junk before each reply",
                   {"voltage-a", "frequency"},
                   0,
                   "voltage-a 230.0 V\nfrequency 50.00 Hz\n",
                   "",
                   {"--fault", "junk"}},
        // At 55 bit/s the request takes the line 4 s and the reply 4.4 s
        // more, each byte well within the gap: --timeout sets the wait for
        // the first byte, not a bound of the whole (7.5 s) that cuts it.
        ReaderCase{"a slow lawful reply with --timeout",
                   {"-a", "000000000001", "--timeout", "5000", "--retries", "0",
                    "voltage-a"},
                   0,
                   "voltage-a 230.0 V\n",
                   "",
                   {"--baud", "55"}},
        ReaderCase{"a reply with a wrong end code",
                   {"-a", "000000000001", "--timeout", "100", "voltage-a"},
                   1,
                   "voltage-a failed\n",
                   "dlt645-read: voltage-a: bad frame\n",
                   {"--fault", "bad-end"}},
        ReaderCase{"a meter silent on one value of three",
                   {"--timeout", "100", "voltage-a", "current-a", "frequency"},
                   1,
                   "voltage-a 230.0 V\ncurrent-a failed\nfrequency 50.00 Hz\n",
                   "dlt645-read: current-a: timeout: no reply\n",
                   {"--silent", "current-a"}},
        ReaderCase{"the wildcard on a bus of two meters: their replies collide",
                   {"--timeout", "100", "frequency"},
                   1,
                   "frequency failed\n",
                   "more than one meter answers the wildcard address (check "
                   "sum error): give the meter's address with -a (--scan "
                   "finds them)\n",
                   {"-a", "000000000001", "-a", "000000000002"}},
        // Read by the wildcard, their voltage replies AND into a frame with
        // a right check sum and 131.0 V, which neither meter holds.
        ReaderCase{"two meters whose replies to the wildcard would AND into "
                   "a good frame",
                   {"voltage-a"},
                   1,
                   "voltage-a failed\n",
                   "more than one meter answers the wildcard address (check "
                   "sum error): give the meter's address with -a",
                   {"-a", "000000000001", "-a", "000000000003", "--set",
                    "000000000001:voltage-a=231.0", "--set",
                    "000000000003:voltage-a=331.0"}},
        ReaderCase{"a second meter answering the wildcard late",
                   {"--timeout", "800", "voltage-a"},
                   1,
                   "voltage-a failed\n",
                   "more than one meter answers the wildcard address "
                   "(replies of several meters collided): give the meter's "
                   "address with -a (--scan finds them)\n",
                   {"-a", "000000000001", "-a", "000000000002", "--late",
                    "000000000002:100"}},
        ReaderCase{"a host that does not resolve",
                   {"-d", "tcp://a..b:4001", "3"},
                   2,
                   "",
                   "dlt645-read: tcp://a..b:4001: host name not resolved\n"},
        ReaderCase{"scan with a host that does not resolve",
                   {"-d", "tcp://a..b:4001", "--scan"},
                   2,
                   "",
                   "dlt645-read: tcp://a..b:4001: host name not resolved\n"},
        ReaderCase{
            "a serial server without a port",
            {"-d", "tcp://127.0.0.1", "--json", "3"},
            2,
            "",
            "dlt645-read: tcp://127.0.0.1: missing or impossible port\n"},
        ReaderCase{"scan with an impossible port",
                   {"-d", "tcp://127.0.0.1:99999", "--scan"},
                   2,
                   "",
                   "dlt645-read: tcp://127.0.0.1:99999: missing or impossible "
                   "port\n"},
        ReaderCase{
            "a serial server text that is not HOST:PORT",
            {"-d", "tcp://[::1", "3"},
            2,
            "",
            "dlt645-read: tcp://[::1: bad argument: not tcp://HOST:PORT\n"},
        ReaderCase{"no arguments", {}, 2, "", "no item to read"},
        ReaderCase{"no item", {"--simulate"}, 2, "", "no item to read"},
        ReaderCase{"no device", {"3"}, 2, "", "no device"},
        ReaderCase{"device and simulate",
                   {"-d", "/dev/null", "--simulate", "3"},
                   2,
                   "",
                   "exclude each other"},
        ReaderCase{
            "unknown item", {"--simulate", "8"}, 2, "", "unknown item: 8"},
        ReaderCase{"unknown item name",
                   {"--simulate", "watts"},
                   2,
                   "",
                   "unknown item: watts"},
        ReaderCase{"identifier not hexadecimal",
                   {"--simulate", "0201010G"},
                   2,
                   "",
                   "unknown item: 0201010G"},
        ReaderCase{"identifier too short",
                   {"--simulate", "020101"},
                   2,
                   "",
                   "unknown item: 020101"},
        ReaderCase{"identifier outside the dictionary",
                   {"--simulate", "02990000"},
                   2,
                   "",
                   "no such identifier in the dictionary: 02990000"},
        ReaderCase{"short address",
                   {"--simulate", "-a", "12345", "3"},
                   2,
                   "",
                   "12 hexadecimal digits"},
        ReaderCase{"address not hexadecimal",
                   {"--simulate", "-a", "00000000000G", "3"},
                   2,
                   "",
                   "12 hexadecimal digits"},
        ReaderCase{"the broadcast address",
                   {"--simulate", "-a", "999999999999", "3"},
                   2,
                   "",
                   "the broadcast address, which no meter answers: "
                   "999999999999\n"},
        ReaderCase{"an address byte neither decimal nor AA",
                   {"-d", "/nonexistent/tty", "-a", "0000001234AB", "3"},
                   2,
                   "",
                   "each byte of the address must be decimal or AA: "
                   "0000001234AB\n"},
        ReaderCase{"an abbreviated address",
                   {"--simulate", "-a", "AAAAAAAAAA01", "3"},
                   0,
                   "voltage 230.0 V\n",
                   ""},
        ReaderCase{"unsupported speed",
                   {"--simulate", "-b", "14400", "3"},
                   2,
                   "",
                   "unsupported speed: 14400"},
        ReaderCase{"speed not a number",
                   {"--simulate", "-b", "fast", "3"},
                   2,
                   "",
                   "unsupported speed"},
        ReaderCase{"zero timeout",
                   {"--simulate", "--timeout", "0", "3"},
                   2,
                   "",
                   "--timeout takes milliseconds"},
        ReaderCase{"timeout too long",
                   {"--simulate", "--timeout", "60001", "3"},
                   2,
                   "",
                   "--timeout takes milliseconds"},
        ReaderCase{"timeout not a number",
                   {"--simulate", "--timeout", "1s", "3"},
                   2,
                   "",
                   "--timeout takes milliseconds"},
        ReaderCase{"zero period",
                   {"--simulate", "--every", "0", "3"},
                   2,
                   "",
                   "--every"},
        ReaderCase{"scan with an item",
                   {"--simulate", "--scan", "3"},
                   2,
                   "",
                   "--scan takes no item"},
        ReaderCase{"list with an item", {"--list", "3"}, 2, "", "--list"},
        ReaderCase{"an edition that is none",
                   {"--simulate", "--edition", "2001", "3"},
                   2,
                   "",
                   "--edition takes 1997 or 2007: 2001\n"},
        ReaderCase{"a seven item number with the 1997 edition",
                   {"--simulate", "--edition", "1997", "3"},
                   2,
                   "",
                   "the seven items (1-7, all) are of the 2007 edition: 3; "
                   "with --edition 1997, name the values"},
        ReaderCase{"all with the 1997 edition",
                   {"--simulate", "--edition", "1997", "all"},
                   2,
                   "",
                   "the seven items (1-7, all) are of the 2007 edition: all"},
        ReaderCase{"an identifier of 2007 with the 1997 edition",
                   {"--simulate", "--edition", "1997", "02010100"},
                   2,
                   "",
                   "a 1997 identifier has 4 hex digits (8 without --edition "
                   "1997): 02010100\n"},
        ReaderCase{"an identifier of 1997 without the 1997 edition",
                   {"--simulate", "B611"},
                   2,
                   "",
                   "a 2007 identifier has 8 hex digits (4 with --edition "
                   "1997): B611\n"},
        ReaderCase{"an identifier of neither width",
                   {"--simulate", "--edition", "1997", "B6111"},
                   2,
                   "",
                   "unknown item: B6111; a 1997 identifier has 4 hex digits (8 "
                   "without --edition 1997)\n"},
        ReaderCase{"a pause too long",
                   {"--simulate", "--pause", "10001", "3"},
                   2,
                   "",
                   "--pause takes milliseconds, 0 to 10000: 10001\n"},
        ReaderCase{"a negative pause",
                   {"--simulate", "--pause", "-1", "3"},
                   2,
                   "",
                   "--pause takes milliseconds, 0 to 10000: -1\n"},
        ReaderCase{"too many retries",
                   {"--simulate", "--retries", "6", "3"},
                   2,
                   "",
                   "--retries takes a count from 0 to 5: 6\n"},
        ReaderCase{"wait without listen",
                   {"--simulate", "--wait", "5", "3"},
                   2,
                   "",
                   "--wait goes with -d listen://HOST:PORT\n"},
        ReaderCase{"registration without listen",
                   {"-d", "tcp://127.0.0.1:1", "--registration", "DTU-7", "3"},
                   2,
                   "",
                   "--registration goes with -d listen://HOST:PORT\n"},
        ReaderCase{"heartbeat without listen",
                   {"-d", "/dev/null", "--heartbeat", "PING", "3"},
                   2,
                   "",
                   "--heartbeat goes with -d listen://HOST:PORT\n"},
        ReaderCase{"a wait too long",
                   {"-d", "listen://127.0.0.1:1", "--wait", "3601", "3"},
                   2,
                   "",
                   "--wait takes seconds, 0 to 3600: 3601\n"},
        ReaderCase{"a registration too long",
                   {"-d", "listen://127.0.0.1:1", "--registration",
                    std::string(65, 'R'), "3"},
                   2,
                   "",
                   "--registration refused (at most 64 bytes)"},
        ReaderCase{"set-time with an item",
                   {"--simulate", "--set-time", "3"},
                   2,
                   "",
                   "--set-time takes no item\n"},
        ReaderCase{"set-time with an address",
                   {"--simulate", "--set-time", "-a", "000000000001"},
                   2,
                   "",
                   "--set-time goes to every meter (999999999999): it takes "
                   "no address\n"},
        ReaderCase{"set-time with every",
                   {"--simulate", "--set-time", "--every", "10"},
                   2,
                   "",
                   "--set-time and --every exclude each other\n"},
        ReaderCase{"set-time with clock",
                   {"--simulate", "--set-time", "--clock"},
                   2,
                   "",
                   "--set-time and --clock exclude each other\n"},
        ReaderCase{"scan with clock",
                   {"--simulate", "--scan", "--clock"},
                   2,
                   "",
                   "--scan and --clock exclude each other\n"},
        ReaderCase{"unknown option",
                   {"--simulate", "--bogus", "3"},
                   2,
                   "",
                   "unknown option"},
        ReaderCase{"option without its argument",
                   {"--simulate", "3", "-d"},
                   2,
                   "",
                   "missing argument"},
        ReaderCase{"help", {"--help"}, 0, nullptr, ""},
        ReaderCase{"version",
                   {"--version"},
                   0,
                   "dlt645-read " DLT645_VERSION "\n",
                   ""}),
    ByWhat());

// The word list is kept by hand: an option added to the reader is covered only once its word is
// added here. The search is for a plain substring of the whole help text, so it shows that a word
// occurs, not that it is explained.
TEST(Reader, HelpNamesEveryOption) {
  RunResult r = RunTool({kRead, "--help"});
  for (const char* word : {"--device",       "tcp://",     "--simulate",
                           "--address",      "--baud",     "--parity",
                           "--json",         "--every",    "--timeout",
                           "--rs485",        "--trace",    "--list",
                           "--scan",         "--help",     "--version",
                           "reactive-power", "all",        "--edition",
                           "--pause",        "--retries",  "--clock",
                           "--set-time",     "listen://",  "--wait",
                           "--registration", "--heartbeat"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // The usage summary fits a terminal.
  const std::string usage = r.out.substr(0, r.out.find("\n\n"));
  // Walks the summary line by line, with `to` at the line's end and the next line starting one
  // past it. The last line has no newline after it, so find returns npos and min turns that into
  // the size. For "ab\ncd" the spans are 0 to 2 and 3 to 5, and then `from` is 6 and the loop
  // ends.
  for (size_t from = 0, to; from < usage.size(); from = to + 1) {
    to = std::min(usage.find('\n', from), usage.size());
    // The newline is not counted, so a line of exactly 80 bytes passes. The line itself is shown
    // on failure, as the span alone would not tell which option is too wide.
    EXPECT_LE(to - from, 80u) << usage.substr(from, to - from);
  }
}

// Where the table looks for a part of the message, this compares standard error as a whole. That
// is what shows the error to be a single line followed by the pointer to the help, with no library
// message or second complaint in between.
TEST(Reader, UsageErrorIsOneLineAndAPointerToHelp) {
  // The cases are the arguments and the reason expected after the program's name. The first has no
  // arguments at all, so the lack of an item is reported there, and the second has an item, which
  // brings out the missing device.
  for (const auto& [args, why] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "no item to read"},
           {{"3"}, "no device: give -d DEVICE or --simulate"},
           {{"--simulate", "foo"}, "unknown item: foo"},
           {{"--simulate", "--bogus", "3"},
            "unknown option or missing argument: --bogus"}}) {
    std::vector<std::string> argv = {kRead};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dlt645-read: " + why +
                         "\nTry 'dlt645-read --help' for more information.\n");
  }
  // Help that was asked for is a result and not an error, so it goes to standard output and starts
  // with the usage line.
  EXPECT_EQ(RunTool({kRead, "--help"}).out.rfind("usage: dlt645-read", 0), 0u);
}

// The identifiers of the read requests in a --trace, with the line
// offset: "33 34 34 35" for 02010100.
std::vector<std::string> Asked(const std::string& trace) {
  // Only read requests with a four-byte identifier match: control code 11 hex and length 04 after
  // the six address bytes. A read-address request has 13 and 00 in that place and is passed over,
  // as are the RX lines. The group of 11 characters is four bytes of two digits with three spaces
  // between. They are sent low byte first with 33 hex added, so 02010100 goes out as 00 01 01 02
  // and reads 33 34 34 35.
  const std::regex tx(
      "TX FE FE FE FE 68 (?:[0-9A-F]{2} ){6}68 11 04 "
      "([0-9A-F ]{11}) [0-9A-F]{2} 16\n");
  std::vector<std::string> asked;
  // The expression is a named object because the iterators keep a pointer to it. Matches are
  // collected in the order of the trace, so the tests that compare the result check the order of
  // the requests as well as their number.
  for (std::sregex_iterator m(trace.begin(), trace.end(), tx), end; m != end;
       ++m)
    asked.push_back((*m)[1]);
  return asked;
}

// Three voltages asked for apart from each other, with a current among them, must cost one request
// for the voltage block, and the single current a request for itself. The output still has to
// follow the order of the arguments, which shows that the block's members are sorted back to where
// they were asked for.
TEST(Reader, ValuesOfOneBlockTakeOneExchange) {
  SKIP_UNLESS_SIMULATOR_STARTS();
  // The trace goes to standard error and the values to standard output, so one run gives both the
  // requests and the result. In the block's identifier 0201FF00 the byte FF plus 33 hex wraps
  // round to 32, hence the 33 32 34 35 expected below.
  RunResult r = RunTool({kRead, "--simulate", "--trace", "voltage-a",
                         "current-a", "voltage-c", "voltage-b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "voltage-a 230.0 V\ncurrent-a 5.000 A\nvoltage-c 229.5 V\n"
            "voltage-b 231.2 V\n");
  // 0201FF00 for the voltages, 02020100 alone.
  EXPECT_EQ(Asked(r.err),
            (std::vector<std::string>{"33 32 34 35", "33 34 35 35"}))
      << r.err;
}

TEST(Reader, AValueAskedAgainIsReadOnce) {
  SKIP_UNLESS_SIMULATOR_STARTS();
  // Each case pairs the arguments with the identifiers that may go out, written as Asked returns
  // them. In the last one, 0202FF00 becomes 33 32 35 35 and already brings current-c, while
  // frequency, 02800002, becomes 35 33 B3 35 and serves for item 6 too. So four arguments make two
  // requests.
  struct {
    std::vector<std::string> items;
    std::vector<std::string> asked;
  } cases[] = {
      // power-a under three names: 02030100 alone.
      {{"power", "power-a", "4", "02030100"}, {"33 34 36 35"}},
      // A block twice and its members alone: the block once.
      {{"voltage-b", "0201ff00", "3", "0201FF00"}, {"33 32 34 35"}},
      // The members the block brought, and frequency in a list read.
      {{"0202FF00", "frequency", "current-c", "6"},
       {"33 32 35 35", "35 33 B3 35"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kRead, "--simulate", "--trace"};
    argv.insert(argv.end(), c.items.begin(), c.items.end());
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole list is compared, so an additional request fails the case just as a missing one
    // does. The first argument names the case, and the trace shows what was really sent.
    EXPECT_EQ(Asked(r.err), c.asked) << c.items[0] << "\n" << r.err;
  }
}

// The texts are pieces of regular expressions, not literal lines. A space followed by a plus
// allows for any column width, and the dots of the formats are escaped so that they match only a
// dot. The last entries take either an arrow or an equals sign between an item and its name.
TEST(Reader, ListShowsTheDictionaryAndTheSevenItems) {
  RunResult r = RunTool({kRead, "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* line :
       {"voltage-b +02010200 +XXX\\.X +V", "power-a +02030100 +XX\\.XXXX +kW",
        "energy-forward-t2 +00010200 +XXXXXX\\.XX +kWh",
        "power-factor-total +02060000 +X\\.XXX", "date +04000101 +YYMMDDWW",
        "max-demand-forward +01010000 +XX\\.XXXX YYMMDDhhmm +kW",
        "1 energy +(->|=) energy-combined", "4 power +(->|=) power-a",
        "7 reactive-power +(->|=) reactive-power-a"}) {
    // The piece is tied to a whole line by the line break on either side. Without that, the entry
    // for power-a could also be satisfied by the end of a longer name such as reactive-power-a,
    // and a unit by the start of a longer one.
    const std::regex re(std::string("(^|\\n)") + line + "\\n");
    EXPECT_TRUE(std::regex_search(r.out, re)) << line;
  }
}

TEST(Reader, EveryRepeatsWithATimeStampUntilInterrupted) {
  SKIP_UNLESS_SIMULATOR_STARTS();
  // The whole run is made once in text and once in JSON, because the time stamp sits in different
  // places: in front of the line, or as the first key of the object.
  for (bool json : {false, true}) {
    std::vector<std::string> argv = {kRead, "--simulate", "--every", "0.2"};
    if (json) argv.push_back("--json");
    argv.push_back("frequency");
    // Started as a Child and not through RunTool, because with --every the reader goes on by
    // itself and there would be no end to wait for.
    Child reader(argv);
    std::vector<std::string> lines;
    // Three lines are the evidence of repetition; a reader that ignored --every would deliver a
    // single one. With a period of 0.2 s this adds well under a second of pauses.
    for (int i = 0; i < 3; ++i) lines.push_back(reader.ReadLine());
    // An interrupt is the ordinary way to end --every, so it must count as success. A reader that
    // simply died of the signal would not have ended with a normal status 0.
    EXPECT_EQ(reader.Stop(SIGINT), 0);
    // The stamp has milliseconds and ends in Z, so it is in UTC whatever the zone of the machine.
    // regex_match has to cover the line from end to end, which means that nothing may stand before
    // the stamp or after the value.
    const std::regex stamped(
        json ? "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{"
               "3}Z\","
               "\"frequency\":\\{\"di\":\"02800002\",\"value\":50\\.00,"
               "\"unit\":\"Hz\"\\}\\}"
             : "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z frequency "
               "50\\.00 Hz");
    for (const std::string& line : lines)
      EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
}

// --simulate runs dlt645-sim as a child: however the reader ends, the
// simulator ends with it. The test process takes the orphans of its
// descendants (a subreaper), so a simulator left behind would stay its child.
class SimulatorEndsWithTheReader : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Comes first, so that nothing is changed in the process when the test is skipped. A skip in
    // SetUp keeps the test body from running, but TearDown is still called; clearing an attribute
    // that was not set does no harm.
    SKIP_UNLESS_SIMULATOR_STARTS();
    // This must hold for the tests to mean anything. Without it an orphaned simulator would pass
    // to another process, waitpid would report that no children are left, and the test would
    // succeed without having looked at the simulator at all.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  // The attribute belongs to the whole test process, so it is taken back here. Left set, the
  // process would go on adopting the orphans of programs started by later tests.
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Whether every descendant left has ended (and is reaped) within a wide
  // margin: a simulator still running after it fails.
  static bool NoneLeft() {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid has three outcomes here. A positive result is a child just reaped, and the loop asks
    // again at once for the next. Zero means that children exist but still run, so it sleeps 20
    // ms. An error with ECHILD means that none are left, the only way to succeed; another error,
    // such as an interrupted call, leads to another try.
    while (std::chrono::steady_clock::now() < until) {
      // The -1 takes any child of the test process, not just adopted ones. A Child that a test
      // still needed would have its exit status taken away here, so the programs started directly
      // must have been waited for before this is called.
      const pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid == 0) usleep(20000);
    }
    return false;
  }
};

// 0: the reader exits by itself, the signal otherwise.
TEST_P(SimulatorEndsWithTheReader, SuccessFailureOrSignal) {
  const int sig = GetParam();
  // The case 0 covers both ways in which the reader ends by itself, since cleaning up after a
  // success does not show that the path of a failed reading does it too. The failure is kept short
  // by a wait of 50 ms and no retries.
  if (sig == 0) {
    EXPECT_EQ(RunTool({kRead, "--simulate", "3"}).status, 0);
    // No meter of that address: every reading fails.
    EXPECT_EQ(RunTool({kRead, "--simulate", "-a", "000000000009", "--timeout",
                       "50", "--retries", "0", "3"})
                  .status,
              1);
  } else {
    // The reader repeats, so it is sure to be at work when the signal comes and not already on its
    // way out.
    Child reader({kRead, "--simulate", "--every", "0.1", "3"});
    // The first line shows that the simulator is up and has answered. A signal sent before that
    // might meet a reader that had not started it yet, and the test would find nothing left behind
    // for the wrong reason.
    EXPECT_NE(reader.ReadLine(), "");
    // The status is not compared, because it depends on the signal: the reader can handle SIGINT
    // and SIGTERM but has no say in SIGKILL. What counts is the check below.
    reader.Stop(sig);
  }
  // Stands after the block in which the reader lives, so that the reader itself has been dealt
  // with and only what it left behind is waited for.
  EXPECT_TRUE(NoneLeft()) << "a simulator outlived dlt645-read";
}

// SIGKILL is the hard case. It cannot be caught, so no code of the reader runs any more and the
// simulator's end cannot depend on the reader stopping it.
INSTANTIATE_TEST_SUITE_P(Reader, SimulatorEndsWithTheReader,
                         testing::Values(0, SIGTERM, SIGINT, SIGKILL));

// dlt645-sim on a TCP port of 127.0.0.1 with `args`; its line (tcp://...).
struct SimLine {
  // With `quiet` false the simulator writes its log of frames to standard error, which
  // RequestTimes needs. The caller's arguments come after the fixed ones, so they add meters and
  // faults to a simulator that is already set to listen on a port of the kernel's choice.
  explicit SimLine(std::vector<std::string> args, bool quiet = true) {
    std::vector<std::string> argv = {kSim, "--listen", "127.0.0.1:0"};
    if (quiet) argv.push_back("--quiet");
    argv.insert(argv.end(), args.begin(), args.end());
    sim = std::make_unique<Child>(argv);
    // Taking this line in the constructor means that a SimLine can be used as soon as it exists:
    // the line holds the chosen port, which is not known until the simulator listens.
    url = sim->ReadLine();
  }
  // Owned here, so the simulator is held as long as the SimLine. Tests use this in two ways: one
  // object across several runs where the meter must remember something, and a new one per run
  // where it must start afresh.
  std::unique_ptr<Child> sim;
  std::string url;
};

// A reader's run on `line` with `args`.
RunResult ReadFrom(const SimLine& line, std::vector<std::string> args) {
  // Only the device is fixed. Unless `args` has an -a, the reader has no meter address and turns
  // to the wildcard, which suits a line with one meter and costs an exchange that Requests and
  // RequestTimes would count.
  std::vector<std::string> argv = {kRead, "-d", line.url};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

// How many requests a --trace shows (any edition, any address).
int Requests(const std::string& trace) {
  // Looks just at the start of each TX line and not at the frame, so a repeated request, a
  // read-address request and a request of either edition count alike. This differs from Asked,
  // which picks out one kind of frame.
  const std::regex tx("(^|\n)TX ");
  return int(std::distance(std::sregex_iterator(trace.begin(), trace.end(), tx),
                           std::sregex_iterator()));
}

TEST(Reader, ListOfThe1997Edition) {
  RunResult r = RunTool({kRead, "--list", "--edition", "1997"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // In this edition voltage-a has the format XXX, whole volts, where the other one lists XXX.X.
  // That is why the 1997 readings in these tests show 230 V and not 230.0 V.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("(^|\n)voltage-a +B611 +XXX +V\n")))
      << r.out;
  // Every identifier in 4 digits; the seven items are 2007's only.
  EXPECT_FALSE(std::regex_search(r.out, std::regex(" [0-9A-F]{8} "))) << r.out;
  EXPECT_EQ(r.out.find("seven items"), std::string::npos) << r.out;
}

TEST(Reader, MixedLineEachMeterReadInItsEdition) {
  // The suffix /1997 sets the edition of that meter alone; the second one has none and answers in
  // the 2007 edition. Both hang on the same line, so each also sees the requests meant for the
  // other edition.
  SimLine line({"-a", "000000000003/1997", "-a", "000000000001"});
  ASSERT_EQ(line.url.rfind("tcp://127.0.0.1:", 0), 0u) << line.url;
  // The first two cases read each meter in its own edition, by name and by identifier. The other
  // two use the right address with the wrong edition, where silence is the expected result, so
  // they get a wait of 100 ms and no retries to keep that silence short.
  struct {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"-a", "000000000003", "--edition", "1997", "voltage-a", "B611"},
       0,
       "voltage-a 230 V\nvoltage-a 230 V\n"},
      {{"-a", "000000000001", "voltage-a", "02010100"},
       0,
       "voltage-a 230.0 V\nvoltage-a 230.0 V\n"},
      // Each meter ignores the other edition's request.
      {{"-a", "000000000003", "--timeout", "100", "--retries", "0",
        "voltage-a"},
       1,
       "voltage-a failed\n"},
      {{"-a", "000000000001", "--edition", "1997", "--timeout", "100",
        "--retries", "0", "voltage-a"},
       1,
       "voltage-a failed\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ReadFrom(line, c.args);
    // The second argument of each case is the meter's address, which serves to name the case when
    // it fails.
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
}

TEST(Reader, RetriesRecoverALostRequest) {
  // With this seed the meter drops the first request and answers the
  // second.
  const std::vector<std::string> sim = {"--fault", "silence", "--fault-rate",
                                        "0.5",     "--seed",  "2"};
  // The columns are the retries allowed, the exit status, the output and the number of requests
  // sent. With 0 retries the dropped request is final. With 1 the second request is answered, and
  // exactly two must have gone out, so a retry that was not needed would be noticed as well.
  for (const auto& [retries, status, out, sent] :
       std::vector<std::tuple<std::string, int, std::string, int>>{
           {"0", 1, "voltage-a failed\n", 1},
           {"1", 0, "voltage-a 230.0 V\n", 2}}) {
    // A new simulator for each run, because the seed fixes the sequence of drops from its start.
    // On a shared one the second run would carry on in that sequence and no longer begin with the
    // dropped request.
    SimLine line(sim);
    // The address is given so that the first frame is the read itself. Otherwise the request that
    // learns the address would be the one dropped, and the counts expected above would not hold.
    RunResult r =
        ReadFrom(line, {"-a", "000000000001", "--timeout", "100", "--retries",
                        retries, "--trace", "voltage-a"});
    EXPECT_EQ(r.status, status) << retries << "\n" << r.err;
    EXPECT_EQ(r.out, out) << retries;
    EXPECT_EQ(Requests(r.err), sent) << retries << "\n" << r.err;
  }
}

// The times of the requests the simulator logged, in seconds.
std::vector<double> RequestTimes(const std::string& log) {
  // The log is written from the meter's side, so RX marks what the simulator received, which is
  // the reader's request. In the reader's own trace the same frames are marked TX.
  const std::regex rx(
      "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)(\\.\\d+)Z RX ");
  std::vector<double> times;
  for (std::sregex_iterator m(log.begin(), log.end(), rx), end; m != end; ++m) {
    // Cleared first, so that the fields not set below are zero. The struct counts years from 1900
    // and months from 0, so month 03 in the log becomes 2.
    tm t = {};
    t.tm_year = std::stoi((*m)[1]) - 1900;
    t.tm_mon = std::stoi((*m)[2]) - 1;
    t.tm_mday = std::stoi((*m)[3]);
    t.tm_hour = std::stoi((*m)[4]);
    t.tm_min = std::stoi((*m)[5]);
    t.tm_sec = std::stoi((*m)[6]);
    // timegm reads the fields as UTC, as the Z in the log demands; mktime would apply the
    // machine's zone and could fall into a change of the clocks. The fraction is matched with its
    // dot, so ".250" converts to 0.25 and is simply added.
    times.push_back(double(timegm(&t)) + std::stod((*m)[7]));
  }
  return times;
}

TEST(Reader, PauseKeepsTheLineQuietBeforeEachRequest) {
  // A slow meter: it drops a request that comes within 500 ms of its last
  // reply. Two requests: voltage-a and frequency share no block.
  constexpr int kPauseMs = 800;
  // Sets the limit that both halves of the test work against: the first sends its second request
  // inside those 500 ms, the other waits 800 ms and stays clear of them.
  const std::vector<std::string> sim = {"--min-pause", "500"};
  {
    // The counter-check: with no pause the second request comes too early and is dropped. It shows
    // that the simulated meter really insists on its quiet time, without which the success below
    // would say nothing about --pause. Retries are off, as a later repeat could get through and
    // hide the drop.
    SimLine line(sim);
    RunResult r =
        ReadFrom(line, {"-a", "000000000001", "--pause", "0", "--retries", "0",
                        "--timeout", "100", "voltage-a", "frequency"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "voltage-a 230.0 V\nfrequency failed\n");
  }
  // A new simulator, this time not quiet, because the times of the requests are taken from its
  // log. It also has no earlier reply of its own from which the quiet time could be counted.
  SimLine line(sim, false);
  RunResult r =
      ReadFrom(line, {"-a", "000000000001", "--pause", std::to_string(kPauseMs),
                      "--retries", "0", "voltage-a", "frequency"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "voltage-a 230.0 V\nfrequency 50.00 Hz\n");
  // Ended before its log is used, so that the text parsed and the text shown on failure are the
  // same and no longer growing.
  line.sim->Stop(SIGTERM);
  const std::vector<double> times = RequestTimes(line.sim->err());
  // Ends the test if the count is wrong, since the next step uses times[1]. Two is right because
  // the address was given; learning it would have added a third request in front. The gap must
  // then be at least 800 less 50, or 750 ms, still well above the 500 ms that the meter asks for.
  ASSERT_EQ(times.size(), 2u) << line.sim->err();
  // At least the pause (the reply's own time comes on top); the margin
  // covers the clocks' grain only.
  EXPECT_GE(times[1] - times[0], (kPauseMs - 50) / 1000.0);
}

// A reader waiting for a DTU: started, and once it says it waits.
std::unique_ptr<Child> AwaitDtu(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kRead};
  argv.insert(argv.end(), args.begin(), args.end());
  auto reader = std::make_unique<Child>(argv);
  // Looks for the message up to 100 times, calling ReadLine with a short limit only to let time
  // pass between two looks; a line it may return is dropped. The loop also ends without the
  // message having come, so the caller has to check for it before it relies on a listening reader.
  for (int i = 0; i < 100 && reader->err().find("waiting for a DTU on") ==
                                 std::string::npos;
       ++i)
    reader->ReadLine(100);
  return reader;
}

TEST(Reader, ReadsThroughADtuThatDialsIn) {
  // The port has to be known beforehand, unlike with a simulator that listens: the reader is told
  // to listen on it and the simulator to dial it, and both get the same text in `where`.
  const int port = raw_line::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The reader is started first, so that the simulator finds somebody listening. The period of 1.3
  // s is chosen against the heartbeat of 1 s: with rounds at about 0, 1.3 and 2.6 s, the
  // heartbeats at 1 and 2 s fall between them. With equal periods they could coincide with the
  // requests.
  std::unique_ptr<Child> reader =
      AwaitDtu({"-d", "listen://" + where, "--wait", "20", "--registration",
                "DTU-7", "--heartbeat", "PING", "--every", "1.3", "voltage-a"});
  ASSERT_NE(reader->err().find("dlt645-read: waiting for a DTU on " + where),
            std::string::npos)
      << reader->err();
  // Matched against whole lines, so bytes of a registration or heartbeat that slipped into the
  // output or spoiled a value would fail the round.
  const std::regex value("\\S+Z voltage-a 230\\.0 V");
  {
    // Registers with the same text and sends the same heartbeat that the reader was told to
    // expect. It lives in a block of its own because the second half of the test needs this DTU
    // gone before another one dials in.
    Child dtu({kSim, "--quiet", "--connect", where, "--registration", "DTU-7",
               "--heartbeat", "PING", "--heartbeat-every", "1"});
    // Rounds through the DTU, a heartbeat between each two.
    for (int i = 0; i < 3; ++i) {
      const std::string line = reader->ReadLine(10000);
      EXPECT_TRUE(std::regex_match(line, value)) << line << reader->err();
    }
    EXPECT_NE(reader->err().find("dlt645-read: DTU connected from 127.0.0.1:"),
              std::string::npos)
        << reader->err();
    EXPECT_EQ(dtu.Stop(SIGTERM), 0);
  }
  // The DTU gone, a round fails and the next one waits for a DTU again.
  const size_t waited = reader->err().rfind("waiting for a DTU");
  // rfind gives the place of the last such message, so it changes as soon as the reader writes
  // another one; no count is needed. The lines read meanwhile belong to rounds that failed without
  // a DTU and are dropped.
  for (int i = 0; i < 100 && reader->err().rfind("waiting for a DTU") == waited;
       ++i)
    reader->ReadLine(100);
  ASSERT_NE(reader->err().rfind("waiting for a DTU"), waited) << reader->err();
  // A second simulator with the same registration takes the place of the first. The reader has not
  // been restarted, so this shows that one process serves a DTU that comes back.
  Child again({kSim, "--quiet", "--connect", where, "--registration", "DTU-7"});
  std::string line;
  // Lines of failed rounds may still be waiting to be read, so the first line need not be the
  // value. Up to five are taken, and the check after the loop decides on the last one.
  for (int i = 0; i < 5 && !std::regex_match(line, value); ++i)
    line = reader->ReadLine(10000);
  EXPECT_TRUE(std::regex_match(line, value)) << line << reader->err();
  // 1 where a round found the DTU gone before the reader did.
  EXPECT_LE(reader->Stop(SIGINT), 1) << reader->err();
}

// A DTU that drops its connection in the middle of a list and dials back
// carries the same bus: the values after the drop are read through the
// new connection (as the gateway takes it), not lost.
TEST(Reader, ReadsTheRestOfAListThroughADtuThatDialsBack) {
  const int port = raw_line::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  RunResult r;
  // RunTool returns only when the reader has ended, and the reader needs the DTU set up below, so
  // it runs on a thread of its own. That thread writes `r`, which is therefore not touched here
  // before the join.
  std::thread reader([&] {
    // Retries are off, so the request lost with the connection can only be sent again because a
    // new connection came, which is the behaviour under test.
    r = RunTool({kRead, "-d", "listen://" + where, "--wait", "20", "-a",
                 "000000000001", "--retries", "0", "voltage-a", "frequency",
                 "energy-forward"});
  });
  // The second request (frequency) drops the connection unanswered; the
  // DTU dials again, as it does until the reader listens.
  dlt645sim::Meter meter;
  // Atomic because the responder counts in it while the line is at work and the test reads it at
  // the end. The meter and the counter are declared before the line that uses them, so they are
  // destroyed after it.
  std::atomic<int> asked{0};
  dlt645sim::LineOptions quiet;
  quiet.log = nullptr;
  dlt645sim::DtuOptions dtu;
  // The DTU may dial before the reader listens and has to try again after the hang-up. A redial
  // time of 100 ms keeps both waits far below the 20 s that the reader allows.
  dtu.redial_ms = 100;
  dlt645sim::ConnectLine line(
      [&](const dlt645sim::Request& req) {
        // The count goes up with each request and equals 2 only once, so just one request meets
        // the hang-up and all later ones go to the meter.
        if (++asked == 2) return dlt645sim::Script{dlt645sim::HangUp()};
        return meter.Respond(req);
      },
      quiet, "127.0.0.1", port, dtu);
  // After this the thread is finished and `r` can be read without a lock. The line is still alive,
  // which the count of connections at the end needs.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "voltage-a 230.0 V\nfrequency 50.00 Hz\n"
            "energy-forward 12340.25 kWh\n")
      << r.err;
  // The four are voltage-a, frequency lost with the connection, frequency again and
  // energy-forward. Three would mean that a value was given up, and five that something already
  // read was asked for again.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(line.connections(), 2);
}

TEST(Reader, NoDtuWithinTheWaitFails) {
  const int port = raw_line::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // A steady clock, so that a correction of the machine's time during the wait cannot distort the
  // figure.
  const auto t0 = std::chrono::steady_clock::now();
  RunResult r =
      RunTool({kRead, "-d", "listen://" + where, "--wait", "1", "voltage-a"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(r.status, 1) << r.err;
  // The item is still reported, in the same form as after a failed reading, so a program that
  // reads standard output sees a line for it although no DTU came.
  EXPECT_EQ(r.out, "voltage-a failed\n");
  EXPECT_NE(r.err.find("dlt645-read: waiting for a DTU on " + where),
            std::string::npos)
      << r.err;
  // The message names the place and the wait that was given, here 1 s. Both come from the command
  // line, so this also shows that --wait was taken in seconds.
  EXPECT_NE(
      r.err.find("dlt645-read: no DTU connected on " + where + " within 1 s"),
      std::string::npos)
      << r.err;
  EXPECT_LT(took, 10.0);  // a hang, not a timing
}

// The offset that a --clock line or JSON object shows, or NaN.
double ShownOffset(const std::string& out) {
  // Holds positions in `out` and not copies of the text, so `out` must outlive it; being the
  // function's argument, it does.
  std::smatch m;
  // Tries the text form and then the JSON form. Both expressions have the offset as their only
  // group, so m[1] is right for whichever matched. The text form always carries a sign, as in
  // "offset +120.0 s", and JSON only a minus, because a number there may not start with a plus.
  // The match covers the whole output, so a second line makes it fail.
  if (std::regex_match(
          out, m,
          std::regex("clock \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                     "offset ([+-]\\d+\\.\\d) s\n")) ||
      std::regex_match(
          out, m,
          std::regex("\\{\"clock\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                     "\\d\\d\",\"offset\":(-?\\d+\\.\\d)\\}\n")))
    return std::stod(m[1]);
  // NaN lies within no distance of any number, so EXPECT_NEAR fails on it. Output in an unknown
  // form therefore fails the test, where a default such as 0 would pass the last check.
  return std::nan("");
}

TEST(Reader, ClockShowsTheMeterOffsetAndSetTimeCorrectsIt) {
  // The margin of 2 s allows for a meter clock that shows whole seconds and for the time that the
  // reader and the exchange take. It is small against the offset of 120 s, so a clock that was
  // corrected cannot be mistaken for one that was not.
  constexpr double kOffset = 120, kMargin = 2;
  // One simulator serves all the runs below, as its clock is the state under test. The order
  // matters: the runs that expect the offset of 120 s come before the first --set-time, which
  // takes it away.
  SimLine line({"--clock-offset", std::to_string(int(kOffset))});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--clock"}, {"--clock", "--json"}}) {
    RunResult r = ReadFrom(line, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(ShownOffset(r.out), kOffset, kMargin) << r.out;
  }
  // After the items, in the same round.
  RunResult r = ReadFrom(line, {"voltage-a", "--clock"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tests the start only: the value line and then the beginning of the clock line. The date and
  // offset after that change from run to run, and ShownOffset would refuse the output because of
  // the line in front.
  EXPECT_EQ(r.out.rfind("voltage-a 230.0 V\nclock ", 0), 0u) << r.out;

  // The same broadcast frame in both editions, the time in it as shown.
  const std::regex sent(
      "set-time (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) sent to "
      "999999999999\n");
  // Six bytes of 99 are the broadcast address, followed by control code 08 and a length of 6. The
  // six data bytes and the check sum are matched as any hex digits, since they depend on the time
  // at which the test runs.
  const std::regex frame(
      "TX FE FE FE FE 68 99 99 99 99 99 99 68 08 06( [0-9A-F]{2}){6} "
      "[0-9A-F]{2} 16\n");
  // The result is overwritten in each round, and the frame is looked for in that round's trace, so
  // both editions have to send it. Setting the clock twice does no harm: the second time lies just
  // after the first.
  for (const char* edition : {"1997", "2007"}) {
    r = ReadFrom(line, {"--set-time", "--edition", edition, "--trace"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The status and this line speak only of a frame that was sent; a broadcast gets no reply that
    // could confirm it. Whether the meter took the time is therefore asked separately at the end.
    EXPECT_TRUE(std::regex_match(r.out, sent)) << r.out;
    EXPECT_TRUE(std::regex_search(r.err, frame)) << r.err;
  }
  r = ReadFrom(line, {"--set-time", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("\\{\"set_time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                        "\\d\\d\",\"address\":\"999999999999\"\\}\n")))
      << r.out;
  // The meter took the time.
  r = ReadFrom(line, {"--clock"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Near 0 now, after 120 at the start on the same simulator. Only a clock that was really changed
  // by the broadcast explains the difference.
  EXPECT_NEAR(ShownOffset(r.out), 0, kMargin) << r.out;
}

}  // namespace
