#include "base/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

void forget_in_forked_child(int fd) {
  ForkState& s = state();
  MutexLock lock(s.mu);
  s.descriptors.erase(std::remove(s.descriptors.begin(), s.descriptors.end(), fd),
                      s.descriptors.end());
}

}  // namespace tarnel::base
