// SPDX-License-Identifier: Apache-2.0
#include "spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gw {

namespace {

// PRAGMA application_id of a spool: "D645".
constexpr int kApplicationId = 0x44363435;
constexpr int kSchemaVersion = 1;
// Rows looked at per step of a trim.
constexpr int kTrimStep = 64;

// A statement reset when it goes out of scope.
class Reset {
 public:
  // Borrows the statement: finalizing it stays with ~Spool.
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  // Runs on early returns too. A statement left mid-step would refuse its next binds, and clearing
  // the bindings drops pointers into strings the caller may free afterwards.
  ~Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* s_;
};

}  // namespace

// Each check returns null as soon as it fails; destroying `s` then gives back whatever was
// acquired so far, so no branch cleans up by itself.
std::unique_ptr<Spool> Spool::Open(const std::string& path, uint64_t max_bytes,
                                   std::string* error) {
  std::unique_ptr<Spool> s(new Spool);
  s->path_ = path;
  s->max_bytes_ = max_bytes;
  // Locked before SQLite sees the file: a second gateway does not get as
  // far as reading it. The descriptor stays open until SQLite has closed
  // the file (closing any descriptor of it would drop SQLite's own locks).
  s->lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (s->lock_fd_ < 0) {
    *error = "cannot open the spool " + path + ": " + strerror(errno);
    return nullptr;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // process to end.
  if (flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "the spool " + path +
                       " is in use by another process (a second gateway "
                       "with the same spool?)"
                 : "cannot lock the spool " + path + ": " + strerror(errno);
    return nullptr;
  }
  // A failed open usually still yields a handle. Error() takes the reason from it and the
  // destructor closes it; it is null only when memory ran out.
  if (sqlite3_open_v2(path.c_str(), &s->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    *error = s->Error("cannot open");
    return nullptr;
  }
  // SQLITE_OPEN_READWRITE falls back to read-only on a write-protected file and still reports
  // success, so this has to be asked separately.
  if (sqlite3_db_readonly(s->db_, "main") == 1) {
    *error = "the spool " + path + " is not writable";
    return nullptr;
  }
  sqlite3_extended_result_codes(s->db_, 1);

  // What the file holds, before anything is written to it.
  sqlite3_stmt* st = nullptr;
  if (!s->Prepare("PRAGMA application_id", &st, error)) return nullptr;
  int id = 0;
  if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (!s->Prepare("SELECT count(*) FROM sqlite_schema", &st, error))
    return nullptr;
  int tables = 0;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) tables = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) {
    *error = s->Error("cannot read");
    return nullptr;
  }
  // A file just created by open() above has id 0 and no tables, and passes. Id 0 with 3 tables is
  // another program's database, and so is a file with any other nonzero id, even without tables.
  if (id != kApplicationId && (id != 0 || tables != 0)) {
    *error = "the file " + path +
             " is an SQLite database but not a spool of dlt645-gateway";
    return nullptr;
  }
  if (!s->Prepare("PRAGMA quick_check", &st, error)) return nullptr;
  std::string check;
  // quick_check gives the single row "ok" for a sound file, otherwise rows describing problems, of
  // which the first is reported. `check` stays empty when the step itself failed, and SQLite's
  // message is used instead.
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    check = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  if (check != "ok") {
    *error = "the spool " + path + " is damaged (" +
             (check.empty() ? s->Error("cannot check") : check) +
             "): move it away to start with an empty one";
    return nullptr;
  }

  // WAL: a commit appends to the log, and a reader never waits for it.
  // FULL: each commit is synced, so a power cut takes at most the one being
  // written.
  if (!s->Prepare("PRAGMA journal_mode=WAL", &st, error)) return nullptr;
  std::string mode;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    mode = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  if (mode != "wal") {
    *error = s->Error("cannot put into WAL mode");
    return nullptr;
  }
  if (!s->Exec("PRAGMA synchronous=FULL", error)) return nullptr;
  // Harmless on an existing spool, as each statement can be repeated. AUTOINCREMENT never hands
  // out an id again, even after its row is deleted, so a late id in `done` cannot hit a newer
  // message. If a statement fails midway, closing the connection rolls the transaction back.
  if (!s->Exec("BEGIN IMMEDIATE;"
               "CREATE TABLE IF NOT EXISTS message("
               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " topic TEXT NOT NULL, payload BLOB NOT NULL,"
               " bytes INTEGER NOT NULL);"
               "PRAGMA application_id=1144402997;"
               "PRAGMA user_version=1;"
               "COMMIT",
               error))
    return nullptr;
  // The SQL text holds these numbers as literals; the asserts stop the build if a constant changes
  // without it.
  static_assert(kApplicationId == 1144402997, "the PRAGMA above");
  static_assert(kSchemaVersion == 1, "the PRAGMA above");

  // total() gives 0.0 for an empty table where sum() gives NULL, hence the read as a double;
  // coalesce does the same for max(id).
  if (!s->Prepare("SELECT count(*), total(bytes), coalesce(max(id), 0) "
                  "FROM message",
                  &st, error))
    return nullptr;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    s->count_ = uint64_t(sqlite3_column_int64(st, 0));
    s->bytes_ = uint64_t(sqlite3_column_double(st, 1));
    s->last_id_ = sqlite3_column_int64(st, 2);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) {
    *error = s->Error("cannot read");
    return nullptr;
  }
  // Prepared once and reused until the destructor. RETURNING lets a delete tell in one step
  // whether the row existed and how many bytes it freed.
  if (!s->Prepare("INSERT INTO message(topic, payload, bytes) VALUES(?, ?, ?)",
                  &s->insert_, error) ||
      !s->Prepare("DELETE FROM message WHERE id = ? RETURNING bytes",
                  &s->remove_, error) ||
      !s->Prepare("SELECT id, topic, payload FROM message WHERE id > ? "
                  "ORDER BY id LIMIT ?",
                  &s->oldest_, error))
    return nullptr;
  return s;
}

