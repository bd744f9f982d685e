/*
 * Exercises the JSON forms of the query AST. json::read<QueryAst> must accept both the object form
 * and the positional array form of every step and slot. slot_filter_predicate must turn a single
 * json::Value into a predicate or nothing. Malformed input must fail with the reader's exact
 * message and position. json::write of compiled and grouped queries must produce fixed text, with
 * some carried fields left out. The helpers below wrap the read and write results so that a
 * failure is reported without aborting the loop over cases.
 */
#include "query/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "query/text_query.h"

namespace tarnel::query {
namespace {

using P = Predicate;

// A failed read records a non-fatal failure with the reader's message and returns a default
// QueryAst, so the caller's equality check also fails and the remaining cases still run.
QueryAst convert(std::string_view text) {
  auto r = json::read<QueryAst>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  if (!r.ok()) return {};
  return std::move(r).value();
}

// A successful read yields the marker "<read>", so comparing it with an expected message fails and
// prints that marker instead of an empty string.
std::string read_error(std::string_view text) {
  auto r = json::read<QueryAst>(text);
  return r.ok() ? "<read>" : r.error().display();
}

// Optional predicates are compared through their debug strings, so a mismatch prints readable
// text; nullopt becomes "none".
std::string describe(const std::optional<Predicate>& p) {
  return p ? debug_string(*p) : "none";
}

// Expected text-search steps are built with TextQuery::parse, so the reader must give the same
// parsed query for the same text. The empty-query case is instead expected to equal
// TextQuery::empty().
QueryStep text_search(std::string_view q, uint64_t limit) {
  return QueryStep::TextSearch{TextQuery::parse(q), limit};
}

// The auto parameter makes this a template over any record json::write accepts; a failed write
// records a failure and returns an empty string.
std::string written(const auto& record) {
  auto r = json::write(record);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::string();
}

ScalarValue scalar_text(std::string s) {
  return ScalarValue::text(std::move(s));
}
ScalarValue scalar_int(int64_t i) {
  return ScalarValue::integer(i);
}

// One named conversion case, where name is used only for SCOPED_TRACE and expected is compared
// whole against the read result.
struct AstCase {
  const char* name;
  const char* json;
  QueryAst expected;
};

// Every step tag converts to its one QueryStep, in order; integer and timestamp comparisons give
// the same predicate; the array forms read like the object forms.
TEST(JsonFormsTest, StepsConvertOneForOne) {
  // Undeclared keys such as "x" are ignored, and a null final_limit reads as nullopt. The
  // positional form takes root_kind, steps, expansions, edge_expansions and final_limit, in that
  // order. In the raw vector, -0 keeps its sign and 1e39, beyond float range, reads as infinity.
  // The array traverse takes its direction as an object {"out":null}. Integer and timestamp
  // comparisons both give JsonPathCompare with the same operator. A slot filter that is null,
  // lacks a required field, or is a bare string reads as nullopt.
  const AstCase cases[] = {
      {"root only", R"({"root_kind":"Doc"})", QueryAst{"Doc", {}, {}, {}, std::nullopt}},
      {"null final limit, undeclared keys",
       R"({"root_kind":"","final_limit":null,"x":{"y":[1,{}]}})",
       QueryAst{"", {}, {}, {}, std::nullopt}},
      {"positional minimum", R"(["Doc",[],[],[],null])", QueryAst{"Doc", {}, {}, {}, std::nullopt}},
      {"searches",
       R"({"root_kind":"Doc","final_limit":7,"steps":[
           {"type":"vector_search","query":"[0.1,0.2]","limit":3},
           {"type":"semantic_search","text":"budget","limit":4},
           {"limit":5,"vector":[1,2.5,-0,1e39],"type":"raw_vector_search"},
           {"type":"text_search","query":"a OR \"b c\"","limit":6},
           {"type":"text_search","query":"","limit":0}]})",
       QueryAst{"Doc",
                {QueryStep::VectorSearch{"[0.1,0.2]", 3}, QueryStep::SemanticSearch{"budget", 4},
                 QueryStep::RawVectorSearch{
                     {1.0f, 2.5f, -0.0f, std::numeric_limits<float>::infinity()}, 5},
                 text_search("a OR \"b c\"", 6), QueryStep::TextSearch{TextQuery::empty(), 0}},
                {},
                {},
                7}},
      {"traverse in both forms",
       R"({"root_kind":"Doc","steps":[{"type":"traverse","direction":"in","label":"cites","max_depth":2},
                                      ["traverse",{"out":null},"links",0]]})",
       QueryAst{"Doc",
                {QueryStep::Traverse{"cites", TraverseDirection::In, 2, std::nullopt},
                 QueryStep::Traverse{"links", TraverseDirection::Out, 0, std::nullopt}},
                {},
                {},
                std::nullopt}},
      {"node filters",
       R"({"root_kind":"Doc","steps":[
           {"type":"filter_logical_id_eq","logical_id":"n1"},
           {"type":"filter_kind_eq","kind":"Memo"},
           {"type":"filter_source_ref_eq","source_ref":"s1"},
           {"type":"filter_content_ref_not_null","ignored":[1]},
           ["filter_content_ref_not_null"],
           {"type":"filter_content_ref_eq","content_ref":"c1"},
           {"type":"filter_json_text_eq","path":"$.a","value":"x"},
           {"type":"filter_json_bool_eq","path":"$.b","value":false},
           {"type":"filter_json_integer_gt","path":"$.n","value":-9223372036854775808},
           {"type":"filter_json_integer_gte","path":"$.n","value":2},
           {"type":"filter_json_integer_lt","path":"$.n","value":3},
           {"type":"filter_json_integer_lte","path":"$.n","value":9223372036854775807},
           {"type":"filter_json_timestamp_gt","path":"$.t","value":10},
           ["filter_json_timestamp_gte","$.t",11],
           {"type":"filter_json_timestamp_lt","path":"$.t","value":12},
           {"type":"filter_json_timestamp_lte","path":"$.t","value":13}]})",
       QueryAst{
           "Doc",
           {P::LogicalIdEq{"n1"}, P::KindEq{"Memo"}, P::SourceRefEq{"s1"}, P::ContentRefNotNull{},
            P::ContentRefNotNull{}, P::ContentRefEq{"c1"}, P::JsonPathEq{"$.a", scalar_text("x")},
            P::JsonPathEq{"$.b", ScalarValue::boolean(false)},
            P::JsonPathCompare{"$.n", ComparisonOp::Gt,
                               scalar_int(std::numeric_limits<int64_t>::min())},
            P::JsonPathCompare{"$.n", ComparisonOp::Gte, scalar_int(2)},
            P::JsonPathCompare{"$.n", ComparisonOp::Lt, scalar_int(3)},
            P::JsonPathCompare{"$.n", ComparisonOp::Lte,
                               scalar_int(std::numeric_limits<int64_t>::max())},
            P::JsonPathCompare{"$.t", ComparisonOp::Gt, scalar_int(10)},
            P::JsonPathCompare{"$.t", ComparisonOp::Gte, scalar_int(11)},
            P::JsonPathCompare{"$.t", ComparisonOp::Lt, scalar_int(12)},
            P::JsonPathCompare{"$.t", ComparisonOp::Lte, scalar_int(13)}},
           {},
           {},
           std::nullopt}},
      // At the top level an edge-property step is a filter step that the flat compiler gives a
      // shape and no condition; one without a usable value or operator keeps its path.
      {"top-level edge-property steps",
       R"({"root_kind":"Doc","steps":[
           {"type":"edge_property_eq","path":"$.w","value":-3},
           {"type":"edge_property_compare","path":"$.w","op":"gte","value":2},
           {"type":"edge_property_eq","path":"$.v","value":[1]},
           {"type":"edge_property_compare","path":"$.u","op":"GT","value":"x"}]})",
       QueryAst{"Doc",
                {P::EdgePropertyEq{"$.w", scalar_int(-3)},
                 P::EdgePropertyCompare{"$.w", ComparisonOp::Gte, scalar_int(2)},
                 P::EdgePropertyEq{"$.v", scalar_text("[1]")},
                 P::EdgePropertyEq{"$.u", scalar_text("x")}},
                {},
                {},
                std::nullopt}},
      {"slots keep order and convert their filters",
       R"({"root_kind":"Doc",
           "expansions":[
             {"slot":"a","direction":"out","label":"cites","max_depth":1,
              "filter":{"kind":"Memo","type":"filter_kind_eq"},
              "edge_filter":{"type":"edge_property_eq","path":"$.w","value":true}},
             {"slot":"b","direction":"in","label":"cites","max_depth":2,"filter":null},
             ["c","out","cites",3]],
           "edge_expansions":[
             {"slot":"e","direction":"in","label":"links","max_depth":4,
              "edge_filter":{"type":"edge_property_compare","path":"$.w","op":"lt","value":"z"},
              "endpoint_filter":["filter_json_integer_gt","$.n",5]},
             {"slot":"f","direction":"out","label":"links","max_depth":5,
              "edge_filter":{"type":"filter_kind_eq"},"endpoint_filter":"filter_kind_eq"}]})",
       QueryAst{"Doc",
                {},
                {{"a", TraverseDirection::Out, "cites", 1, P::KindEq{"Memo"},
                  P::EdgePropertyEq{"$.w", ScalarValue::boolean(true)}},
                 {"b", TraverseDirection::In, "cites", 2, std::nullopt, std::nullopt},
                 {"c", TraverseDirection::Out, "cites", 3, std::nullopt, std::nullopt}},
                {{"e", TraverseDirection::In, "links", 4,
                  P::EdgePropertyCompare{"$.w", ComparisonOp::Lt, scalar_text("z")},
                  P::JsonPathCompare{"$.n", ComparisonOp::Gt, scalar_int(5)}},
                 {"f", TraverseDirection::Out, "links", 5, std::nullopt, std::nullopt}},
                std::nullopt}},
  };
  // SCOPED_TRACE tags any failure inside this iteration with the case name, since the JSON alone
  // is hard to tell apart in the output.
  for (const AstCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.json), c.expected);
  }
}

