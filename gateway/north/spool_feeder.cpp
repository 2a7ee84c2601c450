// SPDX-License-Identifier: Apache-2.0
#include "north/spool_feeder.h"

#include <algorithm>
#include <utility>

#include "log.h"

namespace gw {

namespace {

// Messages read from the spool into the queue at a time (again once half
// are acknowledged); removals written alone, without a cycle to go with,
// once this many are due or the oldest is this old; a failed write tried
// again after a pause that doubles up to the most (a disk that stays full
// is not hammered with syncs); a fault that goes on logged again at most
// this often, with its count.
constexpr size_t kFeed = 100;
constexpr size_t kRemoveBatch = 1000;
constexpr std::chrono::seconds kRemoveAge{60};
constexpr std::chrono::milliseconds kRetry{1000};
constexpr std::chrono::milliseconds kRetryMax{30000};
constexpr std::chrono::seconds kReport{60};

}  // namespace

SpoolFeeder::SpoolFeeder(std::string path, uint64_t max_mb, std::mutex& mutex,
                         MessageQueue& queue, std::function<void()> moved)
    : path_(std::move(path)),
      max_mb_(max_mb),
      mutex_(mutex),
      queue_(queue),
      moved_(std::move(moved)),
      backoff_(kRetry) {}

SpoolFeeder::~SpoolFeeder() { End(); }

bool SpoolFeeder::Open(std::string* error) {
  // The bound is the files' (database and log): what a partition must have
  // room for.
  SpoolBounds bounds;
  bounds.file_bytes = max_mb_ << 20;
  spool_ = Spool::Open(path_, bounds, error);
  if (!spool_) return false;
  count_ = spool_->count();
  bytes_ = spool_->bytes();
  last_ = spool_->last_id();
  if (count_ > 0)
    Log(Level::notice,
        "mqtt: spool %s holds %llu messages from before; they go first",
        path_.c_str(), static_cast<unsigned long long>(count_));
  return true;
}

void SpoolFeeder::Begin() { thread_ = std::thread(&SpoolFeeder::Run, this); }

void SpoolFeeder::End() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SpoolFeeder::Take(const std::string& bus, SpoolEntry entry) {
  cycles_[bus].push_back(std::move(entry));
}

void SpoolFeeder::EndCycle(const std::string& bus) {
  auto it = cycles_.find(bus);
  if (it == cycles_.end() || it->second.empty()) return;
  for (SpoolEntry& e : it->second) unwritten_.push_back(std::move(e));
  it->second.clear();
  if (failing_) BoundUnwritten();
  cv_.notify_all();
}

void SpoolFeeder::EndCycles(const std::vector<std::string>* running) {
  for (auto& [bus, cycle] : cycles_) {
    if (running != nullptr &&
        std::find(running->begin(), running->end(), bus) != running->end())
      continue;
    for (SpoolEntry& e : cycle) unwritten_.push_back(std::move(e));
    cycle.clear();
  }
  cv_.notify_all();
}

void SpoolFeeder::StopFeeding() {
  stop_ = true;
  cv_.notify_all();
}

void SpoolFeeder::Release(
    std::map<std::string, std::vector<SpoolEntry>>* cycles,
    std::vector<SpoolEntry>* unwritten) {
  cycles->swap(cycles_);
  unwritten->swap(unwritten_);
}

void SpoolFeeder::PutFront(std::vector<SpoolEntry> front) {
  for (SpoolEntry& e : unwritten_) front.push_back(std::move(e));
  unwritten_.swap(front);
}

void SpoolFeeder::Acked(int64_t id, size_t bytes, Clock::time_point now) {
  ++unremoved_;
  unremoved_bytes_ += bytes;
  if (acked_.empty()) acked_since_ = now;
  acked_.push_back(id);
}

void SpoolFeeder::Removed(const OutMessage& m) {
  if (m.spool_id == 0) return;
  Acked(m.spool_id, m.topic.size() + m.payload.size(), Clock::now());
  if (queue_.spooled() <= kFeed / 2 || acked_.size() >= kRemoveBatch)
    cv_.notify_all();
}

void SpoolFeeder::BoundUnwritten() {
  // While the spool cannot be written, as many as the queue holds.
  if (unwritten_.size() <= queue_.limit()) return;
  const size_t excess = unwritten_.size() - queue_.limit();
  unwritten_.erase(unwritten_.begin(),
                   unwritten_.begin() + std::ptrdiff_t(excess));
  queue_.AddDropped(excess);
}

void SpoolFeeder::SendUnstored(std::vector<SpoolEntry>* entries) {
  for (SpoolEntry& e : *entries)
    queue_.Push(std::move(e.topic), std::move(e.payload), false);
  unstored_ += entries->size();
  entries->clear();
  const Clock::time_point now = Clock::now();
  if (now - unstored_logged_ >= kReport && unstored_ > unstored_at_log_) {
    Log(Level::error,
        "mqtt: the spool %s still cannot be written: %llu more messages sent "
        "from memory, unstored (%llu since the start)",
        path_.c_str(),
        static_cast<unsigned long long>(unstored_ - unstored_at_log_),
        static_cast<unsigned long long>(unstored_));
    unstored_logged_ = now;
    unstored_at_log_ = unstored_;
  }
  moved_();
}

void SpoolFeeder::Discard(const SpoolEntry& e) {
  ++corrupt_;
  const Clock::time_point now = Clock::now();
  if (corrupt_ == 1 || now - corrupt_logged_ >= kReport) {
    Log(Level::error,
        "mqtt: spooled message %lld for %s fails its checksum (the file %s "
        "was changed or is damaged): not sent; %llu such messages since the "
        "start",
        static_cast<long long>(e.id), e.topic.c_str(), path_.c_str(),
        static_cast<unsigned long long>(corrupt_));
    corrupt_logged_ = now;
  }
  // Removed with the next write, as if acknowledged.
  Acked(e.id, e.topic.size() + e.payload.size(), now);
}

void SpoolFeeder::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool may_write = !failing_ || now >= retry_ || stop_;
    // Between attempts the cycles go out from memory at once: the broker
    // is not kept waiting for a disk.
    if (!may_write && !unwritten_.empty()) {
      SendUnstored(&unwritten_);
      continue;
    }
    const bool remove_due =
        !acked_.empty() &&
        (acked_.size() >= kRemoveBatch || now - acked_since_ >= kRemoveAge);
    const bool write =
        (!unwritten_.empty() || remove_due || (stop_ && !acked_.empty())) &&
        may_write;
    const bool feed_wanted =
        !stop_ && fed_ < last_ && queue_.spooled() <= kFeed / 2;
    const bool feed = feed_wanted && now >= feed_retry_;
    if (write) {
      Write(lock);
      // The network thread has ended: nothing can take them now.
      if (failing_ && stop_) break;
      continue;  // then the feed, with the counts as they are now
    }
    if (feed) {
      Feed(lock);
      continue;
    }
    if (stop_) break;
    Clock::time_point until = now + std::chrono::hours(1);
    if (!acked_.empty()) until = acked_since_ + kRemoveAge;
    // Nothing is written before the next attempt, and after it only what
    // comes (a cycle wakes this thread): a time gone by is no wait.
    if (failing_) until = std::max(until, retry_);
    if (feed_wanted) until = std::min(until, feed_retry_);
    cv_.wait_until(lock, until);
  }
}

