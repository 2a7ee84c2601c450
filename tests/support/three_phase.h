// SPDX-License-Identifier: Apache-2.0
// The three-phase set: what a head-end's meters are commonly asked for.
// One list for the tests and the benchmark that size the gateway by it, so
// that their figures are of the same meters.
#ifndef DLT645_TESTS_GATEWAY_THREE_PHASE_H
#define DLT645_TESTS_GATEWAY_THREE_PHASE_H

#include <cstddef>
#include <iterator>

namespace gwtest {

inline constexpr const char* kThreePhase[] = {"voltage-a",
                                              "voltage-b",
                                              "voltage-c",
                                              "current-a",
                                              "current-b",
                                              "current-c",
                                              "power-total",
                                              "power-a",
                                              "power-b",
                                              "power-c",
                                              "reactive-power-total",
                                              "reactive-power-a",
                                              "reactive-power-b",
                                              "reactive-power-c",
                                              "power-factor-total",
                                              "power-factor-a",
                                              "power-factor-b",
                                              "power-factor-c",
                                              "frequency",
                                              "energy-combined",
                                              "energy-forward",
                                              "energy-reverse"};
inline constexpr size_t kThreePhaseValues = std::size(kThreePhase);

}  // namespace gwtest

#endif
