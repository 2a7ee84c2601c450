// SPDX-License-Identifier: Apache-2.0
#include "south/engine.h"

#include <sys/timex.h>
#include <uv.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>

#include "log.h"
#include "progs_hex.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

// Steps that end at once (an open that fails at once, a DTU check) may
// follow each other; after this many the loop's other work goes first.
constexpr int kStepsInARow = 64;
// How often the loop shows that it turns.
constexpr uint64_t kBeatMs = 500;

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// Rounds up, so a wait never ends before its time: 0.2 ms left gives 1, where rounding down would
// give 0 and the timer would fire early, again and again, until the moment came. A time already
// past gives 0, not a negative count that the cast would turn into a huge one.
uint64_t MsUntil(Clock::time_point t) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return left.count() > 0 ? uint64_t(left.count()) : 0;
}

}  // namespace

bool ClockSynchronised(int state, int status) {
  return state != -1 && state != TIME_ERROR && (status & STA_UNSYNC) == 0;
}

bool SystemClockSynchronised() {
  timex t = {};  // modes 0: nothing changes
  const int state = ntp_adjtime(&t);
  // After a failed call the zeroed status has STA_UNSYNC clear and would pass; the state of -1 is
  // what makes the answer false.
  return ClockSynchronised(state, t.status);
}

struct Engine::Loop {
  uv_loop_t uv;
  uv_async_t wake;  // work queued from other threads
  uv_timer_t beat;
  std::mutex mu;
  std::vector<std::function<void()>> work;  // under mu
  std::vector<std::unique_ptr<Bus>> buses;  // the loop's thread only
  std::atomic<int64_t> beat_ns{0};
  // What each bus's step must end by, for the watchdog.
  std::mutex bounds_mu;
  // Steady-clock nanoseconds by bus name: Run writes an entry for the step that Next gives, Close
  // erases it, and Alive reads them from another thread. Two buses of one name would share an
  // entry.
  std::map<std::string, int64_t> bounds;  // under bounds_mu

  // The clocks for a schedule's call. Every step needs the kernel's word
  // on the wall clock, which changes over minutes: it is asked at most
  // once a second, not once per step (the loop's thread only).
  Clocks Now() {
    Clocks c;
    // The two clocks are read back to back because the schedule measures the rest of the current
    // second on the wall clock and adds it to the steady time.
    c.steady = Clock::now();
    c.wall = WallClock::now();
    // sync_asked makes the first call ask, whatever the steady clock shows. After that, calls at
    // 0, 0.4 and 1.1 s ask the kernel twice, at 0 and at 1.1.
    if (!sync_asked || c.steady - sync_asked_at >= std::chrono::seconds(1)) {
      synchronised = SystemClockSynchronised();
      sync_asked_at = c.steady;
      sync_asked = true;
    }
    c.synchronised = synchronised;
    return c;
  }
  bool sync_asked = false;
  bool synchronised = false;
  Clock::time_point sync_asked_at{};
};

// A bus has one step out at a time. Run takes it from the schedule and starts it; a sleep sets
// `sleeping`, an operation in progress sets `busy`, never both. OnPoll and OnTimer then lead to
// Finish, which hands the result to the schedule, and to Run again. All of it happens on the
// loop's thread, so only `bounds` needs a lock.
struct Engine::Bus {
  Engine::Loop* loop = nullptr;
  Sink* sink = nullptr;
  std::unique_ptr<Schedule> schedule;
  // A reload's configuration, taken once the operation out is done.
  std::shared_ptr<const BusConfig> adopt;
  dlt645_ctx* ctx = nullptr;
  uv_poll_t poll;
  uv_timer_t timer;
  int open_handles = 0;
  // Kept here, not in Run: a broadcast is started with the address of its `when`, and the
  // operation goes on after Run has returned.
  Step step;
  bool busy = false;      // the context's operation is out
  bool sleeping = false;  // a sleep step is out
  bool closing = false;
  bool trace = false;
  uint64_t before = 0;  // dlt645_exchanges when the step began

  const std::string& name() const { return schedule->bus().name; }

