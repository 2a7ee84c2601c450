// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

// Starts tools as child processes with standard input from /dev/null and both outputs on pipes,
// and gathers what they write under a time limit. RunTool goes through it in one call: spawn,
// collect until both pipes end, kill if they have not, then reap. Child keeps the process and its
// pipes between calls, so lines can be read while it runs. In both, a descriptor of -1 marks a
// pipe already closed.
extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int* out_fd, int* err_fd) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the tool; the copies made by dup2 below lack the
  // flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // In a cross build the tools are run by the same emulator as the tests.
  std::vector<std::string> words;
  std::istringstream emulator(DLT645_TOOL_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // Pointers into `words`, taken only once it is complete: growing it could move the strings.
  for (std::string& a : words) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, its reads would never see the end of the pipe.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

// Reads what is there from both pipes within `timeout_ms`; stops early once
// `until_newline` sees a line end on standard output. Closes a pipe at its
// end and sets its descriptor to -1.
void Collect(int* out_fd, int* err_fd, std::string* out, std::string* err,
             int timeout_ms, bool until_newline) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (*out_fd >= 0 || *err_fd >= 0) {
    if (until_newline && out->find('\n') != std::string::npos) return;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return;
    // poll ignores a negative descriptor, so a pipe already closed needs no special case.
    pollfd p[2] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}};
    if (poll(p, 2, left) <= 0) continue;
    int* fds[2] = {out_fd, err_fd};
    std::string* bufs[2] = {out, err};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(*fds[i], chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, size_t(n));
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal maps above 128, as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& argv, int timeout_ms) {
  int out_fd, err_fd;
  pid_t pid = Spawn(argv, &out_fd, &err_fd);
  RunResult r;
  Collect(&out_fd, &err_fd, &r.out, &r.err, timeout_ms, false);
  if (out_fd >= 0 || err_fd >= 0) kill(pid, SIGKILL);  // hung
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  r.status = Wait(pid);
  return r;
}

Child::Child(const std::vector<std::string>& argv) {
  pid_ = Spawn(argv, &out_fd_, &err_fd_);
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL);
}

std::string Child::ReadLine(int timeout_ms) {
  Collect(&out_fd_, &err_fd_, &out_, &err_, timeout_ms, true);
  // Bytes past the line end stay in out_ for the next call; "a\nb" returns "a" and keeps "b". A
  // partial line also stays, and "" is returned.
  size_t nl = out_.find('\n');
  if (nl == std::string::npos) return "";
  std::string line = out_.substr(0, nl);
  out_.erase(0, nl + 1);
  return line;
}

int Child::Stop(int sig) {
  kill(pid_, sig);
  // Draining the pipes keeps a child that still writes from blocking on a full one before it can
  // exit.
  Collect(&out_fd_, &err_fd_, &out_, &err_, 10000, false);
  if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  int status = Wait(pid_);
  pid_ = -1;
  return status;
}
