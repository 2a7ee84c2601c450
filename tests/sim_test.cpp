// SPDX-License-Identifier: Apache-2.0
// The simulator: what each of its options puts on the line, read back
// through the library and as raw bytes. Requests and expected replies are
// written out here (ReadRequest, TestFrame and tables of value bytes), not
// made with the simulator's or the core's encoder: they are the oracle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "dictionary.h"
#include "dlt645api.h"
#include "format.h"
#include "meter.h"
#include "raw_line.h"
#include "test_support.h"

namespace {

using dlt645sim::Bus;
using dlt645sim::Fault;
using dlt645sim::Meter;
using dlt645sim::MeterOptions;
using dlt645sim::PtyLine;
using dlt645sim::TcpLine;
using raw_line::Collect;
using raw_line::kFirstByteMs;
using raw_line::kQuietMs;
using raw_line::TcpClient;

// Waits until `done` holds, with a bound that only catches a hang: the
// line's thread takes a request in its own time, and an unanswered one has
// no reply to say that it has been taken.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps the 30 second bound clear of changes to the wall clock. The condition
  // is asked before the bound is looked at, so one that already holds returns at once without a
  // sleep. A false return means that the time ran out, which is why the callers wrap the call in
  // EXPECT_TRUE.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A simulated meter on its own line.
struct SimLine {
  // Either argument can be left out: `SimLine sim(options)` changes the meter alone, and `SimLine
  // sim({}, options)` changes the line alone.
  explicit SimLine(MeterOptions options = {},
                   dlt645sim::LineOptions line_options = {})
      : meter(std::move(options)), line(meter.Responder(), line_options) {}
  // The order of these two members matters. The line is built from `meter.Responder()`, and
  // members are constructed in the order they are declared, so the meter has to come first. They
  // are destroyed in reverse, so the line is gone before the meter that answers on it.
  Meter meter;
  PtyLine line;
};

// Hides the global `Read` for the tests here, filling in the device path of the simulated line,
// the wildcard address and 9600 bit/s. The leading `::` in the body is needed, as a plain `Read`
// would find this overload set first.
Outcome Read(int item, SimLine& sim, const char* address = "AAAAAAAAAAAA",
             int baud = 9600) {
  // The global `Read` is handed a pointer to writable characters, so the literal is copied into a
  // string that lives for the length of the call.
  std::string a = address;
  return ::Read(item, &a[0], sim.line.path(), baud);
}

// A request written out here: four wake-up bytes, the frame to `addr`
// (line order) with `control` and `data` (values; the offset is added).
Bytes RequestBytes(const Bytes& addr, uint8_t control, const Bytes& data) {
  // The frame starts at index 4, behind the wake-up bytes, and the check sum covers it from its
  // first 0x68 up to the last DATA byte, modulo 256. For a read address request to the wildcard:
  // 0x68 + 6 * 0xAA + 0x68 + 0x13 + 0x00 = 0x4DF, so 0xDF is sent, followed by the end code 0x16.
  // The length byte counts DATA alone.
  Bytes f(4, 0xFE);
  f.push_back(0x68);
  for (uint8_t b : addr) f.push_back(b);
  f.push_back(0x68);
  f.push_back(control);
  f.push_back(uint8_t(data.size()));
  // The addition is cut to eight bits: 0x01 goes out as 0x34, while 0xFF + 0x33 = 0x132 goes out
  // as 0x32. `DataOf` undoes it with a subtraction that wraps the same way.
  for (uint8_t b : data) f.push_back(uint8_t(b + 0x33));
  unsigned sum = 0;
  for (size_t i = 4; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum));
  f.push_back(0x16);
  return f;
}

// `di` is given least significant byte first, as it goes on the line, without the offset. For 02
// 01 01 00 that is 00 01 01 02, which `RequestBytes` turns into 33 34 34 35.
Bytes ReadRequest(const Bytes& addr, const Bytes& di) {
  return RequestBytes(addr, 0x11, di);
}

// The 2007 follow-up names the part it wants: one sequence byte after the identifier, counted from
// 1 for the first part after the read's own reply. It makes DATA five bytes long.
Bytes FollowUpRequest(const Bytes& addr, const Bytes& di, uint8_t seq) {
  return RequestBytes(addr, 0x12, Concat({di, {seq}}));
}

// DI0..DI3 of identifiers the tests ask for.
const Bytes kVoltageBlock = {0x00, 0xFF, 0x01, 0x02};  // 02 01 FF 00
const Bytes kPowerBlock = {0x00, 0xFF, 0x03, 0x02};    // 02 03 FF 00
const Bytes kVoltageA = {0x00, 0x01, 0x01, 0x02};      // 02 01 01 00
// Parentheses, not braces: this is six bytes of 0xAA, where a braced list would be the two bytes
// 0x06 and 0xAA.
const Bytes kWildcard(6, 0xAA);

// The reply the tests expect: control, address, DATA (offset removed).
Bytes Reply(const Bytes& addr, uint8_t control, const Bytes& di,
            const Bytes& value, int preamble = 4) {
  // Fields not set here keep the defaults of `TestReply`, so the frame has a good check sum and
  // end code. An abnormal reply is made with an empty `di` and the error byte as `value`, as it
  // carries no identifier.
  TestReply r;
  r.addr = addr;
  r.preamble = preamble;
  r.control = control;
  r.di = di;
  r.value = value;
  return TestFrame(r);
}

// Writes `request` to the device and collects what comes back. A request
// that is to go unanswered waits kQuietMs only.
Bytes RawExchange(const char* path, const Bytes& request,
                  int first_ms = kFirstByteMs) {
  // The device is opened afresh for each exchange and put in raw mode before anything is written.
  // In a terminal's usual mode the line would hold input back until a newline and could take 0x11
  // and 0x13, which are control codes of these requests, as flow control characters. O_NOCTTY
  // keeps the pty from becoming the test's controlling terminal.
  int fd = open(path, O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
    ADD_FAILURE() << "short write";
  Bytes got = Collect(fd, first_ms);
  close(fd);
  return got;
}

// The frames in `bytes`, each from its start byte to its end code.
std::vector<Bytes> Frames(const Bytes& bytes) {
  // Walks the bytes once and passes over whatever does not look like a frame, such as wake-up
  // bytes or noise. A frame is known by 0x68 at its start and again behind the address. Neither
  // the check sum nor the end code is looked at here, so tests that care about them compare whole
  // frames.
  std::vector<Bytes> frames;
  size_t i = 0;
  while (i < bytes.size()) {
    // The size test comes before the look at the second 0x68 and stands for the length byte as
    // well, which is read further down. With fewer bytes left than a frame has ahead of its DATA,
    // the scan steps on to the end and finds nothing more.
    if (bytes[i] != 0x68 || i + frame_at::kData > bytes.size() ||
        bytes[i + frame_at::kAddressEnd] != 0x68) {
      ++i;
      continue;
    }
    // The two extra bytes are the check sum and the end code. A voltage reply has a length byte of
    // 6, so it takes 10 + 2 + 6 = 18 bytes.
    const size_t total = frame_at::kData + 2 + bytes[i + frame_at::kLength];
    // A frame cut short by the end of the bytes is left out and ends the search, since its
    // remaining bytes cannot be told from DATA.
    if (i + total > bytes.size()) break;
    frames.emplace_back(bytes.begin() + long(i),
                        bytes.begin() + long(i + total));
    // Jumping over the whole frame keeps a 0x68 inside its DATA from being taken for another
    // start.
    i += total;
  }
  return frames;
}

// DATA of a frame with the offset removed.
Bytes DataOf(const Bytes& frame) {
  Bytes data;
  // DATA begins at index 10, behind the control code at 8 and the length at 9, and the last two
  // bytes are left off. Writing the bound as `i + 2 < size` avoids a subtraction that would wrap
  // on a very short frame, which gives empty DATA instead.
  for (size_t i = 10; i + 2 < frame.size(); ++i)
    data.push_back(uint8_t(frame[i] - 0x33));
  return data;
}

// What a meter's script sends, all pieces one after the other.
Bytes Sent(const dlt645sim::Script& script) {
  // Pauses and other steps of the script leave no bytes here. Tests that go by this helper check
  // what is sent and not when; those about timing look at the script itself or at a real line.
  Bytes all;
  for (const dlt645sim::Step& s : script)
    if (s.kind == dlt645sim::Step::send)
      all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

// Makes the request that a line would hand to a meter, so that `Respond` can be called without a
// pty or a thread. `raw` keeps the wake-up bytes, while `frame` starts at the first 0x68 and is
// empty if there is none.
dlt645sim::Request AsRequest(const Bytes& raw) {
  dlt645sim::Request r;
  r.raw = raw;
  r.frame.assign(std::find(raw.begin(), raw.end(), 0x68), raw.end());
  return r;
}

TEST(Simulator, DefaultsOfAThreePhaseMeter) {
  SimLine sim;
  // Items are numbered from 1, so item n is compared with `expected[n - 1]`. The values belong
  // together: 230.0 V * 5.0 A * 0.98 gives the 1127.0 W of item 4.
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

// The value goes in through the options, before the line exists, where `SetByName` below uses
// `Set` on a finished meter. The library returns a float, so the expected value is narrowed in the
// same way: 654321.09 has no exact float.
TEST_P(SetValues, ReadBackThroughTheLibrary) {
  MeterOptions options;
  options.values[GetParam().item - 1] = GetParam().value;
  SimLine sim(options);
  Outcome o = Read(GetParam().item, sim);
  EXPECT_EQ(o.err, "");
  EXPECT_FLOAT_EQ(o.value, float(GetParam().value));
}

// Several cases sit at the edge of a field. 999.9 V fills four decimal digits with one decimal.
// -79999.9 W is the lowest power that fits: six digits in units of 0.1 W, with the top bit of the
// top digit used as the sign, which leaves that digit 0 to 7.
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
  // Each refusal has its own cause. 1000.0 V needs a fifth digit. Frequency and power give the top
  // bit of their first digit to the sign, so 80.0 and 80000.0 are the first values beyond them,
  // and 79.99 is still taken. Items run from 1 to 7, so there is no item 8.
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
  // One digit off the meter's address, and nothing comes back: the library reports that the
  // station sent nothing for 500 ms and returns -1.
  Outcome other = Read(3, sim, "000000123457");
  EXPECT_EQ(other.value, -1.0f);
  EXPECT_EQ(other.err, "站点超过 500ms 没有继续发送数据，站点异常\n");
  // The reply carries the meter's own address, also to the wildcard.
  Bytes got =
      RawExchange(sim.line.path(), ReadRequest(Bytes(6, 0xAA), ItemDi(3)));
  // The address goes low byte first, 123456 becoming 56 34 12. DATA less the offset is 00 01 01 02
  // for the identifier and 00 23 for the value, which read from the top is 2300, or 230.0 V. The
  // bytes from the first 68 to the last 56 add up to 0x35C, hence the check sum 5C.
  EXPECT_EQ(
      Hex(got),
      "FE FE FE FE 68 56 34 12 00 00 00 68 91 06 33 34 34 35 33 56 5C 16");
}

TEST(Simulator, UnknownIdentifierGetsAnAbnormalReply) {
  SimLine sim;
  // 02 09 01 00 is no identifier of the dictionary.
  Bytes got = RawExchange(sim.line.path(),
                          ReadRequest(kMeterAddr, {0x00, 0x01, 0x09, 0x02}));
  // Control code 0xD1, one error byte 0x02 (no such data), offset added.
  EXPECT_EQ(Hex(got), "FE FE FE FE 68 01 00 00 00 00 00 68 D1 01 35 D8 16");
}

TEST(Simulator, IgnoresGarbledRequests) {
  SimLine sim;
  // The same request is sent twice, with the lowest bit of its check sum flipped and then flipped
  // back. The answer to the second shows that the silence before it came from the check sum and
  // from nothing else in the frame.
  Bytes request = ReadRequest(kMeterAddr, ItemDi(3));
  request[request.size() - 2] ^= 0x01;  // check sum
  EXPECT_EQ(Hex(RawExchange(sim.line.path(), request, kQuietMs)), "");
  request[request.size() - 2] ^= 0x01;
  EXPECT_EQ(Hex(RawExchange(sim.line.path(), request)),
            Hex(Reply(kMeterAddr, 0x91, ItemDi(3), {0x00, 0x23})));
}

TEST(Simulator, Preamble) {
  // 0 and 8 are the ends of the range that the library takes, and 9 below is the first count it
  // refuses. The size is asserted before `got[n]` is read, as an unanswered request would leave
  // `got` empty. With n = 0 the expected preamble is an empty vector.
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
  // 300 ms stays under the 500 ms of silence at which the library gives up, so the reading still
  // succeeds. The time is checked from below alone, since a busy machine may add to it.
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
  // The 20 request characters are 4 wake-up bytes, 10 bytes ahead of DATA, 4 of identifier and 2
  // at the end; the reply has two more for the value. The reader must use the same 1200 bit/s as
  // the line.
  paced.baud = 1200;
  SimLine sim({}, paced);
  Outcome o = Read(3, sim, "AAAAAAAAAAAA", 1200);
  EXPECT_EQ(o.value, 230.0f);
  EXPECT_GE(o.ms, 42 * 11 * 1000.0 / 1200);
  // The counterpart without pacing has to stay under the same limit. Otherwise the first check
  // could be met by a machine that is slow anyway.
  SimLine fast;
  EXPECT_LT(Read(3, fast).ms, 42 * 11 * 1000.0 / 1200);
}

// A fault that spoils the reply gives -1, mostly with the library's message, while one that merely
// comes ahead of a good reply leaves the reading intact. The abnormal reply gives -1 without a
// message.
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
  // With a single fault in the list, the three readings below each expect to meet it. They share
  // one line, so bytes left over from one faulty reply would show up in the next reading.
  options.faults = {GetParam().fault};
  options.seed = 7;
  SimLine sim(options);
  for (int round = 0; round < 3; ++round) {
    Outcome o = Read(3, sim);
    EXPECT_EQ(o.value, GetParam().value);
    EXPECT_EQ(o.err, GetParam().message);
    // Asked of the meter itself, because the stale and noise cases expect an ordinary 230.0
    // without a message and would pass just as well if no fault had been put on the line.
    EXPECT_EQ(sim.meter.last_fault(), GetParam().fault);
  }
}

// Used for both silence and a reply cut short: to the library either is a line on which nothing
// more came for 500 ms.
constexpr char kSilence[] = "站点超过 500ms 没有继续发送数据，站点异常\n";

// The two numbers in the check sum message can be worked out by hand. The voltage reply of meter
// 000000000001 adds up to 0x2C1, so the library computes c1, and the fault sends one more, c2.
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
  // Returns one character for each reading, the digit of the fault it met, with '0' for none.
  // Stale replies and noise come ahead of the good reply, so the reading itself has to succeed
  // whatever is drawn. A new meter is made on each call, so the draw starts over from the seed.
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
  // At a rate of 0.3, sixty readings should meet about 18 faults. The limits let 7 to 29 through,
  // which is wide enough for an uneven draw and still tells the rate apart from none or from every
  // second request.
  const auto clean = std::count(a.begin(), a.end(), '0');
  EXPECT_GT(60 - clean, 6);
  EXPECT_LT(60 - clean, 30);
}

