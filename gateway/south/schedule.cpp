// SPDX-License-Identifier: Apache-2.0
#include "south/schedule.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log.h"
#include "progs_clock.h"
#include "progs_timeouts.h"

namespace gw {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kOfflineAfter = 3;  // cycles in a row without an answer
constexpr int kBackoffAfter = 3;  // failed reads before a meter is skipped
constexpr int kMaxSkip = 16;      // cycles between attempts, at most
constexpr auto kOpenGrace = milliseconds(1000);  // an open beyond its bound
constexpr auto kOverrunLogEvery = std::chrono::minutes(1);
constexpr int kClockExchanges = 3;  // date, time, the date again
constexpr double kClockWarnSeconds = 300;
constexpr char kListenScheme[] = "listen://";

double Seconds(SteadyClock::duration d) { return duration<double>(d).count(); }

// A count of the context's since the one before; a context counts from its
// opening.
unsigned long Since(unsigned long now, unsigned long before) {
  return now >= before ? now - before : now;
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
bool LineGone(int error) {
  return error == DLT645_EHANGUP || error == DLT645_ENOTCONN ||
         error == DLT645_EIO;
}

// The line, not the meter, failed: opened again, or (the DTU gone) waited
// for.
bool LineFailed(int error) {
  return LineGone(error) || error == DLT645_ENOPEER;
}

// A DTU's connection as the context counts them: the same one while both
// are, none without a DTU.
std::optional<std::pair<unsigned long, double>> ConnectionOf(
    const std::optional<dlt645_peer_info>& peer) {
  if (!peer || !peer->connected) return std::nullopt;
  return std::make_pair(peer->accepted, peer->since);
}

// Whether the address a meter read back is the configured one, whose AA
// bytes (a bus of one meter, whichever it is) stand for any.
bool SameAddress(const std::string& configured, const char* read) {
  if (configured.size() != 12 || strlen(read) != 12) return false;
  for (size_t b = 0; b < 12; b += 2)
    if (configured.compare(b, 2, "AA") != 0 &&
        configured.compare(b, 2, read + b, 2) != 0)
      return false;
  return true;
}

// What a meter reads back to prove who it is, by edition.
constexpr uint32_t kMeterAddress2007 = 0x04000401;
constexpr uint32_t kMeterNumber2007 = 0x04000402;
constexpr uint32_t kMeterNumber1997 = 0xC032;

}  // namespace

std::optional<double> ClockOffset(const dlt645_clock& clock) {
  tm t = progs::ClockTm(clock);
  // mktime() reads the zone again each time (tzset) and keeps it in the C
  // library's globals: one caller at a time.
  static std::mutex zone;
  time_t meter;
  {
    std::lock_guard<std::mutex> lock(zone);
    meter = mktime(&t);
  }
  if (meter == time_t(-1)) return std::nullopt;
  return progs::ClockOffset(meter, clock);
}

LineSettings LineSettingsOf(const BusConfig& bus) {
  // The configuration has been checked against the same limits.
  const progs::LineTimeouts t = LineTimeoutsOf(bus);
  LineSettings s;
  s.first_byte_ms = t.first_byte_ms;
  s.byte_gap_ms = t.gap_ms;
  s.exchange_ms = t.exchange_ms;
  s.connect_ms = bus.connect_timeout_ms.value_or(progs::Defaults().connect_ms);
  s.request_bound =
      milliseconds(progs::RequestBoundMs(t, bus.retries, bus.pause_ms));
  return s;
}

void Configure(dlt645_ctx* ctx, const BusConfig& bus, dlt645_trace_fn trace,
               void* trace_user) {
  const LineSettings s = LineSettingsOf(bus);
  dlt645_set_baud(ctx, bus.baud);
  dlt645_set_parity(ctx, bus.parity);
  dlt645_set_timeouts(ctx, s.first_byte_ms, s.byte_gap_ms, s.exchange_ms);
  dlt645_set_connect_timeout(ctx, s.connect_ms);
  dlt645_set_preamble(ctx, bus.preamble);
  dlt645_set_rs485(ctx, bus.rs485 ? 1 : 0, bus.rs485_delay_before_ms,
                   bus.rs485_delay_after_ms);
  dlt645_set_pause(ctx, bus.pause_ms);
  dlt645_set_retries(ctx, bus.retries);
  if (bus.device.rfind(kListenScheme, 0) == 0) {
    dlt645_set_registration(ctx, bus.registration.c_str());
    dlt645_set_heartbeat(ctx, bus.heartbeat.c_str());
    dlt645_set_allow_from(ctx, bus.allow_from.c_str());
  }
  if (trace != nullptr) dlt645_set_trace(ctx, trace, trace_user);
}

Schedule::Schedule(std::shared_ptr<const BusConfig> bus, Sink& sink,
                   ScheduleOptions options, Clock::time_point now)
    : bus_(std::move(bus)),
      sink_(sink),
      options_(options),
      settings_(LineSettingsOf(*bus_)),
      listen_(bus_->device.rfind(kListenScheme, 0) == 0),
      meters_(bus_->meters.size()),
      next_open_(now),
      next_cycle_(now),
      backoff_(options.reopen_min),
      next_sync_(now) {
  for (MeterState& m : meters_) m.next_clock = now;
}

Schedule::Schedule(BusConfig bus, Sink& sink, ScheduleOptions options,
                   Clock::time_point now)
    : Schedule(std::make_shared<const BusConfig>(std::move(bus)), sink, options,
               now) {}

void Schedule::Adopt(std::shared_ptr<const BusConfig> same) {
  if (same == nullptr || same->meters.size() != bus_->meters.size()) return;
  // The step out names its meter by pointer: the same index in the other.
  if (out_.meter != nullptr)
    out_.meter = &same->meters[size_t(out_.meter - bus_->meters.data())];
  bus_ = std::move(same);
}

Step Schedule::Make(Step::Kind kind, Clock::time_point bound) const {
  Step s;
  s.kind = kind;
  s.bound = bound;
  return s;
}

Step Schedule::Next(const Clocks& at) {
  const Clock::time_point now = at.steady;
  began_ = now;
  for (;;) {
    switch (phase_) {
      case Phase::idle: {
        if (!connected_ && now >= next_open_) {
          phase_ = Phase::opening;
          return out_ = Make(
                     Step::Kind::open,
                     now + milliseconds(settings_.connect_ms) + kOpenGrace);
        }
        if (now >= next_cycle_) {
          phase_ = Phase::cycle;
          continue;
        }
        Clock::time_point until = next_cycle_;
        if (!connected_) until = std::min(until, next_open_);
        // No cycle waits out its interval while a DTU could be read.
        phase_ = listen_ && connected_ && !(dtu_ && dtu_->connected)
                     ? Phase::dtu_wait
                     : Phase::sleeping;
        out_ = Make(phase_ == Phase::dtu_wait ? Step::Kind::wait_dtu
                                              : Step::Kind::sleep,
                    until);
        out_.until = until;
        return out_;
      }
      case Phase::cycle:
        cycle_start_ = now;
        meter_ = 0;
        line_error_ = DLT645_OK;
        answered_ = false;
        if (!connected_) {
          CycleWithoutRead(now);
          continue;
        }
        if (listen_) {  // takes a DTU that is waiting, without waiting
          phase_ = Phase::dtu_check;
          out_ = Make(Step::Kind::wait_dtu, now);
          out_.until = now;
          return out_;
        }
        phase_ = Phase::sync;
        continue;
      case Phase::sync: {
        if (!SyncDue(now, at.synchronised)) {
          phase_ = Phase::meters;
          continue;
        }
        // At the start of a second, so that the meters are set within the
        // time the frame takes.
        const auto wall = at.wall.time_since_epoch();
        const auto into_second =
            wall - std::chrono::duration_cast<std::chrono::seconds>(wall);
        const Clock::time_point until =
            now + (std::chrono::seconds(1) - into_second);
        phase_ = Phase::sync_align;
        out_ = Make(Step::Kind::sleep, until);
        out_.until = until;
        return out_;
      }
      case Phase::sync_send: {
        out_ = Make(Step::Kind::broadcast, now + settings_.request_bound);
        const time_t t = WallClock::to_time_t(at.wall);
        localtime_r(&t, &out_.when);
        return out_;
      }
      case Phase::meters: {
        while (meter_ < meters_.size() && line_error_ == DLT645_OK &&
               meters_[meter_].skip > 0) {
          --meters_[meter_].skip;
          ++meter_;
        }
        if (meter_ >= meters_.size() || line_error_ != DLT645_OK) {
          phase_ = Phase::cycle_end;
          continue;
        }
        const MeterConfig& meter = bus_->meters[meter_];
        if (listen_ && !Proven(meter_)) {
          if (const uint32_t di = ProofDi(meter)) {
            proof_ = dlt645_value{};
            phase_ = Phase::proving;
            out_ = Make(Step::Kind::prove, now + settings_.request_bound);
            out_.meter = &meter;
            out_.di = di;
            return out_;
          }
          // Its replies' address, which the library checks, is its proof.
          meters_[meter_].proven_on = ConnectionOf(last_peer_);
        }
        const size_t n = meter.dis.size();
        NewMeterReading(meter, at.wall);
        phase_ = Phase::values;
        // Each value may take a request of its own, and each block one more.
        out_ = Make(Step::Kind::values,
                    now + settings_.request_bound * int(2 * n + 1));
        out_.meter = &meter;
        return out_;
      }
      case Phase::cycle_end:
        // A DTU gone leaves the line listening for the next one; anything
        // else is opened again.
        if (line_error_ != DLT645_OK && line_error_ != DLT645_ENOPEER) {
          phase_ = Phase::closing;
          return out_ = Make(Step::Kind::close, now + kOpenGrace);
        }
        EndCycle(now);
        continue;
      case Phase::opening:
      case Phase::dtu_wait:
      case Phase::sleeping:
      case Phase::dtu_check:
      case Phase::sync_align:
      case Phase::values:
      case Phase::clock:
      case Phase::proving:
      case Phase::closing:
        // A step is out: Next again without Done gives it again.
        return out_;
    }
  }
}

void Schedule::Done(const StepResult& r, const Clocks& at) {
  const Clock::time_point now = at.steady;
  connected_ = r.connected;
  if (r.peer) last_peer_ = r.peer;
  switch (phase_) {
    case Phase::opening:
      Opened(r, now);
      phase_ = Phase::idle;
      break;
    case Phase::dtu_wait:
      CheckDtu(last_peer_);
      if (r.rc == DLT645_OK) {
        next_cycle_ = now;
      } else if (r.rc != DLT645_ETIMEOUT && r.rc != DLT645_ECANCELED &&
                 now < out_.until) {
        // Not listening after all: the rest of the wait is a sleep.
        phase_ = Phase::sleeping;
        out_.kind = Step::Kind::sleep;
        return;
      }
      phase_ = Phase::idle;
      break;
    case Phase::sleeping:
      phase_ = Phase::idle;
      break;
    case Phase::dtu_check:
      if (r.rc == DLT645_OK) {
        phase_ = Phase::sync;
      } else {
        CycleWithoutRead(now);
      }
      break;
    case Phase::sync_align:
      phase_ = Phase::sync_send;
      break;
    case Phase::sync_send:
      Sent(r, out_.when, now);
      phase_ = Phase::meters;
      break;
    case Phase::values:
      ValuesRead(r, now);
      break;
    case Phase::clock:
      ClockRead(r, now);
      break;
    case Phase::proving:
      ProofRead(r, at);
      break;
    case Phase::closing:
      LineLost(r, now);
      EndCycle(now);
      break;
    case Phase::idle:
    case Phase::cycle:
    case Phase::sync:
    case Phase::meters:
    case Phase::cycle_end:
      break;  // no step out
  }
}

void Schedule::Replay() {
  if (line_ != LineState::unknown)
    sink_.OnLine(bus_->name, line_ == LineState::open);
  for (size_t i = 0; i < meters_.size(); ++i) {
    if (meters_[i].availability != MeterState::Availability::unknown)
      sink_.OnAvailability(
          bus_->name, bus_->meters[i],
          meters_[i].availability == MeterState::Availability::online);
  }
  if (listen_ && dtu_) {
    DtuReport report;  // no new connections: only the state
    report.connected = dtu_->connected != 0;
    if (report.connected) report.peer = dtu_->peer;
    sink_.OnDtu(bus_->name, report);
  }
}

void Schedule::Backoff(Clock::time_point now) {
  next_open_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, options_.reopen_max);
}

