#include "base/database_writes.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/engine_files.h"
#include "base/fork.h"
#include "base/mutex.h"
#include "base/sqlite_descriptor.h"

namespace tarnel::base {

namespace {

struct Watched {
  FileIdentity file;
  std::shared_ptr<DatabaseWriteWatch> watch;
};

// The watches of one process. A forked child makes its own: the parent's may have been locked by
// a thread that the child does not have, and are the parent's anyway. The old one is left behind
// (a few bytes once per fork that watches anything).
struct Registry {
  uint64_t generation = fork_generation();
  Mutex mu;
  std::vector<Watched> watched TARNEL_GUARDED_BY(mu);
};

std::atomic<Registry*> g_registry{nullptr};
// How many watches there are: while none, a write costs no look at its file.
std::atomic<size_t> g_watching{0};

Registry* current_registry(bool make) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  while (r == nullptr || r->generation != fork_generation()) {
    if (!make) return nullptr;
    auto* fresh = new Registry;
    if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) {
      if (r != nullptr) g_watching.store(0, std::memory_order_release);
      return fresh;
    }
    delete fresh;
  }
  return r;
}

// Announces one write for as long as it lives; once it has returned, a test's file event hook
// is told that the watched file `name` was written, before the watch hears of it.
class Announced {
 public:
  Announced(std::shared_ptr<DatabaseWriteWatch> watch, const DatabaseWrite& write, const char* name)
      : watch_(std::move(watch)), write_(write), name_(name) {
    if (watch_) watch_->before_write(write_);
  }
  ~Announced() {
    if (!watch_) return;
    const int e = errno;  // the unix file reads the call's errno after this
    if (file_event_hook_set()) file_event(FileOp::Written, -1, name_);
    watch_->after_write(write_);
    errno = e;
  }
  Announced(const Announced&) = delete;
  Announced& operator=(const Announced&) = delete;

 private:
  std::shared_ptr<DatabaseWriteWatch> watch_;
  const DatabaseWrite write_;
  const char* name_;
};

std::atomic<WalWriteLockGate> g_wal_write_lock_gate{nullptr};

// The VFS registered as the default, and the unix VFS under it.
sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs{};

// A file SQLite opened as a database (or, while a test watches file events, as a -wal or rollback
// journal): this head, then (at kUnixFileAt) the unix VFS's own file. SQLite allocates it (the
// VFS's szOsFile bytes) and runs no constructor, so it holds plain data.
struct DatabaseFile {
  sqlite3_file base;
  FileIdentity file;   // the file its descriptor leads to, which never changes
  bool known;          // false when the descriptor could not be looked at, or not a database
  bool checkpointing;  // between SQLite's CKPT_START and CKPT_DONE on this file
  const char* name;    // SQLite's name of the file, kept by SQLite while the file is open
};
constexpr size_t kUnixFileAt = (sizeof(DatabaseFile) + 7) & ~size_t{7};

sqlite3_file* wrapped(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kUnixFileAt);
}

// Tells a test's file event hook (base/engine_files.h) of an operation on the file.
const char* name_of(sqlite3_file* file) {
  return reinterpret_cast<const DatabaseFile*>(file)->name;
}
void tell(FileOp op, sqlite3_file* file) {
  if (file_event_hook_set()) file_event(op, -1, name_of(file));
}

std::shared_ptr<DatabaseWriteWatch> watch_of(sqlite3_file* file) {
  if (g_watching.load(std::memory_order_acquire) == 0) return nullptr;
  const auto* database = reinterpret_cast<const DatabaseFile*>(file);
  return database->known ? database_write_watch(database->file) : nullptr;
}

// The database file's methods: each calls the unix file's own; a write, a truncation and a size
// hint (which extends the file when SQLite maps it, before a checkpoint writes past its end) are
// announced for as long as they run.
int db_close(sqlite3_file* file) {
  sqlite3_file* unix_file = wrapped(file);
  const int rc =
      unix_file->pMethods != nullptr ? unix_file->pMethods->xClose(unix_file) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}
int db_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xRead(f, buf, amount, offset);
}
int db_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  tell(FileOp::Write, file);
  Announced announced(watch_of(file),
                      {static_cast<off_t>(offset), static_cast<size_t>(amount), false,
                       reinterpret_cast<DatabaseFile*>(file)->checkpointing},
                      name_of(file));
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xWrite(f, buf, amount, offset);
}
int db_truncate(sqlite3_file* file, sqlite3_int64 size) {
  tell(FileOp::Truncate, file);
  Announced announced(watch_of(file), {static_cast<off_t>(size), 0, true}, name_of(file));
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xTruncate(f, size);
}
int db_sync(sqlite3_file* file, int flags) {
  tell(FileOp::Sync, file);
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xSync(f, flags);
}
int db_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xFileSize(f, size);
}
int db_lock(sqlite3_file* file, int level) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xLock(f, level);
}
int db_unlock(sqlite3_file* file, int level) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xUnlock(f, level);
}
int db_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xCheckReservedLock(f, out);
}
int db_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* f = wrapped(file);
  if (op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE)
    reinterpret_cast<DatabaseFile*>(file)->checkpointing = op == SQLITE_FCNTL_CKPT_START;
  if (op != SQLITE_FCNTL_SIZE_HINT) return f->pMethods->xFileControl(f, op, arg);
  // With the file mapped, the unix file meets the hint by setting the file's length to it.
  tell(FileOp::Truncate, file);
  Announced announced(watch_of(file),
                      {static_cast<off_t>(*static_cast<const sqlite3_int64*>(arg)), 0, true},
                      name_of(file));
  return f->pMethods->xFileControl(f, op, arg);
}
int db_sector_size(sqlite3_file* file) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xSectorSize(f);
}
int db_device_characteristics(sqlite3_file* file) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xDeviceCharacteristics(f);
}
int db_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** at) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xShmMap(f, region, size, extend, at);
}
int db_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  // SQLite's WAL write lock is the first of the shared-memory locks.
  constexpr int kWalWriteLock = 0;
  if (offset == kWalWriteLock && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
    const WalWriteLockGate gate = g_wal_write_lock_gate.load(std::memory_order_acquire);
    if (gate != nullptr && !gate()) return SQLITE_BUSY;
  }
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xShmLock(f, offset, n, flags);
}
void db_shm_barrier(sqlite3_file* file) {
  sqlite3_file* f = wrapped(file);
  f->pMethods->xShmBarrier(f);
}
int db_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xShmUnmap(f, delete_flag);
}
int db_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** at) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xFetch(f, offset, amount, at);
}
int db_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* at) {
  sqlite3_file* f = wrapped(file);
  return f->pMethods->xUnfetch(f, offset, at);
}

