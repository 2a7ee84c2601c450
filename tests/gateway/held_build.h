// SPDX-License-Identifier: Apache-2.0
// held_build.h - a request's build held in place, for the sinks' tests:
// what the sink's callers (the engine's thread) do while it is held is what
// they would do while a head-end's document of megabytes is being written.
//
//   gwtest::HeldBuild held;
//   sink.SetBuildHookForTest(held.Hook());
//   std::thread request([&] { text = sink.Json(); });
//   ASSERT_TRUE(held.WaitHeld());
//   EXPECT_TRUE(held.Returns([&] { sink.OnReading(...); }));
//   request.join();  // Returns released it
#ifndef DLT645_TESTS_GATEWAY_HELD_BUILD_H
#define DLT645_TESTS_GATEWAY_HELD_BUILD_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace gwtest {

class HeldBuild {
 public:
  // The sink's hook: the first build that runs it stays there until
  // Release; the builds after it pass.
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (released_) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    };
  }
  // Whether a build is being held; false after kWaitMs without one.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                        [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Runs `calls` on a thread of its own while the build is held: whether
  // they returned within kWaitMs (which only catches a wait on the build).
  // Then releases the build, and returns once the calls have.
  bool Returns(const std::function<void()>& calls) {
    bool done = false;
    std::thread caller([&] {
      calls();
      std::lock_guard<std::mutex> lock(mu_);
      done = true;
      cv_.notify_all();
    });
    bool returned;
    {
      std::unique_lock<std::mutex> lock(mu_);
      returned = cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                              [&] { return done; });
    }
    Release();
    caller.join();
    return returned;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace gwtest

#endif