void Schedule::Opened(const StepResult& r, Clock::time_point now) {
  if (r.rc == DLT645_ECANCELED) return;  // stopping
  if (r.rc == DLT645_OK) {
    if (line_ == LineState::down)
      Log(Level::notice, "%s: line %s reopened after %.1f s",
          bus_->name.c_str(), bus_->device.c_str(), Seconds(now - down_since_));
    else if (listen_)
      Log(Level::info, "%s: listening on %s for the DTU", bus_->name.c_str(),
          bus_->device.c_str());
    else if (bus_->device.rfind("tcp://", 0) == 0)  // the server sets the speed
      Log(Level::info, "%s: line %s open", bus_->name.c_str(),
          bus_->device.c_str());
    else
      Log(Level::info, "%s: line %s open at %d bit/s", bus_->name.c_str(),
          bus_->device.c_str(), bus_->baud);
    line_ = LineState::open;
    sink_.OnLine(bus_->name, true);
    CheckDtu(last_peer_);
    next_cycle_ = now;
    return;
  }
  if (line_ != LineState::down) {
    Log(Level::warning, "%s: cannot open %s: %s; trying again",
        bus_->name.c_str(), bus_->device.c_str(),
        Describe(r.rc, 0, r.sys_errno).c_str());
    line_ = LineState::down;
    down_since_ = now;
    sink_.OnLine(bus_->name, false);
  }
  Backoff(now);
}