TEST(Simulator, LogsEachExchangeInHex) {
  // An array and not a pointer to a literal, because `mkstemp` writes the name it chose over the X
  // characters.
  char path[] = "/tmp/dlt645-sim-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* log = fdopen(fd, "w+");
  {
    // The inner block ends the life of the line before the log is rewound and read, so nothing is
    // still writing to the file by then. The stream is owned by the test, which closes it itself.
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
  // The whole text must match, so there are exactly two log lines, the request and then its reply.
  // In the reply 35 33 B3 35 is the identifier 02 80 00 02 with the offset, and 33 83 is 00 50, or
  // 50.00 Hz. The reply's check sum is left open.
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z RX FE FE FE FE 68 "
      "AA "
      "AA AA AA AA AA 68 11 04 35 33 B3 35 31 16\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z TX FE FE FE FE 68 "
      "01 "
      "00 00 00 00 00 68 91 06 35 33 B3 35 33 83 [0-9A-F]{2} 16\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// ---------------------------------------------------------------------------
// The whole dictionary.

constexpr dlt645::Edition k1997 = dlt645::Edition::e1997;

// The read of each edition: its function, the identifier's bytes, the
// normal reply.
struct EditionCase {
  // Lets one test body serve both editions. `di_len` is the number of identifier bytes at the head
  // of DATA, so the value starts at that index in a reply.
  dlt645::Edition edition;
  uint8_t read;
  size_t di_len;
  uint8_t reply;
};
// The order counts: `Blocks` picks its row with `c.edition == k1997`, so 2007 must stay at index 0
// and 1997 at index 1.
constexpr EditionCase kEditions[] = {
    {dlt645::Edition::e2007, 0x11, 4, 0x91},
    {dlt645::Edition::e1997, 0x01, 2, 0x81},
};

TEST(Meter, AnswersEveryIdentifierOfTheDictionary) {
  for (const EditionCase& ed : kEditions) {
    MeterOptions options;
    options.edition = ed.edition;
    Meter meter(options);
    // Fixed, so that the clock does not tick between reply and check.
    ASSERT_TRUE(meter.Set("date", "2026-12-21"));
    ASSERT_TRUE(meter.Set("time", "23:59:59"));
    // Goes through the dictionary itself, so an entry added there is covered without a change
    // here. For each one the meter's reply must have the width of the entry's format and decode to
    // the text that the meter gives for that identifier.
    for (int i = 0; i < dlt645::dictionary_size(ed.edition); ++i) {
      const dlt645::Entry& e = dlt645::dictionary_at(i, ed.edition);
      SCOPED_TRACE(e.name);
      char name[9];
      dlt645::di_to_text(e.di, name, ed.edition);
      Bytes di;
      // Takes the identifier apart from its low end: 0x02010100 gives 00 01 01 02, and 0xB611 with
      // two bytes gives 11 B6.
      for (size_t b = 0; b < ed.di_len; ++b)
        di.push_back(uint8_t(e.di >> (8 * b)));
      const std::vector<Bytes> frames = Frames(Sent(
          meter.Respond(AsRequest(RequestBytes(kMeterAddr, ed.read, di)))));
      ASSERT_EQ(frames.size(), 1u);
      const Bytes& f = frames[0];
      const size_t width = dlt645::format_info(e.format).bytes;
      EXPECT_EQ(f[8], ed.reply);
      ASSERT_EQ(f[9], ed.di_len + width);
      const Bytes data = DataOf(f);
      EXPECT_EQ(Bytes(data.begin(), data.begin() + long(ed.di_len)), di);
      dlt645::Value v;
      ASSERT_EQ(dlt645::decode_value(e.format, e.is_signed,
                                     data.data() + ed.di_len, &v),
                dlt645::Decoded::ok);
      std::string text = v.text;
      // A demand decodes to two things, its number and the time it was reached, whereas `Value`
      // gives both in one text such as "12.3456 2026-12-21 01:02". The two are joined here in that
      // form, with four decimals.
      if (e.format == dlt645::Format::demand) {
        char number[32];
        snprintf(number, sizeof number, "%.4f ", v.number);
        text = number + text;
      }
      EXPECT_EQ(text, meter.Value(name));
    }
  }
}

// The 1997 meter's defaults are the 2007 meter's numbers where a field of
// the same name holds them, to that field's decimals.
TEST(Meter, DefaultsOfA1997Meter) {
  MeterOptions options;
  options.edition = dlt645::Edition::e1997;
  Meter old(options);
  Meter meter;
  // The texts are compared to the last character, so the number of decimals counts too: voltages
  // of this edition are whole volts, "230" where the 2007 meter has one decimal.
  const struct {
    const char* name;
    const char* text;
  } same[] = {
      {"voltage-a", "230"},
      {"voltage-b", "231"},
      {"current-a", "5.00"},
      {"power-total", "3.3850"},
      {"reactive-power-a", "0.23"},
      {"power-factor-b", "0.970"},
      {"max-demand-forward", "4.1250"},
      {"max-demand-forward-time", "12-01 18:45"},
      {"meter-number", "000000000001"},
  };
  for (const auto& c : same) EXPECT_EQ(old.Value(c.name), c.text) << c.name;
  for (const char* energy : {"energy-forward", "energy-forward-t3",
                             "energy-reverse", "energy-reverse-t1"})
    EXPECT_EQ(old.Value(energy), meter.Value(energy)) << energy;
  EXPECT_EQ(old.Value("energy-reactive-forward"),
            meter.Value("energy-reactive1"));
  // Named as their edition names them.
  EXPECT_EQ(old.Value("B611"), "230");
  EXPECT_EQ(old.Value("02010100"), "");
  EXPECT_EQ(old.Value("apparent-power-a"), "");
}

// A name that the meter does not have gives an empty text, which reads as 0. A misspelt name
// therefore tends to fail the comparisons below instead of passing unseen.
double Number(Meter& m, const char* name) {
  return strtod(m.Value(name).c_str(), nullptr);
}

TEST(Meter, DefaultsOfAThreePhaseMeter) {
  MeterOptions options;
  ASSERT_TRUE(dlt645sim::ParseAddress("000000123456", &options.address));
  // The time is taken on both sides of the call, since midnight may fall in between. The date has
  // to be that of one of the two moments.
  const time_t before = time(nullptr);
  Meter m(options);
  const std::string date = m.Value("date");
  const time_t after = time(nullptr);

  const double ua = Number(m, "voltage-a"), ub = Number(m, "voltage-b"),
               uc = Number(m, "voltage-c");
  for (double u : {ua, ub, uc}) {
    EXPECT_GT(u, 220);
    EXPECT_LT(u, 240);
  }
  EXPECT_NE(ua, ub);
  EXPECT_NE(ub, uc);
  EXPECT_NE(ua, uc);
  for (const char* phase : {"a", "b", "c"}) {
    const std::string p = phase;
    const double u = Number(m, ("voltage-" + p).c_str());
    const double i = Number(m, ("current-" + p).c_str());
    const double kw = Number(m, ("power-" + p).c_str());
    const double kva = Number(m, ("apparent-power-" + p).c_str());
    const double pf = Number(m, ("power-factor-" + p).c_str());
    EXPECT_GT(i, 0) << p;
    // The tolerances leave room for the rounding of the fields. With phase a at 230 V, 5 A and
    // 0.98, the products are 1.15 kVA and 1.127 kW. The second check has the wider margin because
    // the power factor adds a rounding of its own.
    EXPECT_NEAR(kva, u * i / 1000, 0.001) << p;
    EXPECT_NEAR(kw, kva * pf, 0.002) << p;
  }
  EXPECT_NEAR(
      Number(m, "power-total"),
      Number(m, "power-a") + Number(m, "power-b") + Number(m, "power-c"), 1e-9);
  EXPECT_EQ(m.Value("frequency"), "50.00");
  EXPECT_EQ(m.Value("meter-address"), "000000123456");
  EXPECT_TRUE(date == LocalDate(before) || date == LocalDate(after)) << date;
  EXPECT_TRUE(
      std::regex_match(m.Value("time"), std::regex("\\d\\d:\\d\\d:\\d\\d")));
  // Energies: tariffs add up to the total, combined is forward plus
  // reverse, and each settlement before holds less.
  for (const char* kind : {"energy-forward", "energy-combined"}) {
    const std::string k = kind;
    // Energies have two decimals, so a tolerance of 0.001 lets no difference in the last digit
    // pass and absorbs just the error of adding doubles.
    double tariffs = 0;
    for (int t = 1; t <= 4; ++t)
      tariffs += Number(m, (k + "-t" + std::to_string(t)).c_str());
    EXPECT_NEAR(tariffs, Number(m, kind), 0.001) << kind;
    EXPECT_LT(Number(m, (k + "-prev1").c_str()), Number(m, kind)) << kind;
    EXPECT_LT(Number(m, (k + "-prev12").c_str()),
              Number(m, (k + "-prev11").c_str()))
        << kind;
  }
  EXPECT_NEAR(Number(m, "energy-combined"),
              Number(m, "energy-forward") + Number(m, "energy-reverse"), 0.001);
  EXPECT_GT(Number(m, "energy-combined-prev12"), 0);
}

// Each case sets a value under one name and reads it under another, so it also shows that both
// lead to the same field. For a refused set, `other` is the field that has to keep its value.
struct NamedSet {
  const char* what;
  const char* name;  // as set
  const char* text;
  const char* other;  // read back by another name of the same identifier
  const char* back;   // the text read back; null: the set is refused
  dlt645::Edition edition = dlt645::Edition::e2007;
};
void PrintTo(const NamedSet& c, std::ostream* os) { *os << c.what; }

class SetByName : public testing::TestWithParam<NamedSet> {};

TEST_P(SetByName, ReadBackByAnotherName) {
  const NamedSet& c = GetParam();
  MeterOptions options;
  options.edition = c.edition;
  Meter meter(options);
  // Taken before the set, for the refused cases: there the text must be the same afterwards. An
  // accepted text may come back longer than it went in, as "-2.5" does as "-2.5000".
  const std::string before = meter.Value(c.other);
  EXPECT_EQ(meter.Set(c.name, c.text), c.back != nullptr);
  EXPECT_EQ(meter.Value(c.other), c.back ? c.back : before);
}

// Too many decimals are refused and not rounded, so 50.001 Hz fails, and so does 230.5 V on a 1997
// meter. The 1997 demand time takes 02-29 because it carries no year that could rule the day out.
INSTANTIATE_TEST_SUITE_P(
    Values, SetByName,
    testing::Values(
        NamedSet{"name", "voltage-b", "231.0", "02010200", "231.0"},
        NamedSet{"identifier", "02010300", "229.9", "voltage-c", "229.9"},
        NamedSet{"alias", "voltage", "231.4", "voltage-a", "231.4"},
        NamedSet{"all decimals", "power", "-2.5", "power-a", "-2.5000"},
        NamedSet{"energy", "energy-forward-t2-prev3", "123.4", "00010203",
                 "123.40"},
        NamedSet{"date", "date", "2026-12-21", "04000101", "2026-12-21"},
        NamedSet{"time", "04000102", "01:02:03", "time", "01:02:03"},
        NamedSet{"digits", "meter-number", "000000123456", "04000402",
                 "000000123456"},
        NamedSet{"demand", "max-demand-forward", "12.3456 2026-12-21 01:02",
                 "01010000", "12.3456 2026-12-21 01:02"},
        NamedSet{"no sign", "voltage-a", "-1", "voltage-a", nullptr},
        NamedSet{"too large", "voltage-a", "1000.0", "voltage-a", nullptr},
        NamedSet{"too many decimals", "frequency", "50.001", "frequency",
                 nullptr},
        NamedSet{"no such month", "date", "2026-13-01", "date", nullptr},
        NamedSet{"no such name", "watts", "1", "voltage-a", nullptr},
        NamedSet{"no such identifier", "02019900", "1", "voltage-a", nullptr},
        NamedSet{"1997 name", "voltage-b", "231", "B612", "231", k1997},
        NamedSet{"1997 identifier", "B613", "229", "voltage-c", "229", k1997},
        NamedSet{"1997 demand time", "max-demand-forward-time", "02-29 23:59",
                 "B010", "02-29 23:59", k1997},
        NamedSet{"1997 date", "C010", "2026-12-21", "date", "2026-12-21",
                 k1997},
        NamedSet{"1997 whole volts", "voltage-a", "230.5", "voltage-a", nullptr,
                 k1997},
        NamedSet{"2007 identifier on a 1997 meter", "02010100", "230",
                 "voltage-a", nullptr, k1997},
        NamedSet{"2007 name on a 1997 meter", "apparent-power-a", "1",
                 "voltage-a", nullptr, k1997},
        NamedSet{"1997 identifier on a 2007 meter", "B611", "230", "voltage-a",
                 nullptr}),
    ByWhat());

// ---------------------------------------------------------------------------
// Blocks and follow-up frames.

struct BlockCase {
  const char* what;
  Bytes di;
  std::vector<std::pair<const char*, const char*>> values;
  Bytes fields;  // the members' fields, least significant byte first
  dlt645::Edition edition = dlt645::Edition::e2007;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.what; }

class Blocks : public testing::TestWithParam<BlockCase> {};

TEST_P(Blocks, MembersFieldsInIdentifierOrder) {
  const BlockCase& c = GetParam();
  // The comparison gives 0 or 1, which is the row for the edition.
  const EditionCase& ed = kEditions[c.edition == k1997];
  MeterOptions options;
  options.edition = c.edition;
  SimLine sim(options);
  for (const auto& [name, text] : c.values)
    ASSERT_TRUE(sim.meter.Set(name, text)) << name;
  EXPECT_EQ(Hex(RawExchange(sim.line.path(),
                            RequestBytes(kMeterAddr, ed.read, c.di))),
            Hex(Reply(kMeterAddr, ed.reply, c.di, c.fields)));
}

// Fields are decimal digits, two to a byte, low byte first: 231.4 V is 2314 and goes as 14 23. A
// negative power has the top bit of its last byte set: -1.6234 kW is 01 62 34, or 34 62 01 on the
// line, and the sign turns 01 into 81. The 1997 energy 10.5 is 00 00 10 50 and goes as 50 10 00
// 00.
INSTANTIATE_TEST_SUITE_P(
    Each, Blocks,
    testing::Values(
        BlockCase{"voltages",
                  kVoltageBlock,
                  {{"voltage-a", "231.4"},
                   {"voltage-b", "229.8"},
                   {"voltage-c", "230.1"}},
                  {0x14, 0x23, 0x98, 0x22, 0x01, 0x23}},
        BlockCase{"powers with signs",
                  kPowerBlock,
                  {{"power-total", "-0.1234"},
                   {"power-a", "1.5"},
                   {"power-b", "0"},
                   {"power-c", "-1.6234"}},
                  {0x34, 0x12, 0x80, 0x00, 0x50, 0x01, 0x00, 0x00, 0x00, 0x34,
                   0x62, 0x81}},
        BlockCase{
            "1997 voltages",
            {0x1F, 0xB6},
            {{"voltage-a", "231"}, {"voltage-b", "229"}, {"voltage-c", "230"}},
            {0x31, 0x02, 0x29, 0x02, 0x30, 0x02},
            k1997},
        BlockCase{"1997 powers with signs",
                  {0x3F, 0xB6},
                  {{"power-total", "-0.1234"},
                   {"power-a", "1.5"},
                   {"power-b", "0"},
                   {"power-c", "-1.6234"}},
                  {0x34, 0x12, 0x80, 0x00, 0x50, 0x01, 0x00, 0x00, 0x00, 0x34,
                   0x62, 0x81},
                  k1997},
        BlockCase{"1997 energy over tariffs",
                  {0x1F, 0x90},
                  {{"energy-forward", "100"},
                   {"energy-forward-t1", "10.5"},
                   {"9012", "20"},
                   {"energy-forward-t3", "30"},
                   {"energy-forward-t4", "39.5"}},
                  {0x00, 0x00, 0x01, 0x00, 0x50, 0x10, 0x00, 0x00, 0x00, 0x20,
                   0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x50, 0x39, 0x00, 0x00},
                  k1997}),
    ByWhat());

TEST(Blocks, RefusedByAMeterThatSendsNone) {
  MeterOptions options;
  // Covers blocks alone. The second exchange shows that a member of the same block can still be
  // read by itself.
  options.refuse_blocks = true;
  SimLine sim(options);
  // Abnormal reply: control 0xD1, error byte 0x02 (no requested data).
  EXPECT_EQ(
      Hex(RawExchange(sim.line.path(), ReadRequest(kMeterAddr, kVoltageBlock))),
      Hex(Reply(kMeterAddr, 0xD1, {}, {0x02})));
  EXPECT_EQ(
      Hex(RawExchange(sim.line.path(), ReadRequest(kMeterAddr, kVoltageA))),
      Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})));
}

