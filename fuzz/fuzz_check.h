// SPDX-License-Identifier: Apache-2.0
// FUZZ_CHECK: a broken invariant stops the run with a finding.
#ifndef DLT645_FUZZ_CHECK_H
#define DLT645_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

// Evaluates the condition exactly once in every build, unlike assert under NDEBUG; callers rely on
// this, passing calls that do work, such as exchange_arrived. The do-while wrapper makes it one
// statement, so an unbraced if can hold it.
#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(::stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, \
              __LINE__);                                                   \
      abort();                                                             \
    }                                                                      \
  } while (0)

#endif
