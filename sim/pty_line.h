// A serial line on a pseudo-terminal: the device to connect to is the
// slave side, the meters work on the master.
#ifndef DLT645_SIM_PTY_LINE_H
#define DLT645_SIM_PTY_LINE_H

#include <string>

#include "line.h"

namespace dlt645sim {

class PtyLine : public Line {
 public:
  explicit PtyLine(Responder responder, LineOptions options = {});
  ~PtyLine() override;

  // The device path to open (the slave side).
  char* path() { return &path_[0]; }

 private:
  void Arrived(Request* r);

  LineOptions options_;
  int slave_ = -1;  // held open so the pty stays alive between openings
  std::string path_;
};

}  // namespace dlt645sim

#endif
