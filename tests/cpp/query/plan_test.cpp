/*
 * Checks that a query's shape signature names each structural part in order while leaving out
 * searched text and compared values, and that the shape hash equals base::fnv1a64 of that
 * signature. A table pins exact signatures, and fixed inputs pin the hash function itself. Pairs
 * of ASTs show that changing only values keeps the hash, while changing a limit, label, path,
 * direction, slot name or step order changes it.
 */
#include "query/plan.h"

#include <gtest/gtest.h>

#include "base/fnv1a.h"

#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;

TEST(ShapeSignatureTest, Table) {
  // Its KindEq in the fifth field leaves no mark on the expected Expand text; only the sixth
  // field, when set, adds its kind and path, as eq_slot and cmp_slot show.
  const ExpansionSlot plain_slot{"kids", TraverseDirection::In, "child",
                                 2,      P::KindEq{"ignored"},  std::nullopt};
  const ExpansionSlot eq_slot{"a",          TraverseDirection::Out,
                              "l",          1,
                              std::nullopt, P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}};
  const ExpansionSlot cmp_slot{
      "b",          TraverseDirection::Out,
      "l",          1,
      std::nullopt, P::EdgePropertyCompare{"$.w", ComparisonOp::Lte, ScalarValue::integer(1)}};
  // For an edge expansion the signature records only whether the edge filter (fifth field) and the
  // endpoint filter (sixth) are present, as edge_filter=true,endpoint_filter=false.
  const EdgeExpansionSlot edge_slot{
      "e",         TraverseDirection::In, "l", 4, P::EdgePropertyEq{"$.w", ScalarValue::integer(1)},
      std::nullopt};
  struct Case {
    QueryAst ast;
    std::string signature;
  };
  // Parts appear as Root, each step, each expansion slot, each edge expansion, then Limit when
  // set; a text query shows only its limit, a raw vector only its length (dim=384), and an In
  // filter only its item count (n=2, n=0).
  const std::vector<Case> cases = {
      {{"Doc", {}, {}, {}, std::nullopt}, "Root(Doc)"},
      {{"Doc",
        {text_search("anything", 10),
         P::JsonPathCompare{"$.year", ComparisonOp::Gte, ScalarValue::integer(2020)},
         traverse(TraverseDirection::Out, "cites", 2)},
        {},
        {},
        5},
       "Root(Doc)-Text(limit=10)-Filter(json_cmp:$.year:gte)-Traverse(direction=out,label=cites,"
       "depth=2)-Limit(5)"},
      {{"K",
        {search("q", 1), vector_search("[1]", 2), semantic_search("s", 3),
         raw_vector_search(std::vector<float>(384, 0.5f), 4)},
        {},
        {},
        std::nullopt},
       "Root(K)-Search(limit=1)-Vector(limit=2)-Semantic(limit=3)-RawVec(dim=384,limit=4)"},
      {{"K",
        {P::LogicalIdEq{"x"}, P::KindEq{"x"}, P::JsonPathEq{"$.a", ScalarValue::boolean(true)},
         P::SourceRefEq{"x"}, P::ContentRefNotNull{}, P::ContentRefEq{"x"},
         P::JsonPathFusedEq{"$.b", "x"}, P::JsonPathFusedTimestampCmp{"$.c", ComparisonOp::Lt, 1},
         P::JsonPathFusedBoolEq{"$.d", false}, P::EdgePropertyEq{"$.e", ScalarValue::text("x")},
         P::EdgePropertyCompare{"$.f", ComparisonOp::Gt, ScalarValue::integer(1)},
         P::JsonPathFusedIn{"$.g", {"x", "y"}}, P::JsonPathIn{"$.h", {}}},
        {},
        {},
        std::nullopt},
       "Root(K)-Filter(logical_id_eq)-Filter(kind_eq)-Filter(json_eq:$.a)-Filter(source_ref_eq)"
       "-Filter(content_ref_not_null)-Filter(content_ref_eq)-Filter(json_fused_eq:$.b)"
       "-Filter(json_fused_ts_cmp:$.c:lt)-Filter(json_fused_bool_eq:$.d)-Filter(edge_eq:$.e)-"
       "Filter(edge_cmp:$.f:gt)"
       "-Filter(json_fused_in:$.g:n=2)-Filter(json_in:$.h:n=0)"},
      {{"K", {}, {plain_slot, eq_slot, cmp_slot}, {edge_slot}, 3},
       "Root(K)-Expand(slot=kids,direction=in,label=child,depth=2)-Expand(slot=a,direction=out,"
       "label=l,depth=1,edge_eq:$.w)"
       "-Expand(slot=b,direction=out,label=l,depth=1,edge_cmp:$.w:lte)"
       "-EdgeExpand(slot=e,direction=in,label=l,depth=4,edge_filter=true,endpoint_filter=false)-"
       "Limit(3)"},
      // Names, labels and paths are written as they are, without escaping.
      {{"A(b)-c", {traverse(TraverseDirection::In, "x,y)", 0)}, {}, {}, std::nullopt},
       "Root(A(b)-c)-Traverse(direction=in,label=x,y),depth=0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan::shape_signature(c.ast), c.signature);
    // The hash depends on nothing but the signature string, so two ASTs with equal signatures
    // share a hash.
    EXPECT_EQ(plan::shape_hash(c.ast).value, base::fnv1a64(c.signature));
  }
}