// A cycle due while the line is not there, or no DTU is: every meter
// misses it, without a request.
void Schedule::CycleWithoutRead(Clock::time_point now) {
  for (size_t i = 0; i < meters_.size(); ++i) Missed(i);
  CheckDtu(last_peer_);
  // Never more than one cycle due: an overrun starts the next at once.
  next_cycle_ = std::max(now, cycle_start_ + bus_->interval);
  phase_ = Phase::idle;
}

bool Schedule::SyncDue(Clock::time_point now, bool synchronised) {
  if (!bus_->time_sync || now < next_sync_) return false;
  const char* bus = bus_->name.c_str();
  if (!bus_->time_sync_force && !synchronised) {
    if (!sync_held_)
      Log(Level::warning,
          "%s: time broadcast held back: the system clock is not "
          "synchronised",
          bus);
    sync_held_ = true;
    // Counted once per broadcast due; sent as soon as the clock is good.
    if (!skip_counted_) sink_.OnTimeSync(bus_->name, false);
    skip_counted_ = true;
    if (now - next_sync_ >= *bus_->time_sync) {
      next_sync_ += *bus_->time_sync;
      skip_counted_ = false;
    }
    return false;
  }
  if (sync_held_)
    Log(Level::info, "%s: the system clock is synchronised: sending the time",
        bus);
  sync_held_ = false;
  return true;
}

