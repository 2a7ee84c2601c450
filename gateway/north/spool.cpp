// SPDX-License-Identifier: Apache-2.0
#include "north/spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace gw {

namespace {

// PRAGMA application_id of a spool: "D645".
constexpr int kApplicationId = 0x44363435;
// 1: no checksums; 2: each row's CRC-32 in `sum`.
constexpr int kSchemaVersion = 2;
// Rows looked at per step of a trim.
constexpr int kTrimStep = 64;
// The log's share of the file bound. Checkpointed at half of it, so that
// one more commit still fits; at least a few cycles' worth, at most what
// SQLite would let it grow to by itself.
constexpr uint64_t kWalShareMin = 64 << 10;
constexpr uint64_t kWalShareMax = 4 << 20;
// What a row takes in a page beyond its topic and payload (cell header,
// rowid, the bytes and sum columns), and the pages a commit may add beyond
// its rows (a split's new interior page).
constexpr uint64_t kRowOverhead = 24;
constexpr uint64_t kCommitPages = 2;

// CRC-32 (IEEE, reflected), the one of zlib and Ethernet: a changed byte,
// or a run of up to 32 changed bits, always changes it.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The topic, a NUL (no topic holds one), the payload.
int64_t Sum(const void* topic, size_t topic_size, const void* payload,
            size_t payload_size) {
  const char nul = 0;
  uint32_t crc = Crc32(0, topic, topic_size);
  crc = Crc32(crc, &nul, 1);
  return int64_t(Crc32(crc, payload, payload_size));
}

// spool_sum(topic, payload) in SQL, for the rows of a version 1 file.
void SumFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(
      ctx,
      Sum(sqlite3_value_blob(argv[0]), size_t(sqlite3_value_bytes(argv[0])),
          sqlite3_value_blob(argv[1]), size_t(sqlite3_value_bytes(argv[1]))));
}

// A statement reset when it goes out of scope.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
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

