// SPDX-License-Identifier: Apache-2.0
// dlt645-sim as a user runs it. Requests and expected replies are written
// out here, not made with the simulator's or the core's encoder: they are
// the oracle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"
#include "raw_line.h"
#include "test_support.h"

namespace {

// Runs dlt645-sim as a child process on a pseudo-terminal, behind a TCP port or dialling out to a
// host, and compares the bytes it puts on the line with frames spelled out here. A test of a
// running simulator starts it, takes its first output line as the place to reach it or the sign
// that it is up, exchanges requests or watches it idle, and then stops it by a signal, expecting
// exit status 0. TcpSim and the two parameterised suites built on it turn command-line options
// into tables of cases, with a fresh simulator for each case. The usage errors need no line: there
// the exit status and the error text are the result.
const std::string kRead = DLT645_READ_PATH;
const std::string kSim = DLT645_SIM_PATH;

// A read request for DI0..DI3 `di` to `addr` (line order), four wake-up
// bytes first; for two identifier bytes DI0 DI1, the 1997 read.
Bytes ReadRequest(const Bytes& addr, const Bytes& di) {
  Bytes f(4, 0xFE);
  f.push_back(0x68);
  f.insert(f.end(), addr.begin(), addr.end());
  f.push_back(0x68);
  // The control code follows from the identifier's length alone, so a caller picks the edition by
  // passing two or four bytes. A four-byte identifier sent to a 1997 meter is therefore a valid
  // 2007 request, which one test below relies on.
  f.push_back(di.size() == 2 ? 0x01 : 0x11);
  f.push_back(uint8_t(di.size()));
  for (uint8_t b : di) f.push_back(uint8_t(b + 0x33));
  unsigned sum = 0;
  // The sum starts at the first 0x68, index 4, because wake-up bytes are not part of the frame,
  // and it is kept modulo 256. For voltage A of 000000000001 the bytes 68 01 00 00 00 00 00 68 11
  // 04 33 34 34 35 add up to 0x1B6, so B6 is sent.
  for (size_t i = 4; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum));
  f.push_back(0x16);
  return f;
}

// Builds the expected answer with TestReply's own preamble and end byte. Cases that need another
// preamble or end fill in a TestReply themselves. `di` and `value` are given without the 0x33
// offset, low byte first.
Bytes Reply(const Bytes& addr, uint8_t control, const Bytes& di,
            const Bytes& value) {
  TestReply r;
  r.addr = addr;
  r.control = control;
  r.di = di;
  r.value = value;
  return TestFrame(r);
}

const Bytes kFirst = {0x01, 0, 0, 0, 0, 0};   // 000000000001
const Bytes kSecond = {0x02, 0, 0, 0, 0, 0};  // 000000000002
const Bytes kVoltageA = {0x00, 0x01, 0x01, 0x02};
const Bytes kVoltageB = {0x00, 0x02, 0x01, 0x02};
const Bytes kCurrentB = {0x00, 0x02, 0x02, 0x02};
// FF in DI1 asks for the voltages of all three phases in one reply.
const Bytes kVoltageBlock = {0x00, 0xFF, 0x01, 0x02};
const Bytes kDate = {0x01, 0x01, 0x00, 0x04};
// AA bytes are wildcards in an address, so every meter whose last two digits are 01 is addressed
// at once.
const Bytes kLow01 = {0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};  // AAAAAAAAAA01

// The port of a tcp://127.0.0.1:PORT line, or -1.
int PortOf(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex("tcp://127\\.0\\.0\\.1:([0-9]+)")))
    return -1;
  return std::stoi(m[1]);
}

