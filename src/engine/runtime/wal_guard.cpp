#include "engine/runtime/wal_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/engine_files.h"
#include "base/kept_descriptors.h"
#include "base/log.h"
#include "base/sqlite_descriptor.h"
#include "base/vfs_hooks.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

constexpr int kFoldBusyTimeoutMs = 1000;

// Opens `file` and read-locks [start, start + length) as an open-file-description lock, waiting
// at most the busy timeout for a conflicting writer (another process mid-checkpoint) to let go.
// Returns the descriptor.
EngineResult<int> lock_range(const std::string& file, off_t start, off_t length) {
  // Opened and registered for closing in a forked child in one step: a child forked in between
  // would keep the lock for its whole life.
  const int fd = base::open_closed_in_forked_child(file, O_RDONLY);
  if (fd < 0) {
    int e = errno;
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + file)));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int e = set_ofd_lock(fd, F_RDLCK, start, length);
    if (e == 0) return fd;
    if ((e == EAGAIN || e == EACCES) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    base::close_sparing_record_locks(fd);
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + file)));
  }
}

// Lets go of the lock; the descriptor closes unless that would drop the record locks of another
// SQLite copy in this process.
void unlock_and_close(int& fd) {
  if (fd < 0) return;
  base::close_sparing_record_locks(fd);
  fd = -1;
}

// Whether the file is in WAL mode: its header's read and write versions (bytes 18 and 19) are 2,
// read through the connection's own file handle.
EngineResult<bool> in_wal_mode(base::Db& db) {
  sqlite3_file* file = base::sqlite_database_file(db.raw());
  if (file == nullptr) {
    return base::err(EngineError::sqlite(base::SqliteError{SQLITE_ERROR, "no database file"}));
  }
  unsigned char versions[2] = {0, 0};
  const int rc = file->pMethods->xRead(file, versions, 2, 18);
  if (rc == SQLITE_IOERR_SHORT_READ) return false;  // an empty file has no header yet
  if (rc != SQLITE_OK) {
    return base::err(
        EngineError::sqlite(base::SqliteError{rc, "failed to read the database header"}));
  }
  return versions[0] == 2 && versions[1] == 2;
}

}  // namespace

EngineResult<std::unique_ptr<WalGuard>> WalGuard::acquire(const std::string& path, base::Db anchor,
                                                          std::optional<LockedFile> file) {
  // A read opens the WAL index; only then is the -shm file there, and reset if it was stale. The
  // schema version is read from the file's header: unlike a read of the schema table or of the
  // journal mode, it does not make the anchor parse the whole schema, which takes SQLite time
  // that grows faster than the number of kinds (half a second at 2,000).
  TARNEL_TRY(anchor.query_int("PRAGMA schema_version"));
  TARNEL_ASSIGN_OR_RETURN(wal, in_wal_mode(anchor));

  TARNEL_ASSIGN_OR_RETURN(db_fd, lock_range(path, kSharedRangeStart, kSharedRangeLength));
  int shm_fd = -1;
  std::optional<base::FileIdentity> wal_file;
  if (wal) {
    wal_file = base::identity_of(path + "-wal");
    auto shm = lock_range(path + "-shm", kShmDeadManSwitch, 1);
    if (!shm.ok()) {
      unlock_and_close(db_fd);
      return base::err(std::move(shm).error());
    }
    shm_fd = *shm;
  }
  auto guard = std::make_unique<WalGuard>(std::move(anchor), db_fd, shm_fd, path, wal_file);
  if (file) {
    file->custody->set_sidecars(wal_file, shm_fd >= 0 ? base::identity_of(shm_fd) : std::nullopt);
    WalGuard* self = guard.get();
    TARNEL_ASSIGN_OR_RETURN(watcher, CustodyWatcher::start(*file, [self](FileCustody::Loss loss) {
                              return self->fold(loss);
                            }));
    guard->watcher_ = std::move(watcher);
    guard->file_ = std::move(file);
  }
  return guard;
}

