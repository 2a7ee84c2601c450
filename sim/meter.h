// SPDX-License-Identifier: Apache-2.0
// A simulated DL/T 645 meter of the 2007 or the 1997 edition. It holds a
// value for every identifier of its edition's dictionary
// (src/core/dictionary.h), as text in the decoded form of format.h
// ("231.4", "-0.500", "2026-12-21", "01:02:03", "000000123456",
// "12.3456 2026-12-21 01:02", "12-21 18:45"), with a three-phase meter's
// defaults (a 1997 meter has those of the same names, to its fields'
// decimals: 230 V).
//
// A 2007 meter answers
//   - read data (0x11) for every identifier of the dictionary, and for its
//     blocks with the members' fields one after the other; an identifier it
//     does not know, and every block with refuse_blocks, get an abnormal
//     reply (0xD1, error byte 0x02: no requested data);
//   - read follow-up data (0x12) when a reply does not fit the frame size;
//   - read address (0x13, L = 0).
// A 1997 meter answers read data (0x01, two-byte identifiers; 0x81, 0xA1
// when a follow-up frame exists, abnormal 0xC1 as above) and read
// follow-up data (0x02 with the identifier alone: the next part of the
// last read, 0x82 for the last part, 0xA2 while more follow), and no read
// address. Each edition ignores the other's functions, so both can share
// a bus.
//
// They answer their own address and addresses with AA (wildcard) bytes,
// the abbreviated ones (AAAAAAAAAA56) too; they ignore other addresses, a
// wrong check sum, frames from a meter (direction bit set) and other
// functions. Every meter takes the broadcast time setting (0x08 to
// 999999999999, ss mm hh DD MM YY), replying nothing: its clock, the local
// time plus an offset, runs from the time it carries. The date and the time
// follow that clock until they are set (Set, SetRaw), and then stay.
//
// They can misbehave on purpose for testing hosts: faults drawn at random,
// identifiers or blocks they never answer, fields holding bytes no meter
// should send, a pause they need before they listen again.
#ifndef DLT645_SIM_METER_H
#define DLT645_SIM_METER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame.h"
#include "line.h"
#include "pty_line.h"
#include "tcp_line.h"

namespace dlt645 {
struct Entry;
}

namespace dlt645sim {

// The seven quantities of the compatibility reader, readItem645's items 1
// to 7, in the units it returns (W and var for the powers the meter holds
// in kW and kvar). The identifiers and fields are the dictionary's.
struct ItemInfo {
  int number;         // the library's item number, 1 to 7
  const char* name;   // command-line name, the dictionary's alias
  const char* unit;   // the unit the library returns ("" for none)
  uint32_t id;        // data identifier, DI3 in the top byte
  uint8_t di[4];      // DI0..DI3, without the line offset
  int bytes;          // width of the BCD value field
  int decimals;       // digits after the point, in the meter's own unit
  double unit_scale;  // library unit per meter unit (kW -> W: 1000)
  // The reader takes bit 7 of the top byte as a sign: true for the
  // dictionary's signed fields, and for the frequency, whose field the
  // reader converts with a sign although the meter sends none.
  bool is_signed;
  double default_value;
};

extern const ItemInfo kItems[7];
// By number ("3") or name ("voltage"); null when there is no such item.
const ItemInfo* FindItem(const std::string& number_or_name);
const ItemInfo* FindItem(const uint8_t di[4]);

// The value as the meter's BCD field, least significant byte first; false
// when it does not fit the field (or is negative for an unsigned item), or
// would not read back through the compatibility reader.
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
  abnormal,  // an abnormal reply instead of the data
  echo,      // the request comes back first (the raw bytes, preamble too)
  // A false start, then the good reply. The false start is drawn among: a
  // stray 0x68 and a few letters (a serial server's heartbeat text: 'h'
  // is 0x68); the reply's header without its second 0x68; a copy of the
  // reply with a wrong check sum; a copy with the end code 0x17.
  junk,
  bad_end,  // the reply alone, with the end code 0x17
};
const char* FaultName(Fault f);
// "silence", "cut", "bad-sum", "stale", "noise", "abnormal", "echo",
// "junk", "bad-end"
bool ParseFault(const std::string& name, Fault* f);