void Schedule::Sent(const StepResult& r, const std::tm& when,
                    Clock::time_point now) {
  if (r.rc == DLT645_ECANCELED) return;  // stopping
  const char* bus = bus_->name.c_str();
  if (r.rc == DLT645_OK) {
    Log(Level::info, "%s: time broadcast: %04d-%02d-%02d %02d:%02d:%02d", bus,
        when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
        when.tm_min, when.tm_sec);
    sink_.OnTimeSync(bus_->name, true);
    next_sync_ = now + *bus_->time_sync;
    skip_counted_ = false;
  } else if (r.rc != sync_error_) {
    // Tried again next cycle.
    Log(Level::warning, "%s: cannot send the time broadcast: %s", bus,
        Describe(r.rc, 0, r.sys_errno).c_str());
  }
  sync_error_ = r.rc;
  if (LineFailed(r.rc)) line_error_ = r.rc;
}

void Schedule::Exchanges(uint64_t n, Clock::duration took) {
  for (uint64_t e = 0; e < n; ++e)
    sink_.OnExchange(bus_->name, Seconds(took) / double(n));
}

void Schedule::ValuesRead(const StepResult& r, Clock::time_point now) {
  const MeterConfig& meter = bus_->meters[meter_];
  MeterState& state = meters_[meter_];
  const size_t n = meter.dis.size();
  // A stop cut the read short: nothing to say of the meter.
  if (r.rc == DLT645_ECANCELED ||
      std::any_of(values_.begin(), values_.end(), [](const dlt645_value& v) {
        return v.error == DLT645_ECANCELED;
      })) {
    phase_ = Phase::meters;
    ++meter_;
    return;
  }
  Exchanges(r.exchanges, now - began_);

  bool answered = false;
  lost_ = r.connected ? DLT645_OK : DLT645_EHANGUP;
  state.heard_instead.clear();
  for (size_t i = 0; i < n; ++i) {
    dlt645_value& v = values_[i];
    if (r.rc < 0) {
      std::memset(&v, 0, sizeof v);
      v.di = meter.dis[i];
      v.name = "";
      v.unit = "";
      v.error = r.rc;
    }
    if (v.error == DLT645_ENOTOURS && v.text[0] != '\0')
      state.heard_instead = v.text;
    answered |= MeterAnswered(v.error);
    if (LineFailed(v.error) && lost_ == DLT645_OK) lost_ = v.error;
    const NorthId north = i < meter.north.size()
                              ? meter.north[i]
                              : NorthIdOf(meter.edition, meter.dis[i]);
    reading_.values.push_back({meter.values[i], v, north});
  }
  reading_.answered = answered;
  if (answered && meter.clock_check.count() != 0 && now >= state.next_clock) {
    phase_ = Phase::clock;
    began_ = now;
    out_ = Make(Step::Kind::clock,
                now + settings_.request_bound * kClockExchanges);
    out_.meter = &meter;
    // The driver takes this step next without asking: Next gives it.
    return;
  }
  MeterDone();
}

