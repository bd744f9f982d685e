/*
 * Hands out turns in ticket order. take_until queues a ticket and waits on cv_ until no turn is
 * held and its ticket heads waiting_. release clears held_ and wakes every waiter to recheck.
 */
#include "base/turn_lock.h"

#include <algorithm>

namespace tarnel::base {

bool TurnLock::my_turn(uint64_t ticket) const {
  return !held_ && waiting_.front() == ticket;
}

std::optional<TurnLock::Turn> TurnLock::take_until(Clock::time_point deadline) {
  MutexLock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  while (!my_turn(ticket)) {
    // A timeout that comes just as the turn does still takes the turn.
    if (!cv_.wait_until(lock, deadline) && !my_turn(ticket)) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      cv_.notify_all();  // the one behind may now be first
      return std::nullopt;
    }
  }
  waiting_.pop_front();
  held_ = true;
  return Turn(this);
}

void TurnLock::release() {
  {
    MutexLock lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

size_t TurnLock::waiting_for_testing() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace tarnel::base
