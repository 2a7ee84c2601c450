// SPDX-License-Identifier: Apache-2.0
// poller.h - one bus read on its schedule, on a thread of its own.
//
// The thread performs the steps of the bus's Schedule (schedule.h: the
// rules of opening, cycles, meters, clocks, broadcasts and DTUs) with the
// library's blocking calls. Buses are independent: each poller owns its
// context and its thread, so a hung or unplugged line never delays
// another.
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
#include <thread>
#include <vector>

#include "model.h"
#include "south/schedule.h"

namespace gw {

struct PollerOptions {
  // Reopening the line: the first wait and the longest.
  std::chrono::milliseconds reopen_min{500};
  std::chrono::milliseconds reopen_max{30000};
  // Trace every frame at debug level, in hex, prefixed with the bus name.
  bool trace = false;
};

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

  void Run();
  // Performs a step on the context and says what it came to.
  StepResult Perform(dlt645_ctx* ctx, Schedule& schedule, const Step& step);
  // listen://: waits until `until` for a DTU, in slices that let a replay
  // through.
  int WaitForDtu(dlt645_ctx* ctx, Schedule& schedule, Clock::time_point until);
  bool Stopping();
  // Waits until `until` or a stop request; false on a stop request.
  bool SleepUntil(Clock::time_point until);
  // The current step ends by `until` at the latest.
  void Busy(Clock::time_point until);
  // Replay's work, on the thread, when asked.
  void ReplayIfAsked(Schedule& schedule);
  static void Trace(void* user, int sent, const unsigned char* frame,
                    size_t len);

  const BusConfig bus_;
  Sink& sink_;
  const PollerOptions options_;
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
