/*
 * Reads SearchRequest values from JSON and turns their filters into query steps. `read_outcome`
 * flattens each parsed request into one pipe-joined line, or returns the reader's error text with
 * its position, so a single table covers both accepted and refused inputs. `converted` wraps a
 * filters array in a minimal request, converts each filter with `to_query_step`, and collects the
 * predicate of each resulting Filter step for comparison. The last test checks the error messages
 * for malformed filters; `error().message` carries no line or column.
 */
#include "engine/api/search_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

using query::ComparisonOp;
using query::Predicate;
using query::ScalarValue;
using P = Predicate;

std::string read_outcome(std::string_view text) {
  auto r = json::read<SearchRequest>(text);
  if (!r.ok()) return r.error().display();
  const SearchRequest& q = r.value();
  // The table shows the mode mapping: search is 0, text_search is 1 and fallback_search is 2.
  std::string out =
      q.root_kind + "|" + q.strict_query + "|" + (q.relaxed_query ? *q.relaxed_query : "<none>") +
      "|" + std::to_string(static_cast<int>(q.mode)) + "|" + std::to_string(q.limit) + "|" +
      std::to_string(q.filters.size()) + "|" + (q.attribution_requested ? "attr" : "noattr");
  return out;
}

TEST(SearchRequestTest, RequestDefaultsAndRefusals) {
  // Omitted optional fields take defaults: relaxed_query is absent, filters are empty and
  // attribution is off. An explicit null is accepted for relaxed_query but refused for filters and
  // attribution_requested. Unknown keys such as "other" are ignored, and mode names are
  // case-sensitive. A missing field is reported at the end of the object: {"limit":1} is 11
  // characters long and fails at column 11.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search","limit":5})",
       "Doc|a|<none>|0|5|0|noattr"},
      {R"({"root_kind":"","strict_query":"","relaxed_query":null,"mode":"text_search","limit":0})",
       "||<none>|1|0|0|noattr"},
      {R"({"mode":"fallback_search","limit":1,"relaxed_query":"b","strict_query":"a","root_kind":"K",)"
       R"("filters":[],"attribution_requested":true,"other":{}})",
       "K|a|b|2|1|0|attr"},
      {R"(["Doc","a",null,"search",3])", "Doc|a|<none>|0|3|0|noattr"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search","limit":1,"filters":null})",
       "invalid type: null, expected a sequence at line 1 column 78"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search","limit":1,"attribution_requested":null})",
       "invalid type: null, expected a boolean at line 1 column 92"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search","limit":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search","limit":2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 65"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"Search","limit":1})",
       "unknown variant `Search`, expected one of `search`, `text_search`, `fallback_search` at "
       "line 1 column 53"},
      {R"({"limit":1})", "missing field `root_kind` at line 1 column 11"},
      {R"({"root_kind":"Doc","limit":1,"strict_query":"a"})",
       "missing field `mode` at line 1 column 48"},
      {R"({"root_kind":"Doc","strict_query":"a","mode":"search"})",
       "missing field `limit` at line 1 column 54"},
      {"[]",
       "invalid length 0, expected struct PySearchRequest with 7 elements at line 1 column 2"},
  };
  // The input JSON is streamed with each failure, so the failing case can be identified.
  for (const auto& [json, expected] : cases) EXPECT_EQ(read_outcome(json), expected) << json;
}