void Schedule::ClockRead(const StepResult& r, Clock::time_point now) {
  MeterState& state = meters_[meter_];
  const MeterConfig& meter = bus_->meters[meter_];
  const Clock::time_point start = began_;
  Exchanges(r.exchanges, now - start);
  int rc = r.rc;
  if (rc == DLT645_ECANCELED) {  // stopping
    MeterDone();
    return;
  }
  // The line's trouble is not the meter's: asked again next cycle.
  if (LineFailed(rc)) {
    if (lost_ == DLT645_OK) lost_ = rc;
    MeterDone();
    return;
  }
  state.next_clock = start + meter.clock_check;

  std::optional<double> offset;
  if (rc == DLT645_OK && !(offset = ClockOffset(clock_))) rc = DLT645_EVALUE;
  const char* bus = bus_->name.c_str();
  const char* name = meter.name.c_str();
  if (rc != state.clock_error) {
    if (rc != DLT645_OK)
      Log(Level::warning, "%s: meter %s: cannot read its clock: %s", bus, name,
          Describe(rc, r.meter_error, r.sys_errno).c_str());
    else
      Log(Level::info, "%s: meter %s: its clock is read again", bus, name);
    state.clock_error = rc;
  }
  if (offset) {
    reading_.clock_offset = *offset;
    const int sign = *offset > kClockWarnSeconds    ? 1
                     : *offset < -kClockWarnSeconds ? -1
                                                    : 0;
    if (sign != state.clock_sign) {
      if (sign != 0)
        Log(Level::warning,
            "%s: meter %s: its clock is %.1f s %s the gateway's "
            "(%04d-%02d-%02d %02d:%02d:%02d)",
            bus, name, std::fabs(*offset), sign > 0 ? "ahead of" : "behind",
            clock_.year, clock_.month, clock_.day, clock_.hour, clock_.minute,
            clock_.second);
      else
        Log(Level::info,
            "%s: meter %s: its clock is within 5 minutes of the gateway's "
            "again (%+.1f s)",
            bus, name, *offset);
      state.clock_sign = sign;
    }
  }
  MeterDone();
}