TEST(FollowUp, AReplyThatDoesNotFitComesInParts) {
  // Frames of at most 7 identifier and value bytes: the 6 bytes of the
  // voltage block go as 3 in the first reply, then 2 and 1 in follow-ups
  // that carry their sequence byte on top.
  MeterOptions options;
  options.frame_size = 7;
  SimLine sim(options);
  ASSERT_TRUE(sim.meter.Set("voltage-a", "231.4"));
  ASSERT_TRUE(sim.meter.Set("voltage-b", "229.8"));
  ASSERT_TRUE(sim.meter.Set("voltage-c", "230.1"));
  const char* path = sim.line.path();
  const Bytes& di = kVoltageBlock;
  // The parts pay no heed to where a field ends: voltage b, 98 22, is split between the first
  // reply and the follow-up. Control codes 0xB1 and 0xB2 announce more to come, while 0x92 marks
  // the last part.
  EXPECT_EQ(Hex(RawExchange(path, ReadRequest(kMeterAddr, di))),
            Hex(Reply(kMeterAddr, 0xB1, di, {0x14, 0x23, 0x98})));
  EXPECT_EQ(Hex(RawExchange(path, FollowUpRequest(kMeterAddr, di, 1))),
            Hex(Reply(kMeterAddr, 0xB2, di, {0x22, 0x01, 0x01})));
  EXPECT_EQ(Hex(RawExchange(path, FollowUpRequest(kMeterAddr, di, 2))),
            Hex(Reply(kMeterAddr, 0x92, di, {0x23, 0x02})));
  // Past the last part: no such data (0xD2, error byte 0x02).
  EXPECT_EQ(Hex(RawExchange(path, FollowUpRequest(kMeterAddr, di, 3))),
            Hex(Reply(kMeterAddr, 0xD2, {}, {0x02})));
}

