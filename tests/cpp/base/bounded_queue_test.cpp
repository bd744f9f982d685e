#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/bounded_queue.h"

namespace tarnel::base {
namespace {

TEST(BoundedQueueTest, TryPushRespectsCapacityAndCloseKeepsQueuedItems) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.try_push(1), QueueStatus::Ok);
  EXPECT_EQ(q.try_push(2), QueueStatus::Ok);
  EXPECT_EQ(q.try_push(3), QueueStatus::Full);
  q.close();
  EXPECT_EQ(q.try_push(4), QueueStatus::Closed);
  EXPECT_EQ(q.push(5), QueueStatus::Closed);
  // Items queued before the close are still delivered, in order; then the queue reports Closed.
  EXPECT_EQ(q.pop(), std::optional<int>(1));
  std::optional<int> out;
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(1), out), QueueStatus::Ok);
  EXPECT_EQ(out, std::optional<int>(2));
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(1), out), QueueStatus::Closed);
}

TEST(BoundedQueueTest, EmptyQueueTimesOutAndCloseWakesABlockedSender) {
  BoundedQueue<int> q(1);
  std::optional<int> out;
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(1), out), QueueStatus::TimedOut);

  ASSERT_EQ(q.push(1), QueueStatus::Ok);
  QueueStatus blocked = QueueStatus::Ok;
  std::thread sender([&] { blocked = q.push(2); });  // waits for room
  // Close only once the sender is waiting, so the close is what ends its wait (bounded as a guard).
  for (int i = 0; i < 30'000 && q.waiting_senders() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(q.waiting_senders(), 1u);
  q.close_and_drain();
  sender.join();
  EXPECT_EQ(blocked, QueueStatus::Closed);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.waiting_senders(), 0u);
}

}  // namespace
}  // namespace tarnel::base
