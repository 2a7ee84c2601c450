// SPDX-License-Identifier: Apache-2.0
// schedule.h - one bus's rules, as logic that performs nothing.
//
// A Schedule decides what a bus does next and what each result means; a
// driver (the engine, engine.h) performs the steps it asks for on the bus's
// context, without blocking, and tells it what each came to. Nothing here
// waits, reads a line, a clock or the kernel, or touches the context: the
// clocks come in with every call (Clocks: the monotonic one, the wall
// clock, whether that is synchronised), the results in a StepResult. A
// test can so play a day of a bus in a moment, with the wall clock where
// it likes.
//
// The rules:
//   - The line is opened at start and reopened after it is lost (hang-up,
//     I/O error, a failed open) with backoff, 0.5 s doubling to 30 s.
//   - Cycles start on the monotonic clock every `interval`; a cycle that
//     takes longer is an overrun and the next one starts at once (never
//     two in a row to catch up).
//   - A meter is online after a cycle in which it answered, offline after
//     3 cycles in a row without an answer (the sink hears of changes only).
//     After 3 failed cycles a meter is tried every 2nd, 3rd, 5th, 9th, then
//     every 17th cycle until it answers again.
//   - A listen:// bus waits for its DTU: while none is connected its meters
//     miss their cycles without a request (offline after 3), the line stays
//     open (listening), and the first cycle after a DTU dials in starts at
//     once. Connections, losses, refused connections, takeovers and peers
//     held off are logged and handed to the sink.
//   - On a listen:// bus each meter proves who it is on each new
//     connection before any value of it is published: its meter number
//     (meter_number) or else its communication address is read back and
//     must be the configured one. Whoever dials in with the registration
//     sees our requests, and with them every address, so a reply from the
//     right address proves little; the meter number is in none of them. A
//     mismatch is an identity error (logged, handed to the sink), the
//     meter's values are not read, and the proof is tried again next cycle.
//     A read that ends on another connection than the one proven is not
//     published. A 1997 meter without meter_number has only its replies'
//     address to show, which the library checks on every reply.
//   - Each meter is read in its edition, with the bus's pause and retries;
//     its clock is read after its values at most once per clock_check, and
//     the time broadcast goes out every time_sync (the first at start)
//     while the wall clock is synchronised (Clocks::synchronised, or
//     time_sync_force), at the start of one of its seconds.
//   - A step that a stop cut short (DLT645_ECANCELED) says nothing of the
//     meters or the line.
#ifndef DLT645_GATEWAY_SCHEDULE_H
#define DLT645_GATEWAY_SCHEDULE_H

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "model.h"