class FrameSizes : public testing::TestWithParam<int> {};

TEST_P(FrameSizes, PartsMakeUpTheWholeReply) {
  // Energy over the current and twelve previous periods: 13 fields, 52
  // value bytes.
  const Bytes di = {0xFF, 0x00, 0x01, 0x00};  // 00 01 00 FF
  // The reference comes from a meter with the default frame size, and the assertion on 4 + 52
  // bytes makes sure that it arrived in one frame.
  Meter whole;
  const Bytes expected =
      DataOf(Frames(Sent(whole.Respond(AsRequest(ReadRequest(kMeterAddr, di)))))
                 .at(0));
  ASSERT_EQ(expected.size(), 4u + 52u);

  MeterOptions options;
  options.frame_size = GetParam();
  Meter meter(options);
  Bytes values;
  std::vector<Bytes> frames =
      Frames(Sent(meter.Respond(AsRequest(ReadRequest(kMeterAddr, di)))));
  ASSERT_EQ(frames.size(), 1u);
  // 56 is the smallest size that takes the reply whole. 55 leaves one byte over for a follow-up.
  const bool fits = GetParam() >= 4 + 52;
  EXPECT_EQ(frames[0][8], fits ? 0x91 : 0xB1);
  EXPECT_LE(frames[0][9], GetParam());
  Bytes data = DataOf(frames[0]);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), di);
  values.insert(values.end(), data.begin() + 4, data.end());
  // Runs until a frame says that nothing follows: 0x91 if the first reply was complete, else 0x92.
  // The smallest size, 5, leaves one value byte for the first reply and then one for each
  // follow-up, so 51 of them are needed. The limit of 52 stops a meter that would go on for good.
  for (int seq = 1; frames[0][8] != 0x91 && frames[0][8] != 0x92; ++seq) {
    ASSERT_LE(seq, 52) << "no last frame";
    frames = Frames(Sent(meter.Respond(
        AsRequest(FollowUpRequest(kMeterAddr, di, uint8_t(seq))))));
    ASSERT_EQ(frames.size(), 1u) << seq;
    ASSERT_TRUE(frames[0][8] == 0xB2 || frames[0][8] == 0x92) << seq;
    // A follow-up cannot do with fewer than six bytes: four of identifier, one value byte and the
    // sequence byte. At size 5 it therefore goes over the set size.
    EXPECT_LE(frames[0][9], std::max(GetParam(), 6)) << seq;
    data = DataOf(frames[0]);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), di);
    EXPECT_EQ(data.back(), seq);
    // The last DATA byte is the sequence number checked above and not part of the value.
    values.insert(values.end(), data.begin() + 4, data.end() - 1);
  }
  EXPECT_EQ(Hex(values), Hex(Bytes(expected.begin() + 4, expected.end())));
}

// 5 and 6 lie around the smallest follow-up, 12 gives several parts, and 55 and 56 lie on either
// side of the size that fits.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizes,
                         testing::Values(5, 6, 12, 55, 56, 200));

// ---------------------------------------------------------------------------
// Faults on demand: silence, false starts, impossible values.

struct SilentCase {
  const char* what;
  std::set<uint32_t> silent;
  bool silent_blocks;
  Bytes di;  // asked for
  bool answered;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.what; }

class Silent : public testing::TestWithParam<SilentCase> {};

TEST_P(Silent, NoBytesAtAll) {
  MeterOptions options;
  // The set holds identifiers as they are asked for. Listing a block silences that block and not
  // its members, and listing a member leaves the block answered. It also comes before the lookup:
  // an unknown identifier in the set gets no abnormal reply.
  options.silent = GetParam().silent;
  options.silent_blocks = GetParam().silent_blocks;
  Meter meter(options);
  const Bytes sent =
      Sent(meter.Respond(AsRequest(ReadRequest(kMeterAddr, GetParam().di))));
  if (!GetParam().answered) {
    EXPECT_EQ(Hex(sent), "");
    return;
  }
  const std::vector<Bytes> frames = Frames(sent);
  ASSERT_EQ(frames.size(), 1u) << Hex(sent);
  EXPECT_EQ(frames[0][frame_at::kControl], 0x91);
  EXPECT_EQ(Hex(FrameDi(frames[0])), Hex(GetParam().di));
}

const Bytes kVoltageB = {0x00, 0x02, 0x01, 0x02};  // 02 01 02 00

INSTANTIATE_TEST_SUITE_P(
    Each, Silent,
    testing::Values(
        SilentCase{"the identifier", {0x02010100}, false, kVoltageA, false},
        SilentCase{"another identifier", {0x02010100}, false, kVoltageB, true},
        SilentCase{"the block", {0x0201FF00}, false, kVoltageBlock, false},
        SilentCase{
            "a member of the block", {0x0201FF00}, false, kVoltageA, true},
        SilentCase{
            "the block of a member", {0x02010100}, false, kVoltageBlock, true},
        SilentCase{"an unknown identifier",
                   {0x02090100},
                   false,
                   {0x00, 0x01, 0x09, 0x02},
                   false},
        SilentCase{"every block", {}, true, kPowerBlock, false},
        SilentCase{"every block, not a single", {}, true, kVoltageA, true}),
    ByWhat());

TEST(Silent, FollowUpOfASilentBlock) {
  MeterOptions options;
  // At this size the block has a second part, so without the silence the meter would have
  // something to send for sequence 1.
  options.frame_size = 7;
  options.silent = {0x0201FF00};
  Meter meter(options);
  EXPECT_EQ(Hex(Sent(meter.Respond(
                AsRequest(FollowUpRequest(kMeterAddr, kVoltageBlock, 1))))),
            "");
}

TEST(Junk, EachFalseStartPrecedesTheGoodReply) {
  MeterOptions options;
  options.seed = 5;
  Meter meter(options);
  const Bytes good = Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23});
  // Both samples are the good reply with one thing wrong. The second is a copy of the first with
  // its check sum put right again, so that its end code alone is off.
  TestReply bad_sum;
  bad_sum.di = kVoltageA;
  bad_sum.value = {0x00, 0x23};
  bad_sum.sum_delta = 1;
  TestReply bad_end = bad_sum;
  bad_end.sum_delta = 0;
  bad_end.end = 0x17;
  // The start byte, the address, and then the control code where the second 0x68 belongs.
  const std::string header = "68 01 00 00 00 00 00 91 06";
  std::set<std::string> seen;
  // The seed is fixed, so the sixty draws do not change from run to run, and they have to bring up
  // all four kinds of false start.
  for (int round = 0; round < 60; ++round) {
    const Bytes sent = Sent(meter.Respond(
        AsRequest(ReadRequest(kMeterAddr, kVoltageA)), Fault::junk));
    ASSERT_GT(sent.size(), good.size());
    const Bytes junk(sent.begin(), sent.end() - long(good.size()));
    EXPECT_EQ(Hex(Bytes(sent.end() - long(good.size()), sent.end())),
              Hex(good));
    // The loosest of the four tests. The nine header bytes meet it as well, having one 0x68 at the
    // front, so the comparison with `header` has to stay ahead of it in the chain below, or
    // headers would be counted as heartbeats.
    const bool text = junk.size() >= 3 && junk.size() <= 9 && junk[0] == 0x68 &&
                      std::count(junk.begin(), junk.end(), 0x68) == 1;
    if (Hex(junk) == Hex(TestFrame(bad_sum)))
      seen.insert("bad sum");
    else if (Hex(junk) == Hex(TestFrame(bad_end)))
      seen.insert("bad end");
    else if (Hex(junk) == header)
      seen.insert("header");
    else if (text)
      seen.insert("heartbeat");
    else
      ADD_FAILURE() << "no such false start: " << Hex(junk);
  }
  EXPECT_EQ(seen.size(), 4u);
  // The bad end alone: the reply with 0x17, nothing good after it.
  EXPECT_EQ(
      Hex(Sent(meter.Respond(AsRequest(ReadRequest(kMeterAddr, kVoltageA)),
                             Fault::bad_end))),
      Hex(TestFrame(bad_end)));
}

