/*
 * Polls the meters of one bus on a thread of its own and reports what it finds to a Sink; FanOut
 * is the sink that passes each call on to several. Run owns the library context: it opens the
 * line, starts a cycle when one is due, and sleeps in between. A cycle sends the time broadcast if
 * due, then reads meter after meter, each result ending in Answered or Missed. Other threads reach
 * the poller through stop_ and replay_, both under mu_, and the deadline Busy sets; the line,
 * meter and DTU state belongs to the polling thread and has no lock.
 */
#include "poller.h"

#include <sys/eventfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "config.h"
#include "log.h"

namespace gw {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kOfflineAfter = 3;  // cycles in a row without an answer
constexpr int kBackoffAfter = 3;  // failed reads before a meter is skipped
constexpr int kMaxSkip = 16;      // cycles between attempts, at most
constexpr auto kOverrunLogEvery = std::chrono::minutes(1);
constexpr int kDtuWaitSliceMs = 100;  // a replay is seen this soon
constexpr int kAutoPauseMs = 100;     // the library's longest automatic pause
constexpr int kClockExchanges = 3;    // date, time, the date again
constexpr double kClockWarnSeconds = 300;
constexpr char kListenScheme[] = "listen://";

// The library's TCP connect timeout, asked of a context made for it
// (nothing is opened).
int LibraryConnectMs() {
  // Asked once and kept: the initialiser runs at the first call, and callers at the same time wait
  // for it. The result is 0 when no context could be made.
  static const int ms = [] {
    dlt645_ctx* ctx = dlt645_new("/dev/null");
    const int got = ctx != nullptr ? dlt645_get_connect_timeout(ctx) : 0;
    dlt645_free(ctx);
    return got;
  }();
  return ms;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return duration<double>(d).count();
}

std::string Describe(int code, int meter_error, int sys_errno) {
  char text[160];
  return dlt645_describe(code, meter_error, sys_errno, text, sizeof text);
}

// The meter said something: a value, a refusal, or digits that are not
// decimal in a frame that was otherwise right.
bool MeterAnswered(int error) {
  return error == DLT645_OK || error == DLT645_EABNORMAL ||
         error == DLT645_ENOTBCD;
}

// The line, not the meter, failed: it must be opened again.
bool LineLost(int error) {
  return error == DLT645_EHANGUP || error == DLT645_ENOTCONN ||
         error == DLT645_EIO;
}

// The line, not the meter, failed: opened again, or (the DTU gone) waited
// for.
bool LineFailed(int error) {
  return LineLost(error) || error == DLT645_ENOPEER;
}

}  // namespace

// The state has to be looked at as well as the status: after a failed call it is -1 while the
// status still holds the caller's zeros. The leap second states count as synchronised.
bool ClockSynchronised(int state, int status) {
  return state != -1 && state != TIME_ERROR && (status & STA_UNSYNC) == 0;
}

bool SystemClockSynchronised() {
  timex t = {};  // modes 0: nothing changes
  const int state = ntp_adjtime(&t);
  return ClockSynchronised(state, t.status);
}

std::optional<double> ClockOffset(const dlt645_clock& clock) {
  tm t = {};
  t.tm_year = clock.year - 1900;
  t.tm_mon = clock.month - 1;
  t.tm_mday = clock.day;
  t.tm_hour = clock.hour;
  t.tm_min = clock.minute;
  t.tm_sec = clock.second;
  t.tm_isdst = -1;  // the zone's rules say
  // mktime() reads the zone again each time (tzset) and keeps it in the C
  // library's globals: one poller at a time.
  static std::mutex zone;
  time_t meter;
  {
    std::lock_guard<std::mutex> lock(zone);
    meter = mktime(&t);
  }
  // mktime() gives -1 for a time it cannot represent. The one real second with that value, just
  // before 1970 UTC, is taken for a failure too.
  if (meter == time_t(-1)) return std::nullopt;
  // Positive when the meter is ahead. It tells whole seconds only, so half a second is added to
  // put the error evenly on both sides: a meter showing second 10 when the gateway is at 8.0 gives
  // +2.5.
  return double(meter) + 0.5 - clock.read_at;
}