  int StartStep() {
    const Step& s = step;
    switch (s.kind) {
      case Step::Kind::open:
        return dlt645_start_connect(ctx);
      case Step::Kind::values:
        dlt645_set_edition(ctx, s.meter->edition);
        return dlt645_start_read_list(ctx, s.meter->address.c_str(),
                                      s.meter->dis.data(), s.meter->dis.size(),
                                      schedule->values());
      case Step::Kind::clock:
        dlt645_set_edition(ctx, s.meter->edition);
        return dlt645_start_read_clock(ctx, s.meter->address.c_str(),
                                       schedule->clock());
      case Step::Kind::prove:
        dlt645_set_edition(ctx, s.meter->edition);
        return dlt645_start_read(ctx, s.meter->address.c_str(), s.di,
                                 schedule->proof(), 1);
      case Step::Kind::broadcast:
        return dlt645_start_broadcast_time(ctx, &s.when);
      case Step::Kind::wait_dtu:
        return dlt645_start_wait_peer(ctx, int(MsUntil(s.until)));
      case Step::Kind::close:
        dlt645_close(ctx);
        return DLT645_OK;
      case Step::Kind::sleep:
        break;
    }
    return DLT645_OK;
  }

  // Tells the schedule what the step came to.
  void Finish(int rc) {
    busy = sleeping = false;
    uv_timer_stop(&timer);
    StepResult r;
    r.rc = rc;
    r.exchanges = dlt645_exchanges(ctx) - before;
    r.connected = dlt645_is_connected(ctx) != 0;
    r.meter_error = dlt645_meter_error(ctx);
    r.sys_errno = dlt645_errno(ctx);
    if (schedule->listen()) {
      dlt645_peer_info peer;
      if (dlt645_peer(ctx, &peer) == DLT645_OK) r.peer = peer;
    }
    schedule->Done(r, loop->Now());
    // Only after Done, when the ended operation no longer uses the old configuration. The move
    // leaves `adopt` null, so it is taken once.
    if (adopt) schedule->Adopt(std::move(adopt));
  }

  // The operation out was started with pointers into the configuration.
  void Adopt(std::shared_ptr<const BusConfig> same) {
    // A sleep holds no pointers into the configuration, so only `busy` delays the change. A second
    // reload before the operation ends replaces the first one's configuration.
    if (busy) {
      adopt = std::move(same);
    } else {
      schedule->Adopt(std::move(same));
    }
  }

  // Steps until one has to wait: an operation in progress, a sleep.
  void Run() {
    for (int n = 0; !closing; ++n) {
      if (n == kStepsInARow) {  // the rest on the next turn
        sleeping = true;
        step.kind = Step::Kind::sleep;
        step.until = Clock::now();
        // This sleep is the engine's, not the schedule's: a zero timer lets the loop serve other
        // buses, then OnTimer finishes it and Run starts counting from 0 again.
        uv_timer_start(&timer, OnTimer, 0, 0);
        return;
      }
      const Clocks clocks = loop->Now();
      const auto now = clocks.steady;
      step = schedule->Next(clocks);
      {
        std::lock_guard<std::mutex> lock(loop->bounds_mu);
        loop->bounds[name()] =
            Ns(step.kind == Step::Kind::sleep ? std::max(step.until, now)
                                              : step.bound);
      }
      if (step.kind == Step::Kind::sleep) {
        sleeping = true;
        // libuv counts a timer from the time it cached for this turn. With a cache 5 ms old, a 20
        // ms sleep would end after 15.
        uv_update_time(&loop->uv);
        uv_timer_start(&timer, OnTimer, MsUntil(step.until), 0);
        return;
      }
      before = dlt645_exchanges(ctx);
      const int rc = StartStep();
      if (rc == DLT645_EINPROGRESS) {
        busy = true;
        Arm();
        return;
      }
      Finish(rc);
    }
  }

  // The context's timeout as the bus's timer.
  void Arm() {
    const int ms = dlt645_get_timeout(ctx);
    if (ms < 0) {
      uv_timer_stop(&timer);
      return;
    }
    uv_update_time(&loop->uv);
    uv_timer_start(&timer, OnTimer, uint64_t(ms), 0);
  }

  void Advance() {
    const int rc = dlt645_advance(ctx);
    // Then rc is no step's result: passing it to Finish would end a sleep early.
    if (!busy) return;  // a listener's connections taken between steps
    if (rc == DLT645_EINPROGRESS) {
      Arm();
      return;
    }
    Finish(rc);
    Run();
  }

  static void OnPoll(uv_poll_t* handle, int, int) {
    Bus* bus = static_cast<Bus*>(handle->data);
    if (!bus->closing) bus->Advance();
  }