void Schedule::NewMeterReading(const MeterConfig& meter,
                               WallClock::time_point wall) {
  values_.assign(meter.dis.size(), dlt645_value{});
  reading_ = MeterReading{};
  reading_.bus = bus_->name;
  reading_.meter = meter.name;
  reading_.address = meter.address;
  reading_.time = wall;
}

bool Schedule::Proven(size_t index) const {
  const auto connection = ConnectionOf(last_peer_);
  return connection && meters_[index].proven_on == connection;
}

uint32_t Schedule::ProofDi(const MeterConfig& meter) const {
  const bool v2007 = meter.edition == DLT645_EDITION_2007;
  if (!meter.meter_number.empty())
    return v2007 ? kMeterNumber2007 : kMeterNumber1997;
  // 1997 has no communication address to read: C032 is the plate's
  // number, which need not be the address.
  return v2007 ? kMeterAddress2007 : 0;
}

void Schedule::ProofRead(const StepResult& r, const Clocks& at) {
  const Clock::time_point now = at.steady;
  const MeterConfig& meter = bus_->meters[meter_];
  MeterState& state = meters_[meter_];
  phase_ = Phase::meters;
  if (r.rc == DLT645_ECANCELED || proof_.error == DLT645_ECANCELED) {
    ++meter_;  // stopping
    return;
  }
  Exchanges(r.exchanges, now - began_);
  const int error = r.rc < 0 ? r.rc : proof_.error;
  const bool number = !meter.meter_number.empty();
  const std::string& expected = number ? meter.meter_number : meter.address;
  const std::string what = number ? "meter number" : "communication address";
  const bool proven =
      (error == DLT645_OK && (number ? expected == proof_.text
                                     : SameAddress(expected, proof_.text))) ||
      // The configured address refused it: that address is all it shows.
      (error == DLT645_EABNORMAL && !number);
  if (proven) {
    state.proven_on = ConnectionOf(last_peer_);
    Log(Level::debug, "%s: meter %s proved who it is on the DTU's connection",
        bus_->name.c_str(), meter.name.c_str());
    if (!state.identity_error.empty()) {
      Log(Level::notice, "%s: meter %s (%s) is the configured meter again",
          bus_->name.c_str(), meter.name.c_str(), meter.address.c_str());
      state.identity_error.clear();
    }
    sink_.OnIdentity(bus_->name, meter, "");
    return;  // its values next
  }
  if (error == DLT645_OK)
    IdentityError(what + " " + proof_.text + " read back, " + expected +
                  " configured");
  else if (error == DLT645_ENOTBCD)
    IdentityError(what + " read back is not 12 decimal digits");
  else if (error == DLT645_EABNORMAL)
    IdentityError("it refuses to give its meter number");
  if (error == DLT645_OK || error == DLT645_ENOTBCD ||
      error == DLT645_EABNORMAL)
    return;
  // No answer, or the line failed: as a read of its values that met it.
  NewMeterReading(meter, at.wall);
  StepResult as_values = r;
  as_values.rc = error;
  as_values.exchanges = 0;  // counted above
  began_ = now;
  ValuesRead(as_values, now);
}

