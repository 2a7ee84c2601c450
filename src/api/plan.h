// SPDX-License-Identifier: Apache-2.0
// plan.h - the plan of a list read: which request goes out next, and what
// an outcome means for the rest of the list and for what the context
// remembers of the meter. Pure logic: no link, no decoding, so that a
// blocking call and an event loop can drive it alike, and a table of
// cases can test it.
//
// The rules:
//   - Members of one block are read in one exchange, the block with the
//     most values still to read first. A block the meter refuses (an
//     abnormal reply, a reply that cannot be taken apart) is remembered as
//     refused for that meter; its members are read one by one.
//   - Silence is one request's until proven the meter's. A request that
//     draws silence is a suspect; the next request is the test. An answer
//     to it proves the suspects were the identifiers' own. An identifier
//     proven silent in kSilentStrikes list reads in a row (a lost request
//     is not a missing value) is remembered as silent and not asked again
//     until the meter's kSilentRetry-th list read after; silent again
//     then, it stays remembered at once. A second silence in a row is
//     followed by a probe: the identifier the meter last answered, or for a
//     meter never heard, the next item of the list. If that draws nothing
//     either, the meter is silent and the rest fails without exchanges;
//     nothing is remembered of the suspects. A dead meter thus costs at
//     most three timeouts per list read.
//   - A line failure ends the list.
#ifndef DLT645_API_PLAN_H
#define DLT645_API_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include "frame.h"

namespace dlt645 {

// Bounds of what a context remembers: meters (the one read longest ago is
// forgotten beyond), identifiers per meter (every block family of the
// dictionary fits; beyond, the silent one marked longest ago goes first).
constexpr int kMaxMeters = 1024;
constexpr int kMaxRemembered = 256;
// An identifier is taken for one the meter lacks once it has been proven
// silent in this many list reads in a row, and is then asked again at the
// meter's list read this many reads after the one that last found it
// silent.
constexpr uint8_t kSilentStrikes = 2;
constexpr uint32_t kSilentRetry = 16;

enum class Mark : uint8_t { refused, silent };

struct Remembered {
  uint32_t di;
  Mark mark;
  uint8_t strikes;  // silent: list reads in a row that proved it so
  uint32_t since;   // the meter's list read that marked it last
};

struct MeterMemory {
  uint8_t addr[kAddrLen];
  uint32_t reads;  // list reads so far
  uint32_t used;   // the memory's clock at the last use
  bool has_answered;
  uint32_t answered;  // the identifier it answered last
  Remembered* items;
  int count;
  int cap;
};

struct Memory {
  MeterMemory* meters;
  int count;
  int cap;
  uint32_t clock;
};

// The meter's memory, made if it is new (forgetting the meter used longest
// ago when full); null only without memory to allocate.
MeterMemory* memory_meter(Memory* memory, const uint8_t addr[kAddrLen]);
void memory_free(Memory* memory);

// What is known of an identifier now: refused (for good), silent (until
// its retry is due), or nothing.
enum class Known : uint8_t { nothing, refused, silent };
Known memory_known(const MeterMemory* m, uint32_t di);
void memory_mark(MeterMemory* m, uint32_t di, Mark mark);
void memory_forget(MeterMemory* m, uint32_t di);

enum class StepKind : uint8_t {
  block,    // read the block `di` for the pending members
  single,   // read list item `item`
  probe,    // read `di` only to see whether the meter answers
  silent,   // list item `item` is remembered silent: no exchange
  give_up,  // the meter is silent: the pending items fail, no exchange
};

struct Step {
  StepKind kind;
  uint32_t di;
  size_t item;
};

enum class Outcome : uint8_t {
  answered,  // a reply with the values
  refused,   // an abnormal reply, or (a block) one that cannot be used
  garbled,   // something came that was not a usable reply
  silent,    // no reply at all, or frames of others only
  line,      // the line failed
};

// Blocks asked for in one list read, at most (the dictionary has fewer
// block families).
constexpr int kMaxTried = 128;
constexpr int kMaxSuspects = 4;

struct Plan {
  MeterMemory* meter;  // may be null: nothing remembered
  Edition edition;     // of the identifiers and blocks
  const uint32_t* dis;
  size_t n;
  bool* pending;  // the items still to read; the driver clears what it fills
  uint32_t tried[kMaxTried];  // blocks asked for in this list read
  int tried_n;
  bool blocks_done;  // no block holds two pending values any more
  Step suspects[kMaxSuspects];
  int suspects_n;
  bool probed;  // a probe has gone out since the last answer
  bool over;
  size_t next;  // the first list item that may still be pending
};

// Starts a list read of `n` identifiers; pending[i] says which are to be
// read (the driver leaves out what it cannot ask for). Counts a list read
// of the meter.
void plan_begin(Plan* plan, MeterMemory* meter, const uint32_t* dis, size_t n,
                bool* pending, Edition edition = Edition::e2007);
// The next step, or false when the list is done.
bool plan_next(Plan* plan, Step* step);
// What the step's exchange came to. For a block, the driver has cleared
// the pending members it filled before saying so.
void plan_outcome(Plan* plan, const Step& step, Outcome outcome);

}  // namespace dlt645

#endif