bool WalGuard::fold(FileCustody::Loss loss) {
  if (!anchor_.valid()) return false;
  // From now on the anchor's last close leaves the -wal and -shm names alone: they may lead to
  // files that are not the engine's.
  int persist = 1;
  (void)sqlite3_file_control(anchor_.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Copies every frame into the file through the anchor's descriptors, and empties the log when
  // no reader is left in it (readers go on from the file, or from the log they have open).
  // A reader that began before the last commit holds back the frames after its snapshot: the
  // fold waits for it a while, and is tried again later (FileCustody) rather than hold up the
  // close, or a commit's answer, for long.
  // The checkpoint takes SQLite's write lock first: a commit that passed the commit hook before
  // the loss was recorded holds it, and lands before the fold copies; a fold that could not take
  // it (busy) has not folded.
  sqlite3_busy_timeout(anchor_.raw(), kFoldBusyTimeoutMs);
  auto checkpoint = anchor_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint.ok()) return false;
  auto row = checkpoint->step();
  if (!row.ok() || !*row) return false;
  const int64_t busy = checkpoint->column_int(0);
  const int64_t frames = checkpoint->column_int(1);
  const int64_t copied = checkpoint->column_int(2);
  if (busy != 0 || frames < 0 || copied != frames) return false;
  if (loss == FileCustody::Loss::Moved) {
    const std::string wal_path = path_ + "-wal";
    const std::string shm_path = path_ + "-shm";
    if (base::same_file(base::identity_of(wal_path), wal_)) base::files::remove(wal_path);
    if (base::same_file(base::identity_of(shm_path), base::identity_of(shm_fd_)))
      base::files::remove(shm_path);
  }
  return true;
}

void WalGuard::fold_wal_of_moved_file() {
  int moved = 0;
  if (!anchor_.valid() || shm_fd_ < 0 ||
      sqlite3_file_control(anchor_.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved == 0)
    return;
  // The anchor is the engine's last connection: nothing reads, and the checkpoint moves every
  // frame into the file the engine had open, then empties the -wal.
  if (!fold(FileCustody::Loss::Moved)) {
    log::error(log_target::kRuntime,
               "the database file was moved while open, and its WAL could not be folded in",
               {{"path", path_}});
  }
}

WalGuard::~WalGuard() {
  if (file_) {
    // The watcher's last look, now that no write of the engine is left: a loss found here, or
    // earlier, is folded once more (whatever the WAL holds past the last fold goes in too), and
    // the fold is done with the anchor before it closes.
    watcher_.reset();
    const bool unfolded = file_->custody->state() == FileCustody::State::Unfolded;
    // Once the guard lets go, SQLite's last close may remove the -wal and -shm, and a connection
    // opened later (a writer that outlives the runtime) makes them anew: that is no loss.
    file_->custody->set_sidecars(std::nullopt, std::nullopt);
    if (unfolded) {
      log::error(log_target::kRuntime,
                 "the database file or its WAL was moved or removed while open, and the WAL "
                 "could not be folded in",
                 {{"path", path_}});
    }
  } else {
    fold_wal_of_moved_file();
  }
  // The anchor's close removes the WAL when it finds itself the file's last user. A second SQLite
  // copy in this process would not show in that test, so the guard first claims the -shm file
  // for the engine alone; when another user holds it, the database lock stays until the anchor
  // has closed, which then leaves the WAL to that user, as it would for another process.
  int claimed = -1;
  bool alone = true;
  if (shm_fd_ >= 0) {
    // Its own read lock would stand in the way.
    (void)set_ofd_lock(shm_fd_, F_UNLCK, kShmDeadManSwitch, 1);
    claimed = base::claim_shm_alone(shm_fd_);
    alone = claimed >= 0;
  }
  if (alone) unlock_and_close(db_fd_);
  anchor_ = base::Db();
  if (shm_fd_ >= 0) base::return_shm_claim(claimed, shm_fd_);
  unlock_and_close(shm_fd_);
  unlock_and_close(db_fd_);
}

}  // namespace tarnel::engine
