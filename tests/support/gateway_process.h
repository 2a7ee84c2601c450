// SPDX-License-Identifier: Apache-2.0
// The gateway as a process of a test: started with its arguments, its
// standard error collected as it comes, signalled, waited for.
#ifndef DLT645_TESTS_GATEWAY_GATEWAY_PROCESS_H
#define DLT645_TESTS_GATEWAY_GATEWAY_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Sends `sig` to `pid` and waits for its end; killed after `timeout_ms` (a
// hang). Its wait status.
inline int StopChild(pid_t pid, int sig, int timeout_ms) {
  kill(pid, sig);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

class GatewayProcess {
 public:
  // `env`: NAME=VALUE settings on top of the tests' environment.
  explicit GatewayProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // In a cross build the program runs under the tests' emulator.
    std::vector<std::string> words;
    std::istringstream emulator(DLT645_TOOL_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : words) args.push_back(&a[0]);
    args.push_back(nullptr);
    // Signals as a service manager leaves them: none blocked or ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> settings = env;
    for (char** e = environ; *e != nullptr; ++e) settings.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : settings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const int rc =
        posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (rc != 0) {
      close(err[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard<std::mutex> lock(mu_);
        err_.append(chunk, size_t(n));
      }
      close(fd);
    });
  }
  ~GatewayProcess() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Standard error so far.
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Waits until standard error holds `text` after its first `from` bytes;
  // false after `timeout_ms` or when the program has ended without it.
  bool WaitForLog(const std::string& text, size_t from = 0,
                  int timeout_ms = 30000) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(timeout_ms);
    while (err().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Sends `sig` and waits for the end: the exit status, or 128 + signal;
  // killed after `timeout_ms` (a hang).
  int Stop(int sig, int timeout_ms = 20000) {
    const int status = StopChild(pid_, sig, timeout_ms);
    pid_ = -1;
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

#endif
