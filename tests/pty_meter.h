// The tests play the meter through the simulator's pty line; a fixed script
// answers every request the same way.
#ifndef DLT645_TESTS_PTY_METER_H
#define DLT645_TESTS_PTY_METER_H

#include "pty_line.h"

using dlt645sim::Bytes;
using dlt645sim::HangUp;
using dlt645sim::Pause;
using dlt645sim::Request;
using dlt645sim::Script;
using dlt645sim::Send;
using dlt645sim::Step;
using dlt645sim::Stream;

class PtyMeter : public dlt645sim::PtyLine {
 public:
  explicit PtyMeter(Responder responder, bool clear_inpck = true)
      : PtyLine(std::move(responder), Options(clear_inpck)) {}
  explicit PtyMeter(Script fixed) : PtyMeter(Fixed(std::move(fixed))) {}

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

// A reply frame built independently of the simulator, so that the library
// is checked against bytes written out here: `value` is the value bytes
// before the 0x33 offset, least significant first.
struct Reply {
  Bytes addr = {0x01, 0, 0, 0, 0, 0};
  Bytes di = {0, 0, 0, 0};  // DI0..DI3
  Bytes value;
  uint8_t control = 0x91;
  int preamble = 4;
  int sum_delta = 0;  // added to the correct check sum
  uint8_t end = 0x16;
  int length = -1;  // data length byte; -1: 4 + value size
};
Bytes Frame(const Reply& r);

// DI0..DI3 of each item, and the address text 000000000001 in line order.
Bytes ItemDi(int item);
extern const Bytes kMeterAddr;
extern char kMeterAddrText[];

#endif
