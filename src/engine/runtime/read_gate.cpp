#include "engine/runtime/read_gate.h"

namespace tarnel::engine {

using Clock = std::chrono::steady_clock;

void ReadGate::enter() {
  base::MutexLock lock(mu_);
  if (shut_) {
    ++waiting_;
    while (shut_) {
      if (!opened_.wait_until(lock, hold_until_)) break;  // shut too long: go ahead
    }
    --waiting_;
  }
  ++in_flight_;
}

void ReadGate::leave() {
  bool last = false;
  {
    base::MutexLock lock(mu_);
    --in_flight_;
    last = shut_ && in_flight_ == 0;
  }
  if (last) drained_.notify_all();
}

bool ReadGate::shut_and_drain(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  shut_ = true;
  const auto deadline = Clock::now() + timeout;
  hold_until_ = deadline + max_read_wait_;
  drain_wait_ = timeout;
  while (in_flight_ > 0) {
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

}  // namespace tarnel::engine
