// SPDX-License-Identifier: Apache-2.0
// A started operation owns what it began with: every setter called while
// one is in progress is refused with DLT645_EBUSY and leaves its setting as
// it was, and the operation ends as it would have, its frames still going
// to the trace it began with; so are the blocking calls that would take
// its line over. Once it has ended, each takes again.
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api_support.h"
#include "deadline.h"
#include "meter.h"
#include "pty_line.h"
#include "test_support.h"

namespace {

constexpr char kAddr[] = "000000000001";
constexpr uint32_t kVoltageA = 0x02010100;
// Voltages A, B, C (one block), current A and total energy (alone): a list
// read has single reads still to come after its first exchange.
const std::vector<uint32_t> kList = {0x02010100, 0x02010200, 0x02010300,
                                     0x02020100, 0x00000000};
// Only catches a hang.
constexpr int kHangMs = 20000;

// Frames the trace saw.
struct Frames {
  int sent = 0;
  int received = 0;
};

void CountFrame(void* user, int sent, const unsigned char*, size_t) {
  Frames* f = static_cast<Frames*>(user);
  ++(sent != 0 ? f->sent : f->received);
}

std::string Text(int v) { return std::to_string(v); }
std::string Texts(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += Text(x) + " ";
  return s;
}

// A setter with a value it takes on an idle context, and the setting as it
// stands, to show that a refusal changed nothing.
struct Setter {
  const char* what;
  std::function<int(dlt645_ctx*)> set;
  std::function<std::string(const dlt645_ctx*)> get;
};

const Setter kSetters[] = {
    {"baud", [](dlt645_ctx* c) { return dlt645_set_baud(c, 9600); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_baud(c)); }},
    {"parity", [](dlt645_ctx* c) { return dlt645_set_parity(c, 'O'); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_parity(c)); }},
    {"rs485", [](dlt645_ctx* c) { return dlt645_set_rs485(c, 1, 5, 5); },
     [](const dlt645_ctx* c) {
       int before = 0, after = 0;
       const int on = dlt645_get_rs485(c, &before, &after);
       return Texts({on, before, after});
     }},
    {"timeouts",
     [](dlt645_ctx* c) { return dlt645_set_timeouts(c, 100, 50, 1000); },
     [](const dlt645_ctx* c) {
       int first = 0, gap = 0, bound = 0;
       dlt645_get_timeouts(c, &first, &gap, &bound);
       return Texts({first, gap, bound});
     }},
    {"connect timeout",
     [](dlt645_ctx* c) { return dlt645_set_connect_timeout(c, 1000); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_connect_timeout(c)); }},
    {"preamble", [](dlt645_ctx* c) { return dlt645_set_preamble(c, 2); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_preamble(c)); }},
    {"cancel fd",
     [](dlt645_ctx* c) { return dlt645_set_cancel_fd(c, STDERR_FILENO); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_cancel_fd(c)); }},
    // Cleared in the middle of a read, the trace was called all the same:
    // through a null pointer.
    {"trace",
     [](dlt645_ctx* c) { return dlt645_set_trace(c, nullptr, nullptr); },
     [](const dlt645_ctx* c) {
       void* user = nullptr;
       const bool set = dlt645_get_trace(c, &user) != nullptr;
       return std::string(set ? "set " : "none ") + (user ? "user" : "");
     }},
    // Changed in the middle of a list read, the items still to read were
    // looked up in the other edition's dictionary, which lacks them.
    {"edition",
     [](dlt645_ctx* c) { return dlt645_set_edition(c, DLT645_EDITION_1997); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_edition(c)); }},
    {"pause", [](dlt645_ctx* c) { return dlt645_set_pause(c, 500); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_pause(c)); }},
    {"retries", [](dlt645_ctx* c) { return dlt645_set_retries(c, 3); },
     [](const dlt645_ctx* c) { return Text(dlt645_get_retries(c)); }},
    {"registration",
     [](dlt645_ctx* c) { return dlt645_set_registration(c, "REG"); },
     [](const dlt645_ctx* c) {
       return std::string(dlt645_get_registration(c));
     }},
    {"heartbeat", [](dlt645_ctx* c) { return dlt645_set_heartbeat(c, "HB"); },
     [](const dlt645_ctx* c) { return std::string(dlt645_get_heartbeat(c)); }},
    {"allow from",
     [](dlt645_ctx* c) { return dlt645_set_allow_from(c, "127.0.0.1"); },
     [](const dlt645_ctx* c) { return std::string(dlt645_get_allow_from(c)); }},
};

// A started operation into `out`, and what it returns at its end.
struct Started {
  const char* what;
  std::function<int(dlt645_ctx*, dlt645_value*)> start;
  int result;
};

const Started kStarted[] = {
    {"read",
     [](dlt645_ctx* c, dlt645_value* out) {
       return dlt645_start_read(c, kAddr, kVoltageA, out, 1);
     },
     1},
    {"list read",
     [](dlt645_ctx* c, dlt645_value* out) {
       return dlt645_start_read_list(c, kAddr, kList.data(), kList.size(), out);
     },
     int(kList.size())},
};

