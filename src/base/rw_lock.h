// A reader-writer lock that prefers writers and can be poisoned.
//
// glibc's shared mutex lets a steady stream of readers starve a writer, and it has no notion of
// a failure inside the lock. The engine lock needs both: `close` (the writer) must get in even
// while other threads keep calling, and a close that failed half way must leave the lock refusing
// every later caller instead of letting them reach a half-dropped engine.
#pragma once

#include <exception>

#include "base/mutex.h"

namespace tarnel::base {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits while a writer holds the lock or waits for it, then takes a shared hold. Returns false,
  // holding nothing, when the lock is poisoned.
  [[nodiscard]] bool lock_shared() TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    while (writer_active_ || writers_waiting_ > 0) readers_cv_.wait(g);
    if (poisoned_) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
  }

  // Waits until no one holds the lock, then takes it alone. While it waits, new shared holders
  // wait behind it. Returns false, holding nothing, when the lock is poisoned.
  [[nodiscard]] bool lock() TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    ++writers_waiting_;
    while (writer_active_ || readers_ > 0) writers_cv_.wait(g);
    --writers_waiting_;
    if (poisoned_) {
      wake_locked();
      return false;
    }
    writer_active_ = true;
    return true;
  }

  // Lets an exclusive hold go; with `poison` set the lock refuses every later holder.
  void unlock(bool poison = false) TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    writer_active_ = false;
    if (poison) poisoned_ = true;
    wake_locked();
  }

  // Takes a shared hold only if that needs no wait: false while a writer holds the lock or
  // waits for it, or when the lock is poisoned.
  [[nodiscard]] bool try_lock_shared() TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (writer_active_ || writers_waiting_ > 0 || poisoned_) return false;
    ++readers_;
    return true;
  }

  bool poisoned() const TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    return poisoned_;
  }

  // Whether some thread waits for an exclusive hold; for diagnostics and tests.
  bool writer_waiting() const TARNEL_EXCLUDES(mu_) {
    MutexLock g(mu_);
    return writers_waiting_ > 0;
  }

 private:
  // Waiting writers go first; readers only when none waits.
  void wake_locked() TARNEL_REQUIRES(mu_) {
    if (writers_waiting_ > 0) {
      writers_cv_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }

  mutable Mutex mu_;
  CondVar readers_cv_;
  CondVar writers_cv_;
  int readers_ TARNEL_GUARDED_BY(mu_) = 0;
  int writers_waiting_ TARNEL_GUARDED_BY(mu_) = 0;
  bool writer_active_ TARNEL_GUARDED_BY(mu_) = false;
  bool poisoned_ TARNEL_GUARDED_BY(mu_) = false;
};

// A shared hold for the life of the guard; check held() first.
class ReadGuard {
 public:
  explicit ReadGuard(RwLock& lock) : lock_(lock), held_(lock.lock_shared()) {}
  ~ReadGuard() {
    if (held_) lock_.unlock_shared();
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  bool held() const { return held_; }

 private:
  RwLock& lock_;
  bool held_;
};

// An exclusive hold for the life of the guard; check held() first. The lock is poisoned when the
// guard is destroyed by an exception that was thrown while it was held.
class WriteGuard {
 public:
  explicit WriteGuard(RwLock& lock)
      : lock_(lock), held_(lock.lock()), exceptions_at_start_(std::uncaught_exceptions()) {}
  ~WriteGuard() {
    if (held_) lock_.unlock(std::uncaught_exceptions() > exceptions_at_start_);
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  bool held() const { return held_; }

 private:
  RwLock& lock_;
  bool held_;
  int exceptions_at_start_;
};

}  // namespace tarnel::base
