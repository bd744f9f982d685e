// The property FTS rebuild's batch sizing.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/text/property_fts_rebuild.h"

namespace tarnel::engine {
namespace {

TEST(RebuildBatchSize, FollowsTheMeasuredRateWithinBounds) {
  struct Case {
    uint64_t batch, ms, next;
  } cases[] = {{5000, 0, 5000}, {5000, 2, 50000}, {5000, 100000, 100}, {5000, 500, 10000}};
  for (const auto& c : cases) EXPECT_EQ(next_rebuild_batch_size(c.batch, c.ms), c.next) << c.ms;
}

}  // namespace
}  // namespace tarnel::engine
