// SPDX-License-Identifier: Apache-2.0
#include "north/queue.h"

#include <algorithm>
#include <utility>

#include "log.h"

namespace gw {

namespace {

// Messages handed to the library at a time (it allows 20 in flight).
constexpr size_t kWindow = 10;

}  // namespace

MessageQueue::MessageQueue(size_t limit, Removed removed)
    : limit_(std::max<size_t>(1, limit)),
      window_(std::max<size_t>(1, std::min(kWindow, limit_ / 2))),
      removed_(std::move(removed)) {}

bool MessageQueue::MarkDropping() {
  const bool first = !dropping_;
  dropping_ = true;
  return first;
}

void MessageQueue::DropOldest() {
  // The oldest not yet handed over: those with the library are its.
  size_t i = inflight_;
  while (i < queue_.size() && queue_[i].spool_id != 0) ++i;
  if (i < queue_.size()) queue_.erase(queue_.begin() + std::ptrdiff_t(i));
}

void MessageQueue::Push(std::string topic, std::string payload, bool retain) {
  // Spooled messages do not count: the spool bounds them.
  if (queue_.size() - spooled_ >= limit_) {
    ++dropped_;
    if (MarkDropping())
      Log(Level::warning,
          "mqtt: queue full (%zu messages), dropping the oldest",
          queue_.size() - spooled_);
    const size_t before = queue_.size();
    DropOldest();
    if (queue_.size() == before) return;  // all handed over: the new one
  }
  OutMessage m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.retain = retain;
  queue_.push_back(std::move(m));
}

void MessageQueue::PushSpooled(OutMessage m) {
  queue_.push_back(std::move(m));
  ++spooled_;
}

void MessageQueue::PushFront(std::vector<OutMessage> front) {
  std::deque<OutMessage> all(std::make_move_iterator(front.begin()),
                             std::make_move_iterator(front.end()));
  for (OutMessage& m : queue_) all.push_back(std::move(m));
  queue_.swap(all);
  if (queue_.size() <= limit_) return;
  const size_t excess = queue_.size() - limit_;
  queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(excess));
  dropped_ += excess;
  Log(Level::warning, "mqtt: queue full (%zu messages), dropping the oldest",
      limit_);
  dropping_ = true;
}

void MessageQueue::Pump(bool may_send, const Publish& publish) {
  while (may_send && !resending_ && inflight_ < window_ &&
         inflight_ < queue_.size()) {
    if (publish(queue_[inflight_])) {
      ++inflight_;
      continue;
    }
    Remove(inflight_);
    ++dropped_;
  }
}

void MessageQueue::Acked(int mid) {
  for (size_t i = 0; i < inflight_; ++i) {
    if (queue_[i].mid != mid) continue;
    Remove(i);
    --inflight_;
    break;
  }
  if (inflight_ == 0) resending_ = false;
  if (queue_.empty()) dropping_ = false;
}

void MessageQueue::Remove(size_t index) {
  const OutMessage m = std::move(queue_[index]);
  queue_.erase(queue_.begin() + std::ptrdiff_t(index));
  if (m.spool_id != 0) --spooled_;
  removed_(m);
}

void MessageQueue::Release(std::vector<OutMessage>* out) {
  // Retained messages are the latest state, which a successor publishes
  // of its own; spooled ones stay in the spool. What is in flight and
  // unacknowledged goes too: sent twice rather than lost.
  for (OutMessage& m : queue_)
    if (m.spool_id == 0 && !m.retain) out->push_back(std::move(m));
  queue_.clear();
  inflight_ = 0;
  resending_ = false;
  spooled_ = 0;
}

}  // namespace gw