void FanOut::Set(std::vector<Sink*> sinks) {
  // The exclusive lock waits for calls in progress, which hold the shared one throughout. Once Set
  // returns, no call is still inside a sink that was taken out. A sink must not call Set from a
  // callback: it would wait for itself.
  std::unique_lock<std::shared_mutex> lock(mu_);
  sinks_ = std::move(sinks);
}
// Pollers call at the same time; a sink never blocks for long.
void FanOut::OnReading(const MeterReading& r) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnReading(r);
}
void FanOut::OnAvailability(const std::string& bus, const MeterConfig& meter,
                            bool online) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnAvailability(bus, meter, online);
}
void FanOut::OnExchange(const std::string& bus, double seconds) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnExchange(bus, seconds);
}
void FanOut::OnCycle(const std::string& bus, double seconds, bool overrun) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnCycle(bus, seconds, overrun);
}
void FanOut::OnLine(const std::string& bus, bool open) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnLine(bus, open);
}
void FanOut::OnDtu(const std::string& bus, const DtuReport& report) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnDtu(bus, report);
}
void FanOut::OnTimeSync(const std::string& bus, bool sent) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (Sink* s : sinks_) s->OnTimeSync(bus, sent);
}

// meters_ and listen_ read the member bus_, not the parameter, which has been moved from by then;
// bus_ therefore has to be initialised before them.
Poller::Poller(BusConfig bus, Sink& sink, PollerOptions options)
    : bus_(std::move(bus)),
      sink_(sink),
      options_(options),
      meters_(bus_.meters.size()),
      listen_(bus_.device.rfind(kListenScheme, 0) == 0),
      cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Poller::~Poller() {
  Stop();
  // The context in Run holds this descriptor, so it must stay open until the thread has ended.
  if (cancel_fd_ >= 0) close(cancel_fd_);
}

void Poller::Start() {
  // Set before the thread exists, so that Alive has a deadline to go by before Run sets its first.
  Busy(Clock::now() + milliseconds(LibraryConnectMs()));
  thread_ = std::thread([this] { Run(); });
}

void Poller::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the lock that SleepUntil checks it with; otherwise the wake-up could fall between
  // its check and its wait and be lost. The descriptor ends waits inside the library, the
  // condition variable those in SleepUntil.
  stop_ = true;
  // Never drained: the context's waits end at once from now on.
  const uint64_t one = 1;
  if (cancel_fd_ >= 0 && write(cancel_fd_, &one, sizeof one) < 0)
    Log(Level::error, "%s: cannot cut the line's wait short: %s",
        bus_.name.c_str(), std::strerror(errno));
  wake_.notify_all();
}

// Only leaves a request: the state to be repeated is the polling thread's, which reports it in
// ReplayIfAsked. Requests made before it gets there become one.
void Poller::Replay() {
  std::lock_guard<std::mutex> lock(mu_);
  replay_ = true;
  wake_.notify_all();
}

void Poller::ReplayIfAsked() {
  {
    // The flag is cleared before the reports and the lock let go: a request that comes during them
    // gets a replay of its own, and no sink is called with mu_ held.
    std::lock_guard<std::mutex> lock(mu_);
    if (!replay_) return;
    replay_ = false;
  }
  if (line_ != LineState::unknown)
    sink_.OnLine(bus_.name, line_ == LineState::open);
  for (size_t i = 0; i < meters_.size(); ++i) {
    // A meter still unknown has never been reported, so there is nothing to repeat.
    if (meters_[i].availability != MeterState::Availability::unknown)
      sink_.OnAvailability(
          bus_.name, bus_.meters[i],
          meters_[i].availability == MeterState::Availability::online);
  }
  if (listen_ && dtu_) {
    DtuReport report;  // no new connections: only the state
    report.connected = dtu_->connected != 0;
    if (report.connected) report.peer = dtu_->peer;
    sink_.OnDtu(bus_.name, report);
  }
}

void Poller::Join() {
  if (thread_.joinable()) thread_.join();
}

// Whether the thread is still within the time it last announced through Busy, plus the grace. It
// takes no lock, so it answers even when the thread hangs. Each wait or exchange that may take
// long needs a Busy before it, or a healthy poller looks stuck.
bool Poller::Alive(milliseconds grace) const {
  const auto busy_until =
      Clock::time_point(Clock::duration(busy_until_ns_.load()));
  return Clock::now() <= busy_until + grace;
}

