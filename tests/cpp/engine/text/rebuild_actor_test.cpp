/*
 * Checks how a RebuildClient hands requests to a shared RebuildQueue: what try_submit reports when
 * the queue has room, is full or is closed, its error once the shared shutdown flag is set, and
 * that the queue is closed only after the client has left scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/text/rebuild_actor.h"

namespace tarnel::engine {
namespace {

TEST(RebuildClientTest, TrySubmitNeverBlocksAndReportsWhatWasNotQueued) {
  auto queue = std::make_shared<RebuildQueue>(kRebuildQueueCapacity);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  RebuildClient client(queue, shutdown);

  for (size_t i = 0; i < kRebuildQueueCapacity; ++i) {
    auto queued = client.try_submit(RebuildRequest{"Doc", 1});
    ASSERT_TRUE(queued.ok());
    EXPECT_FALSE(*queued);  // false: queued
  }
  // One past capacity: try_submit returns at once with true, and the queue's size stays at its
  // capacity.
  auto full = client.try_submit(RebuildRequest{"Doc", 2});
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(*full);  // true: not queued, the poll will find the PENDING row
  EXPECT_EQ(queue->size(), kRebuildQueueCapacity);

  queue->close_and_drain();  // the rebuild thread has ended
  auto closed = client.try_submit(RebuildRequest{"Doc", 3});
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(*closed);

  // With the queue already closed, setting the shutdown flag turns the result from true into an
  // error.
  shutdown->store(true);
  auto late = client.try_submit(RebuildRequest{"Doc", 4});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "bridge error: engine is shutting down");
}

TEST(RebuildClientTest, ReleasingTheOnlyClientClosesTheQueue) {
  auto queue = std::make_shared<RebuildQueue>(kRebuildQueueCapacity);
  {
    RebuildClient client(queue, std::make_shared<std::atomic<bool>>(false));
    // After the move, the queue stays open; the check after the scope shows it closed once both
    // are gone.
    RebuildClient moved = std::move(client);
    EXPECT_FALSE(queue->closed());
  }
  EXPECT_TRUE(queue->closed());
}

}  // namespace
}  // namespace tarnel::engine
