// The command-line tools as a user runs them.
#include <signal.h>

#include <regex>

#include "process.h"
#include "test_support.h"

namespace {

const std::string kRead = DLT645_READ_PATH;

constexpr char kAllValues[] =
    "energy 12345.67 kWh\n"
    "current 5.000 A\n"
    "voltage 230.0 V\n"
    "power 1127.0 W\n"
    "power-factor 0.980\n"
    "frequency 50.00 Hz\n"
    "reactive-power 228.9 var\n";

struct ReaderCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  const char* out;  // the whole of standard output, or null: not checked
  const char* err;  // a part of standard error
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, ExitStatusAndOutput) {
  const ReaderCase& c = GetParam();
  std::vector<std::string> argv = {kRead};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunTool(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("example.com"), std::string::npos)
      << "the library's banner reached standard output";
}

constexpr char kUsage[] = "usage: dlt645-read";

INSTANTIATE_TEST_SUITE_P(
    Arguments, Reader,
    testing::Values(
        ReaderCase{"all items", {"--simulate", "all"}, 0, kAllValues, ""},
        ReaderCase{"items by number and name",
                   {"--simulate", "6", "voltage", "power-factor"},
                   0,
                   "frequency 50.00 Hz\nvoltage 230.0 V\npower-factor 0.980\n",
                   ""},
        ReaderCase{"an item asked for twice is read once",
                   {"--simulate", "3", "voltage"},
                   0,
                   "voltage 230.0 V\n",
                   ""},
        ReaderCase{"json",
                   {"--simulate", "--json", "energy", "power-factor"},
                   0,
                   "{\"energy\":{\"value\":12345.67,\"unit\":\"kWh\"},"
                   "\"power-factor\":{\"value\":0.980,\"unit\":\"\"}}\n",
                   ""},
        ReaderCase{"own address and speed",
                   {"--simulate", "-a", "000000000001", "-b", "9600", "2"},
                   0,
                   "current 5.000 A\n",
                   ""},
        ReaderCase{"a failed reading",
                   {"-d", "/nonexistent/tty", "voltage", "frequency"},
                   1,
                   "voltage failed\nfrequency failed\n",
                   "无法打开串口设备 `/nonexistent/tty': No such file"},
        ReaderCase{"a meter that does not answer",
                   {"--simulate", "-a", "000000000002", "3"},
                   1,
                   "voltage failed\n",
                   "站点超过 500ms 没有继续发送数据"},
        ReaderCase{"json with a failed reading",
                   {"-d", "/nonexistent/tty", "--json", "3"},
                   1,
                   "{\"voltage\":{\"value\":null,\"unit\":\"V\"}}\n",
                   ""},
        ReaderCase{"no arguments", {}, 2, "", kUsage},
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
        ReaderCase{"unsupported speed",
                   {"--simulate", "-b", "19200", "3"},
                   2,
                   "",
                   "unsupported speed: 19200"},
        ReaderCase{"speed not a number",
                   {"--simulate", "-b", "fast", "3"},
                   2,
                   "",
                   "unsupported speed"},
        ReaderCase{"zero period",
                   {"--simulate", "--every", "0", "3"},
                   2,
                   "",
                   "--every"},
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
  for (const char* word : {"--device", "--simulate", "--address", "--baud",
                           "--json", "--every", "reactive-power", "all"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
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
               "\"frequency\":\\{\"value\":50\\.00,\"unit\":\"Hz\"\\}\\}"
             : "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z frequency "
               "50\\.00 Hz");
    for (const std::string& line : lines)
      EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
}

}  // namespace
