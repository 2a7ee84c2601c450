// The simulator: what each of its options puts on the line, read back
// through the library and as raw bytes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "meter.h"
#include "test_support.h"

namespace {

using dlt645sim::Fault;
using dlt645sim::Meter;
using dlt645sim::MeterOptions;
using dlt645sim::PtyLine;

// A simulated meter on its own line.
struct SimLine {
  explicit SimLine(MeterOptions options = {},
                   dlt645sim::LineOptions line_options = {})
      : meter(std::move(options)), line(meter.Responder(), line_options) {}
  Meter meter;
  PtyLine line;
};

Outcome Read(int item, SimLine& sim, const char* address = "AAAAAAAAAAAA",
             int baud = 9600) {
  std::string a = address;
  return ::Read(item, &a[0], sim.line.path(), baud);
}

// A read request written out here, for raw exchanges.
Bytes ReadRequest(const Bytes& addr, const Bytes& di) {
  Bytes f(4, 0xFE);
  f.push_back(0x68);
  for (uint8_t b : addr) f.push_back(b);
  for (uint8_t b : {0x68, 0x11, 0x04}) f.push_back(b);
  for (uint8_t b : di) f.push_back(uint8_t(b + 0x33));
  unsigned sum = 0;
  for (size_t i = 4; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum));
  f.push_back(0x16);
  return f;
}

// Writes `request` to the device and collects what comes back until the
// line has been quiet for `quiet_ms`.
Bytes RawExchange(const char* path, const Bytes& request, int quiet_ms = 200) {
  int fd = open(path, O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
    ADD_FAILURE() << "short write";
  Bytes got;
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, quiet_ms) > 0) {
    uint8_t chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  close(fd);
  return got;
}

TEST(Simulator, DefaultsOfAThreePhaseMeter) {
  SimLine sim;
  const float expected[] = {12345.67f, 5.0f,  230.0f, 1127.0f,
                            0.98f,     50.0f, 228.9f};
  for (int item = 1; item <= 7; ++item) {
    Outcome o = Read(item, sim);
    EXPECT_EQ(o.err, "") << item;
    EXPECT_FLOAT_EQ(o.value, expected[item - 1]) << item;
  }
}

struct SetCase {
  const char* what;
  int item;
  double value;
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.what; }

class SetValues : public testing::TestWithParam<SetCase> {};