// The data field (identifier and values) of one reply: at least the
// identifier and one value byte, at most what a read reply may hold. A
// longer answer is sent in parts: the first with control 0xB1, the next
// ones on request 0x12 (each with its sequence byte on top).
constexpr int kMinFrameSize = dlt645::kDiLen + 1;
constexpr int kMaxFrameSize = dlt645::kMaxDataLen;

struct MeterOptions {
  Bytes address = {0x01, 0, 0, 0, 0, 0};  // line order: 000000000001
  // The functions it serves and the dictionary it holds.
  dlt645::Edition edition = dlt645::Edition::e2007;
  // The seven items in the library's units; they override the defaults
  // of their identifiers (a value that does not fit is left out). A 2007
  // meter's only.
  double values[7];
  int delay_ms = 0;                // turnaround before the reply
  int preamble = 4;                // wake-up bytes before a reply
  std::vector<Fault> faults;       // drawn from on a faulty request
  double fault_rate = 1.0;         // share of requests that get one
  uint32_t seed = 1;               // of the fault draws
  int frame_size = kMaxFrameSize;  // kMinFrameSize to kMaxFrameSize
  bool refuse_blocks = false;      // every block: abnormal reply
  // Read requests (and follow-up requests) for these identifiers, as they
  // are asked for, get no answer at all: a single identifier, or a block
  // (0x0201FF00, 0xB61F) as a block; a block does not silence its members
  // nor a member its blocks.
  std::set<uint32_t> silent;
  bool silent_blocks = false;  // no answer at all to any block
  // Reads of these identifiers (as asked, like `silent`) get an abnormal
  // reply, no requested data: a meter that answers read-address but
  // refuses its address register, say.
  std::set<uint32_t> refused;
  // A broken meter that takes every address but the broadcast for its
  // own, and answers from the address asked (its own bytes where the
  // request has AA).
  bool any_address = false;
  // On a bus, its reply is not ANDed with the others': it goes out after
  // theirs, its delay counted from the request, as a meter that answers
  // late within the reply limit.
  bool late = false;
  // Seconds the meter's clock is ahead of the system's local time (behind
  // when negative); a broadcast time setting replaces it.
  double clock_offset_s = 0;
  // A slow meter: a frame that comes sooner than this after the end of the
  // meter's last reply is dropped (no answer; a time setting is not
  // taken), as older meters drop it. The end of a reply is reckoned as the
  // meter knows it: when its answer was made plus the answer's pauses (the
  // turnaround delay), without the bytes' time on the wire.
  int min_pause_ms = 0;

  MeterOptions();
};

// Address text, most significant byte first ("000000123456"), into line
// order; false unless it is 12 hexadecimal digits.
bool ParseAddress(const std::string& text, Bytes* address);
std::string AddressText(const Bytes& address);

// An identifier by dictionary name or alias ("voltage-b", "voltage"), or
// any 8 hexadecimal digits DI3 first ("0201FF00", a block), 4 DI1 first in
// 1997 ("B61F"); false otherwise.
bool ParseIdentifier(const std::string& name, uint32_t* di,
                     dlt645::Edition edition = dlt645::Edition::e2007);

class Meter {
 public:
  explicit Meter(MeterOptions options = {});

  // Fixed at construction, so readable without the lock.
  const Bytes& address() const { return options_.address; }
  dlt645::Edition edition() const { return options_.edition; }
  bool late() const { return options_.late; }
  // Whether the meter's edition has an identifier of that name (as Set
  // takes it).
  bool Knows(const std::string& name) const;
  // Whether `frame` (from its start byte) is addressed to this meter: each
  // address byte is its own or AA.
  bool Addressed(const Bytes& frame) const;

  // What the meter sends in answer to `request` (thread-safe), with a fault
  // drawn as the options say, or with the one given.
  Script Respond(const Request& request);
  Script Respond(const Request& request, Fault fault);
  // The fault applied to the latest answer (Fault::none for a clean one).
  Fault last_fault();

  // Broadcast time settings taken, and the last of them as the meter's
  // local time ("2026-12-21 18:45:00"; "" before the first).
  int broadcasts();
  std::string last_broadcast();
  // Seconds the meter's clock is ahead of the system's local time.
  double clock_offset();
  // Frames dropped for coming sooner than min_pause_ms after a reply.
  int dropped();

