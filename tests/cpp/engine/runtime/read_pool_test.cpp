/*
 * Checks that ReadMemos::get hands every thread the same object of a given type, and a separate
 * object for each other type: eight threads race on CountMemo, then OtherCountMemo is fetched
 * twice.
 */
#include "engine/runtime/read_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::engine {
namespace {

// Two memo types of the same layout: each must get an object of its own.
struct CountMemo {
  std::atomic<int> calls{0};
};
struct OtherCountMemo {
  std::atomic<int> calls{0};
};

TEST(ReadMemosTest, OneObjectPerTypeMadeOnceEvenWhenThreadsAskAtOnce) {
  ReadMemos memos;
  std::vector<std::thread> threads;
  std::vector<CountMemo*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&memos, &seen, i] {
      CountMemo& memo = memos.get<CountMemo>();
      memo.calls.fetch_add(1);
      seen[i] = &memo;
    });
  }
  for (auto& t : threads) t.join();
  // Each of the eight threads adds 1 to the counter, so the total is 8 only if every thread got
  // the same object and it was made just once.
  for (CountMemo* memo : seen) EXPECT_EQ(memo, seen.front());
  EXPECT_EQ(memos.get<CountMemo>().calls.load(), 8);

  OtherCountMemo& other = memos.get<OtherCountMemo>();
  EXPECT_NE(static_cast<void*>(&other), static_cast<void*>(seen.front()));
  EXPECT_EQ(other.calls.load(), 0);
  EXPECT_EQ(&memos.get<OtherCountMemo>(), &other);
}

}  // namespace
}  // namespace tarnel::engine
