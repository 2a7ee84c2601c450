// SPDX-License-Identifier: Apache-2.0
// Helpers of the public API's tests: a context that frees itself, and a
// timer that keeps interrupting the reading thread with signals.
#ifndef DLT645_TESTS_API_SUPPORT_H
#define DLT645_TESTS_API_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <memory>

#include "dlt645api.h"
#include "scripted_line.h"

struct CtxFree {
  void operator()(dlt645_ctx* ctx) const { dlt645_free(ctx); }
};
using Ctx = std::unique_ptr<dlt645_ctx, CtxFree>;

// A context on `device`, connected; null (and a failure) when it is not.
inline Ctx Connected(const char* device) {
  Ctx ctx(dlt645_new(device));
  if (!ctx) {
    ADD_FAILURE() << "dlt645_new(" << device << ")";
    return nullptr;
  }
  const int rc = dlt645_connect(ctx.get());
  if (rc != DLT645_OK) {
    ADD_FAILURE() << "connect " << device << ": " << dlt645_error_name(rc)
                  << " errno " << dlt645_errno(ctx.get());
    return nullptr;
  }
  return ctx;
}

// The identifier a read request asks for (DI0 first after the length).
inline uint32_t RequestDi(const Request& r) {
  if (r.frame.size() < frame_at::kData + 4) return 0;
  const Bytes bytes = FrameDi(r.frame);
  uint32_t di = 0;
  for (int i = 3; i >= 0; --i) di = di << 8 | bytes[size_t(i)];
  return di;
}

inline double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

#endif
