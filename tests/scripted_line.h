// SPDX-License-Identifier: Apache-2.0
// ScriptedLine: the unit tests' meter for byte-exact cases. It is the
// simulator's pty line with a script (or a function of the request) in
// place of the simulator's meter model, so a test says exactly which bytes
// come back, when, and how the line fails. Tests that want a whole meter
// (values, addresses, blocks, faults) use dlt645sim::Meter instead.
//
// TestFrame builds reply frames independently of the library and of the
// simulator: the expected bytes of a test come from here, as an oracle.
#ifndef DLT645_TESTS_SCRIPTED_LINE_H
#define DLT645_TESTS_SCRIPTED_LINE_H

#include "parser.h"
#include "pty_line.h"

using dlt645sim::Bytes;
using dlt645sim::HangUp;
using dlt645sim::Pause;
using dlt645sim::Request;
using dlt645sim::Script;
using dlt645sim::Send;
using dlt645sim::Step;
using dlt645sim::Stream;

class ScriptedLine : public dlt645sim::PtyLine {
 public:
  explicit ScriptedLine(Responder responder, bool clear_inpck = true)
      : PtyLine(std::move(responder), Options(clear_inpck)) {}
  explicit ScriptedLine(Script fixed) : ScriptedLine(Fixed(std::move(fixed))) {}

  static Responder Fixed(Script s) {
    return [s](const Request&) { return s; };
  }

 private:
  static dlt645sim::LineOptions Options(bool clear_inpck) {
    dlt645sim::LineOptions o;
    o.clear_inpck = clear_inpck;
    return o;
  }
};

// A reply frame written out here: `value` is the value bytes before the
// 0x33 offset, least significant first.
struct TestReply {
  Bytes addr = {0x01, 0, 0, 0, 0, 0};
  Bytes di = {0, 0, 0, 0};  // DI0..DI3
  Bytes value;
  uint8_t control = 0x91;
  int preamble = 4;
  int sum_delta = 0;  // added to the correct check sum
  uint8_t end = 0x16;
  int length = -1;  // data length byte; -1: 4 + value size
};
Bytes TestFrame(const TestReply& r);
// A reply of meter 000000000001 to `di` with `value`.
inline TestReply Reply(Bytes di, Bytes value, uint8_t control = 0x91) {
  TestReply r;
  r.di = std::move(di);
  r.value = std::move(value);
  r.control = control;
  return r;
}

// DI0..DI3 of each item, and the address text 000000000001 in line order.
Bytes ItemDi(int item);
extern const Bytes kMeterAddr;
extern char kMeterAddrText[];

// The voltage request to meter 000000000001 as readItem645 sends it, and
// the question its reply is parsed against (no hunting, the function not
// examined); a test sets the other fields it needs.
Bytes VoltageRequest();
dlt645::Question VoltageQuestion();

// Where the fields of a frame stand, counted from its start byte, as the
// tests write frames out themselves.
namespace frame_at {
constexpr size_t kAddress = 1;  // 6 bytes, least significant first
constexpr size_t kAddressEnd = kAddress + 6;
constexpr size_t kControl = 8;
constexpr size_t kLength = 9;
constexpr size_t kData = 10;             // the identifier DI0..DI3 first, +0x33
constexpr size_t kSequence = kData + 4;  // of a follow-up request
}  // namespace frame_at

// The 6 address bytes of a frame, and its identifier DI0..DI3 with the
// offset removed.
inline Bytes FrameAddress(const Bytes& frame) {
  return Bytes(frame.begin() + frame_at::kAddress,
               frame.begin() + frame_at::kAddressEnd);
}
inline Bytes FrameDi(const Bytes& frame) {
  Bytes di(frame.begin() + frame_at::kData,
           frame.begin() + frame_at::kData + 4);
  for (uint8_t& b : di) b = uint8_t(b - 0x33);
  return di;
}

#endif
