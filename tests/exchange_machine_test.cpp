// SPDX-License-Identifier: Apache-2.0
// The exchange machine alone: no link, no thread, a clock of the test's own.
// Each case is a script of what the line does (time passing, bytes arriving
// in chunks, the request taken, the link's events) and the trace of what
// the machine wanted before each of those, and its verdict.
#include "exchange_machine.h"

#include <errno.h>

#include <string>
#include <vector>

#include "frame.h"
#include "parser.h"
#include "test_support.h"

namespace {

using dlt645::ExchangeMachine;
using dlt645::ExchangeStatus;
using dlt645::ExchangeWant;

// The test clock starts here; the trace gives times from it.
constexpr int64_t kT0 = 1000;

// One thing the line does.
struct Ev {
  enum Kind {
    at,         // the clock reads kT0 + n
    discarded,  //
    written,    // n bytes taken
    drained,    //
    readable,   //
    waited,     //
    bytes,      // b arrives in one read
    trickle,    // b arrives a byte a read, n ms apart
    nothing,    // a read finds nothing
    hung_up,    //
    failed,     // errno n
    canceled,   //
  } kind;
  int n = 0;
  Bytes b = {};
};

Ev At(int ms) { return {Ev::at, ms}; }
Ev Written(int n) { return {Ev::written, n}; }
Ev In(Bytes b) { return {Ev::bytes, 0, std::move(b)}; }
Ev Trickle(Bytes b, int ms) { return {Ev::trickle, ms, std::move(b)}; }
Ev Failed(int err) { return {Ev::failed, err}; }
const Ev kDiscarded = {Ev::discarded};
const Ev kDrained = {Ev::drained};
const Ev kReadable = {Ev::readable};
const Ev kWaited = {Ev::waited};
const Ev kNothing = {Ev::nothing};
const Ev kHungUp = {Ev::hung_up};
const Ev kCanceled = {Ev::canceled};

const char* StatusName(ExchangeStatus s) {
  static const char* const kNames[] = {
      "ok",          "write_failed", "write_short", "write_timeout",
      "no_answer",   "gap",          "others",      "too_slow",
      "read_failed", "hang_up",      "bad_frame",   "canceled"};
  return kNames[int(s)];
}

// What the machine wants, as a word: "read", "wait 51" (until, from kT0),
// "write 20" (bytes), "!" after it where it asks to see the cancel first.
std::string WantText(const ExchangeMachine& m) {
  const dlt645::ExchangeNext& w = dlt645::exchange_want(&m);
  std::string s;
  switch (w.what) {
    case ExchangeWant::discard:
      s = "discard";
      break;
    case ExchangeWant::write:
      s = "write " + std::to_string(w.len);
      break;
    case ExchangeWant::drain:
      s = "drain";
      break;
    case ExchangeWant::read:
      s = "read";
      break;
    case ExchangeWant::wait_input:
      s = "wait " + std::to_string(w.until - kT0);
      break;
    case ExchangeWant::sleep:
      s = "sleep " + std::to_string(w.until - kT0);
      break;
    case ExchangeWant::done:
      s = "done";
      break;
  }
  return w.check_cancel ? s + "!" : s;
}

struct Played {
  std::string trace;   // the wants, " | " between; runs of one as "x N"
  std::string frames;  // what the observer saw: "TX n", "RX n" (bytes)
  int arrivals = 0;
};

void Add(std::vector<std::string>* words, const std::string& w) {
  words->push_back(w);
}

// Consecutive equal words as one "word xN".
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size();) {
    size_t j = i;
    while (j < words.size() && words[j] == words[i]) ++j;
    if (!out.empty()) out += " | ";
    out += words[i];
    if (j - i > 1) out += " x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

void SeeFrame(void* user, bool sent, const uint8_t*, int n) {
  Played* r = static_cast<Played*>(user);
  r->frames += std::string(r->frames.empty() ? "" : " ") +
               (sent ? "TX " : "RX ") + std::to_string(n);
}
void SeeArrival(void* user) { ++static_cast<Played*>(user)->arrivals; }

struct Setting {
  int first_byte_ms = 50;
  int gap_ms = 20;
  int budget_ms = 2000;
  int quiet_ms = 0;
  int char_us = 0;
  bool discard = false;
  bool hunt_on = true;
  bool reply = true;        // false: a broadcast, nothing awaited
  int expect_data_len = 0;  // of the question: a normal reply's
};

// The voltage question to the test meter.
dlt645::Question Voltage(bool hunt_on) {
  dlt645::Question q = VoltageQuestion();
  q.match_function = true;
  q.hunt_on = hunt_on;
  q.check_end = hunt_on;
  return q;
}

const Bytes kRequest(20, 0x5A);  // what goes out does not matter here

Played Play(const Setting& s, const std::vector<Ev>& script) {
  Played run;
  dlt645::ReplyParser parser;
  dlt645::Question q = Voltage(s.hunt_on);
  q.expect_data_len = s.expect_data_len;
  dlt645::reply_begin(&parser, q);
  dlt645::ExchangeSettings settings;
  settings.limits = {s.first_byte_ms, s.gap_ms, kT0 + s.budget_ms, s.quiet_ms};
  settings.char_us = s.char_us;
  settings.discard = s.discard;
  const dlt645::Observer o = {SeeFrame, SeeArrival, &run};
  ExchangeMachine m;
  int64_t now = kT0;
  dlt645::exchange_begin(&m, kRequest.data(), int(kRequest.size()),
                         s.reply ? &parser : nullptr, settings, &o, now);
  std::vector<std::string> words;
  auto arrive = [&](const Bytes& b) {
    const int took = dlt645::exchange_arrived(&m, b.data(), int(b.size()), now);
    EXPECT_GE(took, 0);
    EXPECT_LE(took, int(b.size()));
    return took;
  };
  for (const Ev& e : script) {
    if (e.kind == Ev::at) {
      now = kT0 + e.n;
      continue;
    }
    const std::string want = WantText(m);
    switch (e.kind) {
      case Ev::at:
        break;
      case Ev::discarded:
        Add(&words, want);
        dlt645::exchange_discarded(&m, now);
        break;
      case Ev::written:
        Add(&words, want);
        dlt645::exchange_written(&m, e.n, now);
        break;
      case Ev::drained:
        Add(&words, want);
        dlt645::exchange_drained(&m, now);
        break;
      case Ev::readable:
        Add(&words, want);
        dlt645::exchange_readable(&m, now);
        break;
      case Ev::waited:
        Add(&words, want);
        dlt645::exchange_waited(&m, now);
        break;
      case Ev::bytes: {
        const int took = arrive(e.b);
        Add(&words, want + " <" + std::to_string(took));
        break;
      }
      case Ev::trickle:
        for (size_t i = 0; i < e.b.size(); ++i) {
          if (i > 0) now += e.n;
          const std::string w = WantText(m);
          const int took = arrive(Bytes{e.b[i]});
          Add(&words, w + " <" + std::to_string(took));
        }
        break;
      case Ev::nothing:
        Add(&words, want);
        EXPECT_EQ(dlt645::exchange_arrived(&m, nullptr, 0, now), 0);
        break;
      case Ev::hung_up:
        Add(&words, want);
        dlt645::exchange_hung_up(&m, now);
        break;
      case Ev::failed:
        Add(&words, want);
        dlt645::exchange_failed(&m, e.n, now);
        break;
      case Ev::canceled:
        Add(&words, want);
        dlt645::exchange_canceled(&m, now);
        break;
    }
  }
  std::string verdict = WantText(m);  // still running: what it wants
  if (dlt645::exchange_done(&m)) {
    const dlt645::ExchangeResult& r = dlt645::exchange_result(&m);
    verdict =
        std::string(StatusName(r.status)) + " sent " + std::to_string(r.sent);
    if (r.err != 0) verdict += " err " + std::to_string(r.err);
    EXPECT_EQ(m.ended_ms, now);
  }
  Add(&words, verdict);
  run.trace = Join(words);
  return run;
}

// The voltage reply of the test meter without wake-up bytes (18 bytes), and
// the same from another meter.
Bytes Reply() {
  TestReply r;
  r.di = ItemDi(3);
  r.value = {0x00, 0x23};
  r.preamble = 0;
  return TestFrame(r);
}
Bytes OthersReply() {
  TestReply r;
  r.addr = {0x02, 0, 0, 0, 0, 0};
  r.di = ItemDi(3);
  r.value = {0x00, 0x23};
  r.preamble = 0;
  return TestFrame(r);
}
// The test meter's abnormal reply: its error byte only (13 bytes).
Bytes AbnormalReply() {
  TestReply r;
  r.control = 0xD1;
  r.di = {};
  r.value = {0x02};
  r.preamble = 0;
  return TestFrame(r);
}
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes From(const Bytes& b, size_t n) { return Bytes(b.begin() + n, b.end()); }
Bytes WrongSum() {
  Bytes b = Reply();
  b[b.size() - 2] ^= 1;
  return b;
}

// The request out at the clock's start, the reply awaited.
std::vector<Ev> Sent(std::vector<Ev> then) {
  std::vector<Ev> all = {Written(20), kDrained};
  all.insert(all.end(), then.begin(), then.end());
  return all;
}
const char kSent[] = "write 20! | drain | ";

struct MachineCase {
  const char* what;
  Setting setting;
  std::vector<Ev> script;
  std::string trace;
  std::string frames = "";  // checked where set; "-": none
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.what; }

class Machine : public testing::TestWithParam<MachineCase> {};

TEST_P(Machine, Trace) {
  const MachineCase& c = GetParam();
  const Played run = Play(c.setting, c.script);
  EXPECT_EQ(run.trace, c.trace);
  if (c.frames == "-") {
    EXPECT_EQ(run.frames, "") << "nothing went out";
  } else if (!c.frames.empty()) {
    EXPECT_EQ(run.frames, c.frames);
  }
}

Setting Quiet(int quiet_ms, int budget_ms = 2000) {
  Setting s;
  s.quiet_ms = quiet_ms;
  s.discard = true;
  s.budget_ms = budget_ms;
  return s;
}
// The voltage reply's data: its identifier and two bytes.
constexpr int kVoltageDataLen = 6;
Setting Expecting(int char_us) {
  Setting s;
  s.char_us = char_us;
  s.expect_data_len = kVoltageDataLen;
  return s;
}
Setting Paced(int char_us, int gap_ms = 20) {
  Setting s;
  s.char_us = char_us;
  s.gap_ms = gap_ms;
  return s;
}
Setting NotHunting() {
  Setting s;
  s.hunt_on = false;
  return s;
}
Setting Budget(int budget_ms) {
  Setting s;
  s.budget_ms = budget_ms;
  return s;
}
Setting Broadcast() {
  Setting s;
  s.reply = false;
  s.discard = true;
  return s;
}

const std::string kOk = "ok sent 20";

INSTANTIATE_TEST_SUITE_P(
    Scripts, Machine,
    testing::Values(
        // The spell begins at the next millisecond: from 1 to 31; bytes at
        // 10 start it again, from 11 (read until nothing is there).
        MachineCase{
            "a quiet wait that input starts again",
            Quiet(30),
            {kDiscarded, At(10), kReadable, In({0x00, 0x11}), In({0x22}),
             kNothing, At(25), kWaited, At(41), kWaited, Written(20), At(42),
             kDrained, In(Reply())},
            "discard! | wait 31 | read <2 | read <1 | read | wait 41 x2 "
            "| write 20 | drain | wait 93 <18 | " +
                kOk},
        MachineCase{"the deadline before the line falls quiet",
                    Quiet(30, 40),
                    {kDiscarded, At(20), kReadable, In({0x00}), kNothing,
                     At(40), kWaited},
                    "discard! | wait 31 | read <1 | read | wait 40 | too_slow "
                    "sent 0"},
        MachineCase{"the line gone while it settles",
                    Quiet(30),
                    {kDiscarded, kHungUp},
                    "discard! | wait 31 | hang_up sent 0"},
        // A wait cut short (a signal at 30) is waited again to its end.
        MachineCase{"silence after the request: the first-byte limit",
                    {},
                    Sent({kNothing, At(30), kWaited, kNothing, At(51), kWaited,
                          kNothing}),
                    kSent + std::string("wait 51 x2 | read | wait 51 | read "
                                        "| no_answer sent 20"),
                    "TX 20"},
        MachineCase{"silence in our frame: the gap limit",
                    {},
                    Sent({At(5), In(Cut(Reply(), 9)), kNothing, At(26), kWaited,
                          kNothing}),
                    kSent + std::string("wait 51 <9 | read! | wait 26 | read | "
                                        "gap sent 20"),
                    "TX 20 RX 9"},
        MachineCase{
            "frames of other meters only",
            {},
            Sent({In(OthersReply()), kNothing, At(21), kWaited, kNothing}),
            kSent + std::string("wait 51 <18 | read! | wait 21 | read | "
                                "others sent 20"),
            "TX 20 RX 18"},
        // A lone 0x68, then a frame that fails its sum, then stray 0x68s
        // and the reply, in one read: all of it searched, the reply found.
        MachineCase{"a good frame behind junk and false starts",
                    {},
                    Sent({In(Concat({{0x68, 0x00, 0x11},
                                     WrongSum(),
                                     {0x68, 0x68},
                                     Reply(),
                                     {0x16, 0x00}}))}),
                    kSent + std::string("wait 51 <41 | " + kOk)},
        MachineCase{
            "a false start then silence",
            {},
            Sent({In(WrongSum()), kNothing, At(21), kWaited, kNothing}),
            kSent + std::string("wait 51 <18 | read! | wait 21 | read | "
                                "bad_frame sent 20")},
        MachineCase{"a false start ends a reading that does not hunt on",
                    NotHunting(), Sent({In(Concat({WrongSum(), Reply()}))}),
                    kSent + std::string("wait 51 <17 | bad_frame sent 20"),
                    "TX 20 RX 17"},
        MachineCase{"a reply trickling in a byte at a time",
                    {},
                    Sent({At(3), Trickle(Reply(), 15)}),
                    kSent + std::string("wait 51 <1 | read! <1 x17 | " + kOk)},
        MachineCase{"a reply in one read with bytes after it",
                    {},
                    Sent({In(Concat({Reply(), {0x16, 0xFE, 0x68}}))}),
                    kSent + std::string("wait 51 <18 | " + kOk),
                    "TX 20 RX 18"},
        // The output took the whole bound: what came is still read.
        MachineCase{"the deadline reached while the request drains",
                    Budget(100),
                    {Written(20), At(100), kDrained, In(Reply())},
                    kSent + std::string("read <18 | " + kOk)},
        MachineCase{
            "the deadline while bytes keep coming", Budget(100),
            Sent({At(40), In({0x00}), At(80), In({0x00}), At(100), In({0x00})}),
            kSent + std::string("wait 51 <1 | read! <1 x2 | too_slow sent "
                                "20")},
        MachineCase{
            "the line gone in the middle of a frame",
            {},
            Sent({In(Cut(Reply(), 12)), kHungUp}),
            kSent + std::string("wait 51 <12 | read! | hang_up sent 20"),
            "TX 20 RX 10"},  // its whole fields
        // Another meter's frame head whose length takes the reply in as its
        // data: when the line falls silent, the frame cut short (its head
        // shown) is searched again: a false start at its second 0x68, then
        // the reply.
        MachineCase{
            "a reply inside a frame cut short",
            {},
            Sent({In(Concat({Cut(OthersReply(), 9), {48}, Reply()})), kNothing,
                  At(21), kWaited, kNothing}),
            kSent +
                std::string("wait 51 <28 | read! | wait 21 | read | " + kOk),
            "TX 20 RX 10 RX 8 RX 18"},
        MachineCase{
            "a read that fails",
            {},
            Sent({Failed(EPROTO)}),
            kSent + std::string("wait 51 | read_failed sent 20 err 71")},
        MachineCase{"canceled before anything went out",
                    Quiet(30),
                    {kCanceled},
                    "discard! | canceled sent 0",
                    "-"},
        MachineCase{"canceled while the reply is awaited",
                    {},
                    Sent({kNothing, At(10), kCanceled}),
                    kSent + std::string("wait 51 x2 | canceled sent 20")},
        MachineCase{"part of the request taken by the deadline",
                    {},
                    {Written(7), Written(0), At(2000), kWaited},
                    "write 20! | write 13 x2 | write_short sent 7"},
        MachineCase{"none of the request taken",
                    {},
                    {Written(0), At(2000), kWaited},
                    "write 20! | write 20 | write_timeout sent 0"},
        MachineCase{"the request taken but not gone",
                    {},
                    {Written(20), At(2000), kWaited},
                    "write 20! | drain | write_timeout sent 20"},
        MachineCase{"the request refused",
                    {},
                    {Written(3), Failed(EIO)},
                    "write 20! | write 17 | write_failed sent 3 err 5"},
        MachineCase{"a broadcast ends as it leaves",
                    Broadcast(),
                    {kDiscarded, Written(20), kDrained},
                    "discard! | write 20 | drain | " + kOk,
                    "TX 20"},
        // 1146 µs a character (9600 bit/s): after 5 bytes of the reply at
        // least 7 must still come, a sleep of 6 of them; after one more at
        // 15, 6 must, a sleep of 5.
        MachineCase{
            "a paced line sleeps the line time of what must come", Paced(1146),
            Sent({In(Cut(Reply(), 5)), At(6), kWaited, kNothing, At(15),
                  kReadable, In(Cut(From(Reply(), 5), 1)), At(20), kWaited,
                  kNothing}),
            kSent + std::string("wait 51 <5 | sleep 6 | read | wait 21 | "
                                "read <1 | sleep 20 | read | wait "
                                "36")},
        MachineCase{"a paced line's sleep capped by the gap", Paced(10000, 20),
                    Sent({In(Cut(Reply(), 5)), At(20), kWaited}),
                    kSent + std::string("wait 51 <5 | sleep 20 | read")},
        // Noise that begins no frame: one more byte may end it, no sleep.
        MachineCase{"a paced line hunting through noise", Paced(1146),
                    Sent({In({0x00, 0x11})}),
                    kSent + std::string("wait 51 <2 | wait 21")},
        // All that had come was read: the next byte is waited for.
        MachineCase{"a paced line waits for the last byte of a frame",
                    Paced(1146),
                    Sent({In(Cut(Reply(), 17)), At(3), kReadable,
                          In(From(Reply(), 17))}),
                    kSent + std::string("wait 51 <17 | wait 21 | read <1 | "
                                        "ok sent 20")},
        // Before the length byte, the reply the question expects: one
        // sleep to its end; a shorter one (abnormal) is taken as well.
        MachineCase{
            "a paced line sleeps to the end of the reply expected",
            Expecting(1146),
            Sent({In(Cut(Reply(), 5)), At(13), kWaited, In(From(Reply(), 5))}),
            kSent + std::string("wait 51 <5 | sleep 13 | read <13 | "
                                "ok sent 20")},
        MachineCase{"a reply shorter than expected is still taken",
                    Expecting(1146),
                    Sent({In(Cut(AbnormalReply(), 5)), At(13), kWaited,
                          In(From(AbnormalReply(), 5))}),
                    kSent + std::string("wait 51 <5 | sleep 13 | read <8 | "
                                        "ok sent 20"),
                    "TX 20 RX 13"}),
    ByWhat());

// Trace of the observer beside the verdict: what was shown, and one
// arrival per read that brought bytes.
TEST(MachineObserver, SeesFramesAndArrivalsAsTheLinkDriverDid) {
  Setting s;
  const Played run = Play(
      s, Sent({In(Cut(OthersReply(), 4)), In(From(OthersReply(), 4)),
               In({0x00, 0xFE}), In(Cut(Reply(), 10)), In(From(Reply(), 10))}));
  EXPECT_EQ(run.frames, "TX 20 RX 18 RX 18");
  EXPECT_EQ(run.arrivals, 5);
}

}  // namespace