  static void OnTimer(uv_timer_t* handle) {
    Bus* bus = static_cast<Bus*>(handle->data);
    if (bus->closing) return;
    if (bus->sleeping) {
      bus->sleeping = false;
      bus->Finish(DLT645_OK);
      bus->Run();
    } else if (bus->busy) {
      bus->Advance();
    }
  }

  static void OnClosed(uv_handle_t* handle) {
    Bus* bus = static_cast<Bus*>(handle->data);
    // uv_close finishes later, once per handle. The count goes from 2 to 1 at the first callback
    // and to 0 at the second; only then does libuv hold nothing inside the Bus.
    if (--bus->open_handles > 0) return;
    dlt645_free(bus->ctx);
    delete bus;
  }

  static void Trace(void* user, int sent, const unsigned char* frame,
                    size_t len) {
    const Bus* bus = static_cast<const Bus*>(user);
    Log(Level::debug, "%s: %s %s", bus->name().c_str(), sent ? "TX" : "RX",
        progs::HexBytes(frame, len).c_str());
  }

  // Abandons the operation, stops watching; the context is freed once the
  // loop has let go of the handles.
  void Close() {
    closing = true;
    if (busy) dlt645_abandon(ctx);
    busy = sleeping = false;
    {
      std::lock_guard<std::mutex> lock(loop->bounds_mu);
      // An entry left behind would pass its bound and make Alive name a bus that is gone.
      loop->bounds.erase(name());
    }
    dlt645_close(ctx);
    open_handles = 2;
    uv_close(reinterpret_cast<uv_handle_t*>(&poll), OnClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), OnClosed);
  }
};

Engine::Engine(Sink& sink, EngineOptions options)
    : sink_(sink), options_(options) {}

Engine::~Engine() { Stop(); }

bool Engine::Start(std::string* error) {
  auto loop = std::make_unique<Loop>();
  int rc = uv_loop_init(&loop->uv);
  if (rc != 0) {
    *error = std::string("cannot make the event loop: ") + uv_strerror(rc);
    return false;
  }
  loop->wake.data = loop.get();
  loop->beat.data = loop.get();
  // Several sends may be merged into one callback, so it takes the whole list at once. The work
  // runs without `mu`, so other threads can queue more meanwhile.
  rc = uv_async_init(&loop->uv, &loop->wake, [](uv_async_t* a) {
    Loop* l = static_cast<Loop*>(a->data);
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(l->mu);
      work.swap(l->work);
    }
    for (auto& w : work) w();
  });
  if (rc == 0) rc = uv_timer_init(&loop->uv, &loop->beat);
  if (rc != 0) {
    *error = std::string("cannot make the event loop: ") + uv_strerror(rc);
    uv_loop_close(&loop->uv);
    return false;
  }
  // Set before the thread starts: from 0, Alive could take a loop that has not turned yet for a
  // stuck one.
  loop->beat_ns = Ns(Clock::now());
  uv_timer_start(
      &loop->beat,
      [](uv_timer_t* t) {
        static_cast<Loop*>(t->data)->beat_ns = Ns(Clock::now());
      },
      kBeatMs, kBeatMs);
  loop_ = std::move(loop);
  thread_ = std::thread([l = loop_.get()] {
    pthread_setname_np(pthread_self(), "engine");
    uv_run(&l->uv, UV_RUN_DEFAULT);
  });
  return true;
}

// Must not be called on the loop's thread, so not from a sink either: it would wait for work that
// only this thread can run. Before Start and after Stop it returns without running the work. The
// wait is also what lets callers pass lambdas that refer to their locals.
void Engine::Call(std::function<void()> work) {
  if (!loop_ || !thread_.joinable()) return;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(loop_->mu);
    loop_->work.push_back([&] {
      work();
      // Notified under the lock because done_cv lives on the caller's stack: unlocked first, the
      // caller could see `done`, return and destroy it before the notify.
      std::lock_guard<std::mutex> l(done_mu);
      done = true;
      done_cv.notify_all();
    });
  }
  uv_async_send(&loop_->wake);
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

void Engine::Keep(const std::function<bool(const BusConfig&)>& keep) {
  // The pointer for a kept bus is not null, so the bus stays, and it equals the address of its own
  // configuration, so the other Keep has nothing to adopt.
  Keep([&keep](const BusConfig& bus) -> std::shared_ptr<const BusConfig> {
    // Its own again: a pointer that owns nothing.
    if (keep(bus))
      return std::shared_ptr<const BusConfig>(
          std::shared_ptr<const BusConfig>(), &bus);
    return nullptr;
  });
}

