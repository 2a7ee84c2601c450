// SPDX-License-Identifier: Apache-2.0
#include "simulator.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dlt645api.h"

namespace {

constexpr char kSimName[] = "dlt645-sim";
constexpr char kPackage[] = "dlt645-tools";
// How long the child may take to print its device.
constexpr int kStartMs = 10000;
// The longest first line a simulator prints (a device path).
constexpr size_t kMaxLine = PATH_MAX;
constexpr int kExecFailed = 127;

// dlt645-sim beside this program, by the kernel's record of what runs:
// never a search of $PATH.
std::string SimPath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return std::string(self) + "/" + kSimName;
}

}  // namespace

bool Simulator::Start(int edition, std::string* why) {
  const std::string path = SimPath();
  if (path.empty()) {
    *why = std::string("cannot tell where this program is, to find ") +
           kSimName + " beside it: " + strerror(errno);
    return false;
  }
  if (access(path.c_str(), X_OK) != 0) {
    *why = path + ": " + strerror(errno) + " (" + kSimName +
           " comes with dlt645-read, in the package " + kPackage + ")";
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const char* edition_arg = edition == DLT645_EDITION_1997 ? "1997" : "2007";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Stopped by the kernel when the reader ends, however it ends; a
    // reader already gone before this took hold is seen by the parent's id.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
      _exit(kExecFailed);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(kExecFailed);
    const char* argv[] = {kSimName, "--quiet", "--edition", edition_arg,
                          nullptr};
    execv(path.c_str(), const_cast<char* const*>(argv));
    _exit(kExecFailed);
  }
  close(fds[1]);
  pid_ = pid;
  out_ = fds[0];

  // Its first line is the device.
  std::string line;
  for (;;) {
    pollfd p = {out_, POLLIN, 0};
    const int ready = poll(&p, 1, kStartMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *why = path + ": printed no device in time";
      break;
    }
    char c;
    const ssize_t n = read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = path + ": ended without a device";
      break;
    }
    if (c == '\n') {
      device_ = line;
      return true;
    }
    if (line.size() >= kMaxLine) {
      *why = path + ": printed no device";
      break;
    }
    line += c;
  }
  Stop();
  return false;
}

void Simulator::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  device_.clear();
}