TEST_P(SetValues, ReadBackThroughTheLibrary) {
  MeterOptions options;
  options.values[GetParam().item - 1] = GetParam().value;
  SimLine sim(options);
  Outcome o = Read(GetParam().item, sim);
  EXPECT_EQ(o.err, "");
  EXPECT_FLOAT_EQ(o.value, float(GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(Values, SetValues,
                         testing::Values(SetCase{"energy", 1, 654321.09},
                                         SetCase{"negative energy", 1, -12.5},
                                         SetCase{"current", 2, 123.456},
                                         SetCase{"reverse current", 2, -0.001},
                                         SetCase{"voltage", 3, 231.4},
                                         SetCase{"top voltage", 3, 999.9},
                                         SetCase{"power in watts", 4, 2500.0},
                                         SetCase{"exported power", 4, -79999.9},
                                         SetCase{"power factor", 5, -0.5},
                                         SetCase{"frequency", 6, 49.95},
                                         SetCase{"reactive power", 7, 0.1}),
                         ByWhat());

TEST(SetValues, OutOfRangeIsRefused) {
  Meter meter;
  EXPECT_FALSE(meter.Set(3, -230.0)) << "voltage has no sign";
  EXPECT_FALSE(meter.Set(3, 1000.0));
  EXPECT_FALSE(meter.Set(6, 80.0)) << "the top digit holds the sign";
  EXPECT_FALSE(meter.Set(4, 80000.0));
  EXPECT_FALSE(meter.Set(8, 1.0));
  EXPECT_TRUE(meter.Set(6, 79.99));
  EXPECT_EQ(meter.Value(6), 79.99);
}

TEST(Simulator, AnswersItsOwnAddressAndTheWildcardOnly) {
  MeterOptions options;
  ASSERT_TRUE(dlt645sim::ParseAddress("000000123456", &options.address));
  SimLine sim(options);
  EXPECT_EQ(Read(3, sim, "000000123456").value, 230.0f);
  EXPECT_EQ(Read(3, sim, "AAAAAAAAAAAA").value, 230.0f);
  Outcome other = Read(3, sim, "000000123457");
  EXPECT_EQ(other.value, -1.0f);
  EXPECT_EQ(other.err, "站点超过 500ms 没有继续发送数据，站点异常\n");
  // The reply carries the meter's own address, also to the wildcard.
  Bytes got =
      RawExchange(sim.line.path(), ReadRequest(Bytes(6, 0xAA), ItemDi(3)));
  EXPECT_EQ(
      Hex(got),
      "FE FE FE FE 68 56 34 12 00 00 00 68 91 06 33 34 34 35 33 56 5C 16");
}

TEST(Simulator, UnknownIdentifierGetsAnAbnormalReply) {
  SimLine sim;
  Bytes got = RawExchange(sim.line.path(),
                          ReadRequest(kMeterAddr, {0x01, 0x01, 0x00, 0x04}));
  // Control code 0xD1, one error byte 0x02 (no such data), offset added.
  EXPECT_EQ(Hex(got), "FE FE FE FE 68 01 00 00 00 00 00 68 D1 01 35 D8 16");
}

TEST(Simulator, IgnoresGarbledRequests) {
  SimLine sim;
  Bytes request = ReadRequest(kMeterAddr, ItemDi(3));
  request[request.size() - 2] ^= 0x01;  // check sum
  EXPECT_EQ(Hex(RawExchange(sim.line.path(), request)), "");
}

TEST(Simulator, Preamble) {
  for (int n : {0, 1, 8}) {
    MeterOptions options;
    options.preamble = n;
    SimLine sim(options);
    Bytes got =
        RawExchange(sim.line.path(), ReadRequest(kMeterAddr, ItemDi(6)));
    ASSERT_GT(got.size(), size_t(n));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), Bytes(n, 0xFE));
    EXPECT_EQ(got[n], 0x68) << n;
    EXPECT_EQ(Read(6, sim).value, 50.0f) << n;
  }
  MeterOptions options;
  options.preamble = 9;
  SimLine sim(options);
  EXPECT_EQ(Read(6, sim).err, "站点发送了超过 8 个 0xfe，认为站点异常\n");
}

TEST(Simulator, TurnaroundDelay) {
  MeterOptions options;
  options.delay_ms = 300;
  SimLine sim(options);
  Outcome o = Read(3, sim);
  EXPECT_EQ(o.value, 230.0f);
  EXPECT_GE(o.ms, 300);
}

TEST(Simulator, PacedAtTheLineSpeed) {
  // 20 request and 22 reply characters of 11 bits at 1200 bit/s: 385 ms on
  // a real wire. Unpaced, the same reading is over in a few milliseconds.
  dlt645sim::LineOptions paced;
  paced.baud = 1200;
  SimLine sim({}, paced);
  Outcome o = Read(3, sim, "AAAAAAAAAAAA", 1200);
  EXPECT_EQ(o.value, 230.0f);
  EXPECT_GE(o.ms, 42 * 11 * 1000.0 / 1200);
  SimLine fast;
  EXPECT_LT(Read(3, fast).ms, 42 * 11 * 1000.0 / 1200);
}

struct FaultCase {
  const char* what;
  Fault fault;
  float value;
  const char* message;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AsTheLibrarySeesThem) {
  MeterOptions options;
  options.faults = {GetParam().fault};
  options.seed = 7;
  SimLine sim(options);
  for (int round = 0; round < 3; ++round) {
    Outcome o = Read(3, sim);
    EXPECT_EQ(o.value, GetParam().value);
    EXPECT_EQ(o.err, GetParam().message);
    EXPECT_EQ(sim.meter.last_fault(), GetParam().fault);
  }
}

constexpr char kSilence[] = "站点超过 500ms 没有继续发送数据，站点异常\n";

INSTANTIATE_TEST_SUITE_P(
    Each, Faults,
    testing::Values(
        FaultCase{"silence", Fault::silence, -1.0f, kSilence},
        FaultCase{"cut", Fault::cut, -1.0f, kSilence},
        FaultCase{"bad sum", Fault::bad_sum, -1.0f,
                  "站点返回的数据帧校验和错误，计算得到 c1，站点发送的是 c2\n"},
        FaultCase{"stale reply first", Fault::stale, 230.0f, ""},
        FaultCase{"noise first", Fault::noise, 230.0f, ""},
        FaultCase{"abnormal", Fault::abnormal, -1.0f, ""}),
    ByWhat());

TEST(Faults, OnARandomShareOfRequestsFromASeed) {
  auto draws = [](uint32_t seed) {
    MeterOptions options;
    options.faults = {Fault::stale, Fault::noise};
    options.fault_rate = 0.3;
    options.seed = seed;
    SimLine sim(options);
    std::string seen;
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(Read(1, sim).value, 12345.67f);
      seen += char('0' + int(sim.meter.last_fault()));
    }
    return seen;
  };
  std::string a = draws(11), b = draws(11), c = draws(12);
  EXPECT_EQ(a, b) << "the same seed draws the same faults";
  EXPECT_NE(a, c);
  const auto clean = std::count(a.begin(), a.end(), '0');
  EXPECT_GT(60 - clean, 6);
  EXPECT_LT(60 - clean, 30);
}

TEST(Simulator, LogsEachExchangeInHex) {
  char path[] = "/tmp/dlt645-sim-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* log = fdopen(fd, "w+");
  {
    dlt645sim::LineOptions options;
    options.log = log;
    SimLine sim({}, options);
    ASSERT_EQ(Read(6, sim).value, 50.0f);
  }
  rewind(log);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, log)) text += line;
  fclose(log);
  unlink(path);
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z RX FE FE FE FE 68 "
      "AA "
      "AA AA AA AA AA 68 11 04 35 33 B3 35 31 16\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z TX FE FE FE FE 68 "
      "01 "
      "00 00 00 00 00 68 91 06 35 33 B3 35 33 83 [0-9A-F]{2} 16\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
