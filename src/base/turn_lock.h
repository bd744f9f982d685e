// A lock handed out in arrival order, with a bounded wait. Several threads of one engine write
// through their own SQLite connections, and SQLite's write lock has no queue: a connection that
// commits and begins again at once keeps it from one that polls. Taking a turn here before
// "BEGIN IMMEDIATE" and giving it back after the commit makes such transactions alternate.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace tarnel::base {

class TurnLock {
 public:
  using Clock = std::chrono::steady_clock;

  // A held turn; given back when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (lock_) lock_->release();
    }

   private:
    friend class TurnLock;
    explicit Turn(TurnLock* lock) : lock_(lock) {}
    TurnLock* lock_;
  };

  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // Waits until every thread that asked earlier has had its turn and given it back, then takes
  // the turn. Gives up at `deadline` (nullopt), leaving its place in the line to the next one;
  // a deadline already passed still gets a free turn.
  std::optional<Turn> take_until(Clock::time_point deadline) TARNEL_EXCLUDES(mu_);

  // For tests: threads waiting for a turn.
  size_t waiting_for_testing() const TARNEL_EXCLUDES(mu_);

 private:
  void release() TARNEL_EXCLUDES(mu_);
  bool my_turn(uint64_t ticket) const TARNEL_REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  bool held_ TARNEL_GUARDED_BY(mu_) = false;
  uint64_t next_ticket_ TARNEL_GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> waiting_ TARNEL_GUARDED_BY(mu_);  // tickets in arrival order
};

}  // namespace tarnel::base