TEST(SimCommand, ServesUntilTerminated) {
  Child sim({kSim, "-a", "000000123456", "--set", "voltage=231.4", "--set",
             "1=-5.5", "--delay", "10"});
  std::string path = sim.ReadLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  char address[] = "000000123456";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Read(3, address, &path[0]).value, 231.4f);
    EXPECT_EQ(Read(1, address, &path[0]).value, -5.5f);
  }
  // A request to another address goes unanswered.
  RunResult r = RunTool({kRead, "-d", path, "-a", "000000123457", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  // Six exchanges logged: request and reply, in hex with a time stamp.
  std::regex rx("Z RX FE FE FE FE 68 56 34 12 00 00 00 68 11 04");
  std::regex tx("Z TX FE FE FE FE 68 56 34 12 00 00 00 68 91");
  auto count = [&](const std::regex& re) {
    // The two iterators come from separate calls of err(), so it has to return a reference to one
    // string that stays unchanged while they are in use.
    return std::distance(
        std::sregex_iterator(sim.err().begin(), sim.err().end(), re),
        std::sregex_iterator());
  };
  // Three rounds of two readings make six requests and six replies. The counts are exact, so a
  // retry by the reader would show up here as well.
  EXPECT_EQ(count(rx), 6);
  EXPECT_EQ(count(tx), 6);
}

TEST(SimCommand, QuietAndFaults) {
  Child sim({kSim, "--quiet", "--fault", "bad-sum,abnormal", "--seed", "3"});
  std::string path = sim.ReadLine();
  RunResult r = RunTool({kRead, "-d", path, "all"});
  EXPECT_EQ(r.status, 1);
  // Every reply is damaged or refused, so no line with a value in volts may be printed, not even
  // among the failures of a read of everything.
  EXPECT_EQ(r.out.find(" V\n"), std::string::npos) << r.out;
  EXPECT_EQ(sim.Stop(SIGINT), 0);
  EXPECT_EQ(sim.err(), "");
}

TEST(SimCommand, ListensOnTcpWithSeveralMeters) {
  // Port 0 lets the system choose a free port, which keeps parallel test runs apart; the real
  // number is known only from the printed URL. A setting without an address goes to both meters,
  // one with an address to that meter alone.
  Child sim({kSim, "--listen", "127.0.0.1:0", "-a", "000000000001", "-a",
             "000000000002", "--set", "voltage-b=231.0", "--set",
             "000000000002:02010100=240.1", "--set", "02020200=-1.5",
             "--quiet"});
  const std::string url = sim.ReadLine();
  const int port = PortOf(url);
  ASSERT_GT(port, 0) << url;
  raw_line::TcpClient c(port);
  ASSERT_TRUE(c.connected);
  // Voltage A: the default on the first meter, set on the second only.
  EXPECT_EQ(Hex(c.Exchange(ReadRequest(kFirst, kVoltageA))),
            Hex(Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})));
  EXPECT_EQ(Hex(c.Exchange(ReadRequest(kSecond, kVoltageA))),
            Hex(Reply(kSecond, 0x91, kVoltageA, {0x01, 0x24})));
  // Set on both, by name and by identifier; -1.500 A has the sign bit.
  for (const Bytes& meter : {kFirst, kSecond}) {
    EXPECT_EQ(Hex(c.Exchange(ReadRequest(meter, kVoltageB))),
              Hex(Reply(meter, 0x91, kVoltageB, {0x10, 0x23})));
    EXPECT_EQ(Hex(c.Exchange(ReadRequest(meter, kCurrentB))),
              Hex(Reply(meter, 0x91, kCurrentB, {0x00, 0x15, 0x80})));
  }
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// A host that a DTU dials: a socket listening on a free port of
// 127.0.0.1.
struct DtuHost {
  DtuHost() {
    // The member initialisers have already run here, so `fd` is -1 and `port` is 0 until the call
    // fills them in. A constructor can't use an ASSERT macro, so a failure is only recorded and
    // the test goes on until Accept gives -1.
    fd = raw_line::ListenLoopback(4, &port);
    if (fd < 0) ADD_FAILURE() << "cannot listen";
  }
  ~DtuHost() { close(fd); }
  // The next connection, or -1 when none comes in time.
  int Accept() {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, raw_line::kFirstByteMs) <= 0) return -1;
    // The caller owns the descriptor and closes it. SOCK_CLOEXEC keeps it out of tools started
    // later; an inherited copy would hold the connection open after the test's own close.
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  int port = 0;
};

