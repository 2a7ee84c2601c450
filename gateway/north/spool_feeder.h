// SPDX-License-Identifier: Apache-2.0
// spool_feeder.h - what moves between the spool (spool.h) and the MQTT
// sink's memory queue (queue.h): the buses' cycles in progress, complete
// cycles written in one transaction by a thread of its own, the oldest
// spooled messages read into the queue, acknowledged ones removed, and the
// memory queue taking the cycles while the spool refuses writes (mqtt.h
// says what the gateway promises about them).
//
// Its state is under the sink's lock, which every call but Open holds;
// the file is the thread's alone once it runs.
#ifndef DLT645_GATEWAY_NORTH_SPOOL_FEEDER_H
#define DLT645_GATEWAY_NORTH_SPOOL_FEEDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "north/queue.h"
#include "north/spool.h"

namespace gw {

class SpoolFeeder {
 public:
  // `mutex` the sink's lock; `queue` under it. `moved` is called (with
  // the lock held) after messages went into the queue, to hand them on.
  SpoolFeeder(std::string path, uint64_t max_mb, std::mutex& mutex,
              MessageQueue& queue, std::function<void()> moved);
  ~SpoolFeeder();
  SpoolFeeder(const SpoolFeeder&) = delete;
  SpoolFeeder& operator=(const SpoolFeeder&) = delete;

  // Without the lock: opens the file (false with a reason in *error).
  bool Open(std::string* error);
  // Starts the thread (once opened).
  void Begin();
  // Ends the thread, once what was due is written (lock not held).
  void End();
  // The file closed (a successor may open it).
  void Close() { spool_.reset(); }

  // With the lock held:
  void Take(const std::string& bus, SpoolEntry entry);
  // The bus's cycle ended: to be written.
  void EndCycle(const std::string& bus);
  // Every bus's cycle but those of `running`, ended (all with none).
  void EndCycles(const std::vector<std::string>* running);
  // A spooled message the broker acknowledged (or that could not be
  // published): removed with the next write.
  void Removed(const OutMessage& m);
  // Nothing more read from the file for this session.
  void StopFeeding();
  // A replaced sink's cycles in progress and unwritten ones, moved out.
  void Release(std::map<std::string, std::vector<SpoolEntry>>* cycles,
               std::vector<SpoolEntry>* unwritten);
  // Entries in front of those waiting to be written.
  void PutFront(std::vector<SpoolEntry> front);

  bool drained() const { return unwritten_.empty() && fed_ >= last_; }
  bool failing() const { return failing_; }
  size_t unwritten() const { return unwritten_.size(); }
  // The file's messages not yet acknowledged, and their bytes.
  uint64_t spooled() const { return count_ - std::min(count_, unremoved_); }
  uint64_t spooled_bytes() const {
    return bytes_ - std::min(bytes_, unremoved_bytes_);
  }
  uint64_t unstored() const { return unstored_; }
  uint64_t corrupt() const { return corrupt_; }
  const std::string& path() const { return path_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // One transaction: the waiting cycles and the due removals.
  void Write(std::unique_lock<std::mutex>& lock);
  void Written(uint64_t removed, uint64_t removed_bytes, uint64_t dropped);
  void WriteFailed(const std::string& error, std::vector<SpoolEntry>* batch,
                   std::vector<int64_t>* done);
  // The oldest not yet in the queue, read into it.
  void Feed(std::unique_lock<std::mutex>& lock);
  // Drops the oldest cycles waiting to be written beyond the queue's bound.
  void BoundUnwritten();
  // While the spool refuses: `entries` (in order) into the memory queue,
  // counted as unstored.
  void SendUnstored(std::vector<SpoolEntry>* entries);
  // A spooled message that failed its checksum: counted, logged, removed.
  void Discard(const SpoolEntry& e);
  void Acked(int64_t id, size_t bytes, Clock::time_point now);

  const std::string path_;
  const uint64_t max_mb_;
  std::mutex& mutex_;
  MessageQueue& queue_;
  const std::function<void()> moved_;

  std::unique_ptr<Spool> spool_;
  std::thread thread_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool failing_ = false;  // the last write failed, logged
  Clock::time_point retry_{}, feed_retry_{};
  std::chrono::milliseconds backoff_;
  uint64_t unstored_before_ = 0;  // when the spool began to fail
  // Each bus's cycle in progress; complete cycles waiting to be written.
  std::map<std::string, std::vector<SpoolEntry>> cycles_;
  std::vector<SpoolEntry> unwritten_;
  // Acknowledged, to be removed (with the next write), since acked_since_.
  std::vector<int64_t> acked_;
  Clock::time_point acked_since_;
  // Acknowledged and still in the file (in acked_ or being removed), and
  // their bytes: not waiting any more, so not what spooled() counts.
  uint64_t unremoved_ = 0;
  uint64_t unremoved_bytes_ = 0;
  int64_t fed_ = 0;   // the newest spooled message put into the queue
  int64_t last_ = 0;  // the newest in the file
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t unstored_ = 0;
  uint64_t corrupt_ = 0;
  // Of the latest log line about each (repeated at most once a minute),
  // and the unstored count then.
  Clock::time_point unstored_logged_{}, corrupt_logged_{};
  uint64_t unstored_at_log_ = 0;
};

}  // namespace gw

#endif