struct RawCase {
  const char* what;
  const char* name;
  const char* hex;
  Bytes di;     // read back
  Bytes value;  // the value bytes sent, least significant first; empty:
                // SetRaw refuses
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.what; }

class RawFields : public testing::TestWithParam<RawCase> {};

TEST_P(RawFields, SentAsGiven) {
  const RawCase& c = GetParam();
  Meter meter;
  // These two give the block case known neighbours, so that raw bytes put between them can be seen
  // to leave both alone.
  ASSERT_TRUE(meter.Set("voltage-a", "231.4"));
  ASSERT_TRUE(meter.Set("voltage-c", "230.1"));
  EXPECT_EQ(meter.SetRaw(c.name, c.hex), !c.value.empty());
  if (c.value.empty()) return;
  EXPECT_EQ(meter.Value(c.name), c.hex);
  EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(ReadRequest(kMeterAddr, c.di))))),
            Hex(Reply(kMeterAddr, 0x91, c.di, c.value)));
}

const Bytes kDate = {0x01, 0x01, 0x00, 0x04};  // 04 00 01 01
const Bytes kTime = {0x02, 0x01, 0x00, 0x04};  // 04 00 01 02

// The hexadecimal text is written from the top and goes out in reverse: 26023001 is year 26, month
// 02, day 30 and weekday 01, sent as 01 30 02 26. It has to fill the field exactly, eight digits
// for the date and six for the time.
INSTANTIATE_TEST_SUITE_P(
    Each, RawFields,
    testing::Values(
        RawCase{
            "February 30", "date", "26023001", kDate, {0x01, 0x30, 0x02, 0x26}},
        RawCase{"month 13",
                "04000101",
                "26130101",
                kDate,
                {0x01, 0x01, 0x13, 0x26}},
        RawCase{"24:00:00", "time", "240000", kTime, {0x00, 0x00, 0x24}},
        RawCase{"digits that are not decimal",
                "voltage-b",
                "A5F0",
                kVoltageB,
                {0xF0, 0xA5}},
        RawCase{"in a block",
                "voltage-b",
                "FFFF",
                kVoltageBlock,
                {0x14, 0x23, 0xFF, 0xFF, 0x01, 0x23}},
        RawCase{"too short", "date", "260230", kDate, {}},
        RawCase{"too long", "time", "24000000", kTime, {}},
        RawCase{"not hexadecimal", "time", "24000G", kTime, {}},
        RawCase{"no such name", "watts", "0000", kVoltageA, {}}),
    ByWhat());

TEST(RawFields, ASetValueReplacesThem) {
  Meter meter;
  ASSERT_TRUE(meter.SetRaw("voltage-a", "FFFF"));
  ASSERT_TRUE(meter.Set("voltage-a", "231.4"));
  EXPECT_EQ(meter.Value("voltage-a"), "231.4");
  EXPECT_EQ(
      Hex(Sent(meter.Respond(AsRequest(ReadRequest(kMeterAddr, kVoltageA))))),
      Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x14, 0x23})));
}

// ---------------------------------------------------------------------------
// Read address, several meters, echo, TCP.

TEST(ReadAddress, AnsweredWithTheMetersAddress) {
  MeterOptions options;
  ASSERT_TRUE(dlt645sim::ParseAddress("000000123456", &options.address));
  SimLine sim(options);
  const Bytes request = {0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0xAA, 0xAA, 0xAA,
                         0xAA, 0xAA, 0xAA, 0x68, 0x13, 0x00, 0xDF, 0x16};
  // The address stands in the frame twice, plain behind the first 68 and again as DATA with the
  // offset added: 56 34 12 becomes 89 67 45, and the zero bytes become 33.
  EXPECT_EQ(
      Hex(RawExchange(sim.line.path(), request)),
      "FE FE FE FE 68 56 34 12 00 00 00 68 93 06 89 67 45 33 33 33 D3 16");
}

TEST(Bus, EachMeterAnswersItsOwnAddress) {
  const Bytes first = {0x01, 0, 0, 0, 0, 0}, second = {0x02, 0, 0, 0, 0, 0};
  Bus bus;
  MeterOptions options;
  options.address = first;
  bus.Add(options).Set("voltage-a", "231.1");
  options.address = second;
  bus.Add(options).Set("voltage-a", "232.2");
  PtyLine line(bus.Responder());
  EXPECT_EQ(Hex(RawExchange(line.path(), ReadRequest(first, kVoltageA))),
            Hex(Reply(first, 0x91, kVoltageA, {0x11, 0x23})));
  EXPECT_EQ(Hex(RawExchange(line.path(), ReadRequest(second, kVoltageA))),
            Hex(Reply(second, 0x91, kVoltageA, {0x22, 0x23})));
  EXPECT_EQ(
      Hex(RawExchange(line.path(),
                      ReadRequest({0x03, 0, 0, 0, 0, 0}, kVoltageA), kQuietMs)),
      "");
}

// Meters whose addresses share bytes, each with a voltage of its own.
// Their preambles differ, so that one reply ends before another.
struct BusMeter {
  Bytes address;
  const char* text;  // voltage A
  Bytes voltage;     // its field, least significant byte first
  int preamble;
};
const BusMeter kBusMeters[] = {
    {{0x01, 0x01, 0, 0, 0, 0}, "231.1", {0x11, 0x23}, 4},  // 000000000101
    {{0x01, 0x02, 0, 0, 0, 0}, "232.2", {0x22, 0x23}, 1},  // 000000000201
    {{0x02, 0x03, 0, 0, 0, 0}, "233.3", {0x33, 0x23}, 0},  // 000000000302
};

// What the line carries when these replies go out at once: the AND of
// their bytes, a reply that has ended leaving the line at 0xFF.
Bytes Collision(const std::vector<Bytes>& replies) {
  // 0xFF leaves a byte unchanged under AND, so growing the line with it serves both for bytes not
  // seen yet and for replies that are already over. An FE of a longer preamble leaves 0x68 as
  // 0x68. With no replies the result is empty.
  Bytes line;
  for (const Bytes& r : replies) {
    if (line.size() < r.size()) line.resize(r.size(), 0xFF);
    for (size_t i = 0; i < r.size(); ++i) line[i] &= r[i];
  }
  return line;
}

struct CollisionCase {
  const char* what;
  Bytes address;             // of the request, line order
  uint8_t function;          // read data (voltage A) or read address
  std::vector<int> answers;  // meters of kBusMeters that answer
};
void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.what; }

class Collisions : public testing::TestWithParam<CollisionCase> {};

TEST_P(Collisions, EveryAddressedMeterAnswersAndTheRepliesAnd) {
  const CollisionCase& c = GetParam();
  Bus bus;
  // The same three meters are on the bus in each case, and what changes is the request. `answers`
  // is written out by hand, so the expected collision does not rest on the simulator's own
  // matching of addresses.
  for (const BusMeter& m : kBusMeters) {
    MeterOptions options;
    options.address = m.address;
    options.preamble = m.preamble;
    ASSERT_TRUE(bus.Add(options).Set("voltage-a", m.text));
  }
  std::vector<Bytes> replies;
  for (int i : c.answers) {
    TestReply r;
    r.addr = kBusMeters[i].address;
    r.preamble = kBusMeters[i].preamble;
    if (c.function == 0x11) {
      r.di = kVoltageA;
      r.value = kBusMeters[i].voltage;
    } else {
      r.control = 0x93;
      r.di = {};
      r.value = kBusMeters[i].address;
    }
    replies.push_back(TestFrame(r));
  }
  const Bytes request = c.function == 0x11 ? ReadRequest(c.address, kVoltageA)
                                           : RequestBytes(c.address, 0x13, {});
  EXPECT_EQ(Hex(Sent(bus.Respond(AsRequest(request)))),
            Hex(Collision(replies)));
}

// A byte of 0xAA stands for any value in its place. `kLow01` fits the first two meters of
// `kBusMeters`, which have 0x01 as their lowest byte, and `kLow02` the third alone: the second
// meter's 0x02 is in another place.
const Bytes kLow01 = {0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};  // AAAAAAAAAA01
const Bytes kLow02 = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};  // AAAAAAAAAA02

INSTANTIATE_TEST_SUITE_P(
    Cases, Collisions,
    testing::Values(
        CollisionCase{"one exact address", kBusMeters[1].address, 0x11, {1}},
        CollisionCase{"a shared low byte", kLow01, 0x11, {0, 1}},
        CollisionCase{"a low byte of one meter", kLow02, 0x11, {2}},
        CollisionCase{
            "the wildcard and three meters", kWildcard, 0x11, {0, 1, 2}},
        CollisionCase{
            "read address with a shared low byte", kLow01, 0x13, {0, 1}},
        CollisionCase{
            "read address with a low byte of one meter", kLow02, 0x13, {2}},
        CollisionCase{
            "read address and three meters", kWildcard, 0x13, {0, 1, 2}},
        CollisionCase{"an address that fits none",
                      {0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
                      0x11,
                      {}}),
    ByWhat());

TEST(Collisions, CanLookLikeOneGoodFrame) {
  // 000000000001 and 000000000003 with the same values: the address bytes
  // AND to the first's, and so does the check sum when the second's is 2
  // more without a carry into a set bit: the first's frame, whole.
  Bus bus;
  MeterOptions options;
  options.address = {0x01, 0, 0, 0, 0, 0};
  bus.Add(options);
  options.address = {0x03, 0, 0, 0, 0, 0};
  bus.Add(options);
  const Bytes first =
      Reply({0x01, 0, 0, 0, 0, 0}, 0x91, kVoltageA, {0x00, 0x23});
  // For these replies the check sums are 0xC1 and 0xC3. Since 0xC1 has bit 1 clear, the second is
  // the first plus that bit, and the AND gives 0xC1 back. The address bytes 0x01 and 0x03 likewise
  // give 0x01.
  ASSERT_EQ(first[first.size() - 2] & 0x02, 0) << "the case needs bit 1 clear";
  PtyLine line(bus.Responder());
  EXPECT_EQ(Hex(RawExchange(line.path(), ReadRequest(kWildcard, kVoltageA))),
            Hex(first));
}

TEST(Collisions, ASilentMeterAddsNothingAndTheLongestPauseCounts) {
  Bus bus;
  MeterOptions options;
  options.address = kBusMeters[0].address;
  options.preamble = 4;
  options.delay_ms = 30;
  options.silent = {0x02010100};
  bus.Add(options);
  // `options` is carried from one meter to the next, so what is not set again stays: the second
  // meter keeps the 30 ms and all three have a preamble of 4, which is why the expected replies
  // use the default and not the preambles of `kBusMeters`.
  options.address = kBusMeters[1].address;
  options.silent = {};
  bus.Add(options).Set("voltage-a", kBusMeters[1].text);
  options.address = kBusMeters[2].address;
  options.delay_ms = 70;
  bus.Add(options).Set("voltage-a", kBusMeters[2].text);
  const dlt645sim::Script script =
      bus.Respond(AsRequest(ReadRequest(kWildcard, kVoltageA)));
  // Two meters answer, with delays of 30 and 70 ms, yet the script has one pause and one send:
  // their replies are merged into a single transmission after the longer delay.
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[0].kind, dlt645sim::Step::pause);
  EXPECT_EQ(script[0].ms, 70);
  EXPECT_EQ(Hex(Sent(script)),
            Hex(Collision({Reply(kBusMeters[1].address, 0x91, kVoltageA,
                                 kBusMeters[1].voltage),
                           Reply(kBusMeters[2].address, 0x91, kVoltageA,
                                 kBusMeters[2].voltage)})));
  // One meter left: its own script, untouched.
  const dlt645sim::Script one =
      bus.Respond(AsRequest(ReadRequest(kLow02, kVoltageA)));
  EXPECT_EQ(Hex(Sent(one)), Hex(Reply(kBusMeters[2].address, 0x91, kVoltageA,
                                      kBusMeters[2].voltage)));
}