// What comes on `fd` until it ends with `tail`, or nothing more comes
// within the bound.
std::string ReadUntil(int fd, const std::string& tail) {
  std::string got;
  pollfd p = {fd, POLLIN, 0};
  while (got.size() < tail.size() ||
         got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
    char c;
    // One byte at a time, so nothing behind the tail is taken from the socket and the next call
    // starts right after it. The bound applies to each byte, not to the whole wait. On a timeout
    // or a close the caller gets what came so far, which makes the mismatch readable.
    if (poll(&p, 1, raw_line::kFirstByteMs) <= 0 || read(fd, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

// As a DTU: the registration first on every connection, the heartbeat
// while idle, requests answered, and a dial again once the host closes.
TEST(SimCommand, DialsAHostAsADtu) {
  // Declared before the simulator, so the host is listening before the first dial and is closed
  // only after the child is gone.
  DtuHost host;
  Child sim({kSim, "--connect", host.Address(), "--registration", "DTU#7",
             "--heartbeat", "hb", "--heartbeat-every", "1", "--quiet"});
  EXPECT_EQ(sim.ReadLine(), "listen://" + host.Address());
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    const int c = host.Accept();
    ASSERT_GE(c, 0);
    // Comparing the whole text, not just its end, proves that nothing precedes the registration.
    // The same holds for the reply and the heartbeat below.
    EXPECT_EQ(ReadUntil(c, "DTU#7"), "DTU#7");
    const Bytes request = ReadRequest(kFirst, kVoltageA);
    // No -a was given, so this also shows that the simulator answers as 000000000001 by default.
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed check instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(send(c, request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    const Bytes reply = Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23});
    const std::string replied =
        ReadUntil(c, std::string(reply.begin(), reply.end()));
    EXPECT_EQ(Hex(Bytes(replied.begin(), replied.end())), Hex(reply));
    // Nothing but the heartbeat while idle.
    EXPECT_EQ(ReadUntil(c, "hb"), "hb");
    // Closing is what makes the simulator dial again; the second round then expects the
    // registration anew on the new connection.
    close(c);
  }
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// dlt645-sim with `args` behind a TCP port of 127.0.0.1, and a client
// connected to it (not connected when the simulator did not say its port).
struct TcpSim {
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kSim, "--quiet", "--listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  explicit TcpSim(const std::vector<std::string>& args)
      : child(Argv(args)), port(PortOf(child.ReadLine())), client(port) {}
  Child child;
  int port;
  raw_line::TcpClient client;
};

// Writes all of `b` on a connection; false once the peer has gone.
bool SendAll(int fd, const Bytes& b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

struct LineCase {
  const char* what;
  std::vector<std::string> args;
  bool echo;        // the request comes back before the reply
  uint8_t control;  // of the reply to the voltage block
  uint8_t length;   // its data length
};
// Found by GoogleTest through the type's namespace, so a failing case is shown by its name instead
// of a dump of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class SimOptions : public testing::TestWithParam<LineCase> {};

TEST_P(SimOptions, OnTheLine) {
  TcpSim sim(GetParam().args);
  ASSERT_TRUE(sim.client.connected);
  raw_line::TcpClient& c = sim.client;
  const Bytes request = ReadRequest(kFirst, kVoltageBlock);
  Bytes got = c.Exchange(request);
  if (GetParam().echo) {
    ASSERT_GE(got.size(), request.size());
    EXPECT_EQ(Hex(Bytes(got.begin(), got.begin() + long(request.size()))),
              Hex(request));
    got.erase(got.begin(), got.begin() + long(request.size()));
  }
  // The fields sit at fixed places behind four wake-up bytes: eight bytes of start marks and
  // address, then control at index 12 and length at 13. Fewer than 14 bytes would make the next
  // two checks read past the end.
  ASSERT_GE(got.size(), 14u) << Hex(got);
  EXPECT_EQ(got[4 + 8], GetParam().control);
  EXPECT_EQ(got[4 + 9], GetParam().length);
  // Twelve bytes surround the data: two start marks, six of address, control, length, sum and end.
  // The plain case is thus 4 + 12 + 10 = 26 bytes in all.
  EXPECT_EQ(got.size(), 4u + 12u + GetParam().length);
  EXPECT_EQ(sim.child.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Each, SimOptions,
    testing::Values(
        LineCase{"plain", {}, false, 0x91, 10},
        LineCase{"frame size", {"--frame-size", "7"}, false, 0xB1, 7},
        LineCase{"refuse blocks", {"--refuse-blocks"}, false, 0xD1, 1},
        LineCase{"echo line", {"--echo"}, true, 0x91, 10},
        LineCase{"echo fault", {"--fault", "echo"}, true, 0x91, 10}),
    ByWhat());

// Replies that go out at once: the AND of their bytes, 0xFF past the end
// of the shorter.
Bytes Collision(const Bytes& a, const Bytes& b) {
  // 0xFF changes nothing in an AND, so the tail of the longer reply stays as it was sent. With
  // 0101 and 0201 the second address byte becomes 01 & 02 = 00, and the sums C2 and C3 become C2,
  // while the merged bytes would need C1: a reader sees a broken frame.
  Bytes line(std::max(a.size(), b.size()), 0xFF);
  for (size_t i = 0; i < a.size(); ++i) line[i] &= a[i];
  for (size_t i = 0; i < b.size(); ++i) line[i] &= b[i];
  return line;
}

struct Exchange {
  Bytes address, di;
  Bytes reply;  // empty: nothing at all comes back
};
struct OnDemandCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<Exchange> exchanges;
  bool reply_last = false;  // the reply comes after something else
};
void PrintTo(const OnDemandCase& c, std::ostream* os) { *os << c.what; }

class FaultsOnDemand : public testing::TestWithParam<OnDemandCase> {};

TEST_P(FaultsOnDemand, OnTheLine) {
  TcpSim sim(GetParam().args);
  ASSERT_TRUE(sim.client.connected);
  raw_line::TcpClient& c = sim.client;
  for (const Exchange& e : GetParam().exchanges) {
    // The exchanges share one connection and one simulator, so their order is part of the case.
    // Where silence is expected the shorter purpose-made wait is used, since there is no first
    // byte to wait for.
    const Bytes got = c.Exchange(
        ReadRequest(e.address, e.di),
        e.reply.empty() ? raw_line::kQuietMs : raw_line::kFirstByteMs);
    if (GetParam().reply_last) {
      // Strictly more bytes than the reply are required, so the case fails if the simulator sends
      // no junk. What the junk is stays open; only the intact reply at the end is compared.
      ASSERT_GT(got.size(), e.reply.size()) << Hex(got);
      EXPECT_EQ(Hex(Bytes(got.end() - long(e.reply.size()), got.end())),
                Hex(e.reply));
    } else {
      EXPECT_EQ(Hex(got), Hex(e.reply));
    }
  }
  EXPECT_EQ(sim.child.Stop(SIGTERM), 0);
}

const std::vector<std::string> kTwoMeters = {"-a", "000000000001", "-a",
                                             "000000000002"};

std::vector<std::string> TwoMetersAnd(std::vector<std::string> args) {
  // The meters go in front of the case's own options, so options that name a meter come after the
  // -a that creates it.
  args.insert(args.begin(), kTwoMeters.begin(), kTwoMeters.end());
  return args;
}

const Bytes kAt3 = {0x03, 0, 0, 0, 0, 0};  // 000000000003
const Bytes kVoltageA97 = {0x11, 0xB6};    // B6 11
const Bytes kVoltageB97 = {0x12, 0xB6};    // B6 12
const std::vector<std::string> kBothEditions = {"-a", "000000000001", "-a",
                                                "000000000003/1997"};

std::vector<std::string> BothEditionsAnd(std::vector<std::string> args) {
  args.insert(args.begin(), kBothEditions.begin(), kBothEditions.end());
  return args;
}

const Bytes kAt0101 = {0x01, 0x01, 0, 0, 0, 0};  // 000000000101
const Bytes kAt0201 = {0x01, 0x02, 0, 0, 0, 0};  // 000000000201

INSTANTIATE_TEST_SUITE_P(
    Each, FaultsOnDemand,
    testing::Values(
        OnDemandCase{"silent identifiers",
                     {"--silent", "voltage-a,0201FF00"},
                     {{kFirst, kVoltageA, {}},
                      {kFirst, kVoltageBlock, {}},
                      {kFirst, kVoltageB,
                       Reply(kFirst, 0x91, kVoltageB, {0x12, 0x23})}}},
        OnDemandCase{"silent on one meter",
                     TwoMetersAnd({"--silent", "000000000002:voltage-a"}),
                     {{kSecond, kVoltageA, {}},
                      {kFirst, kVoltageA,
                       Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})}}},
        OnDemandCase{"refused on one meter",
                     TwoMetersAnd({"--refuse", "000000000002:voltage-a"}),
                     {{kSecond, kVoltageA, Reply(kSecond, 0xD1, {}, {0x02})},
                      {kFirst, kVoltageA,
                       Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})}}},
        OnDemandCase{"refused by name in each edition",
                     BothEditionsAnd({"--refuse", "voltage-a"}),
                     {{kFirst, kVoltageA, Reply(kFirst, 0xD1, {}, {0x02})},
                      {kAt3, kVoltageA97, Reply(kAt3, 0xC1, {}, {0x02})},
                      {kAt3, kVoltageB97,
                       Reply(kAt3, 0x81, kVoltageB97, {0x31, 0x02})}}},
        OnDemandCase{"silent blocks",
                     {"--silent-blocks"},
                     {{kFirst, kVoltageBlock, {}},
                      {kFirst, kVoltageA,
                       Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})}}},
        OnDemandCase{"a raw date",
                     {"--raw", "date=26023001"},
                     {{kFirst, kDate,
                       Reply(kFirst, 0x91, kDate, {0x01, 0x30, 0x02, 0x26})}}},
        OnDemandCase{"raw digits on one meter",
                     TwoMetersAnd({"--raw", "000000000002:voltage-a=A5F0"}),
                     {{kSecond, kVoltageA,
                       Reply(kSecond, 0x91, kVoltageA, {0xF0, 0xA5})},
                      {kFirst, kVoltageA,
                       Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})}}},
        OnDemandCase{"bad end",
                     {"--fault", "bad-end"},
                     {{kFirst, kVoltageA,
                       [] {
                         TestReply r;
                         r.di = kVoltageA;
                         r.value = {0x00, 0x23};
                         r.end = 0x17;
                         return TestFrame(r);
                       }()}}},
        OnDemandCase{
            "junk",
            {"--fault", "junk"},
            {{kFirst, kVoltageA, Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})}},
            true},
        OnDemandCase{"silent by name in each edition",
                     BothEditionsAnd({"--silent", "voltage-a"}),
                     {{kFirst, kVoltageA, {}},
                      {kAt3, kVoltageA97, {}},
                      {kAt3, kVoltageB97,
                       Reply(kAt3, 0x81, kVoltageB97, {0x31, 0x02})}}},
        OnDemandCase{
            "set by name in each edition",
            BothEditionsAnd({"--set", "voltage-b=229", "--set",
                             "apparent-power-a=1"}),
            {{kFirst, kVoltageB, Reply(kFirst, 0x91, kVoltageB, {0x90, 0x22})},
             {kAt3, kVoltageB97,
              Reply(kAt3, 0x81, kVoltageB97, {0x29, 0x02})}}},
        OnDemandCase{
            "a slow meter",
            {"--min-pause", "60000"},
            {{kFirst, kVoltageA, Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})},
             {kFirst, kVoltageA, {}}}},
        OnDemandCase{
            "a collision",
            {"-a", "000000000101", "-a", "000000000201"},
            {{kLow01, kVoltageA,
              Collision(Reply(kAt0101, 0x91, kVoltageA, {0x00, 0x23}),
                        Reply(kAt0201, 0x91, kVoltageA, {0x00, 0x23}))},
             {kAt0201, kVoltageA,
              Reply(kAt0201, 0x91, kVoltageA, {0x00, 0x23})}}}),
    ByWhat());