// Steps the operation in progress to its end.
int Drive(dlt645_ctx* ctx, int rc) {
  pollfd p = {dlt645_get_fd(ctx), POLLIN, 0};
  const int64_t until = dlt645::now_ms() + kHangMs;
  while (rc == DLT645_EINPROGRESS && dlt645::now_ms() < until) {
    poll(&p, 1, dlt645_get_timeout(ctx));
    rc = dlt645_advance(ctx);
  }
  return rc;
}

// A simulated meter on a pty whose replies take their time at 2400 bit/s,
// so that an operation started is still waiting when the start returns; a
// context on it with a trace that counts frames.
struct Line {
  Line() : line(meter.Responder(), Paced()), ctx(Connected(line.path())) {
    if (ctx) dlt645_set_trace(ctx.get(), CountFrame, &frames);
  }
  static dlt645sim::LineOptions Paced() {
    dlt645sim::LineOptions o;
    o.baud = 2400;
    return o;
  }
  // The operation ended unharmed: the result it would have had, every
  // value as the meter holds it, and every request seen by the trace.
  void ExpectUnharmed(const Started& op, int rc,
                      const std::vector<dlt645_value>& out, uint64_t sent) {
    EXPECT_EQ(rc, op.result) << dlt645_error_name(rc);
    for (int i = 0; i < op.result && i < int(out.size()); ++i) {
      const dlt645_value& v = out[size_t(i)];
      EXPECT_EQ(v.error, DLT645_OK) << std::hex << v.di;
      if (v.error == DLT645_OK) {
        EXPECT_EQ(v.text, meter.Value(v.name));
      }
    }
    EXPECT_EQ(uint64_t(frames.sent), dlt645_exchanges(ctx.get()) - sent);
    EXPECT_GT(frames.received, 0);
  }
  dlt645sim::Meter meter;
  dlt645sim::PtyLine line;
  Ctx ctx;
  Frames frames;
};

// By name: printed whole, the cases' bytes would take in their padding.
void PrintTo(const Setter& s, std::ostream* os) { *os << s.what; }
void PrintTo(const Started& s, std::ostream* os) { *os << s.what; }

using Case = std::tuple<Setter, Started>;

struct SetterDuring : testing::TestWithParam<Case> {};

TEST_P(SetterDuring, IsRefusedAndTheOperationEndsUnharmed) {
  const Setter& setter = std::get<0>(GetParam());
  const Started& op = std::get<1>(GetParam());
  Line line;
  ASSERT_TRUE(line.ctx);
  dlt645_ctx* ctx = line.ctx.get();
  const std::string before = setter.get(ctx);
  const uint64_t sent = dlt645_exchanges(ctx);
  std::vector<dlt645_value> out(kList.size());
  ASSERT_EQ(op.start(ctx, out.data()), DLT645_EINPROGRESS);
  EXPECT_EQ(setter.set(ctx), DLT645_EBUSY);
  EXPECT_EQ(setter.get(ctx), before);
  line.ExpectUnharmed(op, Drive(ctx, DLT645_EINPROGRESS), out, sent);
  EXPECT_EQ(setter.set(ctx), DLT645_OK) << "refused once the operation ended";
}

std::string CaseNameOf(const testing::TestParamInfo<Case>& info) {
  return CaseName(std::get<0>(info.param).what) + "During" +
         CaseName(std::get<1>(info.param).what);
}

INSTANTIATE_TEST_SUITE_P(Started, SetterDuring,
                         testing::Combine(testing::ValuesIn(kSetters),
                                          testing::ValuesIn(kStarted)),
                         CaseNameOf);

// The blocking calls that would send on the line of a started operation
// (and take its replies, its parser, its exchange) are refused as well.
struct LineCall {
  const char* what;
  std::function<int(dlt645_ctx*)> call;
};

void IgnoreScan(void*, int, const char*) {}

const LineCall kLineCalls[] = {
    {"read address",
     [](dlt645_ctx* c) {
       char address[13];
       return dlt645_read_address(c, address, sizeof address);
     }},
    {"scan", [](dlt645_ctx* c) { return dlt645_scan(c, IgnoreScan, nullptr); }},
};

TEST(LineCallDuringStartedRead, IsRefusedAndTheReadEndsUnharmed) {
  for (const LineCall& call : kLineCalls) {
    SCOPED_TRACE(call.what);
    Line line;
    ASSERT_TRUE(line.ctx);
    dlt645_ctx* ctx = line.ctx.get();
    const uint64_t sent = dlt645_exchanges(ctx);
    std::vector<dlt645_value> out(kList.size());
    const Started& list = kStarted[1];
    ASSERT_EQ(list.start(ctx, out.data()), DLT645_EINPROGRESS);
    EXPECT_EQ(call.call(ctx), DLT645_EBUSY);
    line.ExpectUnharmed(list, Drive(ctx, DLT645_EINPROGRESS), out, sent);
  }
}

}  // namespace
