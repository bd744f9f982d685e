#include "base/fork.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tarnel::base {

namespace {

struct ForkState {
  std::atomic<uint64_t> generation{0};
  // Held by the forking thread from just before fork to just after it, so the child never
  // inherits it locked by a thread it does not have.
  Mutex mu;
  std::vector<int> descriptors TARNEL_GUARDED_BY(mu);
  std::vector<int> blanked TARNEL_GUARDED_BY(mu);
  std::vector<std::pair<void*, size_t>> blanked_mappings TARNEL_GUARDED_BY(mu);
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

}  // namespace

uint64_t fork_generation() {
  return state().generation.load(std::memory_order_relaxed);
}

void close_in_forked_child(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  s.descriptors.push_back(fd);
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

void forget_in_forked_child(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  s.descriptors.erase(std::remove(s.descriptors.begin(), s.descriptors.end(), fd),
                      s.descriptors.end());
  s.blanked.erase(std::remove(s.blanked.begin(), s.blanked.end(), fd), s.blanked.end());
}

void* map_blanked_in_forked_child(void* addr, size_t length, int prot, int flags, int fd,
                                  off_t offset) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  void* mapped = mmap(addr, length, prot, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_SHARED) != 0 &&
      std::find(s.blanked.begin(), s.blanked.end(), fd) != s.blanked.end()) {
    s.blanked_mappings.emplace_back(mapped, length);
  }
  return mapped;
}

int unmap_blanked_in_forked_child(void* addr, size_t length) {
  ForkState& s = state();
  {
    MutexLock lock(s.mu);
    std::erase_if(s.blanked_mappings, [addr](const auto& m) { return m.first == addr; });
  }
  return munmap(addr, length);
}

}  // namespace tarnel::base