TEST(ShapeSignatureTest, Fnv1aKnownValues) {
  // These are fixed outputs of the hash itself; the third input is the second table case's
  // signature, which ties that expected text to a concrete hash.
  EXPECT_EQ(base::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(base::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(base::fnv1a64("Root(Doc)-Text(limit=10)-Filter(json_cmp:$.year:gte)-Traverse(direction="
                          "out,label=cites,depth=2)-Limit(5)"),
            0x031eb3871ebdaed7ULL);
}

TEST(ShapeSignatureTest, ValuesDoNotChangeTheHashStructureDoes) {
  auto make = [](std::string text, int64_t year, std::string label, uint64_t limit,
                 std::string path, TraverseDirection dir) {
    // The traversal's KindEq and the slot's LogicalIdEq also take the search text, so the matching
    // call below changes both filter values too.
    QueryStep::Traverse t{std::move(label), dir, 2, P::KindEq{text}};
    return QueryAst{
        "Doc",
        {text_search(text, limit),
         P::JsonPathCompare{std::move(path), ComparisonOp::Gte, ScalarValue::integer(year)},
         QueryStep(std::move(t))},
        {ExpansionSlot{"s", TraverseDirection::In, "l", 1, P::LogicalIdEq{text}, std::nullopt}},
        {},
        std::nullopt};
  };
  const QueryAst base = make("budget", 2020, "cites", 10, "$.year", TraverseDirection::Out);
  const ShapeHash h = plan::shape_hash(base);
  // Search text, year and both filter values all differ here, yet the hash is equal.
  EXPECT_EQ(
      plan::shape_hash(make("other words", 1999, "cites", 10, "$.year", TraverseDirection::Out)),
      h);

  // Each entry changes one structural item of base: the text-search limit from 10 to 11, the
  // traverse label, the compared path, or the traverse direction.
  std::vector<QueryAst> different = {
      make("budget", 2020, "cites", 11, "$.year", TraverseDirection::Out),
      make("budget", 2020, "refs", 10, "$.year", TraverseDirection::Out),
      make("budget", 2020, "cites", 10, "$.month", TraverseDirection::Out),
      make("budget", 2020, "cites", 10, "$.year", TraverseDirection::In),
  };
  QueryAst renamed = base;
  renamed.expansions[0].slot = "t";
  different.push_back(renamed);
  QueryAst reordered = base;
  // Swapping the text search and the JSON compare keeps every part but changes their order, which
  // the signature follows.
  std::swap(reordered.steps[0], reordered.steps[1]);
  different.push_back(reordered);
  // The signature is streamed on failure to show which input collided.
  for (const QueryAst& d : different) EXPECT_NE(plan::shape_hash(d), h) << plan::shape_signature(d);
}

}  // namespace
}  // namespace tarnel::query