// A slot filter is read as one step; whatever does not give a usable predicate is dropped.
TEST(JsonFormsTest, SlotFilterValuesToPredicates) {
  // expected is nullopt when the value must give no predicate at all.
  struct Case {
    const char* json;
    std::optional<Predicate> expected;
  };
  // Key order inside an object does not matter, and the array form works here too. An
  // edge-property value must be an in-range integer, written without a fraction or exponent, or a
  // string; 1.0, 1e3 and 2^63 are rejected. Note that [1] gives nothing here, while the same value
  // as a top-level step reads as the text "[1]". Search and traverse steps read correctly but are
  // not filters, so they give nothing.
  const Case cases[] = {
      {R"({"type":"filter_kind_eq","kind":"Memo"})", P::KindEq{"Memo"}},
      {R"({"kind":"Memo","type":"filter_kind_eq"})", P::KindEq{"Memo"}},
      {R"(["filter_json_timestamp_lte","$.t",1])",
       P::JsonPathCompare{"$.t", ComparisonOp::Lte, scalar_int(1)}},
      {R"({"type":"filter_json_integer_gt","path":"$.t","value":1})",
       P::JsonPathCompare{"$.t", ComparisonOp::Gt, scalar_int(1)}},
      {R"({"type":"filter_json_timestamp_gt","path":"$.t","value":1})",
       P::JsonPathCompare{"$.t", ComparisonOp::Gt, scalar_int(1)}},
      {R"({"type":"edge_property_eq","path":"$.w","value":-3})",
       P::EdgePropertyEq{"$.w", scalar_int(-3)}},
      {R"({"type":"edge_property_eq","path":"$.w","value":"x"})",
       P::EdgePropertyEq{"$.w", scalar_text("x")}},
      {R"({"type":"edge_property_eq","path":"$.w","value":9223372036854775807})",
       P::EdgePropertyEq{"$.w", scalar_int(std::numeric_limits<int64_t>::max())}},
      {R"({"type":"edge_property_compare","path":"$.w","op":"gte","value":2})",
       P::EdgePropertyCompare{"$.w", ComparisonOp::Gte, scalar_int(2)}},
      // No predicate: not a step, a step that does not read, a search or traverse step, an
      // edge-property value without scalar, an operator not spelled exactly.
      {R"("filter_kind_eq")", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"type":"filter_kind_eq"})", std::nullopt},
      {R"({"type":"filter_kind_eq","kind":1})", std::nullopt},
      {R"({"type":"nope"})", std::nullopt},
      {R"({"type":"text_search","query":"a","limit":1})", std::nullopt},
      {R"({"type":"traverse","direction":"out","label":"l","max_depth":1})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":1.5})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":1e3})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":9223372036854775808})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":null})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":[1]})", std::nullopt},
      {R"({"type":"edge_property_eq","path":"$.w","value":{"a":1}})", std::nullopt},
      {R"({"type":"edge_property_compare","path":"$.w","op":"GT","value":1})", std::nullopt},
      {R"({"type":"edge_property_compare","path":"$.w","op":"=","value":1})", std::nullopt},
      {R"({"type":"edge_property_compare","path":"$.w","op":"gt","value":1.0})", std::nullopt},
  };
  // Each case is first parsed as plain JSON, and ASSERT stops the test if that fails, so every
  // nullopt case is a valid JSON value that merely does not convert.
  for (const Case& c : cases) {
    auto value = json::read<json::Value>(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    // Both sides go through describe, so a wrong predicate and a wrong presence both show up as
    // readable strings.
    EXPECT_EQ(describe(slot_filter_predicate(value.value())), describe(c.expected)) << c.json;
  }
}

