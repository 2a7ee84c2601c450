// SPDX-License-Identifier: Apache-2.0
// A head-end of many DTUs dialling in, for the gateway's head-end test and
// benchmark: one listen:// bus per DTU, each on a port of its own, and
// the swarm of simulated DTUs that dial those ports, all on one thread of
// this process.
#ifndef DLT645_TESTS_GATEWAY_HEADEND_H
#define DLT645_TESTS_GATEWAY_HEADEND_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker.h"      // FreeLoopbackPort
#include "sim_meters.h"  // Address
#include "swarm.h"

namespace gwtest {

struct HeadEndOptions {
  int dtus = 100;
  int meters = 4;                   // per DTU, addresses 000000000001 ...
  std::vector<std::string> values;  // read from every meter
  std::string interval = "60s";
  int baud = 9600;    // of every DTU's line
  int packet_ms = 5;  // see dlt645sim::SwarmDtu
  // The DTUs' first dials spread evenly over this long; 0: all at once.
  int spread_ms = 0;
  int metrics_port = 0;      // the [metrics] listener; 0: a free port
  int heartbeat_ms = 30000;  // of every DTU ("hb")
};

// DTU d's bus ("dtu0001" for 0) and registration ("DTU-0001").
inline std::string DtuName(int d) {
  char text[16];
  snprintf(text, sizeof text, "dtu%04d", d + 1);
  return text;
}
inline std::string DtuRegistration(int d) {
  char text[16];
  snprintf(text, sizeof text, "DTU-%04d", d + 1);
  return text;
}

class HeadEnd {
 public:
  // Picks a free port for every DTU and puts its meters on its bus; the
  // swarm dials once Start() is called.
  explicit HeadEnd(HeadEndOptions options, size_t keep_exchanges = 1024)
      : options_(std::move(options)), swarm_(keep_exchanges) {
    if (options_.metrics_port == 0) options_.metrics_port = FreeLoopbackPort();
    std::set<int> taken = {options_.metrics_port};
    while (int(ports_.size()) < options_.dtus) {
      const int port = FreeLoopbackPort();
      if (port <= 0) throw std::runtime_error("no free port");
      if (taken.insert(port).second) ports_.push_back(port);
    }
    for (int d = 0; d < options_.dtus; ++d) {
      dlt645sim::SwarmDtu dtu;
      dtu.port = ports_[size_t(d)];
      dtu.baud = options_.baud;
      dtu.packet_ms = options_.packet_ms;
      dtu.first_dial_ms =
          int(int64_t{options_.spread_ms} * d / std::max(1, options_.dtus));
      dtu.dtu.registration = DtuRegistration(d);
      dtu.dtu.heartbeat = "hb";
      dtu.dtu.heartbeat_ms = options_.heartbeat_ms;
      dlt645sim::Bus& bus = swarm_.bus(swarm_.Add(dtu));
      for (int m = 1; m <= options_.meters; ++m) {
        dlt645sim::MeterOptions o;
        dlt645sim::ParseAddress(Address(m), &o.address);
        bus.Add(o);
      }
    }
  }

  // The gateway's configuration: [metrics], then a bus per DTU with its
  // meters "dtu0001-m1" ...
  std::string Config() const {
    std::string values;
    for (const std::string& v : options_.values)
      values += (values.empty() ? "\"" : ", \"") + v + "\"";
    std::string c = "[metrics]\nlisten = \"127.0.0.1:" +
                    std::to_string(options_.metrics_port) + "\"\n";
    for (int d = 0; d < options_.dtus; ++d) {
      c += "\n[[bus]]\nname = \"" + DtuName(d) +
           "\"\ndevice = \"listen://127.0.0.1:" +
           std::to_string(ports_[size_t(d)]) + "\"\nregistration = \"" +
           DtuRegistration(d) + "\"\nheartbeat = \"hb\"\ninterval = \"" +
           options_.interval + "\"\n";
      for (int m = 1; m <= options_.meters; ++m)
        c += "[[bus.meter]]\nname = \"" + DtuName(d) + "-m" +
             std::to_string(m) + "\"\naddress = \"" + Address(m) +
             "\"\nvalues = [" + values + "]\n";
    }
    return c;
  }

  const HeadEndOptions& options() const { return options_; }
  int metrics_port() const { return options_.metrics_port; }
  dlt645sim::Swarm& swarm() { return swarm_; }
  dlt645sim::Meter& meter(int d, int m) {
    return swarm_.bus(size_t(d)).meter(size_t(m - 1));
  }

 private:
  HeadEndOptions options_;
  std::vector<int> ports_;
  dlt645sim::Swarm swarm_;
};

// How many buses standard error says are listening for their DTU: at once
// ("listening on"), or after a first try found the port taken, as another
// test's listener may briefly have it ("line listen://... reopened").
inline int ListeningBuses(const std::string& log) {
  std::set<std::string> buses;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    const bool listening =
        l.find(": listening on listen://") != std::string::npos ||
        (l.find(": line listen://") != std::string::npos &&
         l.find(" reopened after ") != std::string::npos);
    // "TIME LEVEL: BUS: ..."
    const size_t level = l.find(": ");
    const size_t bus =
        level == std::string::npos ? level : l.find(": ", level + 2);
    if (listening && bus != std::string::npos)
      buses.insert(l.substr(level + 2, bus - level - 2));
  }
  return int(buses.size());
}

}  // namespace gwtest

#endif