// Something answered for the meter, but not as the meter: nothing it says
// is published; the proof is asked again next cycle.
void Schedule::IdentityError(const std::string& text) {
  const MeterConfig& meter = bus_->meters[meter_];
  MeterState& state = meters_[meter_];
  if (text != state.identity_error)
    Log(Level::error,
        "%s: meter %s (%s) is not the configured meter on DTU %s: %s; its "
        "values are not read",
        bus_->name.c_str(), meter.name.c_str(), meter.address.c_str(),
        last_peer_ ? last_peer_->peer : "?", text.c_str());
  state.identity_error = text;
  sink_.OnIdentity(bus_->name, meter, text);
  Missed(meter_);
  ++meter_;
}

// The meter's reading, read (and its clock, when due): handed on, and what
// it means for the meter.
void Schedule::MeterDone() {
  MeterState& state = meters_[meter_];
  const bool answered = reading_.answered;
  // What answered came on another connection than the one the meter proved
  // itself on (the DTU dialled again, or someone else did, during the
  // read): nothing of it is published, and the meter proves itself again.
  if (listen_ && answered && !Proven(meter_)) {
    Log(Level::info,
        "%s: meter %s: read across a new DTU connection: not published",
        bus_->name.c_str(), bus_->meters[meter_].name.c_str());
    lost_ = DLT645_OK;
    ++meter_;
    phase_ = Phase::meters;
    return;
  }
  // Without its DTU a bus has nothing to say about its meters.
  if (answered || lost_ != DLT645_ENOPEER) sink_.OnReading(reading_);
  if (answered) {
    Answered(meter_);
  } else if (lost_ != DLT645_OK) {
    Missed(meter_);  // the line's fault, not the meter's
  } else {
    Missed(meter_);
    if (++state.failures >= kBackoffAfter)
      state.skip = std::min(kMaxSkip, 1 << std::min(state.failures - 3, 8));
  }
  answered_ |= answered;
  line_error_ = lost_;
  lost_ = DLT645_OK;
  ++meter_;
  phase_ = Phase::meters;
}

void Schedule::LineLost(const StepResult& r, Clock::time_point now) {
  Log(Level::warning, "%s: line %s lost: %s", bus_->name.c_str(),
      bus_->device.c_str(), Describe(line_error_, 0, r.sys_errno).c_str());
  line_ = LineState::down;
  down_since_ = now;
  sink_.OnLine(bus_->name, false);
  connected_ = false;
  Backoff(now);
}

void Schedule::EndCycle(Clock::time_point now) {
  // The meters after a lost line had no chance to answer.
  for (; meter_ < meters_.size(); ++meter_) Missed(meter_);
  if (answered_) backoff_ = options_.reopen_min;
  const auto took = now - cycle_start_;
  const bool overrun = took > bus_->interval;
  sink_.OnCycle(bus_->name, Seconds(took), overrun);
  if (overrun) Overrun(took, now);
  CheckDtu(last_peer_);
  // Never more than one cycle due: an overrun starts the next at once.
  next_cycle_ = std::max(now, cycle_start_ + bus_->interval);
  phase_ = Phase::idle;
}