// Hosts side by side on one simulator, as a reader beside a gateway: each
// connection is a line of its own to the same meters, with requests in
// flight on both at once; a client that goes mid-frame or before its reply
// disturbs neither.
TEST(SimCommand, ServesSeveralClientsAtOnce) {
  TcpSim sim(TwoMetersAnd({"--delay", "100"}));
  ASSERT_TRUE(sim.client.connected);
  raw_line::TcpClient second(sim.port);
  ASSERT_TRUE(second.connected);
  const Bytes to_first = ReadRequest(kFirst, kVoltageA);
  const Bytes to_second = ReadRequest(kSecond, kVoltageB);
  for (const size_t gone_after : {to_first.size() / 2, to_first.size()}) {
    SCOPED_TRACE(gone_after);
    {
      raw_line::TcpClient gone(sim.port);
      ASSERT_TRUE(gone.connected);
      EXPECT_TRUE(SendAll(gone.fd, Bytes(to_first.begin(),
                                         to_first.begin() + long(gone_after))));
    }
    ASSERT_TRUE(SendAll(sim.client.fd, to_first));
    ASSERT_TRUE(SendAll(second.fd, to_second));
    EXPECT_EQ(Hex(raw_line::Collect(second.fd, raw_line::kFirstByteMs)),
              Hex(Reply(kSecond, 0x91, kVoltageB, {0x12, 0x23})));
    EXPECT_EQ(Hex(raw_line::Collect(sim.client.fd, raw_line::kFirstByteMs)),
              Hex(Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23})));
  }
  EXPECT_EQ(sim.child.Stop(SIGTERM), 0);
}

