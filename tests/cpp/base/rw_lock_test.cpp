#include "base/rw_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tarnel::base {
namespace {

TEST(RwLockTest, ReadersShareAndWriterExcludes) {
  RwLock lock;
  ASSERT_TRUE(lock.lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// A waiting writer holds back new readers, so a stream of callers cannot starve `close`.
TEST(RwLockTest, WaitingWriterGoesBeforeNewReaders) {
  RwLock lock;
  ASSERT_TRUE(lock.lock_shared());
  bool writer_ran = false;
  std::thread writer([&] {
    WriteGuard g(lock);
    ASSERT_TRUE(g.held());
    writer_ran = true;
  });
  while (!lock.writer_waiting()) std::this_thread::yield();
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_ran);
  ReadGuard r(lock);
  EXPECT_TRUE(r.held());
}

// An exception that leaves a write guard poisons the lock for every later holder.
TEST(RwLockTest, ExceptionUnderWriteGuardPoisonsForGood) {
  RwLock lock;
  EXPECT_THROW(
      {
        WriteGuard g(lock);
        ASSERT_TRUE(g.held());
        throw std::runtime_error("drop failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  EXPECT_FALSE(ReadGuard(lock).held());
  EXPECT_FALSE(WriteGuard(lock).held());
  EXPECT_FALSE(lock.try_lock_shared());
  // A guard that ends normally does not poison.
  RwLock other;
  {
    WriteGuard g(other);
  }
  {
    ReadGuard r(other);
  }
  EXPECT_FALSE(other.poisoned());
}

}  // namespace
}  // namespace tarnel::base
