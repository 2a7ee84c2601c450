// SPDX-License-Identifier: Apache-2.0
// simulator.h - dlt645-read's --simulate: dlt645-sim, the one installed
// beside dlt645-read, run as a child on a pseudo-terminal of its own, and
// the device it reports to read from. The child ends with this process: it
// is stopped and awaited when the Simulator goes, and the kernel stops it
// (SIGTERM as its parent-death signal) when this process ends any other way.
#ifndef DLT645_TOOLS_SIMULATOR_H
#define DLT645_TOOLS_SIMULATOR_H

#include <sys/types.h>

#include <string>

class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { Stop(); }

  // Starts one meter of `edition` (DLT645_EDITION_1997 or 2007); false with
  // the reason when it could not be started.
  bool Start(int edition, std::string* why);
  // The pseudo-terminal it answers on, once started.
  const std::string& device() const { return device_; }
  // Stops the child and waits for it; nothing when none runs.
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the read end of the child's standard output
  std::string device_;
};

#endif