// One client past the bound is closed at once, and told of on standard
// error; the place of one that left is taken by the next.
TEST(SimCommand, RefusesAClientPastTheBound) {
  constexpr int kMaxClients = 16;
  TcpSim sim({});
  const Bytes request = ReadRequest(kFirst, kVoltageA);
  const std::string reply = Hex(Reply(kFirst, 0x91, kVoltageA, {0x00, 0x23}));
  // Each answered, so each was taken before the next came.
  std::vector<std::unique_ptr<raw_line::TcpClient>> clients;
  for (int i = 1; i < kMaxClients; ++i) {
    clients.push_back(std::make_unique<raw_line::TcpClient>(sim.port));
    ASSERT_EQ(Hex(clients.back()->Exchange(request)), reply) << i;
  }
  ASSERT_EQ(Hex(sim.client.Exchange(request)), reply);
  raw_line::TcpClient extra(sim.port);
  ASSERT_TRUE(extra.connected);
  EXPECT_TRUE(extra.Closed(raw_line::kFirstByteMs));

  // The simulator sees the client's end a moment after it closes: a
  // newcomer that came sooner is refused, and tries again.
  clients.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    raw_line::TcpClient next(sim.port);
    served = SendAll(next.fd, request) &&
             Hex(raw_line::Collect(next.fd, raw_line::kFirstByteMs)) == reply;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(sim.child.Stop(SIGTERM), 0);
  EXPECT_NE(sim.child.err().find("dlt645-sim: refused the connection from "
                                 "127.0.0.1:"),
            std::string::npos)
      << sim.child.err();
  EXPECT_NE(sim.child.err().find("16 clients are connected already\n"),
            std::string::npos);
}

