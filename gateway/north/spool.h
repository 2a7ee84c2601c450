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
// Two bounds: the messages' bytes (topic and payload), and the files' on
// disk, the database and its write-ahead log together, so that the spool
// holds on a small flash partition. The log is checkpointed and truncated
// whenever it has grown past a share of the file bound (an eighth, at most
// 4 MiB): left to itself SQLite lets it reach 4 MiB first, more than a small
// partition has. The database keeps its size once grown (freed pages are
// reused), and its pages in use are held to the rest of the bound. The file
// is locked (flock) while open: a second gateway on the same path is
// refused.
//
// Each message carries a CRC-32 of its topic and payload, checked when it
// is read back: SQLite's own checks pass a changed byte inside a row, and
// that byte would be published as a reading. Files of schema version 1 (no
// sums) get theirs when first opened: the rows from before are trusted as
// they are then.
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
  // Set by Oldest: the row no longer matches its checksum (a changed byte
  // in the file); not to be sent.
  bool damaged = false;
};

struct SpoolBounds {
  uint64_t message_bytes = UINT64_MAX;  // topics and payloads
  uint64_t file_bytes = UINT64_MAX;     // the database and its log on disk
};

class Spool {
 public:
  // Opens or creates the spool at `path`, with at most `max_bytes` of
  // messages. Null with a reason in *error when the file cannot be opened
  // or written, is not a spool (or is damaged), or is held by another
  // process.
  static std::unique_ptr<Spool> Open(const std::string& path,
                                     const SpoolBounds& bounds,
                                     std::string* error);
  // With `max_bytes` of messages and no bound on the files.
  static std::unique_ptr<Spool> Open(const std::string& path,
                                     uint64_t max_bytes, std::string* error) {
    SpoolBounds bounds;
    bounds.message_bytes = max_bytes;
    return Open(path, bounds, error);
  }
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // One transaction: removes the messages `done` names (acknowledged;
  // unknown ids are ignored), appends `batch` (setting their ids), then
  // drops the oldest messages above `keep_after` while over a bound (room
  // for the batch is made before it is written, so that the files stay
  // within theirs). False with a reason in *error when it could not be
  // written; nothing changed then (the ids of `batch` are unset), and the
  // next call first tries to give the log's space back.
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

  // Up to `n` messages with ids above `after`, oldest first, those that fail
  // their checksum marked damaged. False with a reason in *error on a read
  // error.
  bool Oldest(size_t n, int64_t after, std::vector<SpoolEntry>* out,
              std::string* error);

  // The messages held and their bytes (topics and payloads).
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t max_bytes() const { return bounds_.message_bytes; }
  // The database's pages in use and the log's size, in bytes.
  uint64_t file_bytes();
  // The newest message's id; 0 when empty.
  int64_t last_id() const { return last_id_; }
  const std::string& path() const { return path_; }

 private:
  Spool() = default;
  bool Exec(const char* sql, std::string* error);
  bool Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error);
  std::string Error(const char* what) const;
  // Drops the oldest above `keep_after` until the messages are within
  // their bound and the database's pages in use leave room for `incoming`
  // bytes of messages.
  bool Trim(int64_t keep_after, uint64_t incoming, uint64_t* dropped,
            std::string* error);
  bool Migrate(int version, std::string* error);
  int64_t PragmaInt(const char* sql);
  // The database's pages in use, in bytes.
  uint64_t PagesInUse();
  uint64_t WalSize() const;
  // Checkpoints and truncates the log when it has grown past its share.
  void CheckpointIfDue(bool always);

  std::string path_;
  int lock_fd_ = -1;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  SpoolBounds bounds_;
  uint64_t wal_share_ = 0;  // the log's share of the file bound
  uint64_t page_size_ = 4096;
  bool failed_ = false;  // the last commit failed
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  int64_t last_id_ = 0;
};

}  // namespace gw

#endif