// The reader's exact messages, with their places, for ASTs that do not read.
TEST(JsonFormsTest, MalformedAstsFailWithTheReadersText) {
  // Each message ends with the line and column where the reader stopped. The cases cover empty
  // input, trailing text, missing and duplicate fields, wrong types, an out-of-range u64, a tag
  // spelled with the wrong case, and short positional arrays. In the positional traverse the
  // length counts only what follows the tag: ["traverse","out","l"] has 2 of the 3 expected
  // elements, which are direction, label and max_depth.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"root_kind":"Doc"} x)", "trailing characters at line 1 column 21"},
      {"{}", "missing field `root_kind` at line 1 column 2"},
      {R"({"root_kind":"Doc","steps":null})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"root_kind":"Doc","root_kind":"x"})", "duplicate field `root_kind` at line 1 column 30"},
      {R"(["Doc"])",
       "invalid length 4, expected struct FfiQueryAst with 5 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct FfiQueryAst with 5 elements at line 1 column 2"},
      {R"({"root_kind":"Doc","final_limit":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"root_kind":"Doc","steps":["filter_kind_eq"]})",
       "invalid type: string \"filter_kind_eq\", expected internally tagged enum FfiQueryStep at "
       "line 1 column 44"},
      {R"({"root_kind":"Doc","steps":[{"kind":"a"}]})", "missing field `type` at line 1 column 40"},
      {R"({"root_kind":"Doc","steps":[{"type":"filter_kind_eq","type":"filter_kind_eq","kind":"a"}]})",
       "duplicate field `type` at line 1 column 88"},
      {R"({"root_kind":"Doc","steps":[{"type":"filter_kind_eq"}]})",
       "missing field `kind` at line 1 column 53"},
      {R"({"root_kind":"Doc","steps":[{"type":"text_search","query":"a","limit":2.5}]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 74"},
      {R"({"root_kind":"Doc","steps":[{"type":"traverse","direction":"IN","label":"l","max_depth":1}]})",
       "unknown variant `IN`, expected `in` or `out` at line 1 column 90"},
      {R"({"root_kind":"Doc","steps":[["traverse","out","l"]]})",
       "invalid length 2, expected struct variant FfiQueryStep::Traverse with 3 elements at line 1 "
       "column 50"},
      {R"({"root_kind":"Doc","expansions":[{"slot":"a","direction":"out","label":"l"}]})",
       "missing field `max_depth` at line 1 column 75"},
  };
  // The whole message string is compared, so any change in the reader's wording or position
  // reporting breaks these cases.
  for (const auto& [json, message] : cases) EXPECT_EQ(read_error(json), message) << json;

  // An unknown tag lists the 22 tags in their order.
  EXPECT_EQ(
      read_error(R"({"root_kind":"Doc","steps":[{"type":"Filter_kind_eq"}]})"),
      "unknown variant `Filter_kind_eq`, expected one of `vector_search`, `semantic_search`, "
      "`raw_vector_search`, `text_search`, `traverse`, `filter_logical_id_eq`, `filter_kind_eq`, "
      "`filter_source_ref_eq`, `filter_content_ref_not_null`, `filter_content_ref_eq`, "
      "`filter_json_text_eq`, `filter_json_bool_eq`, `filter_json_integer_gt`, "
      "`filter_json_integer_gte`, "
      "`filter_json_integer_lt`, `filter_json_integer_lte`, `filter_json_timestamp_gt`, "
      "`filter_json_timestamp_gte`, `filter_json_timestamp_lt`, `filter_json_timestamp_lte`, "
      "`edge_property_eq`, `edge_property_compare` at line 1 column 53");
}