void Engine::Keep(
    const std::function<std::shared_ptr<const BusConfig>(const BusConfig&)>&
        keep) {
  Call([this, &keep] {
    auto& buses = loop_->buses;
    for (auto it = buses.begin(); it != buses.end();) {
      const BusConfig& own = (*it)->schedule->bus();
      if (std::shared_ptr<const BusConfig> next = keep(own)) {
        if (next.get() != &own) (*it)->Adopt(std::move(next));
        ++it;
        continue;
      }
      (*it)->Close();
      it->release();  // freed by its handles' close callbacks
      it = buses.erase(it);
    }
  });
}

void Engine::Add(std::vector<BusConfig> configs) {
  std::vector<std::shared_ptr<const BusConfig>> shared;
  shared.reserve(configs.size());
  for (BusConfig& c : configs)
    shared.push_back(std::make_shared<const BusConfig>(std::move(c)));
  Add(std::move(shared));
}

void Engine::Add(std::vector<std::shared_ptr<const BusConfig>> buses) {
  Call([this, &buses] {
    for (std::shared_ptr<const BusConfig>& shared : buses) {
      const BusConfig& config = *shared;
      auto bus = std::make_unique<Bus>();
      bus->loop = loop_.get();
      bus->sink = &sink_;
      bus->trace = options_.trace;
      bus->ctx = dlt645_new(config.device.c_str());
      if (bus->ctx == nullptr) {
        Log(Level::error, "%s: cannot make a context for %s: %s",
            config.name.c_str(), config.device.c_str(), std::strerror(errno));
        continue;
      }
      Configure(bus->ctx, config, options_.trace ? &Bus::Trace : nullptr,
                bus.get());
      bus->schedule = std::make_unique<Schedule>(
          std::move(shared), sink_, options_.schedule, Clock::now());
      bus->poll.data = bus.get();
      bus->timer.data = bus.get();
      if (uv_poll_init(&loop_->uv, &bus->poll, dlt645_get_fd(bus->ctx)) != 0 ||
          uv_timer_init(&loop_->uv, &bus->timer) != 0) {
        Log(Level::error, "%s: cannot watch the line's descriptor",
            bus->name().c_str());
        dlt645_free(bus->ctx);
        continue;
      }
      uv_poll_start(&bus->poll, UV_READABLE, &Bus::OnPoll);
      Bus* b = bus.get();
      loop_->buses.push_back(std::move(bus));
      b->Run();
    }
  });
}

void Engine::Replay() {
  Call([this] {
    for (auto& bus : loop_->buses) bus->schedule->Replay();
  });
}

std::vector<std::string> Engine::Buses() {
  std::vector<std::string> names;
  Call([this, &names] {
    for (auto& bus : loop_->buses) names.push_back(bus->name());
  });
  return names;
}

void Engine::Stop() {
  if (!loop_) return;
  if (thread_.joinable()) {
    Call([this] {
      for (auto& bus : loop_->buses) {
        bus->Close();
        // Ownership passes to OnClosed; clearing the vector would otherwise delete buses whose
        // handles libuv still uses.
        bus.release();
      }
      loop_->buses.clear();
      // These two have to go as well: an open beat or wake would keep uv_run from returning and
      // the join below waiting.
      uv_close(reinterpret_cast<uv_handle_t*>(&loop_->beat), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&loop_->wake), nullptr);
    });
    thread_.join();  // the loop ends once every handle is closed
  }
  uv_loop_close(&loop_->uv);
  loop_.reset();
}

bool Engine::Alive(std::chrono::milliseconds grace, std::string* stuck) {
  if (!loop_) return true;
  const int64_t now = Ns(Clock::now());
  const int64_t slack =
      std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
  // The beat comes every 500 ms, so with a grace of 2 s the loop counts as stuck when its last
  // beat is over 2.5 s old. Checked before the bounds, as a stuck loop holds up every bus.
  if (now - loop_->beat_ns > slack + int64_t(kBeatMs) * 1000000) {
    *stuck = "engine";
    return false;
  }
  std::lock_guard<std::mutex> lock(loop_->bounds_mu);
  for (const auto& [name, bound] : loop_->bounds) {
    if (now > bound + slack) {
      *stuck = name;
      return false;
    }
  }
  return true;
}

}  // namespace gw
