// A simulated DL/T 645-2007 meter: it answers read-data requests to its own
// address and to the wildcard address with the values it holds, answers an
// identifier it does not know with an abnormal reply, stays silent for
// other addresses, and can misbehave on purpose (faults) for testing hosts.
#ifndef DLT645_SIM_METER_H
#define DLT645_SIM_METER_H

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pty_line.h"

namespace dlt645sim {

// The quantities the library reads, with their line format.
struct ItemInfo {
  int number;         // the library's item number, 1 to 7
  const char* name;   // command-line name
  const char* unit;   // the unit the library returns ("" for none)
  uint8_t di[4];      // data identifier DI0..DI3, without the line offset
  int bytes;          // width of the BCD value field
  int decimals;       // digits after the point, in the meter's own unit
  double unit_scale;  // library unit per meter unit (kW -> W: 1000)
  bool is_signed;     // bit 7 of the last byte is a sign
  double default_value;
};

extern const ItemInfo kItems[7];
// By number ("3") or name ("voltage"); null when there is no such item.
const ItemInfo* FindItem(const std::string& number_or_name);
const ItemInfo* FindItem(const uint8_t di[4]);

// The value as the meter's BCD field, least significant byte first; false
// when it does not fit the field (or is negative for an unsigned item).
bool EncodeValue(const ItemInfo& item, double value, Bytes* field);

// A whole frame: `preamble` wake-up bytes, start, address (line order),
// start, control, length, `data` with the 0x33 offset added, check sum
// (plus `sum_delta`), end code.
Bytes EncodeFrame(const Bytes& address, uint8_t control, const Bytes& data,
                  int preamble, int sum_delta = 0);

enum class Fault {
  none,
  silence,   // no answer at all
  cut,       // the reply stops short
  bad_sum,   // the check sum is off by one
  stale,     // a reply to another identifier comes first
  noise,     // line noise before the reply
  abnormal,  // an abnormal reply (control 0xD1) instead of the data
};
const char* FaultName(Fault f);
// "silence", "cut", "bad-sum", "stale", "noise", "abnormal"
bool ParseFault(const std::string& name, Fault* f);

struct MeterOptions {
  Bytes address = {0x01, 0, 0, 0, 0, 0};  // line order: 000000000001
  double values[7];                       // in the library's units
  int delay_ms = 0;                       // turnaround before the reply
  int preamble = 4;                       // wake-up bytes before a reply
  std::vector<Fault> faults;              // drawn from on a faulty request
  double fault_rate = 1.0;                // share of requests that get one
  uint32_t seed = 1;

  MeterOptions();
};

// Address text, most significant byte first ("000000123456"), into line
// order; false unless it is 12 hexadecimal digits.
bool ParseAddress(const std::string& text, Bytes* address);

class Meter {
 public:
  explicit Meter(MeterOptions options = {});

  // What the meter sends in answer to `request` (thread-safe), with a fault
  // drawn as the options say, or with the one given.
  Script Answer(const Request& request);
  Script Answer(const Request& request, Fault fault);
  // The fault applied to the latest answer (Fault::none for a clean one).
  Fault last_fault();
  // Changes a value; false when it does not fit the item's field.
  bool Set(int item, double value);
  double Value(int item);

  // A line on a new pty that this meter answers on.
  PtyLine::Responder Responder() {
    return [this](const Request& r) { return Answer(r); };
  }

 private:
  Script AnswerWith(const Request& request, const Fault* forced);
  Script Reply(const ItemInfo& item, Fault fault);

  std::mutex mu_;
  MeterOptions options_;
  std::mt19937 rng_;
  Fault last_fault_ = Fault::none;
};

}  // namespace dlt645sim

#endif