void Poller::Busy(Clock::time_point until) {
  busy_until_ns_ = until.time_since_epoch().count();
}

bool Poller::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

// False only for a stop. True does not mean that the time has come: a pending replay ends the
// sleep at once, and goes on doing so until ReplayIfAsked clears it, so a loop around this must
// call that.
bool Poller::SleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  // A replay asked for ends the sleep early too (the caller sleeps again).
  wake_.wait_until(lock, until, [this] { return stop_ || replay_; });
  return !stop_;
}

void Poller::Trace(void* user, int sent, const unsigned char* frame,
                   size_t len) {
  const Poller* self = static_cast<const Poller*>(user);
  std::string hex;
  // Two digits and a space for each byte: 0x68 gives '6' from its upper four bits and '8' from its
  // lower.
  hex.reserve(len * 3);
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) hex += ' ';
    hex += kDigits[frame[i] >> 4];
    hex += kDigits[frame[i] & 15];
  }
  Log(Level::debug, "%s: %s %s", self->bus_.name.c_str(), sent ? "TX" : "RX",
      hex.c_str());
}

void Poller::Run() {
  dlt645_ctx* ctx = dlt645_new(bus_.device.c_str());
  if (ctx == nullptr) {
    Log(Level::error, "%s: cannot make a context for %s: %s", bus_.name.c_str(),
        bus_.device.c_str(), std::strerror(errno));
    // The thread ends here and the deadline from Start is not renewed, so Alive turns false once
    // it and the grace have passed.
    return;
  }
  // The configuration has been checked against the same limits. The byte
  // gap and the connect timeout stay the library's, and its exchange bound
  // unless the first-byte timeout needs more.
  int gap_ms = 0, bound_ms = 0;
  dlt645_get_timeouts(ctx, nullptr, &gap_ms, &bound_ms);
  // A first-byte timeout of 2000 ms asks for at least 4500 ms, unless the library's own bound is
  // longer; one of 59000 ms would ask for 61500 and gets the cap of 60000.
  bound_ms = std::min(60000, std::max(bound_ms, bus_.timeout_ms + 2500));
  dlt645_set_baud(ctx, bus_.baud);
  dlt645_set_timeouts(ctx, bus_.timeout_ms, gap_ms, bound_ms);
  dlt645_set_rs485(ctx, bus_.rs485 ? 1 : 0, 0, 0);
  dlt645_set_pause(ctx, bus_.pause_ms);
  dlt645_set_retries(ctx, bus_.retries);
  if (listen_) {
    dlt645_set_registration(ctx, bus_.registration.c_str());
    dlt645_set_heartbeat(ctx, bus_.heartbeat.c_str());
  }
  if (options_.trace) dlt645_set_trace(ctx, &Poller::Trace, this);
  if (cancel_fd_ < 0 || dlt645_set_cancel_fd(ctx, cancel_fd_) != DLT645_OK)
    Log(Level::warning,
        "%s: a stop waits for the exchange in progress (no cancel "
        "descriptor)",
        bus_.name.c_str());
  exchange_bound_ = milliseconds(bound_ms);
  const int pause_ms =
      bus_.pause_ms == DLT645_PAUSE_AUTO ? kAutoPauseMs : bus_.pause_ms;
  // The longest one request may take, with every try running to its bound: 4500 ms with 2 retries
  // and a pause of 100 ms makes 3 * 4500 + 100 = 13600 ms. The Busy deadlines of the reads and the
  // broadcast are built from it.
  request_bound_ =
      exchange_bound_ * (1 + bus_.retries) + milliseconds(pause_ms);

  // Everything is due at once: the first pass opens the line and, if that works, runs a cycle with
  // the time broadcast and the clock checks.
  auto next_cycle = Clock::now();
  next_sync_ = next_cycle;
  for (MeterState& m : meters_) m.next_clock = next_cycle;
  auto next_open = next_cycle;
  auto backoff = options_.reopen_min;
  while (!Stopping()) {
    ReplayIfAsked();
    auto now = Clock::now();
    if (!dlt645_is_connected(ctx) && now >= next_open) {
      Busy(now + milliseconds(dlt645_get_connect_timeout(ctx)) +
           milliseconds(1000));
      if (Open(ctx)) {
        // A line just opened is read at once instead of waiting out the interval. This is later
        // than the old now, which is why now is taken again below before the two are compared.
        next_cycle = Clock::now();
      } else {
        next_open = Clock::now() + backoff;
        // From a minimum of 1 s the pauses run 1, 2, 4 s and so on up to reopen_max.
        backoff = std::min(backoff * 2, options_.reopen_max);
      }
      if (Stopping()) break;
      now = Clock::now();
    }
    if (now >= next_cycle) {
      const auto start = now;
      if (dlt645_is_connected(ctx) && DtuReady(ctx)) {
        const CycleResult r = Cycle(ctx);
        if (r.stopped) break;
        // Only an answer resets the pause, not a successful open: a line that opens and fails
        // again straight away keeps being tried more slowly.
        if (r.answered) backoff = options_.reopen_min;
        if (!r.line_ok) {
          next_open = Clock::now() + backoff;
          backoff = std::min(backoff * 2, options_.reopen_max);
        }
        const auto took = Clock::now() - start;
        const bool overrun = took > bus_.interval;
        sink_.OnCycle(bus_.name, Seconds(took), overrun);
        if (overrun) Overrun(took);
      } else {
        // Cycles fall due with the line closed or the DTU away too, so that the meters count their
        // misses and go offline.
        for (size_t i = 0; i < meters_.size(); ++i) Missed(i);
      }
      CheckDtu(ctx);
      // Never more than one cycle due: an overrun starts the next at once.
      next_cycle = std::max(Clock::now(), start + bus_.interval);
    }
    auto until = next_cycle;
    if (!dlt645_is_connected(ctx)) until = std::min(until, next_open);
    Busy(until);
    // The wait goes through the library here, since a DTU that connects does not signal the
    // condition variable SleepUntil waits on.
    if (listen_ && dlt645_is_connected(ctx) && !(dtu_ && dtu_->connected)) {
      // No cycle waits out its interval while a DTU could be read.
      if (WaitForDtu(ctx, until)) next_cycle = Clock::now();
      continue;
    }
    if (!SleepUntil(until)) break;
  }
  dlt645_free(ctx);
}

