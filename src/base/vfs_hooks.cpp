#include "base/vfs_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "base/file_identity.h"
#include "base/file_locks.h"
#include "base/fork.h"
#include "base/kept_descriptors.h"
#include "sqlite3.h"

namespace tarnel::base {

namespace {

bool is_shm_lock(const struct flock& lock) {
  return lock.l_whence == SEEK_SET && lock.l_start >= kShmLocksFirst && lock.l_len >= 1 &&
         lock.l_start + lock.l_len <= kShmLocksEnd;
}

// The database file's locks: the pending and reserved bytes and the shared range, and the unlock
// of the whole file with which SQLite lets go of its last one.
bool is_database_lock(const struct flock& lock) {
  if (lock.l_whence != SEEK_SET) return false;
  if (lock.l_type == F_UNLCK && lock.l_start == 0 && lock.l_len == 0) return true;
  return lock.l_start >= kPendingByte && lock.l_len >= 1 &&
         lock.l_start + lock.l_len <= kSharedRangeStart + kSharedRangeLength;
}

// `op` (F_SETLK, F_SETLKW or F_GETLK) as an open-file-description lock on `fd`.
int described_fcntl(int fd, int op, struct flock* lock) {
  struct flock described = *lock;
  described.l_pid = 0;  // required for open-file-description locks; SQLite leaves it unset
  const int described_op = op == F_SETLK    ? F_OFD_SETLK
                           : op == F_SETLKW ? F_OFD_SETLKW
                                            : F_OFD_GETLK;
  const int rc = fcntl(fd, described_op, &described);
  if (rc == 0 && op == F_GETLK) *lock = described;
  return rc;
}

// SQLite's fcntl. It passes a struct flock with the lock operations and an int with every other
// one it uses (F_GETFD, F_SETFD).
int sqlite_fcntl(int fd, int op, ...) {
  va_list args;
  va_start(args, op);
  if (op != F_SETLK && op != F_SETLKW && op != F_GETLK) {
    int arg = va_arg(args, int);
    va_end(args);
    return fcntl(fd, op, arg);
  }
  auto* lock = va_arg(args, struct flock*);
  va_end(args);
  if (is_shm_lock(*lock)) {
    const int rc = described_fcntl(fd, op, lock);
    if (rc == 0 && op != F_GETLK && lock->l_start == kShmDeadManSwitch && lock->l_type != F_UNLCK) {
      // Every -shm descriptor takes the switch once when SQLite opens it, before any other lock.
      blank_in_forked_child(fd);
    }
    return rc;
  }
  if (!is_database_lock(*lock)) return fcntl(fd, op, lock);
  // SQLite keeps the state of its locks on a database file for all of its connections to it
  // together, and takes each through whichever connection's descriptor asks: as record locks,
  // which are the process's, that works. Taken instead through one description per file, they
  // stay the locks of all of this SQLite's connections, while its unlocks and closes no longer
  // touch the record locks of another SQLite copy in the process, and they conflict with that
  // copy's as another process's would (a last close then leaves the WAL to the other copy).
  const bool unlock = lock->l_type == F_UNLCK;
  const int ld = database_lock_descriptor(fd, op != F_GETLK && !unlock);
  if (ld < 0) {
    // Nothing held through a lock descriptor: a test sees this SQLite's locks nowhere else. When
    // none could be opened, the locks stay record locks.
    return op == F_GETLK ? described_fcntl(fd, op, lock) : fcntl(fd, op, lock);
  }
  const int rc = described_fcntl(ld, op, lock);
  if (rc == 0 && unlock && lock->l_start == 0 && lock->l_len == 0)
    release_database_lock_descriptor(fd);
  return rc;
}

// SQLite's open and close. Closing one of its descriptors of a database or -shm file would drop
// the record locks of another SQLite copy in the process; a blanked descriptor must not be
// blanked once its number may belong to another file.
int sqlite_open(const char* path, int flags, int mode) {
  return open_taking_kept(path, flags, static_cast<mode_t>(mode));
}

int sqlite_close(int fd) {
  return close_sparing_record_locks(fd);
}

// SQLite's unix layer keeps one record per file in the process, found by the device and inode
// numbers that its stat and fstat report: the file's locks as this process holds them, and the
// -shm descriptor and mappings that all of the file's connections share. A forked child inherits
// these records of its parent's open files, with a -shm descriptor pointed at /dev/null and
// anonymous memory for the mappings (see fork.h), and lock counts for record locks it does not
// hold. A fresh open of such a file must not join that record, or it would work on an index that
// no other process sees and lose its writes to them. So the device number SQLite sees carries
// the fork generation in bits that a real one never uses (Linux numbers devices in 32 bits): the
// records made before a fork stay, unused, and each later open makes its own.
void set_apart_from_inherited_records(struct stat* st) {
  st->st_dev ^= static_cast<dev_t>(fork_generation()) << 32;
}

int generation_stat(const char* path, struct stat* st) {
  const int rc = ::stat(path, st);
  if (rc == 0) set_apart_from_inherited_records(st);
  return rc;
}

int generation_fstat(int fd, struct stat* st) {
  const int rc = ::fstat(fd, st);
  if (rc == 0) set_apart_from_inherited_records(st);
  return rc;
}

// SQLite's descriptor of the -shm file that `shm_fd` refers to, or -1.
int sqlite_descriptor_of(int shm_fd) {
  for (int fd : blanked_in_forked_child()) {
    if (same_file(identity_of(fd), identity_of(shm_fd))) return fd;
  }
  return -1;
}

bool lock_dead_man_switch(int fd, short type) {
  return set_ofd_lock(fd, type, kShmDeadManSwitch, 1) == 0;
}

}  // namespace

int claim_shm_alone(int shm_fd) {
  const int fd = sqlite_descriptor_of(shm_fd);
  return fd >= 0 && lock_dead_man_switch(fd, F_WRLCK) ? fd : -1;
}

void return_shm_claim(int claimed_fd, int shm_fd) {
  if (claimed_fd >= 0 && sqlite_descriptor_of(shm_fd) == claimed_fd)
    (void)lock_dead_man_switch(claimed_fd, F_RDLCK);
}

bool install_unix_vfs_hooks() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
  const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(&sqlite_open)},
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&sqlite_close)},
      {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&generation_stat)},
      {"fstat", reinterpret_cast<sqlite3_syscall_ptr>(&generation_fstat)},
      {"mmap", reinterpret_cast<sqlite3_syscall_ptr>(&fork_aware_mmap)},
      {"munmap", reinterpret_cast<sqlite3_syscall_ptr>(&fork_aware_munmap)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&sqlite_fcntl)},
  };
  for (const auto& [name, call] : calls) {
    if (vfs->xSetSystemCall(vfs, name, call) != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace tarnel::base