void Schedule::CheckDtu(const std::optional<dlt645_peer_info>& peer) {
  if (!listen_ || !peer) return;
  const dlt645_peer_info& now = *peer;
  const dlt645_peer_info before = dtu_.value_or(dlt645_peer_info{});
  const unsigned long connections = Since(now.accepted, before.accepted);
  const unsigned long refused = Since(now.refused, before.refused);
  const unsigned long not_allowed = Since(now.not_allowed, before.not_allowed);
  const unsigned long held_off = Since(now.held_off, before.held_off);
  const unsigned long takeovers = Since(now.takeovers, before.takeovers);
  const bool was = dtu_ && before.connected;
  const char* bus = bus_->name.c_str();
  const auto more = [](unsigned long n, const char* what) {
    return n > 1 ? " (" + std::to_string(n) + " " + what + ")" : std::string();
  };
  if (refused > 0)
    Log(Level::warning,
        "%s: DTU connection from %s refused: registration wrong or missing%s",
        bus, now.refused_peer, more(refused, "refused").c_str());
  if (not_allowed > 0)
    Log(Level::warning,
        "%s: DTU connection from %s closed: not in allow_from%s", bus,
        now.refused_peer, more(not_allowed, "closed").c_str());
  if (held_off > 0)
    Log(Level::warning,
        "%s: DTU connection from %s held off: its address dials for the "
        "line again too soon%s",
        bus, now.refused_peer, more(held_off, "held off").c_str());
  if (was && takeovers > 0 && connections > 0)
    Log(Level::warning,
        "%s: DTU %s took the line over from %s, which still answered%s", bus,
        now.peer, before.peer, more(takeovers, "takeovers").c_str());
  else if (was && (!now.connected || connections > 0))
    Log(Level::warning, "%s: DTU %s gone", bus, before.peer);
  if (now.connected && (!was || connections > 0))
    Log(Level::notice, "%s: DTU %s connected", bus, now.peer);
  if (dtu_ && connections == 0 && refused == 0 && not_allowed == 0 &&
      held_off == 0 && takeovers == 0 && now.connected == before.connected &&
      std::strcmp(now.peer, before.peer) == 0)
    return;
  DtuReport report;
  report.connected = now.connected != 0;
  if (report.connected) report.peer = now.peer;
  report.connections = connections;
  report.refused = refused;
  report.not_allowed = not_allowed;
  report.held_off = held_off;
  report.takeovers = takeovers;
  sink_.OnDtu(bus_->name, report);
  dtu_ = now;
}

void Schedule::Answered(size_t index) {
  MeterState& state = meters_[index];
  state.misses = 0;
  state.failures = 0;
  state.skip = 0;
  if (state.availability == MeterState::Availability::online) return;
  state.availability = MeterState::Availability::online;
  const MeterConfig& meter = bus_->meters[index];
  Log(Level::info, "%s: meter %s (%s) online", bus_->name.c_str(),
      meter.name.c_str(), meter.address.c_str());
  sink_.OnAvailability(bus_->name, meter, true);
}

void Schedule::Missed(size_t index) {
  MeterState& state = meters_[index];
  if (++state.misses < kOfflineAfter ||
      state.availability == MeterState::Availability::offline)
    return;
  state.availability = MeterState::Availability::offline;
  const MeterConfig& meter = bus_->meters[index];
  if (!state.heard_instead.empty()) {
    Log(Level::warning,
        "%s: meter %s (%s) offline: no answer in %d cycles, meter %s "
        "answered instead",
        bus_->name.c_str(), meter.name.c_str(), meter.address.c_str(),
        state.misses, state.heard_instead.c_str());
  } else {
    Log(Level::warning, "%s: meter %s (%s) offline: no answer in %d cycles",
        bus_->name.c_str(), meter.name.c_str(), meter.address.c_str(),
        state.misses);
  }
  sink_.OnAvailability(bus_->name, meter, false);
}

void Schedule::Overrun(Clock::duration took, Clock::time_point now) {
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
      bus_->name.c_str(), Seconds(took),
      duration<double>(bus_->interval).count(), more.c_str());
  overruns_unlogged_ = 0;
  last_overrun_log_ = now;
}

}  // namespace gw
