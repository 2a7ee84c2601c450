// SPDX-License-Identifier: Apache-2.0
// spool.h - messages on disk until the broker has acknowledged them: an
// SQLite database in WAL mode, one row per message, in the order appended.
//
// The MQTT sink (mqtt.cpp) appends each bus cycle's state messages in one
// transaction before it hands them to the MQTT client, reads the oldest
// back to send them, and removes them once acknowledged (the removals ride
// along with the next append). Every commit is synced (synchronous=FULL):
// a process killed at any moment loses nothing committed, a power cut at
// most the transaction being written.
//
// The bound counts the messages' bytes (topic and payload), not the file's:
// the file takes some more (pages, index), and keeps its size once grown
// (freed pages are reused). The file is locked (flock) while open: a second
// gateway on the same path is refused.
//
// Not thread-safe: one thread at a time.
//
// Build: spool.cpp; libsqlite3 (pkg-config sqlite3).
#ifndef DLT645_GATEWAY_SPOOL_H
#define DLT645_GATEWAY_SPOOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gw {

struct SpoolEntry {
  int64_t id = 0;  // set by Append: rising, in the order appended
  std::string topic;
  std::string payload;
};

class Spool {
 public:
  // Opens or creates the spool at `path`, with at most `max_bytes` of
  // messages. Null with a reason in *error when the file cannot be opened
  // or written, is not a spool (or is damaged), or is held by another
  // process.
  static std::unique_ptr<Spool> Open(const std::string& path,
                                     uint64_t max_bytes, std::string* error);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // One transaction: removes the messages `done` names (acknowledged;
  // unknown ids are ignored), appends `batch` (setting their ids), then
  // drops the oldest messages above `keep_after` while over the bound.
  // False with a reason in *error when it could not be written; nothing
  // changed then (the ids of `batch` are unset).
  bool Commit(std::vector<SpoolEntry>* batch, const std::vector<int64_t>& done,
              int64_t keep_after, uint64_t* dropped, std::string* error);
  bool Append(std::vector<SpoolEntry>* batch, std::string* error) {
    uint64_t dropped = 0;
    return Commit(batch, {}, 0, &dropped, error);
  }
  bool Remove(const std::vector<int64_t>& done, std::string* error) {
    std::vector<SpoolEntry> none;
    uint64_t dropped = 0;
    return Commit(&none, done, INT64_MAX, &dropped, error);
  }

  // Up to `n` messages with ids above `after`, oldest first. False with a
  // reason in *error on a read error.
  bool Oldest(size_t n, int64_t after, std::vector<SpoolEntry>* out,
              std::string* error);

  // The messages held and their bytes (topics and payloads).
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t max_bytes() const { return max_bytes_; }
  // The newest message's id; 0 when empty.
  int64_t last_id() const { return last_id_; }
  const std::string& path() const { return path_; }

 private:
  Spool() = default;
  bool Exec(const char* sql, std::string* error);
  bool Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error);
  std::string Error(const char* what) const;
  bool Trim(int64_t keep_after, uint64_t* dropped, std::string* error);

  std::string path_;
  int lock_fd_ = -1;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  uint64_t max_bytes_ = 0;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  int64_t last_id_ = 0;
};

}  // namespace gw

#endif
