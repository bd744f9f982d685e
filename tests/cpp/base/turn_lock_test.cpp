#include "base/turn_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel::base {
namespace {

using Clock = TurnLock::Clock;

// Waits (boundedly, as a guard) until `n` threads are in line for a turn.
bool in_line(const TurnLock& turns, size_t n) {
  for (int i = 0; i < 30'000 && turns.waiting_for_testing() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return turns.waiting_for_testing() == n;
}

TEST(TurnLockTest, TurnsGoInArrivalOrderAndAGiveUpLeavesItsPlaceToTheNext) {
  TurnLock turns;
  std::optional<TurnLock::Turn> held = turns.take_until(Clock::now());
  ASSERT_TRUE(held.has_value());
  // Taken: a waiter whose deadline passes gives up; a passed deadline gets no free turn either.
  EXPECT_FALSE(turns.take_until(Clock::now() + std::chrono::milliseconds(5)).has_value());
  EXPECT_FALSE(turns.take_until(Clock::now()).has_value());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  const auto later = Clock::now() + std::chrono::minutes(5);
  Clock::time_point gave_up_at;
  for (int i = 0; i < 3; ++i) {
    // One at a time into the line, so arrival order is known; the second gives up at once.
    const auto deadline = i == 1 ? Clock::now() + std::chrono::milliseconds(50) : later;
    waiters.emplace_back([&, i, deadline] {
      auto turn = turns.take_until(deadline);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(turn ? i : -i);
      if (i == 1) gave_up_at = Clock::now();
    });
    if (i == 1) {
      // Not looked for in the line: it stays there only until its deadline, which may pass
      // before this thread looks (or before the waiter even starts, on a loaded machine). It
      // is behind the first waiter either way, and it comes back only once the deadline passed.
      waiters.back().join();  // gave up in the middle of the line
      EXPECT_GE(gave_up_at, deadline);
      ASSERT_TRUE(in_line(turns, 1));
    } else {
      ASSERT_TRUE(in_line(turns, i == 2 ? 2 : i + 1));
    }
  }
  held.reset();
  for (auto& t : waiters)
    if (t.joinable()) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2}));
  EXPECT_TRUE(turns.take_until(Clock::now()).has_value());  // free again
}

}  // namespace
}  // namespace tarnel::base
