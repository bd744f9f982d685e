/*
 * Keeps a count of the reads in flight and a line of them in arrival order, both under one mutex.
 * Reads block on opened_ while the gate is shut, and the writer blocks on drained_ until the count
 * reaches zero. Each pass gets a rising number on entry, which mark_in_flight uses to tell old
 * reads from newer ones.
 */
#include "engine/runtime/read_gate.h"

namespace tarnel::engine {

void ReadGate::enter(ReadGatePass& pass) {
  base::MutexLock lock(mu_);
  if (shut_) {
    ++waiting_;
    while (shut_) {
      // hold_until_ is set once per shut, so a read arriving late at the gate still goes ahead at
      // the same moment as the earlier ones.
      if (!opened_.wait_until(lock, hold_until_)) break;  // shut too long: go ahead
    }
    --waiting_;
  }
  ++in_flight_;
  pass.number_ = next_number_++;
  pass.entered_ = Clock::now();
  pass.prev_ = last_;
  pass.next_ = nullptr;
  (last_ ? last_->next_ : first_) = &pass;
  last_ = &pass;
}

void ReadGate::leave(ReadGatePass& pass) {
  bool last = false;
  {
    base::MutexLock lock(mu_);
    (pass.prev_ ? pass.prev_->next_ : first_) = pass.next_;
    (pass.next_ ? pass.next_->prev_ : last_) = pass.prev_;
    --in_flight_;
    last = shut_ && in_flight_ == 0;
  }
  // The notify comes after unlocking, so the woken writer does not block again at once on mu_.
  if (last) drained_.notify_all();
}

void ReadGate::moved(ReadGatePass& from, ReadGatePass& to) {
  base::MutexLock lock(mu_);
  to.prev_ = from.prev_;
  to.next_ = from.next_;
  to.number_ = from.number_;
  to.entered_ = from.entered_;
  (to.prev_ ? to.prev_->next_ : first_) = &to;
  (to.next_ ? to.next_->prev_ : last_) = &to;
}

bool ReadGate::shut_and_drain(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  shut_ = true;
  ++shuts_;
  const auto deadline = Clock::now() + timeout;
  // With a 200 ms timeout and the default 1000 ms max_read_wait, held reads go ahead at most 1200
  // ms after the shut.
  hold_until_ = deadline + max_read_wait_;
  drain_wait_ = timeout;
  while (in_flight_ > 0) {
    // in_flight_ is checked again on timeout because the last read may have left right at the
    // deadline.
    if (!drained_.wait_until(lock, deadline) && in_flight_ > 0) return false;
  }
  return true;
}

void ReadGate::open() {
  {
    base::MutexLock lock(mu_);
    shut_ = false;
  }
  opened_.notify_all();
}

ReadGate::Clock::duration ReadGate::oldest_in_flight() const {
  base::MutexLock lock(mu_);
  return first_ ? Clock::now() - first_->entered_ : Clock::duration::zero();
}

void ReadGate::mark_in_flight() {
  base::MutexLock lock(mu_);
  // Every pass numbered below this has already entered, so the mark covers exactly the reads in
  // flight now.
  marked_below_ = next_number_;
}

// The line is in the order the reads came, so the first read in flight is the lowest numbered.
bool ReadGate::marked_in_flight() const {
  base::MutexLock lock(mu_);
  return first_ != nullptr && first_->number_ < marked_below_;
}

size_t ReadGate::in_flight() const {
  base::MutexLock lock(mu_);
  return in_flight_;
}

std::chrono::milliseconds ReadGate::drain_wait() const {
  base::MutexLock lock(mu_);
  return drain_wait_;
}

size_t ReadGate::waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

bool ReadGate::is_shut() const {
  base::MutexLock lock(mu_);
  return shut_;
}

uint64_t ReadGate::shuts() const {
  base::MutexLock lock(mu_);
  return shuts_;
}

}  // namespace tarnel::engine
