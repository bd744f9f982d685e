#include "engine/runtime/wal_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/fork.h"
#include "base/shm_locks.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

// Opens `file` and read-locks [start, start + length) as an open-file-description lock, waiting
// at most the busy timeout for a conflicting writer (another process mid-checkpoint) to let go.
// Returns the descriptor.
EngineResult<int> lock_range(const std::string& file, off_t start, off_t length) {
  int fd;
  do {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + file)));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int e = set_ofd_lock(fd, F_RDLCK, start, length);
    if (e == 0) {
      base::close_in_forked_child(fd);
      return fd;
    }
    if ((e == EAGAIN || e == EACCES) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    close(fd);
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + file)));
  }
}

void unlock_and_close(int& fd) {
  if (fd < 0) return;
  base::forget_in_forked_child(fd);
  close(fd);  // the last descriptor of its open file description: the lock goes with it
  fd = -1;
}

}  // namespace

int set_ofd_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

EngineResult<WalGuard> WalGuard::acquire(const std::string& path, base::Db anchor) {
  // A read opens the WAL index; only then is the -shm file there, and reset if it was stale.
  TARNEL_TRY(anchor.query_int("SELECT count(*) FROM sqlite_master"));
  TARNEL_ASSIGN_OR_RETURN(journal, anchor.prepare("PRAGMA journal_mode"));
  TARNEL_ASSIGN_OR_RETURN(has_row, journal.step());
  const bool wal = has_row && journal.column_text(0) == "wal";

  TARNEL_ASSIGN_OR_RETURN(db_fd, lock_range(path, kSharedRangeStart, kSharedRangeLength));
  int shm_fd = -1;
  if (wal) {
    auto shm = lock_range(path + "-shm", kShmDeadManSwitchByte, 1);
    if (!shm.ok()) {
      unlock_and_close(db_fd);
      return base::err(std::move(shm).error());
    }
    shm_fd = *shm;
  }
  return WalGuard(std::move(anchor), db_fd, shm_fd);
}

WalGuard::WalGuard(WalGuard&& other) noexcept
    : anchor_(std::move(other.anchor_)),
      db_fd_(std::exchange(other.db_fd_, -1)),
      shm_fd_(std::exchange(other.shm_fd_, -1)) {}

WalGuard::~WalGuard() {
  // The anchor's close removes the WAL when it finds itself the file's last user. A second SQLite
  // copy in this process would not show in that test, so the guard first claims the -shm file
  // for the engine alone; when another user holds it, the database lock stays until the anchor
  // has closed, which then leaves the WAL to that user, as it would for another process.
  int claimed = -1;
  bool alone = true;
  if (shm_fd_ >= 0) {
    // Its own read lock would stand in the way.
    (void)set_ofd_lock(shm_fd_, F_UNLCK, kShmDeadManSwitchByte, 1);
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
