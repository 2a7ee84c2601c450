// SPDX-License-Identifier: Apache-2.0
// fault_vfs.h - for the spool's tests: a small disk of the test's own, in
// this process and without privilege. An SQLite VFS over the default one,
// made the default while a FaultVfs lives, that
//   - holds the files it opened (database, log) to a capacity: a write that
//     would take them past it fails as write(2) does with ENOSPC
//     (SQLITE_FULL); truncating gives the room back, as on a real disk;
//   - can make every write fail as on a file system remounted read-only
//     (EROFS: SQLITE_IOERR_WRITE) or a failing disk (EIO: writes and syncs);
//   - counts the syncs of the database and of its log, which is what
//     survives a power cut.
// Header only.
#ifndef DLT645_TESTS_GATEWAY_FAULT_VFS_H
#define DLT645_TESTS_GATEWAY_FAULT_VFS_H

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace gwtest {

enum class DiskFault { none, read_only, failing };

class FaultVfs {
 public:
  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr || current_ != nullptr)
      throw std::logic_error("one FaultVfs at a time, over a default VFS");
    vfs_ = *real_;
    vfs_.szOsFile = int(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "gwtest-fault";
    vfs_.pAppData = this;
    vfs_.pNext = nullptr;
    vfs_.xOpen = Open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
      return Real(v)->xDelete(Real(v), name, sync);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return Real(v)->xAccess(Real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n,
                            char* out) {
      return Real(v)->xFullPathname(Real(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) {
      return Real(v)->xDlOpen(Real(v), name);
    };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) {
      Real(v)->xDlError(Real(v), n, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) {
      return Real(v)->xDlSym(Real(v), h, sym);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) {
      Real(v)->xDlClose(Real(v), h);
    };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
      return Real(v)->xRandomness(Real(v), n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) {
      return Real(v)->xSleep(Real(v), us);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) {
      return Real(v)->xCurrentTime(Real(v), t);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return Real(v)->xGetLastError(Real(v), n, out);
    };
    if (vfs_.iVersion >= 2)
      vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) {
        return Real(v)->xCurrentTimeInt64(Real(v), t);
      };
    // The system calls stay the real VFS's own.
    if (vfs_.iVersion >= 3) {
      vfs_.xSetSystemCall = nullptr;
      vfs_.xGetSystemCall = nullptr;
      vfs_.xNextSystemCall = nullptr;
    }
    current_ = this;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK)
      throw std::runtime_error("cannot register the VFS");
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    current_ = nullptr;
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // The disk's size, for the files opened from now on and those open; 0:
  // no bound.
  void Capacity(uint64_t bytes) { capacity_ = bytes; }
  void Fault(DiskFault f) { fault_ = f; }
  // The bytes its open files take now.
  uint64_t used() {
    std::lock_guard<std::mutex> lock(mutex_);
    return UsedLocked();
  }
  // Writes refused since the start (full, read-only or failing).
  int refused() const { return refused_; }
  // Syncs of the database files and of their logs since the start.
  int database_syncs() const { return database_syncs_; }
  int log_syncs() const { return log_syncs_; }

 private:
  // The real VFS's file right after it, at SQLite's own alignment of 8
  // (64-bit members: armhf wants them aligned).
  struct alignas(8) File {
    sqlite3_file base;
    FaultVfs* owner;
    int flags;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static sqlite3_vfs* Real(sqlite3_vfs* v) {
    return static_cast<FaultVfs*>(v->pAppData)->real_;
  }
  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* R(sqlite3_file* f) { return Of(f)->real(); }

  uint64_t UsedLocked() {
    uint64_t sum = 0;
    for (File* f : open_) {
      sqlite3_int64 size = 0;
      if (f->real()->pMethods->xFileSize(f->real(), &size) == SQLITE_OK)
        sum += uint64_t(size);
    }
    return sum;
  }

  static int Open(sqlite3_vfs* v, const char* name, sqlite3_file* file,
                  int flags, int* out_flags) {
    FaultVfs* self = static_cast<FaultVfs*>(v->pAppData);
    File* f = Of(file);
    f->base.pMethods = nullptr;
    f->owner = self;
    f->flags = flags;
    const int rc =
        self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    f->base.pMethods = &kMethods;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->open_.insert(f);
    return SQLITE_OK;
  }

  static int Close(sqlite3_file* file) {
    File* f = Of(file);
    {
      std::lock_guard<std::mutex> lock(f->owner->mutex_);
      f->owner->open_.erase(f);
    }
    return f->real()->pMethods->xClose(f->real());
  }

  static int Write(sqlite3_file* file, const void* data, int n,
                   sqlite3_int64 offset) {
    File* f = Of(file);
    FaultVfs* self = f->owner;
    switch (self->fault_.load()) {
      case DiskFault::read_only:
      case DiskFault::failing:
        ++self->refused_;
        return SQLITE_IOERR_WRITE;
      case DiskFault::none:
        break;
    }
    if (self->capacity_ > 0) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      sqlite3_int64 size = 0;
      f->real()->pMethods->xFileSize(f->real(), &size);
      const sqlite3_int64 end = offset + n;
      if (end > size &&
          self->UsedLocked() + uint64_t(end - size) > self->capacity_) {
        ++self->refused_;
        return SQLITE_FULL;
      }
    }
    return f->real()->pMethods->xWrite(f->real(), data, n, offset);
  }

  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = Of(file);
    switch (f->owner->fault_.load()) {
      case DiskFault::read_only:
      case DiskFault::failing:
        ++f->owner->refused_;
        return SQLITE_IOERR_TRUNCATE;
      case DiskFault::none:
        break;
    }
    return f->real()->pMethods->xTruncate(f->real(), size);
  }

  static int Sync(sqlite3_file* file, int flags) {
    File* f = Of(file);
    FaultVfs* self = f->owner;
    if (self->fault_ == DiskFault::failing) {
      ++self->refused_;
      return SQLITE_IOERR_FSYNC;
    }
    if (f->flags & SQLITE_OPEN_MAIN_DB) ++self->database_syncs_;
    if (f->flags & SQLITE_OPEN_WAL) ++self->log_syncs_;
    return f->real()->pMethods->xSync(f->real(), flags);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      Close,
      [](sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
        return R(f)->pMethods->xRead(R(f), data, n, offset);
      },
      Write,
      Truncate,
      Sync,
      [](sqlite3_file* f, sqlite3_int64* size) {
        return R(f)->pMethods->xFileSize(R(f), size);
      },
      [](sqlite3_file* f, int lock) {
        return R(f)->pMethods->xLock(R(f), lock);
      },
      [](sqlite3_file* f, int lock) {
        return R(f)->pMethods->xUnlock(R(f), lock);
      },
      [](sqlite3_file* f, int* out) {
        return R(f)->pMethods->xCheckReservedLock(R(f), out);
      },
      [](sqlite3_file* f, int op, void* arg) {
        return R(f)->pMethods->xFileControl(R(f), op, arg);
      },
      [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
      [](sqlite3_file* f) {
        return R(f)->pMethods->xDeviceCharacteristics(R(f));
      },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return R(f)->pMethods->xShmMap(R(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return R(f)->pMethods->xShmLock(R(f), offset, n, flags);
      },
      [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
      [](sqlite3_file* f, int del) {
        return R(f)->pMethods->xShmUnmap(R(f), del);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
        return R(f)->pMethods->xFetch(R(f), offset, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
        return R(f)->pMethods->xUnfetch(R(f), offset, p);
      },
  };

  static inline FaultVfs* current_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<uint64_t> capacity_{0};
  std::atomic<DiskFault> fault_{DiskFault::none};
  std::atomic<int> refused_{0}, database_syncs_{0}, log_syncs_{0};
  std::mutex mutex_;
  std::set<File*> open_;
};

}  // namespace gwtest

#endif