// For a unix file with shared memory and memory maps (every database file of the unix VFS but
// one opened with nolock=1, which has no shared memory), and for any other: SQLite tells from the
// methods whether a file can keep a WAL index, so they offer what the unix file offers.
const sqlite3_io_methods kWithSharedMemory = {3,
                                              db_close,
                                              db_read,
                                              db_write,
                                              db_truncate,
                                              db_sync,
                                              db_file_size,
                                              db_lock,
                                              db_unlock,
                                              db_check_reserved_lock,
                                              db_file_control,
                                              db_sector_size,
                                              db_device_characteristics,
                                              db_shm_map,
                                              db_shm_lock,
                                              db_shm_barrier,
                                              db_shm_unmap,
                                              db_fetch,
                                              db_unfetch};
const sqlite3_io_methods kPlain = {1,
                                   db_close,
                                   db_read,
                                   db_write,
                                   db_truncate,
                                   db_sync,
                                   db_file_size,
                                   db_lock,
                                   db_unlock,
                                   db_check_reserved_lock,
                                   db_file_control,
                                   db_sector_size,
                                   db_device_characteristics,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const bool database_file = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool told = file_event_hook_set() && (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL));
  if (!database_file && !told) return g_unix->xOpen(g_unix, name, file, flags, out_flags);
  auto* database = reinterpret_cast<DatabaseFile*>(file);
  database->known = false;
  database->checkpointing = false;
  database->name = name;
  sqlite3_file* unix_file = wrapped(file);
  unix_file->pMethods = nullptr;
  const int rc = g_unix->xOpen(g_unix, name, unix_file, flags, out_flags);
  // SQLite closes a file whose open failed when its methods are set.
  const sqlite3_io_methods* methods = unix_file->pMethods;
  if (methods == nullptr) {
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods =
      methods->iVersion >= 3 && methods->xShmMap != nullptr ? &kWithSharedMemory : &kPlain;
  if (rc == SQLITE_OK && database_file) {
    if (const std::optional<int> fd = unix_file_descriptor(unix_file)) {
      if (const std::optional<FileIdentity> identity = identity_of(*fd)) {
        database->file = *identity;
        database->known = true;
      }
    }
  }
  return rc;
}

// A file SQLite removes (a -wal at the last close, a rollback journal at a commit) is told first.
int delete_file(sqlite3_vfs*, const char* name, int sync_dir) {
  file_event(FileOp::Remove, -1, name);
  return g_unix->xDelete(g_unix, name, sync_dir);
}

}  // namespace

void watch_database_writes(const FileIdentity& file, std::shared_ptr<DatabaseWriteWatch> watch) {
  Registry* r = current_registry(true);
  MutexLock lock(r->mu);
  r->watched.push_back({file, std::move(watch)});
  g_watching.fetch_add(1, std::memory_order_acq_rel);
}

void unwatch_database_writes(const DatabaseWriteWatch* watch) {
  Registry* r = current_registry(false);
  if (r == nullptr) return;
  MutexLock lock(r->mu);
  for (auto it = r->watched.begin(); it != r->watched.end(); ++it) {
    if (it->watch.get() != watch) continue;
    r->watched.erase(it);
    g_watching.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
}

std::shared_ptr<DatabaseWriteWatch> database_write_watch(const FileIdentity& file) {
  Registry* r = current_registry(false);
  if (r == nullptr) return nullptr;
  MutexLock lock(r->mu);
  for (const Watched& w : r->watched)
    if (w.file == file) return w.watch;
  return nullptr;
}

bool install_database_write_vfs() {
  g_unix = sqlite3_vfs_find("unix");
  if (g_unix == nullptr) return false;
  // The unix VFS's calls other than xOpen and xDelete look at no field of the VFS they are given,
  // so they serve this one as they are.
  g_vfs = *g_unix;
  g_vfs.zName = "tarnel-unix";
  g_vfs.szOsFile = static_cast<int>(kUnixFileAt) + g_unix->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = &open_file;
  g_vfs.xDelete = &delete_file;
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

void set_wal_write_lock_gate(WalWriteLockGate gate) {
  g_wal_write_lock_gate.store(gate, std::memory_order_release);
}

sqlite3_file* unix_file_of(sqlite3_file* file) {
  if (file != nullptr && (file->pMethods == &kWithSharedMemory || file->pMethods == &kPlain))
    return wrapped(file);
  return file;
}

}  // namespace tarnel::base
