// The unsigned-to-signed 64-bit conversions at the edges of the signed range.
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarnel::base {
namespace {

TEST(NumericTest, UnsignedToSignedAtTheEdges) {
  // kMax is INT64_MAX written as unsigned, so kMax + 1 is the first input that does not fit:
  // saturating_i64 clamps it and UINT64_MAX to INT64_MAX, while checked_i64 returns nullopt for
  // both.
  constexpr uint64_t kMax = 9223372036854775807ull;
  struct Case {
    uint64_t in;
    int64_t saturated;
    std::optional<int64_t> checked;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {kMax - 1, INT64_C(9223372036854775806), INT64_C(9223372036854775806)},
      {kMax, INT64_C(9223372036854775807), INT64_C(9223372036854775807)},
      {kMax + 1, INT64_C(9223372036854775807), std::nullopt},
      {UINT64_MAX, INT64_C(9223372036854775807), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_i64(c.in), c.saturated) << c.in;
    EXPECT_EQ(checked_i64(c.in), c.checked) << c.in;
  }
  // This compiles only if saturating_i64 is constexpr, so the clamp at UINT64_MAX is also checked
  // at compile time.
  static_assert(saturating_i64(UINT64_MAX) == INT64_MAX);
}

}  // namespace
}  // namespace tarnel::base