namespace gw {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// The clocks as the driver read them for a call.
struct Clocks {
  // Cycles, backoffs and the steps' bounds run on it: a step of the wall
  // clock (NTP, an operator) moves no cycle.
  SteadyClock::time_point steady{};
  // Stamps readings and is what the time broadcast sends, aligned to its
  // seconds.
  WallClock::time_point wall{};
  // Whether the wall clock is synchronised (ClockSynchronised): a meter
  // is not set to a time nobody vouches for.
  bool synchronised = false;
};

struct ScheduleOptions {
  // Reopening the line: the first wait and the longest.
  std::chrono::milliseconds reopen_min{500};
  std::chrono::milliseconds reopen_max{30000};
};

// The library's settings of a bus, as its context is given them.
struct LineSettings {
  int first_byte_ms;
  int byte_gap_ms;
  int exchange_ms;  // the bound of one exchange
  int connect_ms;
  // One request at most: the pause before it and every attempt.
  std::chrono::milliseconds request_bound;
};
LineSettings LineSettingsOf(const BusConfig& bus);
// Gives a new context the bus's settings (and the trace, when set).
void Configure(dlt645_ctx* ctx, const BusConfig& bus,
               dlt645_trace_fn trace = nullptr, void* trace_user = nullptr);

// What a bus's driver is asked to do next.
struct Step {
  enum class Kind {
    open,       // dlt645_connect
    values,     // the meter's edition set, then dlt645_read_list of its dis
                // into Schedule::values()
    clock,      // the meter's edition set, dlt645_read_clock into
                // Schedule::clock()
    prove,      // listen://: the meter's edition set, dlt645_read of `di`
                // (one value) into Schedule::proof()
    broadcast,  // dlt645_broadcast_time(&when)
    wait_dtu,   // listen://: dlt645_wait_peer until `until` (at once when
                // `until` has passed): DLT645_OK once a DTU is the line
    sleep,      // nothing until `until`; may end early (then Done, and Next
                // decides again)
    close,      // dlt645_close
  };
  Kind kind = Kind::sleep;
  const MeterConfig* meter = nullptr;  // values, clock, prove
  uint32_t di = 0;                     // prove
  SteadyClock::time_point until{};     // wait_dtu, sleep
  SteadyClock::time_point bound{};     // the step ends by then (watchdog)
  std::tm when{};                      // broadcast: the meters' local time
};

// What a step came to, as the driver saw it.
struct StepResult {
  int rc = DLT645_OK;      // the call's return (a list read: its count)
  uint64_t exchanges = 0;  // requests the step sent (dlt645_exchanges)
  bool connected = false;  // dlt645_is_connected afterwards
  int meter_error = 0;     // dlt645_meter_error afterwards
  int sys_errno = 0;       // dlt645_errno afterwards
  // listen://: the line's state afterwards (dlt645_peer).
  std::optional<dlt645_peer_info> peer;
};

class Schedule {
 public:
  // The sink must outlive the schedule. The first cycle (and the first
  // broadcast, clock reads) are due at `now`. The configuration is shared,
  // not copied: a head-end's is megabytes, and the gateway holds it anyway
  // (an aliasing pointer into its Config keeps the whole alive).
  Schedule(std::shared_ptr<const BusConfig> bus, Sink& sink,
           ScheduleOptions options, SteadyClock::time_point now);
  Schedule(BusConfig bus, Sink& sink, ScheduleOptions options,
           SteadyClock::time_point now);

  // A reload's configuration of this bus, the same as the one it has
  // (BusConfig's ==, model.h): taken in its place, so that a bus kept across
  // reloads does not hold an old configuration alive. Between steps, or while
  // the engine's step is one that refers to no meter of it.
  void Adopt(std::shared_ptr<const BusConfig> same);

  // The next step: call once the previous one is Done.
  Step Next(const Clocks& now);
  // What the step Next gave came to, told when it ended.
  void Done(const StepResult& result, const Clocks& now);

  // Hands the sink what a new sink has not heard: the line's state, each
  // meter's availability, the DTU. Between steps.
  void Replay();

  // Where a values step reads to (the meter's dis.size() values), and a
  // clock step.
  dlt645_value* values() { return values_.data(); }
  dlt645_clock* clock() { return &clock_; }
  dlt645_value* proof() { return &proof_; }

  const BusConfig& bus() const { return *bus_; }
  bool listen() const { return listen_; }

 private:
  using Clock = SteadyClock;
  struct MeterState {
    enum class Availability { unknown, online, offline };
    Availability availability = Availability::unknown;
    int misses = 0;    // cycles in a row without an answer
    int failures = 0;  // reads in a row without an answer (line up)
    int skip = 0;      // cycles still to pass over
    Clock::time_point next_clock{};  // when its clock is due
    int clock_error = DLT645_OK;     // of the last clock read, as logged
    int clock_sign = 0;  // -1 or 1 when it was last off by more than 5 min
    // The meter whose frames came in its place in the last cycle, where
    // another did (the value's text for DLT645_ENOTOURS); "" for none.
    std::string heard_instead;
    // listen://: the connection it proved itself on (none yet), and the
    // identity error last logged ("" for none).
    std::optional<std::pair<unsigned long, double>> proven_on;
    std::string identity_error;
  };
  enum class Phase {
    idle,        // between cycles (or before the line opens)
    opening,     // an open step is out
    dtu_wait,    // a wait_dtu step between cycles is out
    sleeping,    // a sleep step between cycles is out
    cycle,       // a cycle begins
    dtu_check,   // the wait_dtu step at a cycle's start is out
    sync,        // the time broadcast, when due
    sync_align,  // the sleep to the start of a second is out
    sync_send,   // the broadcast is due now / out
    meters,      // the next meter's read
    values,      // a values step is out
    clock,       // a clock step is out
    proving,     // a prove step is out
    cycle_end,   // the meters are done
    closing,     // a close step after a lost line is out
  };

