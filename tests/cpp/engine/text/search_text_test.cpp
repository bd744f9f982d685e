#include "engine/text/search_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/search_fixture.h"

namespace tarnel::engine {
namespace {

using query::Predicate;
using P = Predicate;
using query::ScalarValue;
using query::SearchHit;
using query::SearchHitSource;
using query::SearchMatchMode;
using testing_support::ids_of;
using testing_support::SearchDb;
using testing_support::strict_search;

std::vector<std::string> sorted_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids = ids_of(hits);
  std::sort(ids.begin(), ids.end());
  return ids;
}

const SearchHit* find_by_row(const std::vector<SearchHit>& hits,
                             const std::string& projection_row_id) {
  for (const auto& h : hits) {
    if (h.projection_row_id == projection_row_id) return &h;
  }
  return nullptr;
}

TEST(SearchTextBranch, ChunkAndPropertyHitsCarryTheirFields) {
  SearchDb sdb;
  sdb.property_schema("Doc", R"(["$.title"])");
  const std::string props = R"({"title":"alpha report"})";
  sdb.node("d1", "Doc", props, 111, "cr1");
  sdb.chunk("c1", "d1", "Doc", "alpha beta gamma");
  sdb.chunk("c2", "d1", "Doc", "alpha again");
  const int64_t prop_row = sdb.index_properties("Doc", "d1", props);
  sdb.touch("d1", 555);
  sdb.node("d2", "Doc", R"({"title":"other"})");
  sdb.chunk("c3", "d2", "Doc", "nothing here");
  // A superseded version and a node of another kind never show up in a Doc search.
  sdb.node("d3", "Doc", "{}");
  sdb.chunk("c4", "d3", "Doc", "alpha");
  sdb.exec("UPDATE nodes SET superseded_at = 200 WHERE logical_id = 'd3'");
  sdb.node("n1", "Note", "{}");
  sdb.chunk("c5", "n1", "Note", "alpha");
  auto coord = sdb.coordinator();

  auto hits =
      run_search_branch(*coord, strict_search("Doc", "alpha", 10), SearchMatchMode::Relaxed);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  // Two chunks and one property row of the same node: the branch does not de-duplicate.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"d1", "d1", "d1"}));
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  for (const auto& h : *hits) {
    EXPECT_GT(h.score, 0.0);  // negated bm25: higher is better
    EXPECT_EQ(h.modality, query::RetrievalModality::Text);
    EXPECT_EQ(h.match_mode, SearchMatchMode::Relaxed);
    EXPECT_EQ(h.written_at, 111);
    EXPECT_EQ(h.node.row_id, "d1-r1");
    EXPECT_EQ(h.node.kind, "Doc");
    EXPECT_EQ(h.node.properties, props);
    EXPECT_EQ(h.node.content_ref, "cr1");
    EXPECT_EQ(h.node.last_accessed_at, 555);
    EXPECT_FALSE(h.vector_distance.has_value());
    EXPECT_FALSE(h.attribution.has_value());
  }
  const SearchHit* chunk = find_by_row(*hits, "c1");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->source, SearchHitSource::Chunk);
  EXPECT_EQ(chunk->snippet, "[alpha] beta gamma");
  const SearchHit* prop = find_by_row(*hits, std::to_string(prop_row));
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->source, SearchHitSource::Property);
  EXPECT_EQ(prop->snippet, "alpha report");
  EXPECT_EQ(sdb.telemetry().queries_total.load(), 1u);

  // A kind without a property table is searched in chunk text only.
  auto notes =
      run_search_branch(*coord, strict_search("Note", "alpha", 10), SearchMatchMode::Strict);
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].projection_row_id, "c5");
  EXPECT_EQ((*notes)[0].node.last_accessed_at, std::nullopt);
  EXPECT_EQ(sdb.telemetry().errors_total.load(), 0u);

  // A long chunk's snippet is cut around the match and marked with an ellipsis.
  std::string long_text = "alpha";
  for (int i = 0; i < 60; ++i) long_text += " filler" + std::to_string(i);
  sdb.node("g1", "Long", "{}");
  sdb.chunk("g1c", "g1", "Long", long_text);
  auto long_hits =
      run_search_branch(*coord, strict_search("Long", "alpha", 10), SearchMatchMode::Strict);
  ASSERT_TRUE(long_hits.ok());
  ASSERT_EQ(long_hits->size(), 1u);
  const std::string& snippet = *(*long_hits)[0].snippet;
  EXPECT_EQ(snippet.rfind("[alpha] filler0", 0), 0u) << snippet;
  EXPECT_EQ(snippet.substr(snippet.size() - 3), "\xE2\x80\xA6") << snippet;
}