TEST(Meter, IgnoresFramesFromAMeterAndOtherFunctions) {
  SimLine sim;
  // Two reply codes, which a meter would see when another one answers, and two functions that it
  // does not serve in this form: 0x08 sets the clock when broadcast, but here it goes to the
  // meter's own address.
  for (uint8_t control : {0x91, 0xB1, 0x14, 0x08}) {
    EXPECT_EQ(Hex(RawExchange(sim.line.path(),
                              RequestBytes(kMeterAddr, control, kVoltageA),
                              kQuietMs)),
              "")
        << int(control);
  }
  EXPECT_EQ(Hex(RawExchange(sim.line.path(),
                            RequestBytes(kMeterAddr, 0x11, kVoltageA))),
            Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})));
}

struct EchoCase {
  const char* what;
  bool fault;  // the echo fault, or a line that always echoes
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.what; }

class Echo : public testing::TestWithParam<EchoCase> {};

TEST_P(Echo, TheRequestComesBackFirst) {
  MeterOptions options;
  dlt645sim::LineOptions line_options;
  if (GetParam().fault)
    options.faults = {Fault::echo};
  else
    line_options.echo = true;
  SimLine sim(options, line_options);
  const Bytes request = ReadRequest(kMeterAddr, kVoltageA);
  // Two rounds, since an echo left in the buffer by the first would come up ahead of the second.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Hex(RawExchange(sim.line.path(), request)),
              Hex(Concat({request,
                          Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})})));
  }
  // The library passes over the echo.
  EXPECT_EQ(Read(3, sim).value, 230.0f);
}

INSTANTIATE_TEST_SUITE_P(Each, Echo,
                         testing::Values(EchoCase{"fault", true},
                                         EchoCase{"line option", false}),
                         ByWhat());

TEST(Tcp, AnswersLikeTheSerialLine) {
  Meter meter;
  TcpLine line(meter.Responder());
  EXPECT_TRUE(
      std::regex_match(line.url(), std::regex("tcp://127\\.0\\.0\\.1:[0-9]+")))
      << line.url();
  EXPECT_EQ(line.url(), "tcp://127.0.0.1:" + std::to_string(line.port()));
  for (int connection = 0; connection < 2; ++connection) {
    TcpClient client(line.port());
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(Hex(client.Exchange(ReadRequest(kMeterAddr, kVoltageBlock))),
              Hex(Reply(kMeterAddr, 0x91, kVoltageBlock,
                        {0x00, 0x23, 0x12, 0x23, 0x95, 0x22})));
    // A request for an address that is not on the line gets no bytes, but it still counts as a
    // request: two on each of two connections make the four expected below.
    EXPECT_EQ(Hex(client.Exchange(ReadRequest({0x02, 0, 0, 0, 0, 0}, kVoltageA),
                                  kQuietMs)),
              "");
  }
  EXPECT_EQ(line.connections(), 2);
  // The last request, unanswered, is counted once the line has read it.
  EXPECT_TRUE(Eventually([&] { return line.request_count() >= 4u; }));
  EXPECT_EQ(line.request_count(), 4u);
}

TEST(Tcp, HangUpClosesTheConnection) {
  Meter meter;
  // The voltage block hangs up; the rest is answered.
  TcpLine line([&meter](const dlt645sim::Request& r) {
    // The size is tested first, so that the identifier is looked at only in a frame long enough to
    // hold four bytes of it. 0xFF in its second byte tells the voltage block from the single
    // voltage.
    if (r.frame.size() > frame_at::kData + 4 && FrameDi(r.frame)[1] == 0xFF)
      return dlt645sim::Script{HangUp()};
    return meter.Respond(r);
  });
  TcpClient client(line.port());
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(Hex(client.Exchange(ReadRequest(kMeterAddr, kVoltageA))),
            Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})));
  const Bytes block = ReadRequest(kMeterAddr, kVoltageBlock);
  // Sent by hand and not with `Exchange`, as no reply is expected, just the end of the connection.
  // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a signal that would end
  // the test program.
  ASSERT_EQ(send(client.fd, block.data(), block.size(), MSG_NOSIGNAL),
            ssize_t(block.size()));
  EXPECT_TRUE(client.Closed(kFirstByteMs));
  // The next connection is served.
  TcpClient next(line.port());
  ASSERT_TRUE(next.connected);
  EXPECT_EQ(Hex(next.Exchange(ReadRequest(kMeterAddr, kVoltageA))),
            Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})));
}

// ---------------------------------------------------------------------------
// The 1997 edition.

const Bytes kAddr3 = {0x03, 0, 0, 0, 0, 0};  // 000000000003
const Bytes kVoltageA97 = {0x11, 0xB6};      // B6 11
const Bytes kVoltageB97 = {0x12, 0xB6};      // B6 12
const Bytes kVoltageBlock97 = {0x1F, 0xB6};  // B6 1F
const Bytes kEnergyBlock97 = {0x1F, 0x90};   // 90 1F
// B6 11 with the offset and the low byte first is 44 E9. The bytes ahead of the check sum add up
// to 0x203, hence 03. There are no wake-up bytes, so both the meter and the library are set to a
// preamble of 0 where this frame is used.
const Bytes kRead97At3 = {0x68, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x68, 0x01, 0x02, 0x44, 0xE9, 0x03, 0x16};

MeterOptions Options1997(const Bytes& address = kMeterAddr) {
  MeterOptions options;
  options.edition = k1997;
  options.address = address;
  return options;
}

TEST(Meter1997, TheCaptureBothWays) {
  MeterOptions options = Options1997(kAddr3);
  options.preamble = 0;
  SimLine sim(options);
  ASSERT_TRUE(sim.meter.Set("voltage-a", "100"));
  // The request of the capture in, the reply of the capture out.
  EXPECT_EQ(Hex(RawExchange(sim.line.path(), kRead97At3)),
            "68 03 00 00 00 00 00 68 81 04 44 E9 33 34 EC 16");
  // The library's request is the capture's, and it reads the reply.
  dlt645_ctx* ctx = dlt645_new(sim.line.path());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(dlt645_set_edition(ctx, DLT645_EDITION_1997), DLT645_OK);
  ASSERT_EQ(dlt645_set_preamble(ctx, 0), DLT645_OK);
  ASSERT_EQ(dlt645_connect(ctx), DLT645_OK);
  dlt645_value v;
  EXPECT_EQ(dlt645_read(ctx, "000000000003", 0xB611, &v, 1), 1);
  EXPECT_STREQ(v.text, "100");
  dlt645_free(ctx);
  ASSERT_EQ(sim.line.request_count(), 2u);
  // Index 1, because the raw exchange above was the first request on this line.
  EXPECT_EQ(Hex(sim.line.requests()[1].raw), Hex(kRead97At3));
}

// A follow-up request of 1997: the identifier alone.
Bytes FollowUp97(const Bytes& di, const Bytes& addr = kMeterAddr) {
  return RequestBytes(addr, 0x02, di);
}

TEST(Meter1997, FollowUpFramesCarryNoSequence) {
  // Frames of at most 9 identifier and value bytes: the 20 bytes of the
  // forward energy over tariffs go as 7, 7 and 6, each part asked for with
  // the identifier alone.
  MeterOptions options = Options1997();
  options.frame_size = 9;
  Meter meter(options);
  for (const char* name :
       {"energy-forward", "energy-forward-t1", "energy-forward-t2",
        "energy-forward-t3", "energy-forward-t4"})
    ASSERT_TRUE(meter.Set(name, "1234.56")) << name;
  const Bytes field = {0x56, 0x34, 0x12, 0x00};
  Bytes all;
  for (int i = 0; i < 5; ++i) all = Concat({all, field});
  // The five fields are equal and each part is cut from their joined bytes, so `part(0, 7)` is the
  // first field and three bytes of the second.
  auto part = [&](size_t from, size_t to) {
    return Bytes(all.begin() + long(from), all.begin() + long(to));
  };
  auto ask = [&](const Bytes& request) {
    return Hex(Sent(meter.Respond(AsRequest(request))));
  };
  const Bytes& di = kEnergyBlock97;
  const std::string none = Hex(Reply(kMeterAddr, 0xC2, {}, {0x02}));
  // The order of the requests from here on is part of the test. A 1997 follow-up does not say
  // which part it wants, so the meter has to remember the read it belongs to and how far it has
  // got. Codes 0xA1 and 0xA2 announce more, 0x82 is the last part, and 0xC2 is the refusal.
  EXPECT_EQ(ask(FollowUp97(di)), none) << "no read before";
  EXPECT_EQ(ask(RequestBytes(kMeterAddr, 0x01, di)),
            Hex(Reply(kMeterAddr, 0xA1, di, part(0, 7))));
  EXPECT_EQ(ask(FollowUp97(di)), Hex(Reply(kMeterAddr, 0xA2, di, part(7, 14))));
  EXPECT_EQ(ask(FollowUp97(di)),
            Hex(Reply(kMeterAddr, 0x82, di, part(14, 20))));
  EXPECT_EQ(ask(FollowUp97(di)), none) << "past the last part";
  // A sequence byte is no 1997 request; another read ends the parts.
  EXPECT_EQ(ask(RequestBytes(kMeterAddr, 0x01, di)),
            Hex(Reply(kMeterAddr, 0xA1, di, part(0, 7))));
  EXPECT_EQ(ask(RequestBytes(kMeterAddr, 0x02, Concat({di, {0x01}}))), "");
  EXPECT_EQ(ask(FollowUp97(kVoltageBlock97)), none) << "another identifier";
  EXPECT_EQ(ask(RequestBytes(kMeterAddr, 0x01, kVoltageA97)),
            Hex(Reply(kMeterAddr, 0x81, kVoltageA97, {0x30, 0x02})));
  EXPECT_EQ(ask(FollowUp97(di)), none);
}