// The date a meter sends: its field YYMMDDWW as 2026-12-21.
std::string DateOf(const Bytes& reply) {
  if (reply.size() < 4 + 12 + 8) return "";
  char text[16];
  // `at` is the weekday byte, the first of the four value bytes. Taking off 0x33 leaves BCD, which
  // %02X prints as the decimal digits: 0x59 - 0x33 = 0x26 prints as 26. A reply shorter than 24
  // bytes, silence included, gives an empty string that equals no date.
  const size_t at = reply.size() - 2 - 4;  // DD MM YY before sum and end
  snprintf(text, sizeof text, "20%02X-%02X-%02X", uint8_t(reply[at + 3] - 0x33),
           uint8_t(reply[at + 2] - 0x33), uint8_t(reply[at + 1] - 0x33));
  return text;
}

TEST(SimCommand, ClockOffsetsAndTheBroadcastTime) {
  constexpr time_t kDay = 86400;
  // The offset for one meter is given before the general one and still holds, so the order on the
  // command line does not decide; the addressed setting wins.
  TcpSim sim(TwoMetersAnd(
      {"--clock-offset", "000000000002:-86400", "--clock-offset", "86400"}));
  ASSERT_TRUE(sim.client.connected);
  raw_line::TcpClient& c = sim.client;
  const time_t before = time(nullptr);
  const std::string first = DateOf(c.Exchange(ReadRequest(kFirst, kDate)));
  const std::string second = DateOf(c.Exchange(ReadRequest(kSecond, kDate)));
  const time_t after = time(nullptr);
  // Midnight may pass between the two clock readings around the exchanges, so the date derived
  // from either of them is accepted.
  EXPECT_TRUE(first == LocalDate(before + kDay) ||
              first == LocalDate(after + kDay))
      << first;
  EXPECT_TRUE(second == LocalDate(before - kDay) ||
              second == LocalDate(after - kDay))
      << second;
  // 2031-05-17 08:09:10 to every meter, unanswered.
  const Bytes setting = {0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0x99, 0x99, 0x99,
                         0x99, 0x99, 0x99, 0x68, 0x08, 0x06, 0x43, 0x3C,
                         0x3B, 0x4A, 0x38, 0x64, 0x14, 0x16};
  EXPECT_EQ(Hex(c.Exchange(setting, raw_line::kQuietMs)), "");
  // Both meters now show the same date, so the earlier offsets no longer part them. The time set
  // is far from midnight, so a running clock can't change the date during the test.
  for (const Bytes& meter : {kFirst, kSecond})
    EXPECT_EQ(DateOf(c.Exchange(ReadRequest(meter, kDate))), "2031-05-17");
  EXPECT_EQ(sim.child.Stop(SIGTERM), 0);
}

