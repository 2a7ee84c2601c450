// SPDX-License-Identifier: Apache-2.0
// read_meter DEVICE [ADDRESS]: prints the voltage and the frequency of the
// meter on DEVICE (the wildcard address AAAAAAAAAAAA by default).
#include <cstdio>
#include <cstring>

#include "dlt645.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_meter DEVICE [ADDRESS]\n");
    return 2;
  }
  char address[13] = "AAAAAAAAAAAA";
  if (argc > 2) std::snprintf(address, sizeof address, "%s", argv[2]);

  const float volts = readItem645(3, 2400, address, argv[1]);
  const float hertz = readItem645(6, 2400, address, argv[1]);
  std::fflush(stdout);  // the library's attribution line, then ours
  if (volts == -1.0f || hertz == -1.0f) return 1;  // reason on stderr
  std::printf("\nvoltage %.1f V, frequency %.2f Hz\n", volts, hertz);
  return 0;
}
