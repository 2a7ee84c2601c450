// SPDX-License-Identifier: Apache-2.0
// handover.h - what the engine's thread hands over to the model that the
// HTTP thread writes its answers from, without ever waiting for it.
//
// An answer is written from the model while it is held: at thousands of
// meters that takes tens of milliseconds, and a client asking in a loop
// holds it nearly all the time. Had the engine to take the model for every
// reading, every bus would wait on the HTTP thread (one client doubled the
// buses' cycles). So a change is posted: a closure pushed onto a queue
// whose lock is only ever held for a push or a swap. The poster applies the
// queue itself when the model is free at once (try_lock), so that with no
// reader nothing stays queued; a reader takes the model, applies what is
// queued, in the order it came, and writes. The queue holds at most what
// came while one answer was being written.
//
// Header only; Threads.
#ifndef DLT645_GATEWAY_HANDOVER_H
#define DLT645_GATEWAY_HANDOVER_H

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace gw {

template <typename Model>
class Handover {
 public:
  using Change = std::function<void(Model&)>;

  explicit Handover(Model model) : model_(std::move(model)) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // From any thread; never waits for a reader. Changes posted by one
  // thread are applied in the order they were posted.
  void Post(Change change) {
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      queue_.push_back(std::move(change));
    }
    std::unique_lock<std::mutex> model(model_mu_, std::try_to_lock);
    if (model.owns_lock()) ApplyQueued();
  }

  // `read(model)` with every change posted so far applied, the model held
  // meanwhile; its result. The hook, if any, runs first (for tests).
  template <typename F>
  auto Read(F&& read) {
    std::lock_guard<std::mutex> lock(model_mu_);
    ApplyQueued();
    if (hook_) hook_();
    return read(static_cast<const Model&>(model_));
  }

  // `write(model)` after every change posted so far: for what must hold
  // by the time it returns (a reload's new buses). It may wait for a
  // reader: never call it from the engine's thread.
  template <typename F>
  void Write(F&& write) {
    std::lock_guard<std::mutex> lock(model_mu_);
    ApplyQueued();
    write(model_);
  }

  // Before the first Read.
  void SetReadHook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  // Under model_mu_: the queue is swapped for the empty one kept here, so
  // that neither grows its buffer again.
  void ApplyQueued() {
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      queue_.swap(taken_);
    }
    for (Change& c : taken_) c(model_);
    taken_.clear();
  }

  std::mutex model_mu_;
  Model model_;                // under model_mu_
  std::vector<Change> taken_;  // under model_mu_
  std::mutex queue_mu_;
  std::vector<Change> queue_;  // under queue_mu_
  std::function<void()> hook_;
};

}  // namespace gw

#endif
