#include "poller.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace gw {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kOfflineAfter = 3;  // cycles in a row without an answer
constexpr int kBackoffAfter = 3;  // failed reads before a meter is skipped
constexpr int kMaxSkip = 16;      // cycles between attempts, at most
constexpr int kByteGapMs = 500;   // silence between reply bytes
constexpr int kConnectMs = 3000;  // TCP connect
constexpr auto kOverrunLogEvery = std::chrono::minutes(1);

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

}  // namespace

void FanOut::OnReading(const MeterReading& r) {
  for (Sink* s : sinks_) s->OnReading(r);
}
void FanOut::OnAvailability(const std::string& bus, const MeterConfig& meter,
                            bool online) {
  for (Sink* s : sinks_) s->OnAvailability(bus, meter, online);
}
void FanOut::OnExchange(const std::string& bus, double seconds) {
  for (Sink* s : sinks_) s->OnExchange(bus, seconds);
}
void FanOut::OnCycle(const std::string& bus, double seconds, bool overrun) {
  for (Sink* s : sinks_) s->OnCycle(bus, seconds, overrun);
}
void FanOut::OnLine(const std::string& bus, bool open) {
  for (Sink* s : sinks_) s->OnLine(bus, open);
}

Poller::Poller(BusConfig bus, Sink& sink, PollerOptions options)
    : bus_(std::move(bus)),
      sink_(sink),
      options_(options),
      meters_(bus_.meters.size()) {}

Poller::~Poller() { Stop(); }

void Poller::Start() {
  Busy(Clock::now() + milliseconds(kConnectMs));
  thread_ = std::thread([this] { Run(); });
}

void Poller::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  wake_.notify_all();
}

void Poller::Join() {
  if (thread_.joinable()) thread_.join();
}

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

bool Poller::SleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_until(lock, until, [this] { return stop_; });
}

void Poller::Trace(void* user, int sent, const unsigned char* frame,
                   size_t len) {
  const Poller* self = static_cast<const Poller*>(user);
  std::string hex;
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
    return;
  }
  // The configuration has been checked against the same limits.
  const int bound_ms = std::min(60000, std::max(3000, bus_.timeout_ms + 2500));
  dlt645_set_baud(ctx, bus_.baud);
  dlt645_set_timeouts(ctx, bus_.timeout_ms, kByteGapMs, bound_ms);
  dlt645_set_connect_timeout(ctx, kConnectMs);
  dlt645_set_rs485(ctx, bus_.rs485 ? 1 : 0, 0, 0);
  if (options_.trace) dlt645_set_trace(ctx, &Poller::Trace, this);
  exchange_bound_ = milliseconds(bound_ms);

  auto next_cycle = Clock::now();
  auto next_open = next_cycle;
  auto backoff = options_.reopen_min;
  while (!Stopping()) {
    auto now = Clock::now();
    if (!dlt645_is_connected(ctx) && now >= next_open) {
      Busy(now + milliseconds(kConnectMs) + milliseconds(1000));
      if (Open(ctx)) {
        next_cycle = Clock::now();
      } else {
        next_open = Clock::now() + backoff;
        backoff = std::min(backoff * 2, options_.reopen_max);
      }
      if (Stopping()) break;
      now = Clock::now();
    }
    if (now >= next_cycle) {
      const auto start = now;
      if (dlt645_is_connected(ctx)) {
        const CycleResult r = Cycle(ctx);
        if (r.stopped) break;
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
        for (size_t i = 0; i < meters_.size(); ++i) Missed(i);
      }
      // Never more than one cycle due: an overrun starts the next at once.
      next_cycle = std::max(Clock::now(), start + bus_.interval);
    }
    auto until = next_cycle;
    if (!dlt645_is_connected(ctx)) until = std::min(until, next_open);
    Busy(until);
    if (!SleepUntil(until)) break;
  }
  dlt645_free(ctx);
}

bool Poller::Open(dlt645_ctx* ctx) {
  const int rc = dlt645_connect(ctx);
  const auto now = Clock::now();
  if (rc == DLT645_OK) {
    if (line_ == LineState::down)
      Log(Level::notice, "%s: line %s reopened after %.1f s", bus_.name.c_str(),
          bus_.device.c_str(), Seconds(now - down_since_));
    else if (bus_.device.rfind("tcp://", 0) == 0)  // the server sets the speed
      Log(Level::info, "%s: line %s open", bus_.name.c_str(),
          bus_.device.c_str());
    else
      Log(Level::info, "%s: line %s open at %d bit/s", bus_.name.c_str(),
          bus_.device.c_str(), bus_.baud);
    line_ = LineState::open;
    sink_.OnLine(bus_.name, true);
    return true;
  }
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
  size_t i = 0;
  for (; i < meters_.size(); ++i) {
    if (Stopping()) {
      r.stopped = true;
      return r;
    }
    int line_error = DLT645_OK;
    r.answered |= ReadMeter(ctx, i, &line_error);
    if (line_error != DLT645_OK) {
      dlt645_close(ctx);
      Log(Level::warning, "%s: line %s lost: %s", bus_.name.c_str(),
          bus_.device.c_str(),
          Describe(line_error, 0, dlt645_errno(ctx)).c_str());
      line_ = LineState::down;
      down_since_ = Clock::now();
      sink_.OnLine(bus_.name, false);
      r.line_ok = false;
      ++i;
      break;
    }
  }
  // The meters after a lost line had no chance to answer.
  for (; i < meters_.size(); ++i) Missed(i);
  return r;
}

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

  const unsigned long before = dlt645_exchanges(ctx);
  const auto start = Clock::now();
  // Each value may take an exchange of its own, and each block one more.
  Busy(start + exchange_bound_ * int(2 * n + 1));
  const int rc = dlt645_read_list(ctx, meter.address.c_str(), meter.dis.data(),
                                  n, out.data());
  const auto took = Clock::now() - start;
  const unsigned long exchanges = dlt645_exchanges(ctx) - before;
  for (unsigned long e = 0; e < exchanges; ++e)
    sink_.OnExchange(bus_.name, Seconds(took) / double(exchanges));

  bool answered = false;
  int lost = dlt645_is_connected(ctx) ? DLT645_OK : DLT645_EHANGUP;
  for (size_t i = 0; i < n; ++i) {
    dlt645_value& v = out[i];
    if (rc < 0) {
      std::memset(&v, 0, sizeof v);
      v.di = meter.dis[i];
      v.name = "";
      v.unit = "";
      v.error = rc;
    }
    answered |= MeterAnswered(v.error);
    if (LineLost(v.error) && lost == DLT645_OK) lost = v.error;
    reading.values.push_back({meter.values[i], v});
  }
  reading.answered = answered;
  sink_.OnReading(reading);

  if (answered) {
    Answered(index);
  } else if (lost != DLT645_OK) {
    Missed(index);  // the line's fault, not the meter's
  } else {
    Missed(index);
    if (++state.failures >= kBackoffAfter)
      state.skip = std::min(kMaxSkip, 1 << std::min(state.failures - 3, 8));
  }
  *line_error = lost;
  return answered;
}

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