TEST(Meter1997, AnswersItsOwnFunctionsOnly) {
  const std::string voltage_a =
      Hex(Reply(kMeterAddr, 0x81, kVoltageA97, {0x30, 0x02}));
  const std::string no_data = Hex(Reply(kMeterAddr, 0xC1, {}, {0x02}));
  const struct {
    const char* what;
    // A null function leaves the options as `Options1997` made them, and the loop tests for it
    // before the call.
    std::function<void(MeterOptions*)> options;
    Bytes request;
    std::string reply;  // "" for none
  } cases[] = {
      {"a read", nullptr, RequestBytes(kMeterAddr, 0x01, kVoltageA97),
       voltage_a},
      {"an unknown identifier", nullptr,
       RequestBytes(kMeterAddr, 0x01, {0x99, 0xB6}), no_data},
      {"a refused block", [](MeterOptions* o) { o->refuse_blocks = true; },
       RequestBytes(kMeterAddr, 0x01, kVoltageBlock97), no_data},
      {"a silent identifier", [](MeterOptions* o) { o->silent = {0xB611}; },
       RequestBytes(kMeterAddr, 0x01, kVoltageA97), ""},
      {"silent blocks", [](MeterOptions* o) { o->silent_blocks = true; },
       RequestBytes(kMeterAddr, 0x01, kVoltageBlock97), ""},
      {"silent blocks, one it does not know",
       [](MeterOptions* o) { o->silent_blocks = true; },
       RequestBytes(kMeterAddr, 0x01, {0x9F, 0xB6}), ""},
      {"silent blocks, not a single",
       [](MeterOptions* o) { o->silent_blocks = true; },
       RequestBytes(kMeterAddr, 0x01, kVoltageA97), voltage_a},
      {"a 2007 read", nullptr, ReadRequest(kMeterAddr, kVoltageA), ""},
      {"a 2007 read of its identifier", nullptr,
       RequestBytes(kMeterAddr, 0x11, kVoltageA97), ""},
      {"a 2007 follow-up", nullptr, FollowUpRequest(kMeterAddr, kVoltageA97, 1),
       ""},
      {"read address", nullptr, RequestBytes(kWildcard, 0x13, {}), ""},
  };
  // Each case has a meter of its own, so nothing one request leaves behind can decide the next. An
  // empty reply text means silence, which differs from the abnormal reply 0xC1 that an unknown
  // identifier or a refused block gets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeterOptions options = Options1997();
    if (c.options) c.options(&options);
    Meter meter(options);
    EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(c.request)))), c.reply);
  }
}

TEST(Meter1997, AStaleReplyIsOfAnotherIdentifierOfItsEdition) {
  Meter meter(Options1997());
  // Not the default for this phase, so the first frame is seen to hold the meter's present value.
  // The expected replies are built with a preamble of 0 because `Frames` cuts its results at the
  // start byte.
  ASSERT_TRUE(meter.Set("voltage-b", "229"));
  const std::vector<Bytes> frames = Frames(Sent(meter.Respond(
      AsRequest(RequestBytes(kMeterAddr, 0x01, kVoltageA97)), Fault::stale)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Hex(frames[0]),
            Hex(Reply(kMeterAddr, 0x81, kVoltageB97, {0x29, 0x02}, 0)));
  EXPECT_EQ(Hex(frames[1]),
            Hex(Reply(kMeterAddr, 0x81, kVoltageA97, {0x30, 0x02}, 0)));
}

TEST(Bus, MixedEditionsEachMeterAnswersItsOwn) {
  // 000000000001 of 2007 and 000000000003 of 1997 on the wildcard: only
  // the one whose function was asked answers, untouched by the other.
  Bus bus;
  bus.Add();
  bus.Add(Options1997(kAddr3));
  PtyLine line(bus.Responder());
  EXPECT_EQ(Hex(RawExchange(line.path(), ReadRequest(kWildcard, kVoltageA))),
            Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23})));
  EXPECT_EQ(
      Hex(RawExchange(line.path(), RequestBytes(kWildcard, 0x01, kVoltageA97))),
      Hex(Reply(kAddr3, 0x81, kVoltageA97, {0x30, 0x02})));
  TestReply address;
  address.control = 0x93;
  address.di = {};
  address.value = kMeterAddr;
  EXPECT_EQ(Hex(RawExchange(line.path(), RequestBytes(kWildcard, 0x13, {}))),
            Hex(TestFrame(address)));
  // Two 1997 meters on the wildcard collide as two 2007 ones do (meters
  // are added while no line serves the bus).
  line.stop();
  bus.Add(Options1997({0x05, 0, 0, 0, 0, 0}));
  // The merged bytes are no good frame this time. The addresses 0x03 and 0x05 give 0x01 and the
  // check sums 0x1D and 0x1F give 0x1D, while a frame from address 0x01 would need 0x1B.
  EXPECT_EQ(Hex(Sent(bus.Respond(
                AsRequest(RequestBytes(kWildcard, 0x01, kVoltageA97))))),
            Hex(Collision({Reply(kAddr3, 0x81, kVoltageA97, {0x30, 0x02}),
                           Reply({0x05, 0, 0, 0, 0, 0}, 0x81, kVoltageA97,
                                 {0x30, 0x02})})));
}

// ---------------------------------------------------------------------------
// The pty line between openings.

// An opening that applies the settings and sends nothing, as dlt645-read
// --rs485 on a port without the mode; a reading after it. Without the
// line's mark the second opening applies exactly what the pty holds, which
// the C library refuses.
TEST(PtyLine, AnOpeningWithoutARequest) {
  for (bool mark : {true, false}) {
    dlt645sim::LineOptions options;
    options.clear_inpck = mark;
    SimLine sim({}, options);
    dlt645_ctx* ctx = dlt645_new(sim.line.path());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dlt645_set_rs485(ctx, 1, 0, 0), DLT645_OK);
    EXPECT_EQ(dlt645_connect(ctx), DLT645_ERS485);
    dlt645_free(ctx);
    // The line's thread takes the new settings in its own time; a bound
    // against a hang only.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Without this wait the next opening could come before the line's thread has put its mark on
    // the settings. With the mark turned off there is nothing to wait for.
    while (mark && sim.line.settings_seen() < 1 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The library's default speed, 2400 bit/s, as the context's.
    const Outcome o = Read(3, sim, "AAAAAAAAAAAA", 2400);
    if (!mark) {
      EXPECT_EQ(o.err,
                "com set error: Invalid argument\n"
                "设置串口通讯参数失败: Invalid argument");
      continue;
    }
    EXPECT_EQ(o.value, 230.0f) << o.err;
    EXPECT_EQ(Read(3, sim, "AAAAAAAAAAAA", 2400).value, 230.0f);
    // The reader's own settings, the mark taken off.
    ASSERT_EQ(sim.line.request_count(), 2u);
    const termios t = sim.line.requests()[1].line;
    EXPECT_EQ(t.c_iflag, tcflag_t(INPCK));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B2400));
    // One for the opening that sent nothing and one for each of the two readings.
    EXPECT_GE(sim.line.settings_seen(), 3);
  }
}

// ---------------------------------------------------------------------------
// Meter clocks, the broadcast time, slow meters.

const Bytes kBroadcastAddr(6, 0x99);

// A broadcast time setting to `addr` (999999999999 for a real one): DATA
// ss mm hh DD MM YY.
Bytes TimeSetting(const Bytes& data, const Bytes& addr = kBroadcastAddr) {
  return RequestBytes(addr, 0x08, data);
}

// A meter's clock as fields of a struct tm, read with requests for the
// date (`date_di`) and the time (`time_di`) and decoded here; the date is
// read again after the time, and all of it again where midnight came in
// between. The weekday is the meter's own.
struct tm ReadClock(const std::function<dlt645sim::Script(const Bytes&)>& ask,
                    const Bytes& addr, const Bytes& date_di,
                    const Bytes& time_di, uint8_t read = 0x11) {
  auto value = [&](const Bytes& di) {
    const std::vector<Bytes> frames =
        Frames(Sent(ask(RequestBytes(addr, read, di))));
    // Anything but one frame gives an empty value. The size checks below then fail and an empty
    // clock is returned, so a silent meter cannot keep the loop going.
    if (frames.size() != 1) return Bytes();
    const Bytes data = DataOf(frames[0]);
    return Bytes(data.begin() + long(di.size()), data.end());
  };
  // Two decimal digits to a byte: 0x31 is 3 * 10 + 1 = 31.
  auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
  for (;;) {
    const Bytes date = value(date_di), clock = value(time_di),
                again = value(date_di);
    EXPECT_EQ(date.size(), 4u);
    EXPECT_EQ(clock.size(), 3u);
    struct tm tm = {};
    if (date.size() != 4 || clock.size() != 3) return tm;
    // Midnight came between the readings, so the time may belong to either date; everything is
    // read again.
    if (date != again) continue;
    tm.tm_wday = bcd(date[0]);
    tm.tm_mday = bcd(date[1]);
    tm.tm_mon = bcd(date[2]) - 1;
    // struct tm counts years from 1900 and months from 0, while the meter sends two digits of a
    // year after 2000: 31 becomes 131, which is 2031.
    tm.tm_year = 100 + bcd(date[3]);
    tm.tm_sec = bcd(clock[0]);
    tm.tm_min = bcd(clock[1]);
    tm.tm_hour = bcd(clock[2]);
    return tm;
  }
}