bool Poller::Open(dlt645_ctx* ctx) {
  const int rc = dlt645_connect(ctx);
  if (rc == DLT645_ECANCELED) return false;  // stopping
  const auto now = Clock::now();
  if (rc == DLT645_OK) {
    if (line_ == LineState::down)
      Log(Level::notice, "%s: line %s reopened after %.1f s", bus_.name.c_str(),
          bus_.device.c_str(), Seconds(now - down_since_));
    else if (listen_)
      Log(Level::info, "%s: listening on %s for the DTU", bus_.name.c_str(),
          bus_.device.c_str());
    else if (bus_.device.rfind("tcp://", 0) == 0)  // the server sets the speed
      Log(Level::info, "%s: line %s open", bus_.name.c_str(),
          bus_.device.c_str());
    else
      Log(Level::info, "%s: line %s open at %d bit/s", bus_.name.c_str(),
          bus_.device.c_str(), bus_.baud);
    line_ = LineState::open;
    sink_.OnLine(bus_.name, true);
    CheckDtu(ctx);
    return true;
  }
  // Reported and logged on the change only, however many attempts fail after it. down_since_ keeps
  // the time of the first failure, so the reopening message covers the whole outage.
  if (line_ != LineState::down) {
    Log(Level::warning, "%s: cannot open %s: %s; trying again",
        bus_.name.c_str(), bus_.device.c_str(),
        Describe(rc, 0, dlt645_errno(ctx)).c_str());
    line_ = LineState::down;
    down_since_ = now;
    sink_.OnLine(bus_.name, false);
  }
  return false;
}

