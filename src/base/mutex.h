// A mutex, its scoped hold and a condition variable, all three readable by the lock checker
// (base/thread_annotations.h): members guarded by a Mutex say so with TARNEL_GUARDED_BY, and
// Clang then checks every use. They add nothing at run time to the std types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tarnel::base {

class TARNEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TARNEL_ACQUIRE() { mu_.lock(); }
  void unlock() TARNEL_RELEASE() { mu_.unlock(); }
  // Takes the mutex only if that needs no wait; true when taken.
  [[nodiscard]] bool try_lock() TARNEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, or until unlock() lets it go early (the
// destructor then does nothing). CondVar waits on it.
class TARNEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TARNEL_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TARNEL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TARNEL_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waiting on a MutexLock's hold. The waits take no predicate: a predicate
// would run in a lambda, where the checker cannot see the held lock, so callers loop instead:
//   while (!ready_) cv_.wait(lock);
class CondVar {
 public:
  // Lets the hold go, waits for a notification (or a spurious wake-up), takes the hold again.
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }

  // As wait, but returns false once `deadline` has passed without a notification.
  template <typename Clock, typename Duration>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tarnel::base