struct tm ReadClock(Meter& m, const Bytes& addr = kMeterAddr) {
  // Asks the meter directly, with no line in between. `addr` must be one that the meter answers
  // to, and the identifiers are those of 2007.
  return ReadClock([&m](const Bytes& r) { return m.Respond(AsRequest(r)); },
                   addr, kDate, kTime);
}

// The fields of a clock as seconds, as if they were UTC: two clocks in the
// same zone compare as these.
time_t Seconds(struct tm tm) { return timegm(&tm); }

// The weekday of a date, 0 for Sunday.
int Weekday(struct tm tm) {
  // `timegm` works out `tm_wday` from the date and ignores what was there, so the result can be
  // held against the weekday that a meter sent.
  timegm(&tm);
  return tm.tm_wday;
}

// A time zone for the length of a test, in POSIX form ("CST-8": UTC+8), so
// that local time is not UTC whatever the machine's zone.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied at once, because the text `getenv` points to may no longer be there
    // after `setenv`. `had_` tells a variable that was not set from one set to an empty text, as
    // the destructor has to treat them differently.
    if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable. The destructor calls it again for the same
    // reason once the old value is back.
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

constexpr time_t kEightHours = 8 * 3600;

TEST(Clock, LocalTimeAndTheOffset) {
  TimeZone zone("CST-8");
  for (double offset : {0.0, 10 * 86400.0 + 3 * 3600, -400 * 86400.0}) {
    SCOPED_TRACE(offset);
    MeterOptions options;
    options.clock_offset_s = offset;
    Meter meter(options);
    const time_t before = time(nullptr);
    const struct tm clock = ReadClock(meter);
    const time_t after = time(nullptr);
    // Local time eight hours ahead of UTC, and the offset on top.
    const time_t read = Seconds(clock);
    // The clock was read at some moment between `before` and `after`, so it must lie between these
    // two once the zone and the offset are added. The upper limit has a second to spare.
    EXPECT_GE(read, before + kEightHours + time_t(offset));
    EXPECT_LE(read, after + kEightHours + time_t(offset) + 1);
    // The weekday is worked out anew from the date that was read. It shows that an offset of days
    // moves the weekday along with the date.
    EXPECT_EQ(clock.tm_wday, Weekday(clock));
    EXPECT_EQ(meter.clock_offset(), offset);
  }
}

// 2031-05-17 08:09:10, a Saturday.
const Bytes kSetting = {0x10, 0x09, 0x08, 0x17, 0x05, 0x31};
const struct tm kSet = [] {
  struct tm tm = {};
  tm.tm_year = 131, tm.tm_mon = 4, tm.tm_mday = 17;
  tm.tm_hour = 8, tm.tm_min = 9, tm.tm_sec = 10, tm.tm_wday = 6;
  return tm;
}();

const Bytes kDate97 = {0x10, 0xC0};  // C0 10
const Bytes kTime97 = {0x11, 0xC0};  // C0 11

TEST(Clock, ABroadcastSetsEveryMeterOnTheLine) {
  TimeZone zone("CST-8");
  // The second meter is of 1997; the same frame sets it.
  Bus bus;
  MeterOptions options;
  for (uint8_t low : {0x01, 0x02, 0x03}) {
    options.address = {low, 0, 0, 0, 0, 0};
    // Each clock starts one, two or three hours slow, so none of them is right before the frame
    // arrives and one that missed it would not pass.
    options.clock_offset_s = -3600.0 * low;
    options.edition = low == 0x02 ? k1997 : dlt645::Edition::e2007;
    bus.Add(options);
  }
  // A date set by hand stays; the clock beneath it is set all the same.
  ASSERT_TRUE(bus.meter(2).Set("date", "2026-12-21"));
  PtyLine line(bus.Responder());
  // A broadcast has no reply, so silence proves nothing by itself. The wait that follows asks the
  // meters whether the frame has reached them.
  EXPECT_EQ(Hex(RawExchange(line.path(), TimeSetting(kSetting), kQuietMs)), "");
  EXPECT_TRUE(Eventually([&] {
    for (size_t i = 0; i < bus.size(); ++i)
      if (bus.meter(i).broadcasts() < 1) return false;
    return true;
  }));
  for (size_t i = 0; i < bus.size(); ++i) {
    SCOPED_TRACE(i);
    Meter& m = bus.meter(i);
    EXPECT_EQ(m.broadcasts(), 1);
    EXPECT_EQ(m.last_broadcast(), "2031-05-17 08:09:10");
    const struct tm clock =
        m.edition() == k1997
            ? ReadClock(
                  [&m](const Bytes& r) { return m.Respond(AsRequest(r)); },
                  m.address(), kDate97, kTime97, 0x01)
            : ReadClock(m, m.address());
    if (i == 2) {
      EXPECT_EQ(m.Value("date"), "2026-12-21");
      continue;
    }
    // The frame has six bytes and no weekday among them, so the meter has to find Saturday from
    // the date.
    EXPECT_EQ(clock.tm_wday, kSet.tm_wday);
    EXPECT_GE(Seconds(clock), Seconds(kSet));
    EXPECT_LT(Seconds(clock), Seconds(kSet) + 60) << "a bound against a hang";
  }
  EXPECT_EQ(bus.meter(2).Value("time").substr(0, 5), "08:09");
}

TEST(Clock, TheLibrarysBroadcastAndClockReads) {
  Bus bus;
  bus.Add();
  bus.Add(Options1997(kAddr3));
  PtyLine line(bus.Responder());
  dlt645_ctx* ctx = dlt645_new(line.path());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(dlt645_connect(ctx), DLT645_OK);
  struct tm when = kSet;
  ASSERT_EQ(dlt645_broadcast_time(ctx, &when), DLT645_OK);
  // The call returns without word from any meter, so both are waited for before their clocks are
  // read.
  EXPECT_TRUE(Eventually([&] {
    return bus.meter(0).broadcasts() >= 1 && bus.meter(1).broadcasts() >= 1;
  }));
  // One broadcast served both editions, but reading a clock takes the edition of the meter asked,
  // so the context is switched in between. Seconds are left out of the comparison because the
  // clocks run on; from 08:09:10 the minute lasts another 50 seconds.
  for (int edition : {DLT645_EDITION_2007, DLT645_EDITION_1997}) {
    SCOPED_TRACE(edition);
    ASSERT_EQ(dlt645_set_edition(ctx, edition), DLT645_OK);
    dlt645_clock clock;
    ASSERT_EQ(dlt645_read_clock(ctx,
                                edition == DLT645_EDITION_1997 ? "000000000003"
                                                               : "000000000001",
                                &clock),
              DLT645_OK);
    EXPECT_EQ(clock.year, 2031);
    EXPECT_EQ(clock.month, 5);
    EXPECT_EQ(clock.day, 17);
    EXPECT_EQ(clock.weekday, 6);
    EXPECT_EQ(clock.hour, 8);
    EXPECT_EQ(clock.minute, 9);
  }
  dlt645_free(ctx);
}

TEST(Clock, AMalformedBroadcastIsIgnored) {
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"a digit above 9", TimeSetting({0x1A, 0x09, 0x08, 0x17, 0x05, 0x31})},
      {"February 30", TimeSetting({0x10, 0x09, 0x08, 0x30, 0x02, 0x31})},
      {"February 29 of a common year",
       TimeSetting({0x10, 0x09, 0x08, 0x29, 0x02, 0x31})},
      {"month 13", TimeSetting({0x10, 0x09, 0x08, 0x17, 0x13, 0x31})},
      {"day 0", TimeSetting({0x10, 0x09, 0x08, 0x00, 0x05, 0x31})},
      {"24 o'clock", TimeSetting({0x00, 0x00, 0x24, 0x17, 0x05, 0x31})},
      {"minute 60", TimeSetting({0x00, 0x60, 0x08, 0x17, 0x05, 0x31})},
      {"five bytes", TimeSetting({0x10, 0x09, 0x08, 0x17, 0x05})},
      {"seven bytes", TimeSetting(Concat({kSetting, {0x00}}))},
      {"a wrong check sum",
       [] {
         Bytes f = TimeSetting(kSetting);
         f[f.size() - 2] ^= 0x01;
         return f;
       }()},
      {"to the meter's address", TimeSetting(kSetting, kMeterAddr)},
      {"to the wildcard", TimeSetting(kSetting, kWildcard)},
      {"another function", RequestBytes(kBroadcastAddr, 0x16, kSetting)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new meter for each case, so that its counters start at zero. Besides the silence, which a
    // good broadcast gives too, the count, the text and the offset show that the frame changed
    // nothing.
    Meter meter;
    EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(c.frame)))), "");
    EXPECT_EQ(meter.broadcasts(), 0);
    EXPECT_EQ(meter.last_broadcast(), "");
    EXPECT_EQ(meter.clock_offset(), 0.0);
  }
  // A leap day is a date.
  Meter meter;
  // The same day and month as in the refused case, but in 2032, which is a leap year where 2031 is
  // not.
  meter.Respond(AsRequest(TimeSetting({0x10, 0x09, 0x08, 0x29, 0x02, 0x32})));
  EXPECT_EQ(meter.last_broadcast(), "2032-02-29 08:09:10");
}

TEST(SlowMeter, DropsARequestThatComesTooSoon) {
  MeterOptions options;
  options.min_pause_ms = 1000;
  Meter meter(options);
  const Bytes read = ReadRequest(kMeterAddr, kVoltageA);
  const std::string reply =
      Hex(Reply(kMeterAddr, 0x91, kVoltageA, {0x00, 0x23}));
  // The first request has no reply before it and is answered. The ones that follow at once come
  // within the pause of 1000 ms.
  EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(read)))), reply);
  // Straight after the reply: neither the read nor a time setting is taken.
  EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(read)))), "");
  meter.Respond(AsRequest(TimeSetting(kSetting)));
  EXPECT_EQ(meter.broadcasts(), 0);
  EXPECT_EQ(meter.dropped(), 2);
  // A frame for another meter is no request of this one.
  meter.Respond(AsRequest(ReadRequest({0x02, 0, 0, 0, 0, 0}, kVoltageA)));
  EXPECT_EQ(meter.dropped(), 2);
  // Sleeps for at least the pause the meter asks for, so the next read is no longer too soon and
  // the count of dropped requests stays at two.
  std::this_thread::sleep_for(std::chrono::milliseconds(options.min_pause_ms));
  EXPECT_EQ(Hex(Sent(meter.Respond(AsRequest(read)))), reply);
  EXPECT_EQ(meter.dropped(), 2);
}

}  // namespace