Poller::CycleResult Poller::Cycle(dlt645_ctx* ctx) {
  CycleResult r;
  // Declared outside the loop because the last loop goes on from it. If the second of five meters
  // finds the line lost, ReadMeter has counted that one and i is 2, so the remaining three are
  // marked missed; a line lost in TimeSync leaves it at 0, and all are.
  size_t i = 0;
  int line_error = TimeSync(ctx);
  for (; i < meters_.size() && line_error == DLT645_OK; ++i) {
    if (Stopping()) {
      r.stopped = true;
      return r;
    }
    r.answered |= ReadMeter(ctx, i, &line_error);
  }
  if (Stopping()) {  // the last read may have been cut short
    r.stopped = true;
    return r;
  }
  // A DTU gone leaves the line listening for the next one; anything else
  // is opened again.
  if (line_error != DLT645_OK && line_error != DLT645_ENOPEER) {
    dlt645_close(ctx);
    Log(Level::warning, "%s: line %s lost: %s", bus_.name.c_str(),
        bus_.device.c_str(),
        Describe(line_error, 0, dlt645_errno(ctx)).c_str());
    line_ = LineState::down;
    down_since_ = Clock::now();
    sink_.OnLine(bus_.name, false);
    // Makes Run put off the next open by its pause. A DTU gone leaves line_ok true, as the line is
    // still open.
    r.line_ok = false;
  }
  // The meters after a lost line had no chance to answer.
  for (; i < meters_.size(); ++i) Missed(i);
  return r;
}

// Returns whether the meter answered; a fault of the line goes to *line_error. A skipped meter
// leaves *line_error alone, so the caller must pass it in as DLT645_OK, and the skipped cycle
// counts neither as a miss nor as a failure.
bool Poller::ReadMeter(dlt645_ctx* ctx, size_t index, int* line_error) {
  MeterState& state = meters_[index];
  const MeterConfig& meter = bus_.meters[index];
  if (state.skip > 0) {
    --state.skip;
    return false;
  }
  const size_t n = meter.dis.size();
  std::vector<dlt645_value> out(n);
  MeterReading reading;
  reading.bus = bus_.name;
  reading.meter = meter.name;
  reading.address = meter.address;
  reading.time = std::chrono::system_clock::now();

  dlt645_set_edition(ctx, meter.edition);
  const uint64_t before = dlt645_exchanges(ctx);
  const auto start = Clock::now();
  // Each value may take a request of its own, and each block one more.
  Busy(start + request_bound_ * int(2 * n + 1));
  const int rc = dlt645_read_list(ctx, meter.address.c_str(), meter.dis.data(),
                                  n, out.data());
  const auto took = Clock::now() - start;
  const uint64_t exchanges = dlt645_exchanges(ctx) - before;
  // A stop cut the read short: nothing to say of the meter.
  if (rc == DLT645_ECANCELED ||
      std::any_of(out.begin(), out.end(), [](const dlt645_value& v) {
        return v.error == DLT645_ECANCELED;
      })) {
    *line_error = DLT645_OK;
    // Neither a miss nor a failure is counted; Cycle finds the stop itself right after.
    return false;
  }
  // The library gives only the number of exchanges, so each is reported with the mean: three in
  // 0.6 s become three of 0.2 s. With none the loop does not run, and nothing is divided by zero.
  for (uint64_t e = 0; e < exchanges; ++e)
    sink_.OnExchange(bus_.name, Seconds(took) / double(exchanges));

  bool answered = false;
  // A closed line counts as lost even if no value carries a line error. Otherwise the first such
  // error among the values is kept.
  int lost = dlt645_is_connected(ctx) ? DLT645_OK : DLT645_EHANGUP;
  for (size_t i = 0; i < n; ++i) {
    dlt645_value& v = out[i];
    // The call failed as a whole: each value is made up here with its identifier and the error, so
    // that the reading still has an entry for every one configured. The name and unit become empty
    // strings in place of the null pointers memset leaves.
    if (rc < 0) {
      std::memset(&v, 0, sizeof v);
      v.di = meter.dis[i];
      v.name = "";
      v.unit = "";
      v.error = rc;
    }
    answered |= MeterAnswered(v.error);
    if (LineFailed(v.error) && lost == DLT645_OK) lost = v.error;
    // The north list may be shorter than dis, with the identifier derived for the rest;
    // meter.values has no such fallback and must be as long as dis.
    const NorthId north = i < meter.north.size()
                              ? meter.north[i]
                              : NorthIdOf(meter.edition, meter.dis[i]);
    reading.values.push_back({meter.values[i], v, north});
  }
  reading.answered = answered;
  if (answered) {
    // Asked only of a meter that has just answered, so a silent one costs no further timeouts. A
    // line lost here ends the cycle, but the meter still counts as answered.
    const int clock_lost = ReadClock(ctx, index, &reading);
    if (lost == DLT645_OK) lost = clock_lost;
  }
  // Without its DTU a bus has nothing to say about its meters.
  if (answered || lost != DLT645_ENOPEER) sink_.OnReading(reading);

  if (answered) {
    Answered(index);
  } else if (lost != DLT645_OK) {
    Missed(index);  // the line's fault, not the meter's
  } else {
    Missed(index);
    // Failures 3, 4, 5, 6 and 7 skip 1, 2, 4, 8 and 16 cycles, and later ones stay at 16. The
    // shift is held to 8 because the failures go on counting and would in time shift past the
    // width of an int. A fault of the line does not come here: it counts towards offline but never
    // makes a meter be skipped.
    if (++state.failures >= kBackoffAfter)
      state.skip = std::min(kMaxSkip, 1 << std::min(state.failures - 3, 8));
  }
  *line_error = lost;
  return answered;
}