// Bind kinds, a hash above 2^63, the key order of the compiled query, and the searches of a
// compiled query, a grouped query's edge slots and its slots' filters left out.
TEST(JsonFormsTest, CompiledQueriesAreWrittenWithoutWhatTheyCarryBesides) {
  // Every field is filled so that the expected text shows which ones are written. The semantic
  // search is left out of the output. The uint64 maximum is written as a bare number,
  // 18446744073709551615. A boolean bind is tagged "bool", and the keys come out as sql, binds,
  // shape_hash, driving_table, hints.
  CompiledQuery compiled;
  compiled.sql = "SELECT ?1, ?2, ?3";
  compiled.binds = {BindValue::text("a\nb"), BindValue::integer(-5), BindValue::boolean(true)};
  compiled.semantic_search = CompiledSemanticSearch{"Doc", "secret text", 9};
  compiled.shape_hash = {std::numeric_limits<uint64_t>::max()};
  // The two hint values are written as recursion_limit 2 and hard_limit 1000.
  compiled.hints = {2, 1000};
  compiled.driving_table = DrivingTable::VecNodes;
  EXPECT_EQ(
      written(compiled),
      R"({"sql":"SELECT ?1, ?2, ?3","binds":[{"type":"text","value":"a\nb"},{"type":"integer","value":-5},)"
      R"({"type":"bool","value":true}],"shape_hash":18446744073709551615,"driving_table":"vec_nodes",)"
      R"("hints":{"recursion_limit":2,"hard_limit":1000}})");

  // The grouped query writes its root as a nested compiled query, followed by expansions,
  // shape_hash and hints.
  CompiledGroupedQuery grouped;
  grouped.root = compiled;
  // Changing only the root copy's driving table shows the root is written from its own value,
  // "fts_nodes", and not from compiled's "vec_nodes".
  grouped.root.driving_table = DrivingTable::FtsNodes;
  // The slot carries both a node filter and an edge filter, yet the expected text writes
  // "filter":null and "edge_filter":null.
  grouped.expansions = {{"kids", TraverseDirection::In, "cites", 3, P::KindEq{"x"},
                         P::EdgePropertyEq{"$.w", scalar_int(1)}}};
  // The edge expansions do not appear in the written text at all.
  grouped.edge_expansions = {
      {"links", TraverseDirection::Out, "links", 1, std::nullopt, std::nullopt}};
  grouped.shape_hash = {42};
  // max_depth and hard_limit are written together as hints, recursion_limit 3 and hard_limit 5.
  grouped.max_depth = 3;
  grouped.hard_limit = 5;
  EXPECT_EQ(
      written(grouped),
      R"({"root":{"sql":"SELECT ?1, ?2, ?3","binds":[{"type":"text","value":"a\nb"},)"
      R"({"type":"integer","value":-5},{"type":"bool","value":true}],"shape_hash":18446744073709551615,)"
      R"("driving_table":"fts_nodes","hints":{"recursion_limit":2,"hard_limit":1000}},)"
      R"("expansions":[{"slot":"kids","direction":"in","label":"cites","max_depth":3,"filter":null,"edge_filter":null}],)"
      R"("shape_hash":42,"hints":{"recursion_limit":3,"hard_limit":5}})");
}

}  // namespace
}  // namespace tarnel::query