std::unique_ptr<Spool> Spool::Open(const std::string& path,
                                   const SpoolBounds& bounds,
                                   std::string* error) {
  std::unique_ptr<Spool> s(new Spool);
  s->path_ = path;
  s->bounds_ = bounds;
  // Locked before SQLite sees the file: a second gateway does not get as
  // far as reading it. The descriptor stays open until SQLite has closed
  // the file (closing any descriptor of it would drop SQLite's own locks).
  s->lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (s->lock_fd_ < 0) {
    *error = "cannot open the spool " + path + ": " + strerror(errno);
    return nullptr;
  }
  if (flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "the spool " + path +
                       " is in use by another process (a second gateway "
                       "with the same spool?)"
                 : "cannot lock the spool " + path + ": " + strerror(errno);
    return nullptr;
  }
  if (sqlite3_open_v2(path.c_str(), &s->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    *error = s->Error("cannot open");
    return nullptr;
  }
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
  if (id != kApplicationId && (id != 0 || tables != 0)) {
    *error = "the file " + path +
             " is an SQLite database but not a spool of dlt645-gateway";
    return nullptr;
  }
  if (!s->Prepare("PRAGMA quick_check", &st, error)) return nullptr;
  std::string check;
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

  const int version = int(s->PragmaInt("PRAGMA user_version"));
  if (version > kSchemaVersion) {
    *error = "the spool " + path + " was written by a newer dlt645-gateway (" +
             "schema " + std::to_string(version) + ")";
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
  s->page_size_ =
      uint64_t(std::max<int64_t>(512, s->PragmaInt("PRAGMA page_size")));
  s->wal_share_ = std::clamp(bounds.file_bytes / 8, kWalShareMin, kWalShareMax);
  // SQLite's own checkpoint as a second line: the commits check the log's
  // size themselves (CheckpointIfDue).
  const std::string wal_limits =
      "PRAGMA journal_size_limit=" + std::to_string(s->wal_share_) +
      ";PRAGMA wal_autocheckpoint=" +
      std::to_string(std::max<uint64_t>(1, s->wal_share_ / 2 / s->page_size_));
  if (!s->Exec(wal_limits.c_str(), error)) return nullptr;
  if (!s->Migrate(version, error)) return nullptr;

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
  if (!s->Prepare("INSERT INTO message(topic, payload, bytes, sum) "
                  "VALUES(?, ?, ?, ?)",
                  &s->insert_, error) ||
      !s->Prepare("DELETE FROM message WHERE id = ? RETURNING bytes",
                  &s->remove_, error) ||
      !s->Prepare("SELECT id, topic, payload, sum FROM message WHERE id > ? "
                  "ORDER BY id LIMIT ?",
                  &s->oldest_, error))
    return nullptr;
  return s;
}

bool Spool::Migrate(int version, std::string* error) {
  std::string sql = "BEGIN IMMEDIATE;";
  if (version == 1) {
    // Summed as they are now: whatever changed in them before cannot be
    // told any more, what changes from now on can.
    if (sqlite3_create_function(db_, "spool_sum", 2,
                                SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                SumFunction, nullptr, nullptr) != SQLITE_OK) {
      *error = Error("cannot upgrade");
      return false;
    }
    sql +=
        "ALTER TABLE message ADD COLUMN sum INTEGER;"
        "UPDATE message SET sum = spool_sum(topic, payload);";
  } else {
    sql +=
        "CREATE TABLE IF NOT EXISTS message("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " topic TEXT NOT NULL, payload BLOB NOT NULL,"
        " bytes INTEGER NOT NULL, sum INTEGER);";
  }
  sql +=
      "PRAGMA application_id=1144402997;"
      "PRAGMA user_version=2;"
      "COMMIT";
  static_assert(kApplicationId == 1144402997, "the PRAGMA above");
  static_assert(kSchemaVersion == 2, "the PRAGMA above");
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  *error = Error(version == 1 ? "cannot upgrade" : "cannot write");
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

int64_t Spool::PragmaInt(const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = 0;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

uint64_t Spool::WalSize() const {
  struct stat st {};
  if (stat((path_ + "-wal").c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

uint64_t Spool::PagesInUse() {
  const int64_t used =
      PragmaInt("PRAGMA page_count") - PragmaInt("PRAGMA freelist_count");
  return uint64_t(std::max<int64_t>(0, used)) * page_size_;
}

uint64_t Spool::file_bytes() { return PagesInUse() + WalSize(); }

void Spool::CheckpointIfDue(bool always) {
  if (!always && WalSize() <= wal_share_ / 2) return;
  // Fails while the disk is full and the database must grow: the log stays
  // as it is then, and is tried again after the next commit.
  sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
               nullptr);
}

Spool::~Spool() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(remove_);
  sqlite3_finalize(oldest_);
  if (db_ != nullptr) sqlite3_close(db_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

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

bool Spool::Commit(std::vector<SpoolEntry>* batch,
                   const std::vector<int64_t>& done, int64_t keep_after,
                   uint64_t* dropped, std::string* error) {
  *dropped = 0;
  if (batch->empty() && done.empty()) return true;
  // A failed commit may have left the log grown on a full disk.
  if (failed_) CheckpointIfDue(true);
  const uint64_t count = count_, bytes = bytes_;
  const int64_t last = last_id_;
  auto fail = [&](const std::string& why) {
    *error = why;
    failed_ = true;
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
    if (rc == SQLITE_ROW) {
      --count_;
      bytes_ -= std::min<uint64_t>(bytes_, sqlite3_column_int64(remove_, 0));
      if (sqlite3_step(remove_) != SQLITE_DONE)
        return fail(Error("cannot write"));
    } else if (rc != SQLITE_DONE) {
      return fail(Error("cannot write"));
    }
  }
  uint64_t incoming = 0;
  for (const SpoolEntry& e : *batch)
    incoming += e.topic.size() + e.payload.size() + kRowOverhead;
  // Room first: the pages the batch takes come from those freed.
  if (!Trim(keep_after, incoming, dropped, error)) return fail(*error);
  for (SpoolEntry& e : *batch) {
    Reset reset(insert_);
    const uint64_t size = e.topic.size() + e.payload.size();
    sqlite3_bind_text(insert_, 1, e.topic.data(), int(e.topic.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, e.payload.data(), int(e.payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, int64_t(size));
    sqlite3_bind_int64(insert_, 4,
                       Sum(e.topic.data(), e.topic.size(), e.payload.data(),
                           e.payload.size()));
    if (sqlite3_step(insert_) != SQLITE_DONE)
      return fail(Error("cannot write"));
    e.id = sqlite3_last_insert_rowid(db_);
    last_id_ = e.id;
    ++count_;
    bytes_ += size;
  }
  uint64_t more = 0;
  if (!Trim(keep_after, 0, &more, error)) return fail(*error);
  *dropped += more;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(Error("cannot write"));
  failed_ = false;
  CheckpointIfDue(false);
  return true;
}

bool Spool::Trim(int64_t keep_after, uint64_t incoming, uint64_t* dropped,
                 std::string* error) {
  const bool files = bounds_.file_bytes != UINT64_MAX;
  // The database's share, and the pages the incoming rows may take
  // (a quarter more for pages not filled).
  const uint64_t budget =
      bounds_.file_bytes - std::min(bounds_.file_bytes, wal_share_);
  const uint64_t room =
      incoming == 0
          ? 0
          : ((incoming * 5 / 4) / page_size_ + 1 + kCommitPages) * page_size_;
  const auto over = [&] {
    if (bytes_ > bounds_.message_bytes) return true;
    return files && PagesInUse() + room > budget;
  };
  while (over()) {
    std::vector<int64_t> ids;
    {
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
      if (!over()) break;
      Reset reset(remove_);
      sqlite3_bind_int64(remove_, 1, id);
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
    // A byte changed in the row's header may change a column's type, too.
    // Asked before the values: reading one may convert it.
    const bool typed = sqlite3_column_type(oldest_, 1) == SQLITE_TEXT &&
                       sqlite3_column_type(oldest_, 2) == SQLITE_BLOB &&
                       sqlite3_column_type(oldest_, 3) == SQLITE_INTEGER;
    const char* topic =
        reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 1));
    e.topic.assign(topic ? topic : "",
                   topic ? size_t(sqlite3_column_bytes(oldest_, 1)) : 0);
    const void* payload = sqlite3_column_blob(oldest_, 2);
    const size_t size = size_t(sqlite3_column_bytes(oldest_, 2));
    if (payload != nullptr)
      e.payload.assign(static_cast<const char*>(payload), size);
    e.damaged = !typed || sqlite3_column_int64(oldest_, 3) !=
                              Sum(e.topic.data(), e.topic.size(),
                                  e.payload.data(), e.payload.size());
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) {
    *error = Error("cannot read");
    out->clear();
    return false;
  }
  return true;
}

}  // namespace gw