// Returns only faults of the line. A meter that refuses or gives a senseless time is logged and
// yields DLT645_OK, so that the cycle goes on to the next meter.
int Poller::ReadClock(dlt645_ctx* ctx, size_t index, MeterReading* reading) {
  MeterState& state = meters_[index];
  const MeterConfig& meter = bus_.meters[index];
  const auto start = Clock::now();
  if (meter.clock_check.count() == 0 || start < state.next_clock)
    return DLT645_OK;
  const uint64_t before = dlt645_exchanges(ctx);
  Busy(start + request_bound_ * kClockExchanges);
  dlt645_clock clock;
  int rc = dlt645_read_clock(ctx, meter.address.c_str(), &clock);
  const auto took = Clock::now() - start;
  const uint64_t exchanges = dlt645_exchanges(ctx) - before;
  for (uint64_t e = 0; e < exchanges; ++e)
    sink_.OnExchange(bus_.name, Seconds(took) / double(exchanges));
  if (rc == DLT645_ECANCELED) return DLT645_OK;  // stopping
  // The line's trouble is not the meter's: asked again next cycle.
  if (LineFailed(rc)) return rc;
  // Set only after the returns above: a meter's own error waits the full period before the next
  // try, while a line fault leaves the check due.
  state.next_clock = start + meter.clock_check;

  std::optional<double> offset;
  // clock is filled in only when the read succeeded, so rc is tested first. Any failure leaves
  // offset empty, which ends the method below.
  if (rc == DLT645_OK && !(offset = ClockOffset(clock))) rc = DLT645_EVALUE;
  const char* bus = bus_.name.c_str();
  const char* name = meter.name.c_str();
  // The same error again is not logged, a different one is.
  if (rc != state.clock_error) {
    if (rc != DLT645_OK)
      Log(Level::warning, "%s: meter %s: cannot read its clock: %s", bus, name,
          Describe(rc, dlt645_meter_error(ctx), dlt645_errno(ctx)).c_str());
    else
      Log(Level::info, "%s: meter %s: its clock is read again", bus, name);
    state.clock_error = rc;
  }
  if (!offset) return DLT645_OK;
  reading->clock_offset = *offset;
  // +400 s gives 1, -301 s gives -1, and exactly 300 s either way gives 0. Only a change is
  // logged, a jump from ahead to behind included.
  const int sign = *offset > kClockWarnSeconds    ? 1
                   : *offset < -kClockWarnSeconds ? -1
                                                  : 0;
  if (sign != state.clock_sign) {
    if (sign != 0)
      Log(Level::warning,
          "%s: meter %s: its clock is %.1f s %s the gateway's (%04d-%02d-%02d "
          "%02d:%02d:%02d)",
          bus, name, std::fabs(*offset), sign > 0 ? "ahead of" : "behind",
          clock.year, clock.month, clock.day, clock.hour, clock.minute,
          clock.second);
    else
      Log(Level::info,
          "%s: meter %s: its clock is within 5 minutes of the gateway's "
          "again (%+.1f s)",
          bus, name, *offset);
    state.clock_sign = sign;
  }
  return DLT645_OK;
}