// `request` written to a pty, and what comes back.
Bytes PtyExchange(const std::string& path, const Bytes& request,
                  int first_ms = raw_line::kFirstByteMs) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return {};
  termios t;
  tcgetattr(fd, &t);
  // Raw mode is needed because frames hold bytes that a terminal would treat as control
  // characters, such as 0x03 and 0x16, and because line mode would hold a reply back until a
  // newline that never comes. O_NOCTTY keeps the pty from becoming the test's controlling
  // terminal.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
    ADD_FAILURE() << "short write";
  const Bytes got = raw_line::Collect(fd, first_ms);
  close(fd);
  return got;
}

TEST(SimCommand, A1997MeterBesideA2007One) {
  // --edition for the bare address, a suffix for the other.
  Child sim({kSim, "--quiet", "--edition", "1997", "-a", "000000000003", "-a",
             "000000000001/2007", "--set", "000000000003:voltage-a=100",
             "--preamble", "0"});
  const std::string path = sim.ReadLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  // The capture: voltage A of 000000000003, 100 V.
  EXPECT_EQ(Hex(PtyExchange(path, {0x68, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x68, 0x01, 0x02, 0x44, 0xE9, 0x03, 0x16})),
            "68 03 00 00 00 00 00 68 81 04 44 E9 33 34 EC 16");
  TestReply r;
  r.preamble = 0;
  r.di = kVoltageA;
  r.value = {0x00, 0x23};
  EXPECT_EQ(Hex(PtyExchange(path, ReadRequest(kFirst, kVoltageA))),
            Hex(TestFrame(r)));
  // The 1997 meter gets a four-byte 2007 request and has to stay silent; the meter beside it must
  // not answer for it either.
  EXPECT_EQ(Hex(PtyExchange(path, ReadRequest({0x03, 0, 0, 0, 0, 0}, kVoltageA),
                            raw_line::kQuietMs)),
            "");
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(SimCommand, UsageErrors) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--set", "voltage=-1"},
        {"--set", "voltage"},
        {"--set", "watts=1"},
        {"--fault", "fire"},
        {"--fault-rate", "2"},
        {"-a", "AAAA"},
        {"--preamble", "-1"},
        {"--bogus"},
        {"extra"},
        {"--set", "02019900=1"},
        {"--set", "voltage-b=1000"},
        {"--set", "date=2026-02-30x"},
        {"--set", "=1"},
        {"--set", "000000000009:voltage-a=1"},
        {"--set", "00000000000G:voltage-a=1"},
        {"-a", "000000000001", "-a", "000000000001"},
        {"--frame-size", "4"},
        {"--frame-size", "201"},
        {"--listen", "nowhere"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", ":80"},
        {"--listen", "::1:0"},
        {"--listen", "127.0.0.1:+0"},
        {"--fault", "echo,fire"},
        {"--silent", "watts"},
        {"--silent", "voltage-a,"},
        {"--silent", "0201FF0"},
        {"--silent", "000000000009:voltage-a"},
        {"--silent", "00000000000G:voltage-a"},
        {"--refuse", "watts"},
        {"--refuse", "000000000009:voltage-a"},
        {"--refuse", "00000000000G:voltage-a"},
        {"-a", "000000000001/1997", "--refuse", "0201FF00"},
        {"--delay", "000000000009:10"},
        {"--delay", "000000000001:60001"},
        {"--late", "10"},
        {"--late", "000000000009:10"},
        {"--any-address", "000000000009"},
        {"--any-address", "AAAA"},
        {"--raw", "date=260230"},
        {"--raw", "date=2602300G"},
        {"--raw", "watts=00"},
        {"--raw", "date"},
        {"--raw", "000000000009:date=26023001"},
        {"--clock-offset", "soon"},
        {"--clock-offset", "400000000"},
        {"--clock-offset", "nan"},
        {"--clock-offset", "000000000009:60"},
        {"--min-pause", "-1"},
        {"--min-pause", "60001"},
        {"-a", "000000000001/1998"},
        {"-a", "000000000001/"},
        {"--edition", "2000"},
        {"-a", "000000000001/1997", "--set", "voltage-a=230.5"},
        {"-a", "000000000001/1997", "--set", "02010100=230"},
        {"-a", "000000000001/1997", "--silent", "0201FF00"},
        {"--edition", "1997", "--set", "1=5"},
        {"--connect", "127.0.0.1:0"},
        {"--connect", "nowhere"},
        {"--connect", "127.0.0.1:4001", "--listen", "127.0.0.1:0"},
        {"--connect", "127.0.0.1:4001", "--heartbeat-every", "5"},
        {"--connect", "127.0.0.1:4001", "--heartbeat", "hb",
         "--heartbeat-every", "0"},
        {"--registration", "DTU#7"},
        {"--heartbeat", "hb"}}) {
    std::vector<std::string> argv = {kSim};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args.back();
    // One line, and where to look.
    EXPECT_EQ(r.err.find("usage: dlt645-sim"), std::string::npos)
        << args.back();
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("\nTry 'dlt645-sim --help' for more information.\n"),
              std::string::npos)
        << args.back();
  }
  EXPECT_EQ(RunTool({kSim, "--version"}).out,
            "dlt645-sim " DLT645_VERSION "\n");
}

