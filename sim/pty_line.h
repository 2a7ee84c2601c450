// SPDX-License-Identifier: Apache-2.0
// A serial line on a pseudo-terminal: the device to connect to is the
// slave side, the meters work on the master.
#ifndef DLT645_SIM_PTY_LINE_H
#define DLT645_SIM_PTY_LINE_H

#include <atomic>
#include <string>

#include "line.h"

namespace dlt645sim {

class PtyLine : public Line {
 public:
  explicit PtyLine(Responder responder, LineOptions options = {});
  ~PtyLine() override;

  // The device path to open (the slave side).
  char* path() { return &path_[0]; }
  // With clear_inpck: how many times a reader's new settings have been
  // seen and the line made ready again for the next opening.
  int settings_seen() const { return settings_seen_; }

 private:
  ssize_t Read(uint8_t* buf, size_t n);
  bool Mark();
  void Arrived(Request* r);

  LineOptions options_;
  int slave_ = -1;  // held open so the pty stays alive between openings
  std::string path_;
  std::atomic<int> settings_seen_{0};
  bool other_mark_ = false;  // which of the two marks comes next
};

}  // namespace dlt645sim

#endif
