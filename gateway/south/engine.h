// SPDX-License-Identifier: Apache-2.0
// engine.h - every bus of the gateway on one thread.
//
// The engine runs an event loop (libuv) on a thread of its own. Each bus
// is its Schedule (schedule.h) and a context of the library driven without
// blocking: a step starts the context's operation (dlt645_start_...), the
// loop watches the context's one descriptor (dlt645_get_fd) and its timeout
// (dlt645_get_timeout), dlt645_advance does what has become possible, and
// when the operation ends its result goes to the schedule, which gives the
// next step. A sleep is a timer. Nothing on the loop's thread blocks: a
// hung or unplugged line delays no other, however many there are.
//
// The sinks are called on the loop's thread; they hand the network work to
// threads of their own (MQTT) or only update what another thread serves
// (metrics, status).
//
// Threads: the loop's, whatever the number of buses.
#ifndef DLT645_GATEWAY_ENGINE_H
#define DLT645_GATEWAY_ENGINE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "south/schedule.h"

namespace gw {

// Whether ntp_adjtime()'s answer, its return `state` and the `status` flags,
// says that the system clock is synchronised: STA_UNSYNC clear, and a state
// other than TIME_ERROR (or -1, a failed call).
bool ClockSynchronised(int state, int status);
// Asks the kernel (ntp_adjtime, changing nothing).
bool SystemClockSynchronised();

struct EngineOptions {
  ScheduleOptions schedule;
  // Trace every frame at debug level, in hex, prefixed with the bus name.
  bool trace = false;
};

class Engine {
 public:
  // The sink must outlive the engine.
  Engine(Sink& sink, EngineOptions options = {});
  ~Engine();  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the loop's thread; false (with the reason) when the loop cannot
  // be made.
  bool Start(std::string* error);

  // Ends every bus whose configuration `keep` does not accept (its
  // operation abandoned, its line closed) and returns once they are gone:
  // none of them calls the sink after this.
  void Keep(const std::function<bool(const BusConfig&)>& keep);
  // As Keep, but `keep` gives the configuration a kept bus runs on from
  // now on (the same as its own: a reload's), null for a bus to end. A
  // bus kept across reloads then holds no old configuration alive.
  void Keep(
      const std::function<std::shared_ptr<const BusConfig>(const BusConfig&)>&
          keep);
  // Starts buses (their lines opened, their first cycles due at once).
  // Shared: a bus keeps no copy of its own.
  void Add(std::vector<std::shared_ptr<const BusConfig>> buses);
  void Add(std::vector<BusConfig> buses);
  // Has every running bus hand the sink what a new sink has not heard:
  // the line's state, each meter's availability, the DTU.
  void Replay();
  // The buses running, by name.
  std::vector<std::string> Buses();

  // Abandons every operation (nothing more is sent), closes every line and
  // ends the thread; at once, whatever the line's timeouts.
  void Stop();

  // Whether the loop makes progress: it turned within `grace`, and no
  // bus's step has outlasted its bound by `grace`. Names the first bus
  // that has (or "engine").
  bool Alive(std::chrono::milliseconds grace, std::string* stuck);

 private:
  struct Bus;
  struct Loop;
  // Runs on the loop's thread, and waits until it has.
  void Call(std::function<void()> work);

  Sink& sink_;
  const EngineOptions options_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace gw

#endif