// The filters text is spliced into an otherwise complete request. If reading fails, a failure is
// recorded and an empty vector is returned, so the caller's size assertion fails too.
std::vector<P> converted(std::string_view filters_json) {
  std::string text = R"({"root_kind":"","strict_query":"","mode":"search","limit":1,"filters":)" +
                     std::string(filters_json) + "}";
  auto r = json::read<SearchRequest>(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  std::vector<P> out;
  if (!r.ok()) return out;
  for (auto& f : r.value().filters) {
    // Each filter becomes one QueryStep; the test expects it to hold the Filter alternative.
    query::QueryStep step = to_query_step(std::move(f));
    out.push_back(step.get_if<query::QueryStep::Filter>()->predicate);
  }
  return out;
}

// Every filter tag, in order, to its predicate; integer and timestamp comparisons coincide, the
// fused forms keep their values unwrapped.
TEST(SearchRequestTest, FiltersBecomeFilterStepsInOrder) {
  // Keys may come in any order ("logical_id" before "type"), and extra keys such as "skipped" are
  // ignored. The timestamp_lt entry uses the array form, with the tag first and then the fields in
  // order.
  std::vector<P> got = converted(R"([
      {"type":"filter_kind_eq","kind":"Memo"},
      {"logical_id":"n1","type":"filter_logical_id_eq"},
      {"type":"filter_source_ref_eq","source_ref":"s"},
      {"type":"filter_content_ref_eq","content_ref":"c"},
      {"type":"filter_content_ref_not_null","skipped":1},
      {"type":"filter_json_text_eq","path":"$.a","value":"x"},
      {"type":"filter_json_bool_eq","path":"$.b","value":true},
      {"type":"filter_json_integer_gt","path":"$.n","value":1},
      {"type":"filter_json_integer_gte","path":"$.n","value":2},
      {"type":"filter_json_integer_lt","path":"$.n","value":3},
      {"type":"filter_json_integer_lte","path":"$.n","value":4},
      {"type":"filter_json_timestamp_gt","path":"$.n","value":1},
      {"type":"filter_json_timestamp_gte","path":"$.t","value":-6},
      ["filter_json_timestamp_lt","$.t",7],
      {"type":"filter_json_timestamp_lte","path":"$.t","value":8},
      {"type":"filter_json_fused_text_eq","path":"$.s","value":"y"},
      {"type":"filter_json_fused_text_in","path":"$.s","values":[]},
      {"type":"filter_json_text_in","path":"$.s","values":["p","q"]},
      {"type":"filter_json_fused_timestamp_gt","path":"$.t","value":9},
      {"type":"filter_json_fused_timestamp_gte","path":"$.t","value":10},
      {"type":"filter_json_fused_timestamp_lt","path":"$.t","value":11},
      {"type":"filter_json_fused_timestamp_lte","path":"$.t","value":12},
      {"type":"filter_json_fused_bool_eq","path":"$.f","value":false}])");
  // Text and bool equality both become JsonPathEq holding a ScalarValue. Integer and timestamp
  // comparisons both become JsonPathCompare with integer values. The fused forms keep raw strings,
  // integers and bools, and an empty fused_in list stays empty.
  const std::vector<P> expected = {
      P::KindEq{"Memo"},
      P::LogicalIdEq{"n1"},
      P::SourceRefEq{"s"},
      P::ContentRefEq{"c"},
      P::ContentRefNotNull{},
      P::JsonPathEq{"$.a", ScalarValue::text("x")},
      P::JsonPathEq{"$.b", ScalarValue::boolean(true)},
      P::JsonPathCompare{"$.n", ComparisonOp::Gt, ScalarValue::integer(1)},
      P::JsonPathCompare{"$.n", ComparisonOp::Gte, ScalarValue::integer(2)},
      P::JsonPathCompare{"$.n", ComparisonOp::Lt, ScalarValue::integer(3)},
      P::JsonPathCompare{"$.n", ComparisonOp::Lte, ScalarValue::integer(4)},
      P::JsonPathCompare{"$.n", ComparisonOp::Gt, ScalarValue::integer(1)},
      P::JsonPathCompare{"$.t", ComparisonOp::Gte, ScalarValue::integer(-6)},
      P::JsonPathCompare{"$.t", ComparisonOp::Lt, ScalarValue::integer(7)},
      P::JsonPathCompare{"$.t", ComparisonOp::Lte, ScalarValue::integer(8)},
      P::JsonPathFusedEq{"$.s", "y"},
      P::JsonPathFusedIn{"$.s", {}},
      P::JsonPathIn{"$.s", {ScalarValue::text("p"), ScalarValue::text("q")}},
      P::JsonPathFusedTimestampCmp{"$.t", ComparisonOp::Gt, 9},
      P::JsonPathFusedTimestampCmp{"$.t", ComparisonOp::Gte, 10},
      P::JsonPathFusedTimestampCmp{"$.t", ComparisonOp::Lt, 11},
      P::JsonPathFusedTimestampCmp{"$.t", ComparisonOp::Lte, 12},
      P::JsonPathFusedBoolEq{"$.f", false},
  };
  // The sizes are asserted first, so the indexed loop cannot read past either vector.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], expected[i]) << i << ": " << query::debug_string(got[i]);
  // Entry 7 (integer_gt on $.n with value 1) and entry 11 (timestamp_gt on $.n with value 1) are
  // equal predicates.
  EXPECT_EQ(got[7], got[11]);
}

TEST(SearchRequestTest, MalformedFiltersFailWithTheReadersText) {
  auto error = [](std::string_view filter) {
    std::string text =
        R"({"root_kind":"","strict_query":"","mode":"search","limit":1,"filters":[)" +
        std::string(filter) + "]}";
    auto r = json::read<SearchRequest>(text);
    return r.ok() ? std::string("<read>") : r.error().message;
  };
  // rfind with position 0 checks only for a prefix, so just the start of the expected-variants
  // list is pinned.
  EXPECT_EQ(error(R"({"type":"Filter_kind_eq","kind":"a"})")
                .rfind("unknown variant `Filter_kind_eq`, expected one of `filter_kind_eq`, ", 0),
            0u);
  // 9223372036854775808 is one more than the i64 maximum, so it fails as a value. By contrast, 5.0
  // fails as a type even though it is integral.
  EXPECT_EQ(error(R"({"type":"filter_json_integer_gt","path":"$.a","value":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error(R"({"type":"filter_json_integer_gt","path":"$.a","value":5.0})"),
            "invalid type: floating point `5.0`, expected i64");
  // This filter is missing its path, yet the error is the value's type. A wrong-typed field is
  // reported as soon as it is read, before any check for missing fields.
  EXPECT_EQ(error(R"({"type":"filter_json_integer_gt","value":"5"})"),
            "invalid type: string \"5\", expected i64");
  EXPECT_EQ(error(R"({"type":"filter_json_fused_bool_eq","path":"$.a","value":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error(R"({"type":"filter_json_text_in","path":"$.a","values":["a",1]})"),
            "invalid type: integer `1`, expected a string");
  // In the array form the tag is not counted, so a tag-only array has length 0 against the one
  // element expected.
  EXPECT_EQ(
      error(R"(["filter_logical_id_eq"])"),
      "invalid length 0, expected struct variant PySearchFilter::FilterLogicalIdEq with 1 element");
  // content_ref_not_null takes no fields, so a single extra element is refused.
  EXPECT_EQ(error(R"(["filter_content_ref_not_null",1])"),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(error(R"({"type":"filter_source_ref_eq"})"), "missing field `source_ref`");
  // A bare tag string is not accepted as a fieldless filter.
  EXPECT_EQ(
      error(R"("filter_kind_eq")"),
      "invalid type: string \"filter_kind_eq\", expected internally tagged enum PySearchFilter");
}

}  // namespace
}  // namespace tarnel::engine
