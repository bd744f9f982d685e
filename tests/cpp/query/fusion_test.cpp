/*
 * Checks that fusion::partition_search_filters collects the filter steps that follow the first
 * search step and splits them into fusable and residual lists, each in the order the steps appear.
 * A filter placed before the search step is never collected. A traversal between filters does not
 * stop the collection. When there is no search step at all, both lists come back empty.
 */
#include "query/fusion.h"

#include <gtest/gtest.h>

#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;

// The same interleaving runs once for each kind of search step, so the split cannot depend on
// which search drives the query.
TEST(FusionTest, PartitionByKindFromFirstSearchStep) {
  const Predicate before = P::KindEq{"before"};
  const std::vector<Predicate> fusable = {P::LogicalIdEq{"a"},
                                          P::KindEq{"b"},
                                          P::SourceRefEq{"c"},
                                          P::ContentRefNotNull{},
                                          P::ContentRefEq{"d"},
                                          P::JsonPathFusedEq{"$.e", "e"},
                                          P::JsonPathFusedTimestampCmp{"$.f", ComparisonOp::Gt, 1},
                                          P::JsonPathFusedBoolEq{"$.g", true},
                                          P::JsonPathFusedIn{"$.h", {"h"}}};
  const std::vector<Predicate> residual = {
      P::JsonPathEq{"$.i", ScalarValue::text("i")},
      P::JsonPathCompare{"$.j", ComparisonOp::Lt, ScalarValue::integer(2)},
      P::EdgePropertyEq{"$.k", ScalarValue::boolean(false)},
      P::EdgePropertyCompare{"$.l", ComparisonOp::Gte, ScalarValue::integer(3)},
      P::JsonPathIn{"$.m", {ScalarValue::text("m")}}};

  // Interleave fusable and residual filters after the search step, with a traversal in between.
  for (const QueryStep& search_step :
       {search("q", 1), vector_search("[1]", 1), semantic_search("s", 1),
        raw_vector_search({1.0f}, 1), text_search("t", 1)}) {
    // The kind filter comes before the search step, so it must show up in neither list; the
    // exact-equality checks below would fail if it leaked in.
    std::vector<QueryStep> steps = {before, search_step};
    for (size_t i = 0; i < std::max(fusable.size(), residual.size()); ++i) {
      // The traversal goes in at i == 2, after two filter pairs, yet the expected lists still hold
      // all nine fusable and five residual filters.
      if (i == 2) steps.push_back(traverse(TraverseDirection::Out, "l", 1));
      if (i < fusable.size()) steps.push_back(fusable[i]);
      if (i < residual.size()) steps.push_back(residual[i]);
    }
    // The fusable and residual filters are pushed alternately into one step list, so equality here
    // also proves that each list keeps its own relative order.
    const fusion::PartitionedFilters p = fusion::partition_search_filters(steps);
    EXPECT_EQ(p.fusable, fusable);
    EXPECT_EQ(p.residual, residual);
  }
}

// Filters that would be residual after a search step, here a kind filter and a JSON comparison,
// are dropped entirely when no search step precedes them.
TEST(FusionTest, NoSearchStepMeansNoFilters) {
  const fusion::PartitionedFilters p =
      fusion::partition_search_filters({P::KindEq{"a"}, traverse(TraverseDirection::In, "l", 1),
                                        P::JsonPathEq{"$.a", ScalarValue::integer(1)}});
  EXPECT_TRUE(p.fusable.empty());
  EXPECT_TRUE(p.residual.empty());
}

}  // namespace
}  // namespace tarnel::query