// Also runs on a half-opened spool: finalizing null does nothing. Statements go first because
// sqlite3_close refuses while one is outstanding.
Spool::~Spool() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(remove_);
  sqlite3_finalize(oldest_);
  if (db_ != nullptr) sqlite3_close(db_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Reads the connection's latest error, so call it before any further SQLite call on db_.
std::string Spool::Error(const char* what) const {
  return std::string(what) + " the spool " + path_ + ": " +
         (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool Spool::Exec(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  *error = Error("cannot write");
  return false;
}

bool Spool::Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error) {
  if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK) return true;
  *error = Error("cannot read");
  return false;
}

// count_, bytes_ and last_id_ are updated along with the rows, and put back by `fail` if the
// transaction does not go through. Removals come first, so the space they free counts before Trim
// decides what to drop.
bool Spool::Commit(std::vector<SpoolEntry>* batch,
                   const std::vector<int64_t>& done, int64_t keep_after,
                   uint64_t* dropped, std::string* error) {
  *dropped = 0;
  if (batch->empty() && done.empty()) return true;
  const uint64_t count = count_, bytes = bytes_;
  const int64_t last = last_id_;
  auto fail = [&](const std::string& why) {
    *error = why;
    // The callers built `why` beforehand, so this call cannot overwrite the message. Its result is
    // ignored: after a failed BEGIN there is nothing to roll back.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    count_ = count;
    bytes_ = bytes;
    last_id_ = last;
    *dropped = 0;
    for (SpoolEntry& e : *batch) e.id = 0;
    return false;
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return fail(Error("cannot write"));
  for (const int64_t id : done) {
    Reset reset(remove_);
    sqlite3_bind_int64(remove_, 1, id);
    const int rc = sqlite3_step(remove_);
    // No row means the id is unknown or listed twice in `done`; it is skipped and the counters
    // stay as they are.
    if (rc == SQLITE_ROW) {
      --count_;
      // Clamped so that the unsigned total stops at 0 instead of wrapping.
      bytes_ -= std::min<uint64_t>(bytes_, sqlite3_column_int64(remove_, 0));
      if (sqlite3_step(remove_) != SQLITE_DONE)
        return fail(Error("cannot write"));
    } else if (rc != SQLITE_DONE) {
      return fail(Error("cannot write"));
    }
  }
  for (SpoolEntry& e : *batch) {
    Reset reset(insert_);
    const uint64_t size = e.topic.size() + e.payload.size();
    // SQLITE_STATIC: SQLite keeps the pointer without copying, so the entry must stay unchanged
    // until `reset` clears the bindings.
    sqlite3_bind_text(insert_, 1, e.topic.data(), int(e.topic.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, e.payload.data(), int(e.payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, int64_t(size));
    if (sqlite3_step(insert_) != SQLITE_DONE)
      return fail(Error("cannot write"));
    e.id = sqlite3_last_insert_rowid(db_);
    last_id_ = e.id;
    ++count_;
    bytes_ += size;
  }
  // May drop messages of this very batch if their ids are above keep_after; they still keep the
  // ids set above.
  if (!Trim(keep_after, dropped, error)) return fail(*error);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(Error("cannot write"));
  return true;
}

// Runs inside Commit's transaction, which undoes its deletes on failure. Ids up to keep_after are
// spared, even if that leaves the spool over its bound. With a bound of 100 and messages of 60, 30
// and 40 bytes, 130 are held: dropping the 60 leaves 70, and the loop ends.
bool Spool::Trim(int64_t keep_after, uint64_t* dropped, std::string* error) {
  while (bytes_ > max_bytes_) {
    std::vector<int64_t> ids;
    {
      // The ids are collected and the query reset before deleting, so no row is removed under a
      // running SELECT.
      Reset reset(oldest_);
      sqlite3_bind_int64(oldest_, 1, keep_after);
      sqlite3_bind_int(oldest_, 2, kTrimStep);
      int rc;
      while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(oldest_, 0));
      if (rc != SQLITE_DONE) {
        *error = Error("cannot read");
        return false;
      }
    }
    if (ids.empty()) return true;  // all that is left is kept
    for (const int64_t id : ids) {
      // A step may list more ids than needed; the rest stay.
      if (bytes_ <= max_bytes_) break;
      Reset reset(remove_);
      sqlite3_bind_int64(remove_, 1, id);
      // Unlike in Commit, a missing row is an error here: the id was read a moment ago in the same
      // transaction.
      if (sqlite3_step(remove_) != SQLITE_ROW) {
        *error = Error("cannot write");
        return false;
      }
      --count_;
      bytes_ -= std::min<uint64_t>(bytes_, sqlite3_column_int64(remove_, 0));
      ++*dropped;
      if (sqlite3_step(remove_) != SQLITE_DONE) {
        *error = Error("cannot write");
        return false;
      }
    }
  }
  return true;
}

// To page through the spool, pass the last id received as the next `after`. Shares oldest_ with
// Trim, each resetting it when done.
bool Spool::Oldest(size_t n, int64_t after, std::vector<SpoolEntry>* out,
                   std::string* error) {
  out->clear();
  Reset reset(oldest_);
  sqlite3_bind_int64(oldest_, 1, after);
  sqlite3_bind_int64(oldest_, 2, int64_t(n));
  int rc;
  while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
    SpoolEntry e;
    e.id = sqlite3_column_int64(oldest_, 0);
    // SQLite's column pointers last only until the next step, so topic and payload are copied. The
    // length is asked after the text, since fetching the text may convert the value.
    const char* topic =
        reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 1));
    e.topic.assign(topic ? topic : "",
                   size_t(sqlite3_column_bytes(oldest_, 1)));
    const void* payload = sqlite3_column_blob(oldest_, 2);
    const size_t size = size_t(sqlite3_column_bytes(oldest_, 2));
    // A zero-length blob comes back as null; the payload then stays empty.
    if (payload != nullptr)
      e.payload.assign(static_cast<const char*>(payload), size);
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) {
    *error = Error("cannot read");
    // Rows read before the error are discarded, so a caller never gets a partial list.
    out->clear();
    return false;
  }
  return true;
}

}  // namespace gw