void SpoolFeeder::Write(std::unique_lock<std::mutex>& lock) {
  std::vector<SpoolEntry> batch;
  batch.swap(unwritten_);
  std::vector<int64_t> done;
  done.swap(acked_);
  // No other removal is under way: every acknowledged one is in done.
  const uint64_t done_bytes = unremoved_bytes_;
  const int64_t keep_after = fed_;
  lock.unlock();
  uint64_t dropped = 0;
  std::string error;
  const bool ok = spool_->Commit(&batch, done, keep_after, &dropped, &error);
  lock.lock();
  if (ok)
    Written(done.size(), done_bytes, dropped);
  else
    WriteFailed(error, &batch, &done);
}

void SpoolFeeder::Written(uint64_t removed, uint64_t removed_bytes,
                          uint64_t dropped) {
  if (failing_)
    Log(Level::notice,
        "mqtt: spool %s written again; %llu messages went out unstored "
        "meanwhile",
        path_.c_str(),
        static_cast<unsigned long long>(unstored_ - unstored_before_));
  failing_ = false;
  backoff_ = kRetry;
  unremoved_ -= std::min(unremoved_, removed);
  unremoved_bytes_ -= std::min(unremoved_bytes_, removed_bytes);
  count_ = spool_->count();
  bytes_ = spool_->bytes();
  last_ = spool_->last_id();
  if (dropped > 0) {
    queue_.AddDropped(dropped);
    if (queue_.MarkDropping())
      Log(Level::warning, "mqtt: spool full (%llu MiB), dropping the oldest",
          static_cast<unsigned long long>(max_mb_));
  }
  moved_();
}

void SpoolFeeder::WriteFailed(const std::string& error,
                              std::vector<SpoolEntry>* batch,
                              std::vector<int64_t>* done) {
  if (!failing_) {
    Log(Level::error,
        "mqtt: %s; sending from memory, unstored, and trying again",
        error.c_str());
    unstored_before_ = unstored_;
    unstored_logged_ = Clock::now();
    unstored_at_log_ = unstored_ + batch->size();
  }
  failing_ = true;
  retry_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, kRetryMax);
  done->insert(done->end(), acked_.begin(), acked_.end());
  acked_.swap(*done);
  if (stop_) {
    Log(Level::error, "mqtt: %zu messages not written to the spool",
        batch->size() + unwritten_.size());
    return;
  }
  // Before what came meanwhile, in order.
  SendUnstored(batch);
  SendUnstored(&unwritten_);
}

void SpoolFeeder::Feed(std::unique_lock<std::mutex>& lock) {
  const size_t n = kFeed - queue_.spooled();
  const int64_t after = fed_, last = last_;
  lock.unlock();
  std::vector<SpoolEntry> got;
  std::string error;
  const bool ok = spool_->Oldest(n, after, &got, &error);
  lock.lock();
  if (!ok) {
    Log(Level::error, "mqtt: %s; trying again", error.c_str());
    feed_retry_ = Clock::now() + kRetry;
    return;
  }
  for (SpoolEntry& e : got) {
    fed_ = e.id;
    if (e.damaged) {
      Discard(e);
      continue;
    }
    OutMessage m;
    m.topic = std::move(e.topic);
    m.payload = std::move(e.payload);
    m.spool_id = e.id;
    queue_.PushSpooled(std::move(m));
  }
  if (got.size() < n) fed_ = std::max(fed_, last);
  moved_();
}

}  // namespace gw