// The field case of a pty: an opening that applies the settings and sends
// nothing (RS-485 mode refused), then an ordinary reading with the same
// settings.
TEST(SimCommand, ReadingAfterAnRs485Attempt) {
  Child sim({kSim, "--quiet"});
  const std::string path = sim.ReadLine();
  RunResult refused = RunTool({kRead, "-d", path, "--rs485", "voltage-a"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("RS-485"), std::string::npos) << refused.err;
  RunResult r = RunTool({kRead, "-d", path, "voltage-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "voltage-a 230.0 V\n");
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// Context switches of every thread of a process so far.
long ContextSwitches(pid_t pid) {
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The kernel writes two such lines per thread, voluntary and nonvoluntary, and both end in
      // this text, so both are added. stol skips the tab after the colon. A thread that ends
      // during the walk has no readable status and adds nothing.
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// An idle simulator sleeps until a request or a signal comes: a thread
// that woke to look at the time would switch about 100 times a second.
TEST(SimCommand, IdleSimulatorSleeps) {
  if (std::string(DLT645_TOOL_EMULATOR) != "")
    GTEST_SKIP() << "the emulator's own threads would be counted";
  // Accept is not called: the kernel completes the connection by itself, so the simulator is
  // connected and sends its heartbeats to a host that reads nothing.
  DtuHost host;  // a DTU's connection waits in its listen queue
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{},
        {"--listen", "127.0.0.1:0"},
        {"--connect", host.Address(), "--heartbeat", "hb", "--heartbeat-every",
         "1"}}) {
    std::vector<std::string> argv = {kSim, "--quiet"};
    argv.insert(argv.end(), line.begin(), line.end());
    Child sim(argv);
    ASSERT_NE(sim.ReadLine(), "");
    // Taken only after the first line is out, so the switches of starting up are left out of the
    // difference.
    const long before = ContextSwitches(sim.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The bound leaves room for a heartbeat each second and some scheduling noise, yet lies far
    // below the 100 or so of a polling thread.
    EXPECT_LT(ContextSwitches(sim.pid()) - before, 20) << argv.back();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
  }
}

}  // namespace
