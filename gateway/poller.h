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
//   - Stop lets the read in progress finish; every wait is cut short.
#ifndef DLT645_GATEWAY_POLLER_H
#define DLT645_GATEWAY_POLLER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// Hands everything on to several sinks, in order.
class FanOut : public Sink {
 public:
  explicit FanOut(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}
  void OnReading(const MeterReading& r) override;
  void OnAvailability(const std::string& bus, const MeterConfig& meter,
                      bool online) override;
  void OnExchange(const std::string& bus, double seconds) override;
  void OnCycle(const std::string& bus, double seconds, bool overrun) override;
  void OnLine(const std::string& bus, bool open) override;

 private:
  std::vector<Sink*> sinks_;
};

class Poller {
 public:
  // The sink must outlive the poller.
  Poller(BusConfig bus, Sink& sink, PollerOptions options = {});
  ~Poller();  // Stop()
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Start();
  // Asks the thread to end after the read in progress; does not wait, so
  // that several pollers stop at the same time.
  void RequestStop();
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
  // *line_error when the line was lost during the read.
  bool ReadMeter(dlt645_ctx* ctx, size_t index, int* line_error);
  // The meter answered in this cycle / did not (line down, or silence).
  void Answered(size_t index);
  void Missed(size_t index);
  void Overrun(Clock::duration took);
  bool Stopping();
  // Waits until `until` or a stop request; false on a stop request.
  bool SleepUntil(Clock::time_point until);
  // The current step ends by `until` at the latest.
  void Busy(Clock::time_point until);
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

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mu_
  std::atomic<int64_t> busy_until_ns_{0};
  std::thread thread_;
};

}  // namespace gw

#endif
