#include "engine/text/match_attribution.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/search_fixture.h"
#include "engine/search.h"
#include "engine/text/substring_check.h"

namespace tarnel::engine {
namespace {

using query::SearchHit;
using query::SearchHitSource;
using query::SearchMatchMode;
using testing_support::SearchDb;
using testing_support::text_search_ast;
using Paths = std::vector<std::string>;

TEST(MatchAttribution, OffsetsMapToLeafPaths) {
  // Offsets are counted in the text without the markers.
  EXPECT_EQ(match_attribution::match_offsets("\x01"
                                             "a\x02 b \x01"
                                             "c\x02"),
            (std::vector<size_t>{0, 4}));
  EXPECT_EQ(match_attribution::match_offsets("no match"), (std::vector<size_t>{}));

  const std::vector<PositionEntry> map = {{"$.a", 0, 5}, {"$.b", 10, 15}};
  struct Case {
    std::vector<size_t> offsets;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {{1, 3, 4}, {"$.a"}},       // three matches in one path name it once
      {{11, 2}, {"$.b", "$.a"}},  // in order of first match
      {{5, 7}, {}},               // in the separator between two leaves
      {{15, 20}, {}},             // past the last leaf's end
      {{0, 10}, {"$.a", "$.b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_attribution::paths_for_offsets(c.offsets, map), c.paths);
  EXPECT_EQ(match_attribution::paths_for_offsets({1}, {}), Paths{});
}

TEST(MatchAttribution, ParsesProjectionRowIds) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"c1", std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(match_attribution::parse_row_id(text), value) << text;
}

// The recursive schema stores the leaves of $.doc in member order (body, tags, title), each with
// its byte range, so matches can be traced back to the leaf they fell in.
class MatchAttributionDb : public ::testing::Test {
 protected:
  void SetUp() override {
    sdb_.property_schema("Doc", R"({"paths":[{"path":"$.doc","mode":"recursive"}]})");
    const std::string d1 =
        R"({"doc":{"title":"alpha report","body":"beta alpha alpha","tags":["gamma"]}})";
    sdb_.node("d1", "Doc", d1);
    sdb_.index_properties("Doc", "d1", d1);
    const std::string d2 = R"({"doc":{"title":"alpha","body":"omega"}})";
    sdb_.node("d2", "Doc", d2);
    sdb_.index_properties("Doc", "d2", d2);
    const std::string d3 = R"({"doc":{"title":"kappa"}})";
    sdb_.node("d3", "Doc", d3);
    sdb_.index_properties("Doc", "d3", d3);
    sdb_.exec("DELETE FROM fts_node_property_positions WHERE node_logical_id = 'd3'");
    sdb_.node("d4", "Doc", "{}");
    sdb_.chunk("c4", "d4", "Doc", "kappa alpha");
    coord_ = sdb_.coordinator();
  }

  std::map<std::string, Paths> attributed(query::CompiledSearchPlan plan) {
    plan.strict.attribution_requested = true;
    auto rows = execute_compiled_search_plan(*coord_, plan);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::map<std::string, Paths> out;
    if (!rows.ok()) return out;
    for (const auto& h : rows->hits) {
      EXPECT_TRUE(h.attribution.has_value()) << h.node.logical_id;
      if (h.attribution) out[h.node.logical_id] = h.attribution->matched_paths;
    }
    return out;
  }

  SearchDb sdb_;
  std::unique_ptr<ExecutionCoordinator> coord_;
};

TEST_F(MatchAttributionDb, PropertyAndChunkHits) {
  auto plan = query::compile::compile_search_plan(text_search_ast("Doc", "alpha", 10));
  ASSERT_TRUE(plan.ok());
  // d1 matches three times in two leaves: body comes first in the text; d4 only through a chunk.
  EXPECT_EQ(attributed(*plan), (std::map<std::string, Paths>{{"d1", {"$.doc.body", "$.doc.title"}},
                                                             {"d2", {"$.doc.title"}},
                                                             {"d4", {"text_content"}}}));

  // A node whose position rows are missing still gets an attribution, without paths.
  auto kappa = query::compile::compile_search_plan(text_search_ast("Doc", "kappa", 10));
  ASSERT_TRUE(kappa.ok());
  auto got = attributed(*kappa);
  ASSERT_TRUE(got.count("d3"));
  EXPECT_EQ(got["d3"], Paths{});
}

// Relaxed hits are highlighted with the relaxed query, so a term the relaxation dropped is not
// attributed even though the node's text holds it.
TEST_F(MatchAttributionDb, RelaxedHitsUseTheRelaxedQuery) {
  auto plan =
      query::compile::compile_search_plan(text_search_ast("Doc", "zzz yyy xxx alpha omega", 10));
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->relaxed.has_value());  // zzz OR yyy OR xxx OR alpha
  plan->relaxed->attribution_requested = true;
  auto got = attributed(*plan);
  EXPECT_EQ(got["d2"], (Paths{"$.doc.title"}));
}

TEST_F(MatchAttributionDb, FailuresAndUnreadableRowIds) {
  const auto strict = query::compile::compile_search(text_search_ast("Doc", "alpha", 10));
  ASSERT_TRUE(strict.ok());
  auto property_hit = [](std::string kind, std::optional<std::string> row) {
    SearchHit h;
    h.node.logical_id = "d1";
    h.node.kind = std::move(kind);
    h.source = SearchHitSource::Property;
    h.match_mode = SearchMatchMode::Strict;
    h.projection_row_id = std::move(row);
    return h;
  };
  SearchHit vector_hit;
  vector_hit.source = SearchHitSource::Vector;
  vector_hit.modality = query::RetrievalModality::Vector;

  std::vector<SearchHit> hits = {property_hit("Doc", "abc"), property_hit("Doc", std::nullopt),
                                 property_hit("Doc", "999"), vector_hit};
  ASSERT_TRUE(populate_attribution_for_hits(*coord_, hits, *strict, nullptr).ok());
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(hits[i].attribution.has_value()) << i;
    EXPECT_EQ(hits[i].attribution->matched_paths, Paths{}) << i;
  }
  EXPECT_FALSE(hits[3].attribution.has_value());  // vector hits are left as they are
  EXPECT_EQ(sdb_.telemetry().errors_total.load(), 0u);

  // A kind whose property table is gone cannot be highlighted: the pass fails and counts it.
  std::vector<SearchHit> gone = {property_hit("Gone", "1")};
  auto failed = populate_attribution_for_hits(*coord_, gone, *strict, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(sdb_.telemetry().errors_total.load(), 1u);
}

// On a trigram kind the paths come from where the query's terms stand in the row's leaves. A
// text that repeats its words matches in the same places: it names the same paths, and each hit
// costs one look for each distinct term, however often the text repeats it.
TEST(MatchAttributionTrigram, RepeatsNameTheSamePathsAndCostNoMoreLooks) {
  SearchDb sdb;
  sdb.property_schema("Cmd", R"({"paths":[{"path":"$.c","mode":"recursive"}]})", "trigram");
  for (const auto& [id, props] : std::vector<std::pair<std::string, std::string>>{
           {"n1", R"({"c":{"a":"parse_header now","b":"overhead budget"}})"},
           {"n2", R"({"c":{"a":"budget review","b":"head count"}})"},
           {"n3", R"({"c":{"a":"nothing here"}})"}}) {
    sdb.node(id, "Cmd", props);
    sdb.index_properties("Cmd", id, props);
  }
  auto coord = sdb.coordinator();
  struct Attributed {
    std::map<std::string, Paths> paths;
    uint64_t looks = 0;
  };
  auto attributed = [&](const std::string& text) {
    Attributed out;
    auto plan = query::compile::compile_search_plan(text_search_ast("Cmd", text, 10));
    EXPECT_TRUE(plan.ok());
    if (!plan.ok()) return out;
    plan->strict.attribution_requested = true;
    const uint64_t before = substring_check::matched_term_looks();
    auto rows = execute_compiled_search_plan(*coord, *plan);
    out.looks = substring_check::matched_term_looks() - before;
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return out;
    for (const auto& h : rows->hits)
      if (h.attribution) out.paths[h.node.logical_id] = h.attribution->matched_paths;
    return out;
  };
  auto repeated = [](const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += (i ? " " : "") + text;
    return out;
  };
  for (const std::string text : {"head budget", "budget OR count", "head NOT review"}) {
    const Attributed once = attributed(text);
    ASSERT_FALSE(once.paths.empty()) << text;
    ASSERT_GT(once.looks, 0u) << text;
    const std::string many = text.find(" OR ") == std::string::npos
                                 ? repeated(text, 2000)
                                 : repeated("budget", 1000) + " OR " + repeated("count", 1000);
    const Attributed again = attributed(many);
    EXPECT_EQ(again.paths, once.paths) << text;
    EXPECT_EQ(again.looks, once.looks) << text;
  }
  EXPECT_EQ(attributed("head budget").paths,
            (std::map<std::string, Paths>{{"n1", {"$.c.a", "$.c.b"}}, {"n2", {"$.c.a", "$.c.b"}}}));
}

}  // namespace
}  // namespace tarnel::engine
