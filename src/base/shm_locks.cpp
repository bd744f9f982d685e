#include "base/shm_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "base/file_identity.h"
#include "base/fork.h"
#include "sqlite3.h"

namespace tarnel::base {

namespace {

// SQLite's unix layout of the WAL index's locks: bytes 120 to 127 are the write, checkpoint and
// recovery locks and the readers' marks, byte 128 is the dead man switch. The database file's
// locks lie at 0x40000000 and above, and SQLite locks no other file, so a lock's range alone
// tells a -shm lock.
constexpr off_t kShmLocksFirst = 120;
constexpr off_t kShmDeadManSwitch = 128;
constexpr off_t kShmLocksEnd = kShmDeadManSwitch + 1;

bool is_shm_lock(const struct flock& lock) {
  return lock.l_whence == SEEK_SET && lock.l_start >= kShmLocksFirst && lock.l_len >= 1 &&
         lock.l_start + lock.l_len <= kShmLocksEnd;
}

// SQLite's fcntl. It passes a struct flock with the lock operations and an int with every other
// one it uses (F_GETFD, F_SETFD).
int shm_aware_fcntl(int fd, int op, ...) {
  va_list args;
  va_start(args, op);
  if (op != F_SETLK && op != F_SETLKW && op != F_GETLK) {
    int arg = va_arg(args, int);
    va_end(args);
    return fcntl(fd, op, arg);
  }
  auto* lock = va_arg(args, struct flock*);
  va_end(args);
  if (!is_shm_lock(*lock)) return fcntl(fd, op, lock);

  struct flock described = *lock;
  described.l_pid = 0;  // required for open-file-description locks; SQLite leaves it unset
  const int described_op = op == F_SETLK    ? F_OFD_SETLK
                           : op == F_SETLKW ? F_OFD_SETLKW
                                            : F_OFD_GETLK;
  int rc = fcntl(fd, described_op, &described);
  if (rc != 0) return rc;
  if (op == F_GETLK) {
    *lock = described;
  } else if (lock->l_start == kShmDeadManSwitch && lock->l_type != F_UNLCK) {
    // Every -shm descriptor takes the switch once when SQLite opens it, before any other lock.
    blank_in_forked_child(fd);
  }
  return 0;
}

// SQLite's close: a descriptor that a forked child would blank must not be blanked once its
// number may belong to another file.
int forgetting_close(int fd) {
  forget_in_forked_child(fd);
  return close(fd);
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
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShmDeadManSwitch;
  lock.l_len = 1;
  lock.l_pid = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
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

bool take_shm_locks_per_description() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
  const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&forgetting_close)},
      {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&generation_stat)},
      {"fstat", reinterpret_cast<sqlite3_syscall_ptr>(&generation_fstat)},
      {"mmap", reinterpret_cast<sqlite3_syscall_ptr>(&map_blanked_in_forked_child)},
      {"munmap", reinterpret_cast<sqlite3_syscall_ptr>(&unmap_blanked_in_forked_child)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&shm_aware_fcntl)},
  };
  for (const auto& [name, call] : calls) {
    if (vfs->xSetSystemCall(vfs, name, call) != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace tarnel::base