  // A value by a name of the meter's edition: a dictionary name, an alias
  // or an identifier ("voltage-b", "voltage", "02010200"; "B612" in 1997),
  // as text in the decoded form; false when there is no such identifier or
  // the text does not fit its field.
  bool Set(const std::string& name, const std::string& text);
  // The value as the meter sends it; "" for an unknown name, the raw
  // bytes' hexadecimal digits (as given) after SetRaw.
  std::string Value(const std::string& name);
  // The bytes of a field as they are, any values (a month 13, 24:00:00,
  // non-BCD digits): `hex` is the field's bytes most significant first,
  // as the format reads, exactly its width ("26023001" puts the date
  // 2026-02-30, weekday 1, on the line as 01 30 02 26 before the offset).
  // Reads of the identifier and of blocks holding it send them, until the
  // next Set. False for no such identifier or another width.
  bool SetRaw(const std::string& name, const std::string& hex);

  // Item 1 to 7 in the library's units; false when it does not fit, or
  // for a 1997 meter.
  bool Set(int item, double value);
  double Value(int item);

  // This meter alone on a line.
  Line::Responder Responder() {
    return [this](const Request& r) { return Respond(r); };
  }

 private:
  struct Reply {
    uint8_t control;
    Bytes data;  // without the line offset
    // 1997: where the next follow-up part begins once this one is sent
    // (0 when none follows).
    size_t next_part = 0;
  };

  Script RespondWith(const Request& request, const Fault* forced);
  Script Serve(const Request& request, const Fault* forced);
  bool TooSoon();
  void TakeTime(const Bytes& data);
  Fault Draw(const Fault* forced);
  Bytes ReplyAddress(const Bytes& frame) const;
  bool Silent(uint32_t di) const;
  Bytes FalseStart(const Bytes& good, const Reply& reply);
  bool Answer(uint8_t function, const Bytes& data, Reply* out);
  bool ValuesOf(uint32_t di, Bytes* out);
  bool FieldOf(const dlt645::Entry& e, Bytes* out);
  std::string TextOf(const dlt645::Entry& e);
  bool Store(const dlt645::Entry& e, const std::string& text);
  Bytes Stale(uint32_t di);
  const dlt645::Entry* Lookup(const std::string& name) const;
  int IndexOf(const dlt645::Entry& e) const;

  std::mutex mu_;
  MeterOptions options_;
  std::mt19937 rng_;
  Fault last_fault_ = Fault::none;
  double clock_offset_s_;
  int broadcasts_ = 0;
  std::string last_broadcast_;
  // When the last reply was over, as the meter reckons it; a frame before
  // then plus min_pause_ms is dropped.
  std::chrono::steady_clock::time_point replied_ = {};
  bool has_replied_ = false;
  int dropped_ = 0;
  // By dictionary index; "" for a date or time that follows the clock.
  std::vector<std::string> values_;
  // By dictionary index: the field's bytes of SetRaw, least significant
  // first; empty for none.
  std::vector<Bytes> raw_;
  // 1997: the read whose follow-up parts are being fetched, and where the
  // next part begins (0: none).
  uint32_t part_di_ = 0;
  size_t next_part_ = 0;
};

// Several meters on one line. Every meter that a request addresses
// answers it: its own address picks one; an address with wildcard bytes
// (AAAAAAAAAAAA, or abbreviated, AAAAAAAAAA56) may fit several. When more
// than one answers, their replies collide as on RS-485, where the driven
// zeros win: the bytes are ANDed together, aligned from the start of each
// reply, and a reply that has ended leaves the line idle (0xFF), so the
// longer one's remaining bytes pass unchanged. A meter that stays silent
// adds nothing. The collision goes out after the longest of the meters'
// pauses. Usually it is a broken frame, but it can look like a good frame
// of one of them (000000000001 and 000000000003 AND to the first).
// A meter that answers `late` does not collide: its reply goes out after
// the others', its delay counted from the request.
class Bus {
 public:
  // Meters are added before the bus serves a line.
  Meter& Add(MeterOptions options = {});
  Meter& meter(size_t i) { return *meters_.at(i); }
  size_t size() const { return meters_.size(); }
  // The meter with that address, or null.
  Meter* Find(const Bytes& address);

  Script Respond(const Request& request);
  Line::Responder Responder() {
    return [this](const Request& r) { return Respond(r); };
  }

 private:
  std::vector<std::unique_ptr<Meter>> meters_;
};

}  // namespace dlt645sim

#endif
