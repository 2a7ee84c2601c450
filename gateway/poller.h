// poller.h - one bus read on its schedule, on a thread of its own.
//
// Each cycle reads the bus's meters in order, one dlt645_read_list per
// meter, and hands every meter's reading to the sink. Buses are
// independent: each poller owns its context and its thread, so a hung or
// unplugged line never delays another.
//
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
//     once. Connections, losses and refused connections are logged and
//     handed to the sink.
//   - Each meter is read in its edition, with the bus's pause and retries;
//     its clock is read after its values at most once per clock_check, and
//     the time broadcast goes out every time_sync (the first at start)
//     while the system clock is synchronised (or time_sync_force).
//   - Stop cuts every wait short, the library's too (its cancel descriptor):
//     an exchange in progress is abandoned, whatever the timeouts.
//   - A poller whose bus stays as it was across a reload keeps running, its
//     line open; Replay hands what it knows (line, availability, DTU) to
//     sinks that are new.
#ifndef DLT645_GATEWAY_POLLER_H
#define DLT645_GATEWAY_POLLER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "model.h"

namespace gw {

struct PollerOptions {
  // Reopening the line: the first wait and the longest.
  std::chrono::milliseconds reopen_min{500};
  std::chrono::milliseconds reopen_max{30000};
  // Trace every frame at debug level, in hex, prefixed with the bus name.
  bool trace = false;
};

// Hands everything on to several sinks, in order. The list may be swapped
// while pollers call: Set returns once no call is in a sink of the old
// list, which may then be stopped.
class FanOut : public Sink {
 public:
  FanOut() = default;
  explicit FanOut(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}
  void Set(std::vector<Sink*> sinks);
  void OnReading(const MeterReading& r) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;
  void OnDtu(const std::string& bus, const DtuReport& report) override;
  void OnTimeSync(const std::string& bus, bool sent) override;

 private:
  std::shared_mutex mu_;
  std::vector<Sink*> sinks_;  // under mu_
};

// Whether ntp_adjtime()'s answer, its return `state` and the `status` flags,
// says that the system clock is synchronised: STA_UNSYNC clear, and a state
// other than TIME_ERROR (or -1, a failed call).
bool ClockSynchronised(int state, int status);
// Asks the kernel (ntp_adjtime, changing nothing).
bool SystemClockSynchronised();

// A meter's clock less the gateway's, in seconds: the meter's fields as
// local time, half a second on (its second had begun when it was read),
// less the time of reading. Nothing for fields mktime() cannot place.
std::optional<double> ClockOffset(const dlt645_clock& clock);

class Poller {
 public:
  // The sink must outlive the poller.
  Poller(BusConfig bus, Sink& sink, PollerOptions options = {});
  ~Poller();  // Stop()
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Start();
  // Asks the thread to end, cutting short the exchange in progress; does
  // not wait, so that several pollers stop at the same time.
  void RequestStop();
  // Asks the thread to hand the sink, soon, what it knows that a new sink
  // has not heard: the line's state, each meter's availability, the DTU.
  void Replay();
  // Waits for the thread (after RequestStop).
  void Join();
  void Stop() {
    RequestStop();
    Join();
  }

  // Whether the thread is making progress: it is waiting, or in a step
  // (an open, a meter's read) that has not yet outlasted its bound by
  // `grace`. For the watchdog.
  bool Alive(std::chrono::milliseconds grace) const;

  const BusConfig& bus() const { return bus_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct MeterState {
    enum class Availability { unknown, online, offline };
    Availability availability = Availability::unknown;
    int misses = 0;    // cycles in a row without an answer
    int failures = 0;  // reads in a row without an answer (line up)
    int skip = 0;      // cycles still to pass over
    Clock::time_point next_clock{};  // when its clock is due
    int clock_error = DLT645_OK;     // of the last clock read, as logged
    int clock_sign = 0;  // -1 or 1 when it was last off by more than 5 min
  };

  struct CycleResult {
    bool line_ok = true;    // false: lost on the way, the line is closed
    bool answered = false;  // some meter answered
    bool stopped = false;   // a stop request cut it short
  };

  void Run();
  bool Open(dlt645_ctx* ctx);
  CycleResult Cycle(dlt645_ctx* ctx);
  // One meter's read (or its skipping); whether it answered. Sets
  // *line_error when the line was lost during the read (DLT645_ENOPEER:
  // the DTU went away).
  bool ReadMeter(dlt645_ctx* ctx, size_t index, int* line_error);
  // The meter's clock, when due, into the reading; the line's error if it
  // was lost meanwhile.
  int ReadClock(dlt645_ctx* ctx, size_t index, MeterReading* reading);
  // The time broadcast, when due; the line's error if it was lost.
  int TimeSync(dlt645_ctx* ctx);
  // listen://: whether a DTU is the line (taking one that is waiting).
  bool DtuReady(dlt645_ctx* ctx);
  // listen://: waits until `until` for a DTU; true when one dialled in.
  bool WaitForDtu(dlt645_ctx* ctx, Clock::time_point until);
  // listen://: logs and reports what changed since the last look.
  void CheckDtu(dlt645_ctx* ctx);
  // The meter answered in this cycle / did not (line down, or silence).
  void Answered(size_t index);
  void Missed(size_t index);
  void Overrun(Clock::duration took);
  bool Stopping();
  // Waits until `until` or a stop request; false on a stop request.
  bool SleepUntil(Clock::time_point until);
  // The current step ends by `until` at the latest.
  void Busy(Clock::time_point until);
  // Replay's work, on the thread, when asked.
  void ReplayIfAsked();
  static void Trace(void* user, int sent, const unsigned char* frame,
                    size_t len);

  const BusConfig bus_;
  Sink& sink_;
  const PollerOptions options_;
  std::vector<MeterState> meters_;

  enum class LineState { unknown, open, down };
  LineState line_ = LineState::unknown;
  Clock::time_point down_since_;
  std::optional<Clock::time_point> last_overrun_log_;
  int overruns_unlogged_ = 0;
  std::chrono::milliseconds exchange_bound_{3000};
  // One request at most: its pause and every attempt.
  std::chrono::milliseconds request_bound_{3000};

  const bool listen_;                    // a listen:// bus
  std::optional<dlt645_peer_info> dtu_;  // as last reported

  // The time broadcast (time_sync).
  Clock::time_point next_sync_{};
  bool sync_held_ = false;      // held back for the clock, logged
  bool skip_counted_ = false;   // the broadcast due now counted as skipped
  int sync_error_ = DLT645_OK;  // of the last broadcast, as logged

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;    // under mu_
  bool replay_ = false;  // under mu_
  // An eventfd made readable by RequestStop: the context's waits end on it.
  int cancel_fd_ = -1;
  std::atomic<int64_t> busy_until_ns_{0};
  std::thread thread_;
};

}  // namespace gw

#endif