// Without a root kind, the property tables searched depend on the KindEq filters: exactly one
// names the single table to probe (even one without a schema row), otherwise every kind with a
// registered schema is searched; the filters themselves still apply to every arm.
TEST(SearchTextBranch, EmptyRootKindChoosesPropertyTables) {
  SearchDb sdb;
  sdb.property_schema("Doc", R"(["$.t"])");
  sdb.property_schema("Note", R"(["$.t"])");
  sdb.property_schema("Loose", R"(["$.t"])", testing_support::kEnglish, /*register_schema=*/false);
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {"d1", "Doc"}, {"n1", "Note"}, {"l1", "Loose"}}) {
    sdb.node(id, kind, R"({"t":"alpha"})");
    sdb.index_properties(kind, id, R"({"t":"alpha"})");
  }
  sdb.node("m1", "Misc", "{}");
  sdb.chunk("x1", "m1", "Misc", "alpha");
  auto coord = sdb.coordinator();

  struct Case {
    std::vector<Predicate> filters;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {"d1", "m1", "n1"}},
      {{Predicate::KindEq{"Loose"}}, {"l1"}},
      {{Predicate::KindEq{"Doc"}}, {"d1"}},
      {{Predicate::KindEq{"Doc"}, Predicate::KindEq{"Doc"}}, {"d1"}},
      {{Predicate::KindEq{"Doc"}, Predicate::KindEq{"Note"}}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto hits = run_search_branch(*coord, strict_search("", "alpha", 10, cases[i].filters),
                                  SearchMatchMode::Strict);
    ASSERT_TRUE(hits.ok()) << "case " << i << ": " << hits.error().message();
    EXPECT_EQ(sorted_ids(*hits), cases[i].expected) << "case " << i;
  }
}

TEST(SearchTextBranch, WeightedLayoutScoresPerColumnWithoutSnippet) {
  SearchDb sdb;
  sdb.property_schema(
      "Paper", R"([{"path":"$.title"},{"path":"$.abstract","weight":2.5},{"path":"$.venue"}])");
  const std::string props = R"({"title":"x","abstract":"alpha","venue":"y"})";
  sdb.node("p1", "Paper", props);
  const int64_t row = sdb.index_properties("Paper", "p1", props);
  auto coord = sdb.coordinator();

  auto hits =
      run_search_branch(*coord, strict_search("Paper", "alpha", 10), SearchMatchMode::Strict);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, SearchHitSource::Property);
  EXPECT_EQ((*hits)[0].snippet, "");  // the weighted table keeps no whole text to cut from
  EXPECT_EQ((*hits)[0].projection_row_id, std::to_string(row));

  const auto weighted = fts_extract::parse_property_schema_json(
      R"([{"path":"$.a"},{"path":"$.b","weight":2.5},"$.c"])", " ");
  const auto plain = fts_extract::parse_property_schema_json(R"(["$.a","$.b"])", " ");
  // Weights follow the table's own columns; a table of another shape is scored unweighted.
  const search_text::PropertyArm abc{"K", "t", {"a", "b", "c"}};
  const search_text::PropertyArm cab{"K", "t", {"c", "a", "b"}};
  const search_text::PropertyArm single{"K", "t", {"text_content"}};
  const search_text::PropertyArm ab{"K", "t", {"a", "b"}};
  EXPECT_EQ(search_text::property_score_expression(abc, &weighted), "bm25(t, 1.0, 1, 2.5, 1)");
  EXPECT_EQ(search_text::property_score_expression(cab, &weighted), "bm25(t, 1.0, 1, 1, 2.5)");
  EXPECT_EQ(search_text::property_score_expression(single, &weighted), "bm25(t)");
  EXPECT_EQ(search_text::property_score_expression(ab, &weighted), "bm25(t)");
  EXPECT_EQ(search_text::property_score_expression(single, &plain), "bm25(t)");
  EXPECT_EQ(search_text::property_score_expression(abc, nullptr), "bm25(t)");

  const std::vector<std::pair<float, std::string>> weights = {
      {1.0f, "1"},     {2.5f, "2.5"},     {0.1f, "0.1"},
      {100.0f, "100"}, {0.125f, "0.125"}, {1e-7f, "0.0000001"}};
  for (const auto& [w, text] : weights) EXPECT_EQ(search_text::format_weight(w), text);
}

