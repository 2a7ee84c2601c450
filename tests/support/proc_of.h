// SPDX-License-Identifier: Apache-2.0
// Another process as /proc shows it: for the gateway's soak and
// benchmark, which watch the gateway program they started.
#ifndef DLT645_TESTS_GATEWAY_PROC_OF_H
#define DLT645_TESTS_GATEWAY_PROC_OF_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "broker.h"  // ReadFile

namespace gwtest {

// The gateway among this process's children (the broker is another).
inline pid_t FindChild(const char* comm) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  for (dirent* e; found < 0 && (e = readdir(d)) != nullptr;) {
    const pid_t pid = pid_t(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat =
        gwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
      continue;
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == comm)
      found = pid;
  }
  closedir(d);
  return found;
}

// The process's threads (/proc/PID/status), -1 when it cannot be read.
inline int Threads(pid_t pid) {
  const std::string status =
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

inline int Descriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  for (dirent* e; (e = readdir(d)) != nullptr;) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline long ResidentKiB(pid_t pid) {
  long pages = 0, resident = 0;
  const std::string statm =
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/statm");
  if (sscanf(statm.c_str(), "%ld %ld", &pages, &resident) != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// User and system time in seconds.
inline double CpuSeconds(pid_t pid) {
  const std::string stat =
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) in >> field;
  in >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// VmHWM: the peak resident set, in KiB; -1 if unknown.
inline long PeakKiB(pid_t pid) {
  std::istringstream in(
      gwtest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmHWM:", 0) == 0) return strtol(l.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace gwtest

#endif
