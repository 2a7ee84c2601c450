// SPDX-License-Identifier: Apache-2.0
// Running the command-line tools from the tests.
#ifndef DLT645_TESTS_PROCESS_H
#define DLT645_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv to completion and collects its output; kills it after
// `timeout_ms` (to catch a hang).
RunResult RunTool(const std::vector<std::string>& argv, int timeout_ms = 20000);

// A tool running in the background; its standard error is collected.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  // The next line of standard output, without its line end ("" at the end).
  std::string ReadLine(int timeout_ms = 5000);
  // Sends `sig` and waits: exit status, or 128 + signal; standard output
  // and standard error that came after are in out() and err().
  int Stop(int sig);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The process started (the emulator's, in a cross build).
  pid_t pid() const { return pid_; }

 private:
  void Drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

#endif
