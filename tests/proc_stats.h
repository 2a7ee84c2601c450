// SPDX-License-Identifier: Apache-2.0
// What the process holds, read from /proc: for the tests that check that
// nothing is lost over many readings.
#ifndef DLT645_TESTS_PROC_STATS_H
#define DLT645_TESTS_PROC_STATS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

// Entries of /proc/self/fd (the count includes the listing's own
// descriptor and . and .., the same on every call).
inline int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The descriptors the process keeps: the fewest of a few counts 10 ms
// apart, so that one a thread of the test's own (or the runtime's) holds
// for a moment is not taken for one kept or one closed.
inline int SteadyDescriptors() {
  int fewest = OpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    usleep(10000);
    const int n = OpenDescriptors();
    if (n < fewest) fewest = n;
  }
  return fewest;
}

inline long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

#endif