// Fusable filters apply inside the union before the limit; residual filters apply to the limited
// rows afterwards, so they can leave fewer hits than the limit. Doc has a property table, so the
// filters' parameters follow the property arm's.
TEST(SearchTextBranch, FusableAndResidualFilters) {
  SearchDb sdb;
  sdb.property_schema("Doc", R"(["$.status"])");
  sdb.node("a", "Doc", R"({"status":"open","n":5,"flag":true,"tag":"x"})", 100, "c-a", "s1");
  sdb.chunk("ca", "a", "Doc", "alpha alpha alpha");
  sdb.node("b", "Doc", R"({"status":"closed","n":10,"flag":false,"tag":"y"})", 100, std::nullopt,
           "s2");
  sdb.chunk("cb", "b", "Doc", "alpha beta gamma delta");
  sdb.node("c", "Doc", R"({"status":"open","n":15,"flag":false,"tag":"z"})", 100, "c-c", "s1");
  sdb.chunk("cc", "c", "Doc", "alpha beta gamma delta epsilon zeta");
  for (const char* id : {"a", "b", "c"}) {
    sdb.index_properties("Doc", id, R"({"status":"unrelated"})");
  }
  auto coord = sdb.coordinator();
  using query::ComparisonOp;

  struct Case {
    std::vector<Predicate> filters;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{P::LogicalIdEq{"b"}}, 10, {"b"}},
      {{P::KindEq{"Doc"}}, 10, {"a", "b", "c"}},
      {{P::SourceRefEq{"s1"}}, 10, {"a", "c"}},
      {{P::ContentRefNotNull{}}, 10, {"a", "c"}},
      {{P::ContentRefEq{"c-c"}}, 10, {"c"}},
      {{P::JsonPathFusedEq{"$.status", "open"}}, 10, {"a", "c"}},
      {{P::JsonPathFusedTimestampCmp{"$.n", ComparisonOp::Gte, 10}}, 10, {"b", "c"}},
      {{P::JsonPathFusedTimestampCmp{"$.n", ComparisonOp::Lt, 10}}, 10, {"a"}},
      {{P::JsonPathFusedBoolEq{"$.flag", true}}, 10, {"a"}},
      {{P::JsonPathFusedBoolEq{"$.flag", false}}, 10, {"b", "c"}},
      {{P::JsonPathFusedIn{"$.tag", {"x", "z", "q"}}}, 10, {"a", "c"}},
      {{P::JsonPathFusedIn{"$.tag", {}}}, 10, {}},
      {{P::JsonPathEq{"$.status", ScalarValue::text("closed")}}, 10, {"b"}},
      {{P::JsonPathEq{"$.n", ScalarValue::integer(15)}}, 10, {"c"}},
      {{P::JsonPathEq{"$.flag", ScalarValue::boolean(true)}}, 10, {"a"}},
      {{P::JsonPathCompare{"$.n", ComparisonOp::Gt, ScalarValue::integer(5)}}, 10, {"b", "c"}},
      {{P::JsonPathIn{"$.tag", {ScalarValue::text("y"), ScalarValue::text("z")}}}, 10, {"b", "c"}},
      // Edge-property filters have no meaning for a node search and restrict nothing.
      {{P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}}, 10, {"a", "b", "c"}},
      {{P::EdgePropertyCompare{"$.w", ComparisonOp::Lt, ScalarValue::integer(0)}},
       10,
       {"a", "b", "c"}},
      {{P::SourceRefEq{"s1"}, P::JsonPathCompare{"$.n", ComparisonOp::Gt, ScalarValue::integer(5)}},
       10,
       {"c"}},
      // The limit: "a" ranks first; a residual filter applies after the limit, a fusable one
      // before.
      {{}, 1, {"a"}},
      {{P::JsonPathEq{"$.status", ScalarValue::text("closed")}}, 1, {}},
      {{P::JsonPathFusedEq{"$.status", "closed"}}, 1, {"b"}},
      {{}, std::numeric_limits<uint64_t>::max(), {"a", "b", "c"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto search = strict_search("Doc", "alpha", cases[i].limit, cases[i].filters);
    auto hits = run_search_branch(*coord, search, SearchMatchMode::Strict);
    ASSERT_TRUE(hits.ok()) << "case " << i << ": " << hits.error().message();
    EXPECT_EQ(sorted_ids(*hits), cases[i].expected) << "case " << i;
  }
}

