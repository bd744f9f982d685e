#include "base/fork.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "base/file_locks.h"
#include "base/mutex.h"

namespace tarnel::base {

namespace {

// A descriptor left open because closing it would have dropped the process's record locks.
struct Kept {
  int fd;
  FileIdentity file;
  int access;  // O_RDONLY, O_WRONLY or O_RDWR
};

struct ForkState {
  std::atomic<uint64_t> generation{0};
  // Held by the forking thread from just before fork to just after it, so the child never
  // inherits it locked by a thread it does not have.
  Mutex mu;
  std::vector<int> descriptors TARNEL_GUARDED_BY(mu);
  std::vector<int> blanked TARNEL_GUARDED_BY(mu);
  std::vector<std::pair<void*, size_t>> blanked_mappings TARNEL_GUARDED_BY(mu);
  std::vector<Kept> kept TARNEL_GUARDED_BY(mu);
  std::vector<std::pair<FileIdentity, int>> lock_descriptors TARNEL_GUARDED_BY(mu);
};

ForkState& state();

// The fork handlers hold `mu` from one handler to the next, which the lock checker cannot follow.
void before_fork() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  state().mu.lock();
}

void after_fork_in_parent() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  state().mu.unlock();
}

// Runs in the child with only the forking thread: closing descriptors is safe here.
void after_fork_in_child() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  ForkState& s = state();
  s.generation.fetch_add(1, std::memory_order_relaxed);
  for (int fd : s.descriptors) close(fd);
  s.descriptors.clear();
  for (const Kept& k : s.kept) close(k.fd);
  s.kept.clear();
  for (const auto& [file, fd] : s.lock_descriptors) close(fd);
  s.lock_descriptors.clear();
  if (!s.blanked.empty()) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : s.blanked) {
      // Without /dev/null, closing still lets go of the description.
      if (null_fd < 0 || dup3(null_fd, fd, O_CLOEXEC) < 0) close(fd);
    }
    if (null_fd >= 0) close(null_fd);
    s.blanked.clear();
  }
  for (auto [addr, length] : s.blanked_mappings) {
    // Should the address range not take anonymous memory, leaving it unmapped still lets go.
    if (mmap(addr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == MAP_FAILED) {
      munmap(addr, length);
    }
  }
  s.blanked_mappings.clear();
  s.mu.unlock();
}

ForkState& state() {
  // Never destroyed: a fork may happen while the process exits.
  static ForkState* s = [] {
    auto* created = new ForkState;
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return created;
  }();
  return *s;
}

// open(2), or a kept descriptor of the same file and access mode.
int open_or_take_kept(ForkState& s, const char* path, int flags, mode_t mode)
    TARNEL_REQUIRES(s.mu) {
  if (!s.kept.empty() && (flags & (O_EXCL | O_TRUNC)) == 0) {
    struct stat st{};
    const int found = (flags & O_NOFOLLOW) != 0 ? ::lstat(path, &st) : ::stat(path, &st);
    const FileIdentity file{st.st_dev, st.st_ino};
    const auto it = std::find_if(s.kept.begin(), s.kept.end(), [&](const Kept& k) {
      return found == 0 && k.file == file && k.access == (flags & O_ACCMODE);
    });
    if (it != s.kept.end()) {
      const int fd = it->fd;
      s.kept.erase(it);
      return fd;
    }
  }
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void unregister(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  std::erase(s.descriptors, fd);
  std::erase(s.blanked, fd);
}

int close_sparing(ForkState& s, int fd) TARNEL_REQUIRES(s.mu) {
  unregister(s, fd);
  // Read at most once, and only when some lock lies on a file in question.
  std::optional<std::optional<std::vector<ino_t>>> locked;
  const auto record_locked = [&](int d, ino_t inode) {
    if (!may_carry_record_locks_of_this_process(d)) return false;
    if (!locked) locked = inodes_with_record_locks_of_this_process();
    // Without the table, close as SQLite itself would.
    return *locked && std::find((*locked)->begin(), (*locked)->end(), inode) != (*locked)->end();
  };
  int rc = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
      record_locked(fd, st.st_ino)) {
    (void)set_ofd_lock(fd, F_UNLCK, 0, 0);
    (void)flock(fd, LOCK_UN);
    const int flags = fcntl(fd, F_GETFL);
    s.kept.push_back({fd, FileIdentity{st.st_dev, st.st_ino}, flags < 0 ? -1 : flags & O_ACCMODE});
  } else {
    rc = ::close(fd);
  }
  std::erase_if(s.kept, [&](const Kept& k) {
    if (k.fd == fd || record_locked(k.fd, k.file.inode)) return false;
    ::close(k.fd);
    return true;
  });
  return rc;
}

}  // namespace

uint64_t fork_generation() {
  return state().generation.load(std::memory_order_relaxed);
}

int open_closed_in_forked_child(const std::string& path, int flags, mode_t mode) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  const int fd = open_or_take_kept(s, path.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) s.descriptors.push_back(fd);
  return fd;
}

int open_taking_kept(const char* path, int flags, mode_t mode) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  return open_or_take_kept(s, path, flags, mode);
}

int close_sparing_record_locks(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  return close_sparing(s, fd);
}

int database_lock_descriptor(int fd, bool make) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  const std::optional<FileIdentity> file = identity_of(fd);
  if (!file) return -1;
  for (const auto& [known, ld] : s.lock_descriptors)
    if (known == *file) return ld;
  if (!make) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  // Opened through the descriptor, not by a name, which may lead elsewhere by now. Read-write
  // whatever `fd` is: every later connection's locks go through it, and a write lock (the one
  // with which a last close folds the log) cannot be taken through a read-only description. Only
  // a file this process may not write gets `fd`'s own mode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int ld = open_or_take_kept(s, self.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (ld < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    ld = open_or_take_kept(s, self.c_str(), (flags & O_ACCMODE) | O_CLOEXEC, 0);
  if (ld < 0) return -1;
  if (!same_file(identity_of(ld), file)) {
    close_sparing(s, ld);
    return -1;
  }
  s.lock_descriptors.emplace_back(*file, ld);
  return ld;
}

void release_database_lock_descriptor(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  const std::optional<FileIdentity> file = identity_of(fd);
  const auto it = std::find_if(s.lock_descriptors.begin(), s.lock_descriptors.end(),
                               [&](const auto& entry) { return file && entry.first == *file; });
  if (it == s.lock_descriptors.end()) return;
  const int ld = it->second;
  s.lock_descriptors.erase(it);
  close_sparing(s, ld);
}

void blank_in_forked_child(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  if (std::find(s.blanked.begin(), s.blanked.end(), fd) == s.blanked.end()) s.blanked.push_back(fd);
}

std::vector<int> blanked_in_forked_child() {
  ForkState& s = state();
  MutexLock lock(s.mu);
  return s.blanked;
}

void* fork_aware_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  void* mapped = mmap(addr, length, prot, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_SHARED) != 0 &&
      std::find(s.blanked.begin(), s.blanked.end(), fd) != s.blanked.end()) {
    s.blanked_mappings.emplace_back(mapped, length);
  }
  return mapped;
}

int fork_aware_munmap(void* addr, size_t length) {
  ForkState& s = state();
  {
    MutexLock lock(s.mu);
    std::erase_if(s.blanked_mappings, [addr](const auto& m) { return m.first == addr; });
  }
  return munmap(addr, length);
}

}  // namespace tarnel::base