// Returns only faults of the line, which end the cycle before any meter is read; other errors are
// logged and the reading goes on.
int Poller::TimeSync(dlt645_ctx* ctx) {
  if (!bus_.time_sync) return DLT645_OK;
  const char* bus = bus_.name.c_str();
  auto now = Clock::now();
  if (now < next_sync_) return DLT645_OK;
  if (!bus_.time_sync_force && !SystemClockSynchronised()) {
    if (!sync_held_)
      Log(Level::warning,
          "%s: time broadcast held back: the system clock is not "
          "synchronised",
          bus);
    sync_held_ = true;
    // Counted once per broadcast due; sent as soon as the clock is good.
    if (!skip_counted_) sink_.OnTimeSync(bus_.name, false);
    skip_counted_ = true;
    // With an hour's interval and a broadcast due at 12:00, the due time moves to 13:00 once that
    // hour has come, and one more skip is counted. It is never moved past now, so the broadcast
    // stays due and goes out in the first cycle with a good clock.
    if (now - next_sync_ >= *bus_.time_sync) {
      next_sync_ += *bus_.time_sync;
      skip_counted_ = false;
    }
    return DLT645_OK;
  }
  if (sync_held_)
    Log(Level::info, "%s: the system clock is synchronised: sending the time",
        bus);
  sync_held_ = false;
  // At the start of a second, so that the meters are set within the time
  // the frame takes.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  // At 300 ms into a second the sleep below is for 700 ms; exactly on a second it is for a whole
  // one.
  const auto into_second =
      wall - std::chrono::duration_cast<std::chrono::seconds>(wall);
  if (!SleepUntil(now + (std::chrono::seconds(1) - into_second)))
    return DLT645_OK;
  Busy(Clock::now() + request_bound_);
  // Read after the sleep, so that it names the second just begun. The meters get local time, the
  // zone ClockOffset assumes when it compares them.
  const time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  const int rc = dlt645_broadcast_time(ctx, &local);
  if (rc == DLT645_ECANCELED) return DLT645_OK;  // stopping
  now = Clock::now();
  if (rc == DLT645_OK) {
    Log(Level::info, "%s: time broadcast: %04d-%02d-%02d %02d:%02d:%02d", bus,
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
        local.tm_min, local.tm_sec);
    sink_.OnTimeSync(bus_.name, true);
    // Counted from the sending, so a broadcast sent late moves those after it. A failed one leaves
    // next_sync_ as it is and is still due in the next cycle.
    next_sync_ = now + *bus_.time_sync;
    skip_counted_ = false;
  } else if (rc != sync_error_) {
    // Tried again next cycle.
    Log(Level::warning, "%s: cannot send the time broadcast: %s", bus,
        Describe(rc, 0, dlt645_errno(ctx)).c_str());
  }
  // Stored on success too, so that an error which returns after a good broadcast is logged again,
  // while a run of the same one is logged once.
  sync_error_ = rc;
  return LineFailed(rc) ? rc : DLT645_OK;
}

bool Poller::DtuReady(dlt645_ctx* ctx) {
  return !listen_ || dlt645_wait_peer(ctx, 0) == DLT645_OK;
}

// True as soon as a DTU can be read; false at the deadline, on a stop, or when the context cannot
// wait for one. The wait is cut into slices because Replay signals only the condition variable,
// which the library does not watch.
bool Poller::WaitForDtu(dlt645_ctx* ctx, Clock::time_point until) {
  while (!Stopping()) {
    ReplayIfAsked();
    // Rounded up: a remainder of 0.4 ms cut to 0 would return before the deadline and send Run
    // round its loop again for nothing.
    const auto left =
        std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int rc =
        dlt645_wait_peer(ctx, int(std::min<int64_t>(left, kDtuWaitSliceMs)));
    // Looked at after every slice, so that refused connections are reported even while no DTU gets
    // through.
    CheckDtu(ctx);
    if (rc == DLT645_OK) return true;
    if (rc == DLT645_ECANCELED) return false;  // stopping
    if (rc != DLT645_ETIMEOUT) {               // not listening after all
      // Returning at once would make Run call again without a pause.
      SleepUntil(until);
      return false;
    }
  }
  return false;
}