TEST(SearchTextBranch, ShortCutsReturnNothingWithoutRunning) {
  SearchDb sdb;
  sdb.property_schema("Tri", R"(["$.t"])", "trigram");
  sdb.node("t1", "Tri", R"({"t":"xxabcxx"})");
  sdb.index_properties("Tri", "t1", R"({"t":"xxabcxx"})");
  auto coord = sdb.coordinator();

  struct Case {
    std::string kind;
    query::TextQuery text;
    size_t hits;
    uint64_t queries_after;  // queries_total after the call: unchanged means nothing ran
  };
  const std::vector<Case> cases = {
      {"Tri", query::TextQuery::parse(""), 0, 0},
      {"Tri", query::TextQuery::negate(query::TextQuery::term("abc")), 0, 0},
      {"Tri", query::TextQuery::parse("ab"), 0, 0},
      {"Tri", query::TextQuery::parse("a b"), 0, 0},
      // Rendered as "a" OR "b": the O and the R count, so the statement runs.
      {"Tri", query::TextQuery::parse("a OR b"), 0, 1},
      {"Tri", query::TextQuery::parse("abc"), 1, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    query::CompiledSearch search = strict_search(cases[i].kind, "x", 10);
    search.text_query = cases[i].text;
    auto hits = run_search_branch(*coord, search, SearchMatchMode::Strict);
    ASSERT_TRUE(hits.ok()) << "case " << i << ": " << hits.error().message();
    EXPECT_EQ(hits->size(), cases[i].hits) << "case " << i;
    EXPECT_EQ(sdb.telemetry().queries_total.load(), cases[i].queries_after) << "case " << i;
  }
}

TEST(SearchTextBranch, CountsUnicodeAlphanumerics) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"\"ab\"", 2},
      {"\"a\" OR \"b\"", 4},
      {"\"\xE6\x97\xA5\xE6\x9C\xAC\"", 2},  // two CJK ideographs
      {"\xD9\xA3", 1},                      // ARABIC-INDIC DIGIT THREE (Nd)
      {"\xC2\xBD", 1},                      // VULGAR FRACTION ONE HALF (No)
      {"\xE2\x85\xAB", 1},                  // ROMAN NUMERAL TWELVE (Nl)
      {"\xE0\xA4\xBE", 1},                  // DEVANAGARI VOWEL SIGN AA (Other_Alphabetic)
      {"\xCC\x81", 0},                      // COMBINING ACUTE ACCENT
      {"\xF0\x9F\x98\x80", 0},              // an emoji
      {"\xFF\xFE", 0},                      // not UTF-8
      {"-_.'\" ", 0},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(search_text::count_alphanumeric(text), n) << text;
}

}  // namespace
}  // namespace tarnel::engine
