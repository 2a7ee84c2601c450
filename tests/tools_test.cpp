// The command-line tools as a user runs them.
#include <signal.h>

#include <memory>
#include <regex>

#include "process.h"
#include "test_support.h"

namespace {

const std::string kRead = DLT645_READ_PATH;
const std::string kSim = DLT645_SIM_PATH;

constexpr char kAllValues[] =
    "energy 12345.67 kWh\n"
    "current 5.000 A\n"
    "voltage 230.0 V\n"
    "power 1.1270 kW\n"
    "power-factor 0.980\n"
    "frequency 50.00 Hz\n"
    "reactive-power 0.2289 kvar\n";

// The request for voltage-a to the wildcard address and the simulator's
// reply, as --trace prints them.
constexpr char kVoltageTrace[] =
    "TX FE FE FE FE 68 AA AA AA AA AA AA 68 11 04 33 34 34 35 B1 16\n"
    "RX 68 01 00 00 00 00 00 68 91 06 33 34 34 35 33 56 C1 16\n";

struct ReaderCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  const char* out;  // the whole of standard output, or null: not checked
  const char* err;  // a part of standard error; "": it must be empty; null:
                    // not checked
  // Not empty: dlt645-sim runs with these arguments on a TCP port of
  // 127.0.0.1, and the reader reads from it (-d comes first).
  std::vector<std::string> sim = {};
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, ExitStatusAndOutput) {
  const ReaderCase& c = GetParam();
  std::vector<std::string> argv = {kRead};
  std::unique_ptr<Child> sim;
  if (!c.sim.empty()) {
    std::vector<std::string> sim_argv = {kSim, "--quiet", "--listen",
                                         "127.0.0.1:0"};
    sim_argv.insert(sim_argv.end(), c.sim.begin(), c.sim.end());
    sim = std::make_unique<Child>(sim_argv);
    const std::string url = sim->ReadLine();
    ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
    argv.insert(argv.end(), {"-d", url});
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunTool(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.err && !*c.err) {
    EXPECT_EQ(r.err, "");
  } else if (c.err) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.out.find("example.com"), std::string::npos)
      << "the library's banner reached standard output";
}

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
        ReaderCase{"scan",
                   {"--simulate", "--scan"},
                   0,
                   "000000000001\n",
                   "dlt645-read: scan: 1 meter found, 2 exchanges"},
        ReaderCase{"scan in json",
                   {"--simulate", "--scan", "--json"},
                   0,
                   "{\"address\":\"000000000001\"}\n",
                   "1 meter found"},
        ReaderCase{"scan for the gateway's configuration",
                   {"--simulate", "--scan", "--toml"},
                   0,
                   "[[bus.meter]]\naddress = \"000000000001\"\nvalues = "
                   "[\"energy\", \"voltage\", \"current\", \"power\", "
                   "\"power-factor\", \"frequency\", \"reactive-power\"]\n\n",
                   "1 meter found"},
        ReaderCase{
            "scan of three meters, two with the same low byte",
            {"--scan", "--timeout", "20"},
            0,
            "000000000001\n000000000301\n000000000102\n",
            "replies to AAAAAAAAAA01 collided",
            {"-a", "000000000001", "-a", "000000000102", "-a", "000000000301"}},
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
            {"--json", "02010100"},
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
        ReaderCase{"a reply with a wrong end code",
                   {"--timeout", "100", "voltage-a"},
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
                   "dlt645-read: frequency:",
                   {"-a", "000000000001", "-a", "000000000002"}},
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

TEST(Reader, HelpNamesEveryOption) {
  RunResult r = RunTool({kRead, "--help"});
  for (const char* word :
       {"--device", "tcp://", "--simulate", "--address", "--baud", "--parity",
        "--json", "--every", "--timeout", "--rs485", "--trace", "--list",
        "--scan", "--help", "--version", "reactive-power", "all"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Reader, UsageErrorIsOneLineAndAPointerToHelp) {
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
  EXPECT_EQ(RunTool({kRead, "--help"}).out.rfind("usage: dlt645-read", 0), 0u);
}

// The identifiers of the requests in a --trace, with the line offset:
// "33 34 34 35" for 02010100.
std::vector<std::string> Asked(const std::string& trace) {
  const std::regex tx(
      "TX FE FE FE FE 68 AA AA AA AA AA AA 68 11 04 "
      "([0-9A-F ]{11}) [0-9A-F]{2} 16\n");
  std::vector<std::string> asked;
  for (std::sregex_iterator m(trace.begin(), trace.end(), tx), end; m != end;
       ++m)
    asked.push_back((*m)[1]);
  return asked;
}

TEST(Reader, ValuesOfOneBlockTakeOneExchange) {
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
    EXPECT_EQ(Asked(r.err), c.asked) << c.items[0] << "\n" << r.err;
  }
}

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
    const std::regex re(std::string("(^|\\n)") + line + "\\n");
    EXPECT_TRUE(std::regex_search(r.out, re)) << line;
  }
}

TEST(Reader, EveryRepeatsWithATimeStampUntilInterrupted) {
  for (bool json : {false, true}) {
    std::vector<std::string> argv = {kRead, "--simulate", "--every", "0.2"};
    if (json) argv.push_back("--json");
    argv.push_back("frequency");
    Child reader(argv);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(reader.ReadLine());
    EXPECT_EQ(reader.Stop(SIGINT), 0);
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

}  // namespace
