// SPDX-License-Identifier: Apache-2.0
// dlt645_reload_bench: what reloads cost the readings, and how long a stop
// right after a reload takes. Run by hand, never by the tests.
//
//   dlt645_reload_bench [--reloads N] [--gap MS] [--stops N] [--gateway PATH]
//
// Readings: the real dlt645-gateway program with a bus of one meter that
// counts its answers (its readings told apart at the broker) and a second
// bus, reloaded --reloads times (default 30) --gap ms apart (default 300),
// each reload another [mqtt] table (a new MQTT sink) and other meters on
// the second bus; with the memory queue and with a spool, the broker there
// throughout. Then the same with the broker stopped across one reload.
// Per row: the readings the meter answered, those that arrived, the ones
// missing and the ones that came twice.
//
// Stops: SIGHUP and at once SIGTERM, --stops times each (default 5), with
// the broker there and with it away (the old sink's queue cannot drain),
// and SIGTERM alone for reference: the time from the signal to the exit,
// against the 2 s of docs/gateway.md.
//
// --gateway runs another build of the program (an older one, to compare).
// Exits 1 when something did not run.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reload_site.h"

namespace {

using Clock = std::chrono::steady_clock;
using gwtest::CountingMeter;
using gwtest::LineKind;
using gwtest::MeterLine;
using gwtest::Site;
using std::chrono::milliseconds;

std::string gateway_path = DLT645_GATEWAY_PATH;

constexpr int kWaitMs = 30000;
constexpr double kStopGoal = 2.0;  // docs/gateway.md

std::unique_ptr<GatewayProcess> Run(Site& site, const std::string& text) {
  const std::string file = site.Write(text);
  return std::make_unique<GatewayProcess>(
      std::vector<std::string>{gateway_path, "-c", file});
}

void Reload(Site& site, GatewayProcess& gateway, const std::string& text) {
  site.Write(text);
  gateway.Signal(SIGHUP);
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One row of readings: `reloads` reloads `gap_ms` apart; with `outage` the
// broker is stopped before the first and started after the last.
bool Readings(bool spool_on, bool outage, int reloads, int gap_ms) {
  Site site(2, LineKind::tcp);
  CountingMeter counted;
  MeterLine stable(LineKind::tcp, counted.Responder());
  const std::string spool =
      spool_on ? site.dir().path() + "/spool.db" : std::string();
  gwtest::Broker& broker = site.broker(true);
  // The counted meter's topic alone: the broker holds at most 1000
  // messages for a session while it is away.
  gwtest::Subscriber subscriber(
      broker.port(), {gwtest::kCountedTopic},
      "bench-reload-" + std::to_string(getpid()) + (spool_on ? "-s" : "-m"));
  auto gateway = Run(site, gwtest::ReloadConfig(site, stable, 0, spool));
  if (!subscriber.WaitCount(gwtest::kCountedTopic, 3, milliseconds(kWaitMs))) {
    fprintf(stderr, "no reading arrived:\n%s\n", gateway->err().c_str());
    return false;
  }
  if (outage) {
    subscriber.Sync();
    broker.Stop();
  }
  for (int i = 1; i <= reloads; ++i) {
    Reload(site, *gateway, gwtest::ReloadConfig(site, stable, i, spool));
    std::this_thread::sleep_for(milliseconds(gap_ms));
  }
  if (outage && !broker.Start()) {
    fprintf(stderr, "the broker does not start again\n");
    return false;
  }
  // Until a reading taken after the last reload has arrived (or a while).
  const int after = counted.answered() + 5;
  subscriber.WaitUntil(
      [&](const auto& all) {
        const std::vector<int> got = gwtest::Counts(all);
        return !got.empty() && got.back() >= after;
      },
      milliseconds(kWaitMs));
  const int status = gateway->Stop(SIGTERM);
  subscriber.Sync();
  if (status != 0) {
    fprintf(stderr, "exit status %d:\n%s\n", status, gateway->err().c_str());
    return false;
  }
  const std::vector<int> got = gwtest::Counts(subscriber.Messages());
  const gwtest::Delivery d = gwtest::Judge(got, counted.answered());
  if (getenv("DLT645_BENCH_LOG") != nullptr)
    fprintf(stderr, "%s\n", gateway->err().c_str());
  printf("| %s | %s | %d × %d ms | %d | %zu | %d | %zu |\n",
         spool_on ? "spool" : "memory queue",
         outage ? "away across the reloads" : "there", reloads, gap_ms,
         counted.answered(), got.size(), d.missing, d.extra.size());
  return true;
}

struct StopRun {
  const char* name;
  bool reload;
  bool broker_away;
};

// The seconds from the stop's signal to the exit, `n` times.
bool Stops(const StopRun& how, int n) {
  std::vector<double> took;
  for (int i = 0; i < n; ++i) {
    Site site(2, LineKind::tcp);
    CountingMeter counted;
    MeterLine stable(LineKind::tcp, counted.Responder());
    gwtest::Broker& broker = site.broker(true);
    auto gateway = Run(site, gwtest::ReloadConfig(site, stable, 0, ""));
    if (!gateway->WaitForLog("mqtt: connected", 0, kWaitMs)) {
      fprintf(stderr, "no connection:\n%s\n", gateway->err().c_str());
      return false;
    }
    if (how.broker_away) broker.Stop();
    // A queue for the old sink: readings taken meanwhile.
    stable.WaitRequests(size_t(counted.answered()) + 5, kWaitMs);
    if (how.reload)
      Reload(site, *gateway, gwtest::ReloadConfig(site, stable, 1, ""));
    const auto start = Clock::now();
    const int status = gateway->Stop(SIGTERM, kWaitMs);
    took.push_back(Since(start));
    if (status != 0) {
      fprintf(stderr, "exit status %d:\n%s\n", status, gateway->err().c_str());
      return false;
    }
  }
  std::sort(took.begin(), took.end());
  printf("| %s | %d | %.2f | %.2f | %s |\n", how.name, n, took[took.size() / 2],
         took.back(), took.back() <= kStopGoal ? "yes" : "**no**");
  return true;
}

std::string Machine() {
  utsname u{};
  uname(&u);
  return std::string(u.machine) + ", " +
         std::to_string(std::thread::hardware_concurrency()) + " cores";
}

}  // namespace

int main(int argc, char** argv) {
  int reloads = 30, gap_ms = 300, stops = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool has_arg = i + 1 < argc;
    if (has_arg && opt == "--reloads") {
      reloads = atoi(argv[++i]);
    } else if (has_arg && opt == "--gap") {
      gap_ms = atoi(argv[++i]);
    } else if (has_arg && opt == "--stops") {
      stops = atoi(argv[++i]);
    } else if (has_arg && opt == "--gateway") {
      gateway_path = argv[++i];
    } else {
      fprintf(stderr,
              "usage: dlt645_reload_bench [--reloads N] [--gap MS] "
              "[--stops N] [--gateway PATH]\n");
      return 2;
    }
  }
  if (reloads < 1 || reloads > 10000 || gap_ms < 0 || gap_ms > 60000 ||
      stops < 1 || stops > 1000) {
    fprintf(stderr, "dlt645_reload_bench: out of range\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("Machine: %s; program %s\n\n", Machine().c_str(),
         gateway_path.c_str());
  bool ok = true;
  try {
    printf(
        "| outgoing | broker | reloads | answered | arrived | missing | "
        "twice |\n|---|---|---|---|---|---|---|\n");
    for (const bool outage : {false, true})
      for (const bool spool : {false, true})
        ok = Readings(spool, outage, reloads, gap_ms) && ok;
    printf(
        "\n| stop | runs | median s | most s | within 2 s |\n"
        "|---|---|---|---|---|\n");
    const StopRun runs[] = {
        {"SIGTERM alone", false, false},
        {"SIGHUP, SIGTERM; broker there", true, false},
        {"SIGHUP, SIGTERM; broker away", true, true},
    };
    for (const StopRun& r : runs) ok = Stops(r, stops) && ok;
  } catch (const std::exception& e) {
    fprintf(stderr, "dlt645_reload_bench: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
