// SPDX-License-Identifier: Apache-2.0
// For programs whose standard output carries results: the library writes
// its attribution line to standard output on every call, and that line must
// not break a result line.
#ifndef DLT645_TOOLS_RESULT_STREAM_H
#define DLT645_TOOLS_RESULT_STREAM_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Returns a stream on the original standard output and points descriptor 1,
// where the library's line goes, at /dev/null. If that cannot be done,
// returns stdout as it is.
inline FILE* DivertLibraryOutput() {
  fflush(stdout);
  const int results = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FILE* out = results >= 0 && null_fd >= 0 ? fdopen(results, "w") : nullptr;
  if (out == nullptr) {
    if (results >= 0) close(results);
    if (null_fd >= 0) close(null_fd);
    return stdout;
  }
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  return out;
}

#endif
