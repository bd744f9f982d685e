#include "base/kept_descriptors.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "base/file_locks.h"
#include "base/fork_state.h"
#include "base/mutex.h"

namespace tarnel::base {

namespace {

using detail::ForkState;
using detail::Kept;
using detail::Opened;

int access_of(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : flags & O_ACCMODE;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void remember(ForkState& s, int fd, std::string name) TARNEL_REQUIRES(s.mu) {
  std::erase_if(s.opened, [fd](const Opened& o) { return o.fd == fd; });
  s.opened.push_back({fd, identity_of(fd), std::move(name)});
}

// Forgets `fd` as opened here; returns the name it was opened by.
std::string forget(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  std::string name;
  std::erase_if(s.opened, [&](Opened& o) {
    if (o.fd != fd) return false;
    name = std::move(o.name);
    return true;
  });
  return name;
}

std::string name_of(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  for (const Opened& o : s.opened)
    if (o.fd == fd) return o.name;
  return {};
}

// A kept descriptor of `file` open for `access`, taken out of the pool and known as opened here
// again; -1 when there is none.
int take_kept(ForkState& s, const FileIdentity& file, int access) TARNEL_REQUIRES(s.mu) {
  const auto it = std::find_if(s.kept.begin(), s.kept.end(),
                               [&](const Kept& k) { return k.file == file && k.access == access; });
  if (it == s.kept.end()) return -1;
  const int fd = it->fd;
  std::string name = std::move(it->name);
  s.kept.erase(it);
  remember(s, fd, std::move(name));
  return fd;
}

// open(2), or a kept descriptor of the same file and access mode.
int open_or_take_kept(ForkState& s, const char* path, int flags, mode_t mode)
    TARNEL_REQUIRES(s.mu) {
  int fd = -1;
  if (!s.kept.empty() && (flags & (O_EXCL | O_TRUNC)) == 0) {
    struct stat st{};
    const int found = (flags & O_NOFOLLOW) != 0 ? ::lstat(path, &st) : ::stat(path, &st);
    if (found == 0) fd = take_kept(s, FileIdentity{st.st_dev, st.st_ino}, flags & O_ACCMODE);
  }
  if (fd < 0) {
    fd = open_retrying(path, flags, mode);
    if (fd >= 0) remember(s, fd, path);
  }
  return fd;
}

void unregister(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  std::erase(s.descriptors, fd);
  std::erase(s.blanked, fd);
}

bool opened_here(const ForkState& s, const FileIdentity& file) TARNEL_REQUIRES(s.mu) {
  return std::any_of(s.opened.begin(), s.opened.end(),
                     [&](const Opened& o) { return o.file == file; });
}

// The file open as `fd`, when a descriptor of it is worth keeping for the record locks that
// another SQLite copy may hold on it: a regular file that still has a name, or that this process
// still has open through here. A file with no name left (SQLite removes the -wal and -shm at its
// last close, and the next open makes new ones) can never be opened again, so no new user can
// meet a lock on it, and nothing would ever take such a descriptor back. A removed file still open
// through here keeps its descriptors until the last of those closes, as a named one does.
std::optional<FileIdentity> worth_keeping(const ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileIdentity file{st.st_dev, st.st_ino};
  if (st.st_nlink == 0 && !opened_here(s, file)) return std::nullopt;
  return file;
}

// Closing a descriptor of a file drops every record lock that the process holds on it, those of
// another SQLite copy in the process (Python's sqlite3) among them, and nothing tells for certain
// whether that copy holds any, short of a lock that excludes them all. So a descriptor of a
// regular file is kept open, unused and holding nothing, and closed only once such a lock is
// held or the file has no name left (see close_kept_that_no_one_locks); an open of the same file
// takes it back meanwhile. Returns close's result, 0 when kept.
int keep_or_close(ForkState& s, int fd, std::string name) TARNEL_REQUIRES(s.mu) {
  const std::optional<FileIdentity> file = worth_keeping(s, fd);
  if (!file) return ::close(fd);
  s.kept.push_back({fd, *file, access_of(fd), std::move(name)});
  return 0;
}

// Whether the kernel itself keeps the locks of files on the file system of `fd`, so that its
// open-file-description locks conflict with this process's record locks as documented. A file
// system that serves locks itself (a network or user-space one) may not.
bool locks_kept_by_this_kernel(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

// A new description of the file open as `fd`, open for `access`: through /proc/self/fd, else by
// the name it was opened by, never following a link there, and only when that name still leads to
// the file: a descriptor of another file, opened only to find that out, could not be closed again
// without dropping the record locks that another SQLite copy may hold on that file. -1 when
// neither leads to that file. (Should the name come to lead elsewhere between the look and the
// open, the descriptor of the other file is kept, as any other.)
int reopen(ForkState& s, int fd, int access, const std::string& name) TARNEL_REQUIRES(s.mu) {
  const std::optional<FileIdentity> file = identity_of(fd);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int other = open_retrying(self.c_str(), access | O_CLOEXEC | O_NOCTTY, 0);
  if (other < 0 && !name.empty()) {
    struct stat st{};
    if (::lstat(name.c_str(), &st) != 0 || !same_file(FileIdentity{st.st_dev, st.st_ino}, file))
      return -1;
    other = open_retrying(name.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
  }
  if (other < 0) return -1;
  if (!same_file(identity_of(other), file)) {
    (void)keep_or_close(s, other, name);
    return -1;
  }
  return other;
}

// Closes the kept descriptors of each file on which nobody holds any lock, in a way that no lock
// can be taken in between: a new description of the file, made while no fork can copy it,
// write-locks the whole file, which succeeds only when no lock lies on it (this process's record
// locks included), and keeps any from being taken until it closes, last. When that cannot be
// done (the file is in use, the kernel does not keep its locks, the file cannot be opened for
// writing again), the descriptors stay. A file that this process still has open through here is
// left for the close of its last such descriptor: its users would find it locked meanwhile.
// First, though, every kept descriptor of a file that has lost its last name since it was kept
// closes: the files kept open are then only ever those that can still be opened by name, each
// with at most as many descriptors as it had open at once.
void close_kept_that_no_one_locks(ForkState& s) TARNEL_REQUIRES(s.mu) {
  for (auto it = s.kept.begin(); it != s.kept.end();) {
    if (worth_keeping(s, it->fd)) {
      ++it;
    } else {
      ::close(it->fd);
      it = s.kept.erase(it);
    }
  }
  std::vector<Kept> candidates;
  for (const Kept& k : s.kept) {
    const auto same = [&](const Kept& other) { return other.file == k.file; };
    if (std::none_of(candidates.begin(), candidates.end(), same) && !opened_here(s, k.file))
      candidates.push_back(k);
  }
  for (const Kept& k : candidates) {
    if (!locks_kept_by_this_kernel(k.fd) || may_carry_record_locks_of_this_process(k.fd)) continue;
    const int excluder = reopen(s, k.fd, O_RDWR, k.name);
    if (excluder < 0) continue;
    if (set_ofd_lock(excluder, F_WRLCK, 0, 0) != 0) {
      s.kept.push_back({excluder, k.file, O_RDWR, k.name});  // someone locked it just now
      continue;
    }
    std::erase_if(s.kept, [&](const Kept& other) {
      if (other.file != k.file) return false;
      ::close(other.fd);
      return true;
    });
    ::close(excluder);
  }
}

int close_sparing(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  unregister(s, fd);
  std::string name = forget(s, fd);
  // Its own locks go first, and explicitly: a forked child that has not yet closed its copy of
  // the description would otherwise hold them on until it does.
  (void)set_ofd_lock(fd, F_UNLCK, 0, 0);
  (void)flock(fd, LOCK_UN);
  const int rc = keep_or_close(s, fd, std::move(name));
  close_kept_that_no_one_locks(s);
  return rc;
}

}  // namespace

int open_closed_in_forked_child(const std::string& path, int flags, mode_t mode) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  const int fd = open_or_take_kept(s, path.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) s.descriptors.push_back(fd);
  return fd;
}

int open_taking_kept(const char* path, int flags, mode_t mode) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  return open_or_take_kept(s, path, flags, mode);
}

int close_sparing_record_locks(int fd) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  return close_sparing(s, fd);
}

int database_lock_descriptor(int fd, bool make) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  const std::optional<FileIdentity> file = identity_of(fd);
  if (!file) return -1;
  for (const auto& [known, ld] : s.lock_descriptors)
    if (known == *file) return ld;
  if (!make) return -1;
  const int own = access_of(fd);
  if (own < 0) return -1;
  // Opened through the descriptor, not by a name, which may lead elsewhere by now. Read-write
  // whatever `fd` is: every later connection's locks go through it, and a write lock (the one
  // with which a last close folds the log) cannot be taken through a read-only description. Only
  // a file this process may not write gets `fd`'s own mode.
  const std::string name = name_of(s, fd);
  int ld = take_kept(s, *file, O_RDWR);
  if (ld < 0) {
    ld = reopen(s, fd, O_RDWR, name);
    if (ld < 0 && own != O_RDWR && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      ld = take_kept(s, *file, own);
      if (ld < 0) ld = reopen(s, fd, own, name);
    }
    if (ld < 0) return -1;
    remember(s, ld, name);
  }
  s.lock_descriptors.emplace_back(*file, ld);
  return ld;
}

void release_database_lock_descriptor(int fd) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  const std::optional<FileIdentity> file = identity_of(fd);
  const auto it = std::find_if(s.lock_descriptors.begin(), s.lock_descriptors.end(),
                               [&](const auto& entry) { return file && entry.first == *file; });
  if (it == s.lock_descriptors.end()) return;
  const int ld = it->second;
  s.lock_descriptors.erase(it);
  close_sparing(s, ld);
}

int descriptors_short_of(size_t count) {
  std::vector<int> taken;
  int error = 0;
  while (taken.size() < count) {
    const int fd = taken.empty() ? ::open("/", O_PATH | O_CLOEXEC)
                                 : ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      break;
    }
    taken.push_back(fd);
  }
  for (const int fd : taken) ::close(fd);  // directories: no record lock of anyone's is on them
  return error == EMFILE || error == ENFILE ? error : 0;
}

}  // namespace tarnel::base
