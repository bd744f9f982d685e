#include "base/fork.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/fork_state.h"
#include "base/mutex.h"

namespace tarnel::base {

namespace {

using detail::ForkState;
using detail::Kept;
using detail::Opened;

// The fork handlers hold `mu` from one handler to the next, which the lock checker cannot follow.
void before_fork() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  detail::fork_state().mu.lock();
}

void after_fork_in_parent() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  detail::fork_state().mu.unlock();
}

// Runs in the child with only the forking thread: closing descriptors is safe here.
void after_fork_in_child() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  ForkState& s = detail::fork_state();
  s.generation.fetch_add(1, std::memory_order_relaxed);
  // Closed, not unlocked: the locks on these descriptions are the parent's.
  const auto forget_name = [&s](int fd) TARNEL_NO_THREAD_SAFETY_ANALYSIS {
    std::erase_if(s.opened, [fd](const Opened& o) { return o.fd == fd; });
  };
  for (int fd : s.descriptors) {
    close(fd);
    forget_name(fd);
  }
  s.descriptors.clear();
  for (const Kept& k : s.kept) close(k.fd);
  s.kept.clear();
  for (const auto& [file, fd] : s.lock_descriptors) {
    close(fd);
    forget_name(fd);
  }
  s.lock_descriptors.clear();
  if (!s.blanked.empty()) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : s.blanked) {
      // Without /dev/null, closing still lets go of the description.
      if (null_fd < 0 || dup3(null_fd, fd, O_CLOEXEC) < 0) close(fd);
      for (Opened& o : s.opened)
        if (o.fd == fd) o.file.reset();  // no longer that file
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

}  // namespace

namespace detail {

ForkState& fork_state() {
  // Never destroyed: a fork may happen while the process exits.
  static ForkState* s = [] {
    auto* created = new ForkState;
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return created;
  }();
  return *s;
}

}  // namespace detail

uint64_t fork_generation() {
  return detail::fork_state().generation.load(std::memory_order_relaxed);
}

void blank_in_forked_child(int fd) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  if (std::find(s.blanked.begin(), s.blanked.end(), fd) == s.blanked.end()) s.blanked.push_back(fd);
}

std::vector<int> blanked_in_forked_child() {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  return s.blanked;
}

void* fork_aware_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  ForkState& s = detail::fork_state();
  MutexLock lock(s.mu);
  void* mapped = mmap(addr, length, prot, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_SHARED) != 0 &&
      std::find(s.blanked.begin(), s.blanked.end(), fd) != s.blanked.end()) {
    s.blanked_mappings.emplace_back(mapped, length);
  }
  return mapped;
}

int fork_aware_munmap(void* addr, size_t length) {
  ForkState& s = detail::fork_state();
  {
    MutexLock lock(s.mu);
    std::erase_if(s.blanked_mappings, [addr](const auto& m) { return m.first == addr; });
  }
  return munmap(addr, length);
}

}  // namespace tarnel::base
