// SPDX-License-Identifier: Apache-2.0
#include "south/poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "progs_hex.h"
#include "south/engine.h"

namespace gw {

namespace {

// An open takes the connect timeout and this on top, at most.
constexpr auto kOpenGrace = std::chrono::milliseconds(1000);
constexpr int kDtuWaitSliceMs = 100;  // a replay is seen this soon

}  // namespace

Poller::Poller(BusConfig bus, Sink& sink, PollerOptions options)
    : bus_(std::move(bus)),
      sink_(sink),
      options_(options),
      cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Poller::~Poller() {
  // The thread has to be gone before the descriptor is closed: its context waits on it.
  Stop();
  if (cancel_fd_ >= 0) close(cancel_fd_);
}

void Poller::Start() {
  // Set before the thread runs, so that Alive has a bound for the first open; left at 0, it could
  // call a poller stuck that has only just started.
  Busy(Clock::now() +
       std::chrono::milliseconds(LineSettingsOf(bus_).connect_ms) + kOpenGrace);
  thread_ = std::thread([this] { Run(); });
}

void Poller::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  // Never drained: the context's waits end at once from now on.
  const uint64_t one = 1;
  if (cancel_fd_ >= 0 && write(cancel_fd_, &one, sizeof one) < 0)
    Log(Level::error, "%s: cannot cut the line's wait short: %s",
        bus_.name.c_str(), std::strerror(errno));
  wake_.notify_all();
}

void Poller::Replay() {
  std::lock_guard<std::mutex> lock(mu_);
  replay_ = true;
  wake_.notify_all();
}

void Poller::ReplayIfAsked(Schedule& schedule) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!replay_) return;
    // Cleared before the replay, which runs without mu_: a request that comes in meanwhile sets it
    // again and gets a replay of its own, and callers of Replay or RequestStop do not wait for the
    // sinks.
    replay_ = false;
  }
  schedule.Replay();
}

void Poller::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Poller::Alive(std::chrono::milliseconds grace) const {
  const auto busy_until =
      Clock::time_point(Clock::duration(busy_until_ns_.load()));
  // With a bound at 10 s and a grace of 2 s the poller counts as alive up to 12 s.
  return Clock::now() <= busy_until + grace;
}

void Poller::Busy(Clock::time_point until) {
  busy_until_ns_ = until.time_since_epoch().count();
}

bool Poller::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

bool Poller::SleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  // A replay asked for ends the sleep early too (the caller sleeps again).
  wake_.wait_until(lock, until, [this] { return stop_ || replay_; });
  return !stop_;
}

void Poller::Trace(void* user, int sent, const unsigned char* frame,
                   size_t len) {
  const Poller* self = static_cast<const Poller*>(user);
  const std::string hex = progs::HexBytes(frame, len);
  Log(Level::debug, "%s: %s %s", self->bus_.name.c_str(), sent ? "TX" : "RX",
      hex.c_str());
}

void Poller::Run() {
  dlt645_ctx* ctx = dlt645_new(bus_.device.c_str());
  if (ctx == nullptr) {
    Log(Level::error, "%s: cannot make a context for %s: %s", bus_.name.c_str(),
        bus_.device.c_str(), std::strerror(errno));
    // The thread ends here. The bound from Start is never renewed, so Alive turns false once it
    // and the grace have passed.
    return;
  }
  Configure(ctx, bus_, options_.trace ? &Poller::Trace : nullptr, this);
  if (cancel_fd_ < 0 || dlt645_set_cancel_fd(ctx, cancel_fd_) != DLT645_OK)
    Log(Level::warning,
        "%s: a stop waits for the exchange in progress (no cancel "
        "descriptor)",
        bus_.name.c_str());
  ScheduleOptions options;
  options.reopen_min = options_.reopen_min;
  options.reopen_max = options_.reopen_max;
  Schedule schedule(bus_, sink_, options, Clock::now());
  while (!Stopping()) {
    ReplayIfAsked(schedule);
    const Step step = schedule.Next(ClocksNow());
    Busy(step.bound);
    const StepResult result = Perform(ctx, schedule, step);
    // A stop cuts the step short, and its result could look like a failure of the line or the
    // meter, so the schedule does not hear of it.
    if (Stopping()) break;
    schedule.Done(result, ClocksNow());
  }
  dlt645_free(ctx);
}

StepResult Poller::Perform(dlt645_ctx* ctx, Schedule& schedule,
                           const Step& step) {
  StepResult r;
  // The context's count runs on across steps: 12 here and 15 after the step make 3 for its result.
  const uint64_t before = dlt645_exchanges(ctx);
  switch (step.kind) {
    case Step::Kind::open:
      r.rc = dlt645_connect(ctx);
      break;
    case Step::Kind::values:
      // Meters on one bus may differ in edition, so it is set before each request to a meter. The
      // values land in the schedule's own buffer, where Done finds them.
      dlt645_set_edition(ctx, step.meter->edition);
      r.rc = dlt645_read_list(ctx, step.meter->address.c_str(),
                              step.meter->dis.data(), step.meter->dis.size(),
                              schedule.values());
      break;
    case Step::Kind::clock:
      dlt645_set_edition(ctx, step.meter->edition);
      r.rc =
          dlt645_read_clock(ctx, step.meter->address.c_str(), schedule.clock());
      break;
    case Step::Kind::prove:
      dlt645_set_edition(ctx, step.meter->edition);
      r.rc = dlt645_read(ctx, step.meter->address.c_str(), step.di,
                         schedule.proof(), 1);
      break;
    case Step::Kind::broadcast:
      r.rc = dlt645_broadcast_time(ctx, &step.when);
      break;
    case Step::Kind::wait_dtu:
      r.rc = WaitForDtu(ctx, schedule, step.until);
      break;
    case Step::Kind::sleep:
      SleepUntil(step.until);
      break;
    case Step::Kind::close:
      dlt645_close(ctx);
      break;
  }
  r.exchanges = dlt645_exchanges(ctx) - before;
  r.connected = dlt645_is_connected(ctx) != 0;
  r.meter_error = dlt645_meter_error(ctx);
  r.sys_errno = dlt645_errno(ctx);
  if (schedule.listen()) {
    dlt645_peer_info peer;
    if (dlt645_peer(ctx, &peer) == DLT645_OK) r.peer = peer;
  }
  return r;
}

int Poller::WaitForDtu(dlt645_ctx* ctx, Schedule& schedule,
                       Clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now())
            .count();
    // With 250 ms left the slices are 100, 100 and 50 ms, if each runs its full time; a time
    // already past gives 0, a look without waiting.
    const int rc = dlt645_wait_peer(
        ctx, int(std::clamp<int64_t>(left, 0, kDtuWaitSliceMs)));
    // Only a timeout with more than one slice left goes round again. `left` was taken before the
    // wait, so at 100 ms or less that wait was the last.
    if (rc != DLT645_ETIMEOUT || left <= kDtuWaitSliceMs || Stopping())
      return rc;
    ReplayIfAsked(schedule);
  }
}

}  // namespace gw