void Poller::CheckDtu(dlt645_ctx* ctx) {
  if (!listen_) return;
  dlt645_peer_info now;
  if (dlt645_peer(ctx, &now) != DLT645_OK) return;
  // With nothing seen before, the counts start from zero. A count that has gone up from 5 to 7
  // means 2 new connections; one that has gone from 5 to 2 was started afresh, and all 2 are new.
  const dlt645_peer_info before = dtu_.value_or(dlt645_peer_info{});
  // A context counts from its opening.
  const unsigned long connections = now.accepted >= before.accepted
                                        ? now.accepted - before.accepted
                                        : now.accepted;
  const unsigned long refused = now.refused >= before.refused
                                    ? now.refused - before.refused
                                    : now.refused;
  const bool was = dtu_ && before.connected;
  const char* bus = bus_.name.c_str();
  if (refused > 0) {
    const std::string more =
        refused > 1 ? " (" + std::to_string(refused) + " refused)" : "";
    Log(Level::warning,
        "%s: DTU connection from %s refused: registration wrong or missing%s",
        bus, now.refused_peer, more.c_str());
  }
  // A DTU that was replaced or came back between two looks is connected both times; the new
  // connection gives it away, and both messages are logged.
  if (was && (!now.connected || connections > 0))
    Log(Level::warning, "%s: DTU %s gone", bus, before.peer);
  if (now.connected && (!was || connections > 0))
    Log(Level::notice, "%s: DTU %s connected", bus, now.peer);
  // The first look is always reported, as dtu_ is still empty, even if no DTU is there.
  if (dtu_ && connections == 0 && refused == 0 &&
      now.connected == before.connected &&
      std::strcmp(now.peer, before.peer) == 0)
    return;
  DtuReport report;
  report.connected = now.connected != 0;
  if (report.connected) report.peer = now.peer;
  report.connections = connections;
  report.refused = refused;
  sink_.OnDtu(bus_.name, report);
  dtu_ = now;
}

// One answer clears the misses, the failures and the skipping together. The sink is told only when
// the meter was offline or unknown.
void Poller::Answered(size_t index) {
  MeterState& state = meters_[index];
  state.misses = 0;
  state.failures = 0;
  state.skip = 0;
  if (state.availability == MeterState::Availability::online) return;
  state.availability = MeterState::Availability::online;
  const MeterConfig& meter = bus_.meters[index];
  Log(Level::info, "%s: meter %s (%s) online", bus_.name.c_str(),
      meter.name.c_str(), meter.address.c_str());
  sink_.OnAvailability(bus_.name, meter, true);
}

void Poller::Missed(size_t index) {
  MeterState& state = meters_[index];
  // Two misses in a row leave the availability as it was and the third reports it offline, also
  // for a meter never heard. The count is raised before the test, so it goes on while the meter is
  // offline.
  if (++state.misses < kOfflineAfter ||
      state.availability == MeterState::Availability::offline)
    return;
  state.availability = MeterState::Availability::offline;
  const MeterConfig& meter = bus_.meters[index];
  Log(Level::warning, "%s: meter %s (%s) offline: no answer in %d cycles",
      bus_.name.c_str(), meter.name.c_str(), meter.address.c_str(),
      state.misses);
  sink_.OnAvailability(bus_.name, meter, false);
}

void Poller::Overrun(Clock::duration took) {
  const auto now = Clock::now();
  // Overruns at 0, 20, 40 and 70 s are logged at 0 and at 70, the latter with 2 more since the
  // last report. The sink has been told of each through OnCycle.
  if (last_overrun_log_ && now - *last_overrun_log_ < kOverrunLogEvery) {
    ++overruns_unlogged_;
    return;
  }
  std::string more;
  if (overruns_unlogged_ > 0)
    more = " (and " + std::to_string(overruns_unlogged_) +
           " more since the last report)";
  Log(Level::warning,
      "%s: a cycle took %.2f s, longer than the interval of %.2f s%s",
      bus_.name.c_str(), Seconds(took), duration<double>(bus_.interval).count(),
      more.c_str());
  overruns_unlogged_ = 0;
  last_overrun_log_ = now;
}

}  // namespace gw
