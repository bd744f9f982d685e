/*
 * Checks identifier generation. format_ulid turns a millisecond time and ten bytes into 26
 * Crockford characters, and new_id yields distinct ids stamped with the current time.
 * format_row_id and new_row_id build 42-character hex ids whose last part is a process-wide
 * counter that advances by one per call across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/ids.h"

namespace tarnel::engine {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reads the time back from the first 10 characters at 5 bits each. For example, "7ZZZZZZZZZ" gives
// 3 bits from the 7, then 45 ones, which is 0xFFFFFFFFFFFF.
uint64_t decode_ulid_millis(const std::string& id) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) v = (v << 5) | kCrockford.find(id[i]);
  return v;
}

uint64_t hex(const std::string& s) {
  return std::stoull(s, nullptr, 16);
}

uint64_t now_millis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The ten bytes fill the last 16 characters, so a single 1 in the last byte shows as the final
// "1".
TEST(IdsTest, UlidEncodingOfKnownValues) {
  const uint8_t zeros[10] = {};
  const uint8_t ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(format_ulid(0, zeros), "00000000000000000000000000");
  EXPECT_EQ(format_ulid(0xFFFFFFFFFFFFull, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(format_ulid(1469918176385ull, one), "01ARYZ6S410000000000000001");
}

TEST(IdsTest, NewIdIsACurrentUlid) {
  uint64_t before = now_millis();
  std::string a = new_id();
  std::string b = new_id();
  uint64_t after = now_millis();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(kCrockford), std::string::npos) << id;
    // Bounded by clock readings taken before and after both calls, so the check holds however long
    // the calls take.
    EXPECT_GE(decode_ulid_millis(id), before);
    EXPECT_LE(decode_ulid_millis(id), after);
  }
  EXPECT_NE(a, b);
}

// The layout is 16 hex digits, a dash, 8 digits, a dash, then 16 digits, putting the dashes at 16
// and 25. The first part must be within 5 of the current seconds, and the middle part at most
// 999999999.
TEST(IdsTest, RowIdFormat) {
  EXPECT_EQ(format_row_id(0, 0, 0), "0000000000000000-00000000-0000000000000000");
  EXPECT_EQ(format_row_id(0x6560f2a1, 999999999, 0xffffffffffffffffull),
            "000000006560f2a1-3b9ac9ff-ffffffffffffffff");
  std::string id = new_row_id();
  ASSERT_EQ(id.size(), 42u);
  EXPECT_EQ(id[16], '-');
  EXPECT_EQ(id[25], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_LE(hex(id.substr(17, 8)), 999999999u);
  EXPECT_NEAR(static_cast<double>(hex(id.substr(0, 16))), static_cast<double>(now_millis() / 1000),
              5.0);
}

// Counters taken concurrently from several threads are all distinct and contiguous.
TEST(IdsTest, RowIdCounterAdvancesByOneAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      // substr(26) is the 16-digit counter after the second dash.
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(hex(new_row_id().substr(26)));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& v : seen) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, the 2000 values have no gaps or repeats: each one equals the smallest value
  // plus its index.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[0] + i);
}

// The counter is process-wide and starts at 0, so the check runs in a freshly started process.
TEST(IdsDeathTest, FirstRowIdOfAProcessEndsInSixteenZeros) {
  // Runs the child by re-executing the binary, so it starts with the counter still at 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool first_ok = new_row_id().substr(26) == "0000000000000000";
        bool second_ok = new_row_id().substr(26) == "0000000000000001";
        std::exit(first_ok && second_ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::engine