  Step Make(Step::Kind kind, Clock::time_point bound) const;
  void Opened(const StepResult& r, Clock::time_point now);
  void CycleWithoutRead(Clock::time_point now);
  bool SyncDue(Clock::time_point now, bool synchronised);
  void Sent(const StepResult& r, const std::tm& when, Clock::time_point now);
  void ValuesRead(const StepResult& r, Clock::time_point now);
  void ClockRead(const StepResult& r, Clock::time_point now);
  // listen://: whether the meter has proved itself on the line's connection;
  // what to read for it (0: nothing, its replies' address must do); what
  // the read came to.
  bool Proven(size_t index) const;
  uint32_t ProofDi(const MeterConfig& meter) const;
  void ProofRead(const StepResult& r, const Clocks& at);
  void IdentityError(const std::string& text);
  void NewMeterReading(const MeterConfig& meter, WallClock::time_point wall);
  void MeterDone();
  void EndCycle(Clock::time_point now);
  void LineLost(const StepResult& r, Clock::time_point now);
  void CheckDtu(const std::optional<dlt645_peer_info>& peer);
  void Answered(size_t index);
  void Missed(size_t index);
  void Overrun(Clock::duration took, Clock::time_point now);
  void Exchanges(uint64_t n, Clock::duration took);
  void Backoff(Clock::time_point now);

  std::shared_ptr<const BusConfig> bus_;  // never null
  Sink& sink_;
  const ScheduleOptions options_;
  const LineSettings settings_;
  const bool listen_;
  std::vector<MeterState> meters_;

  Phase phase_ = Phase::idle;
  Step out_;                 // the step out
  Clock::time_point began_;  // when the step out was given
  bool connected_ = false;   // as the last step left the line

  enum class LineState { unknown, open, down };
  LineState line_ = LineState::unknown;
  Clock::time_point down_since_{};
  Clock::time_point next_open_{};
  Clock::time_point next_cycle_{};
  std::chrono::milliseconds backoff_;
  std::optional<Clock::time_point> last_overrun_log_;
  int overruns_unlogged_ = 0;

  // The cycle in progress.
  Clock::time_point cycle_start_{};
  size_t meter_ = 0;            // the meter being read
  int line_error_ = DLT645_OK;  // the line failed during the cycle
  bool answered_ = false;       // some meter answered
  MeterReading reading_;        // the meter's, while its clock is read
  int lost_ = DLT645_OK;        // the meter's read lost the line

  std::optional<dlt645_peer_info> dtu_;        // as last reported
  std::optional<dlt645_peer_info> last_peer_;  // as the last step left it
  // The time broadcast (time_sync).
  Clock::time_point next_sync_{};
  bool sync_held_ = false;      // held back for the clock, logged
  bool skip_counted_ = false;   // the broadcast due now counted as skipped
  int sync_error_ = DLT645_OK;  // of the last broadcast, as logged

  std::vector<dlt645_value> values_;
  dlt645_clock clock_{};
  dlt645_value proof_{};
};

// A meter's clock less the gateway's, in seconds: the meter's fields as
// local time, half a second on (its second had begun when it was read),
// less the time of reading (its read_at, the library's stamp of the reply).
// Nothing for fields mktime() cannot place.
std::optional<double> ClockOffset(const dlt645_clock& clock);

}  // namespace gw

#endif
