/*
 * Tests the search executor at two levels: first the merge helpers dedup_branch_hits and
 * merge_search_branches_three on hand-built hits, then whole searches against a SearchDb filled by
 * fill_text and fill_vectors. Each executor test compiles a plan and runs it through a
 * coordinator. It then checks the hit ids together with the per-branch counts and the fallback and
 * degraded flags in SearchRows, along with telemetry counters, embedder calls, captured log lines
 * and pool lendings. The last test writes its rows through the writer fixture instead and checks
 * that the same kind of search finds and attributes them.
 */
#include "engine/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/search_fixture.h"
#include "engine/fixtures/write_fixture.h"
#include "engine/text/text.h"
#include "query/compile.h"

namespace tarnel::engine {
namespace {

using query::SearchHit;
using query::SearchHitSource;
using query::SearchMatchMode;
using testing_support::FakeEmbedder;
using testing_support::ids_of;
using testing_support::LogMessages;
using testing_support::SearchDb;
using testing_support::text_search_ast;

// Builds a hit holding only the fields the merge tests read; passing no match mode marks it as a
// vector hit by also setting the vector modality, as in hit("C", 5.0, Vector, nullopt).
SearchHit hit(const std::string& id, double score, SearchHitSource source = SearchHitSource::Chunk,
              std::optional<SearchMatchMode> mode = SearchMatchMode::Strict) {
  SearchHit h;
  h.node.logical_id = id;
  h.score = score;
  h.source = source;
  h.match_mode = mode;
  if (!mode) h.modality = query::RetrievalModality::Vector;
  return h;
}

// "id:score:source" of each hit, so mismatches print readably (NaN prints as nan).
std::vector<std::string> describe(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    const char* src = h.source == SearchHitSource::Chunk      ? "chunk"
                      : h.source == SearchHitSource::Property ? "property"
                                                              : "vector";
    // The score is multiplied by ten and truncated to an int, so 0.5 shows as 5 and 2.0 as 20;
    // scores that differ only past the first decimal print the same.
    out.push_back(h.node.logical_id + ":" +
                  (std::isnan(h.score) ? "nan" : std::to_string(static_cast<int>(h.score * 10))) +
                  ":" + src);
  }
  return out;
}

TEST(SearchMerge, DedupKeepsEachNodesBestHit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<SearchHit> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      // A chunk hit wins over a property hit of equal score; lower-scored hits of a node go.
      {{hit("A", 1.0, SearchHitSource::Property), hit("A", 1.0), hit("B", 2.0), hit("A", 0.5)},
       {"B:20:chunk", "A:10:chunk"}},
      // Equal scores order by logical id, byte by byte.
      {{hit("c", 1.0), hit("B", 1.0), hit("a", 1.0)}, {"B:10:chunk", "a:10:chunk", "c:10:chunk"}},
      // A score that is not a number ranks after every number, so a node keeps a numeric hit.
      {{hit("A", nan), hit("B", 1.0), hit("A", 2.0), hit("D", nan), hit("C", nan)},
       {"A:20:chunk", "B:10:chunk", "C:nan:chunk", "D:nan:chunk"}},
      {{}, {}},
  };
  // Descriptions are compared instead of the hits themselves, so a failure shows ids, scaled
  // scores and sources along with the case number.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(describe(dedup_branch_hits(cases[i].in)), cases[i].out) << "case " << i;
  }

  // The result does not depend on the input order, NaNs included.
  std::vector<SearchHit> hits = {hit("A", nan),
                                 hit("B", 1.0),
                                 hit("A", 2.0),
                                 hit("C", nan, SearchHitSource::Property),
                                 hit("C", 3.0, SearchHitSource::Property),
                                 hit("D", 1.0)};
  // next_permutation visits every ordering only when it starts from ascending order, so order
  // begins as 0..5 and the loop runs all 720 orderings of the six hits.
  std::vector<size_t> order(hits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // C keeps its numeric 3.0 property hit over its NaN one and ranks first; B and D tie at 1.0 and
  // order by id after A's 2.0.
  const std::vector<std::string> expected = {"C:30:property", "A:20:chunk", "B:10:chunk",
                                             "D:10:chunk"};
  do {
    std::vector<SearchHit> permuted;
    for (size_t k : order) permuted.push_back(hits[k]);
    // ASSERT stops at the first failing permutation instead of repeating the same mismatch
    // hundreds of times.
    ASSERT_EQ(describe(dedup_branch_hits(permuted)), expected);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SearchMerge, FirstSeenWinsUpToTheLimit) {
  const auto strict = std::vector<SearchHit>{hit("A", 1.0), hit("B", 0.5)};
  const auto relaxed =
      std::vector<SearchHit>{hit("B", 9.0, SearchHitSource::Chunk, SearchMatchMode::Relaxed),
                             hit("C", 1.0, SearchHitSource::Chunk, SearchMatchMode::Relaxed)};
  const auto vector = std::vector<SearchHit>{hit("C", 5.0, SearchHitSource::Vector, std::nullopt),
                                             hit("D", 1.0, SearchHitSource::Vector, std::nullopt)};
  // With limit 10, A and B come from strict; relaxed B is skipped despite its higher 9.0 because B
  // was already seen, and relaxed C is added; vector C is then skipped and D is added.
  auto merged = merge_search_branches_three(strict, relaxed, vector, 10);
  // Not re-sorted: strict hits first in their order, then new relaxed nodes, then new vector ones.
  EXPECT_EQ(describe(merged),
            (std::vector<std::string>{"A:10:chunk", "B:5:chunk", "C:10:chunk", "D:10:vector"}));
  // B keeps the strict mode of the hit that was kept, not the relaxed mode of the one that was
  // dropped.
  EXPECT_EQ(merged[1].match_mode, SearchMatchMode::Strict);
  EXPECT_EQ(merged[2].match_mode, SearchMatchMode::Relaxed);
  // Limit 3 drops D, the last new node, and limit 0 yields an empty result.
  EXPECT_EQ(ids_of(merge_search_branches_three(strict, relaxed, vector, 3)),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(merge_search_branches_three(strict, relaxed, vector, 0).empty());
}

// d1 matches "alpha beta" through two chunks and a property row; d2 only has "alpha" and "zeta".
void fill_text(SearchDb& sdb) {
  // The schema goes in first because index_properties looks it up; d2's title "other" contains
  // neither search word, and c1's five words give a strict match for a five-term query.
  sdb.property_schema("Doc", R"(["$.title"])");
  sdb.node("d1", "Doc", R"({"title":"alpha beta"})");
  sdb.chunk("c1", "d1", "Doc", "alpha beta gamma delta epsilon");
  sdb.chunk("c2", "d1", "Doc", "alpha beta");
  sdb.index_properties("Doc", "d1", R"({"title":"alpha beta"})");
  sdb.node("d2", "Doc", R"({"title":"other"})");
  sdb.chunk("c3", "d2", "Doc", "alpha zeta");
  sdb.index_properties("Doc", "d2", R"({"title":"other"})");
}

query::CompiledSearchPlan text_plan(const std::string& kind, const std::string& text,
                                    uint64_t limit) {
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  auto plan = query::compile::compile_search_plan(text_search_ast(kind, text, limit));
  EXPECT_TRUE(plan.ok());
  return std::move(plan).value();
}

// Uses the Search step with the raw text rather than a parsed TextQuery; the resulting plan
// carries its text branch in plan.text and is executed with the same text again for the embedder.
query::CompiledRetrievalPlan retrieval_plan(const std::string& kind, const std::string& text,
                                            uint64_t limit) {
  query::QueryAst ast;
  ast.root_kind = kind;
  ast.steps.push_back(query::QueryStep::Search{text, limit});
  auto plan = query::compile::compile_retrieval_plan(ast);
  EXPECT_TRUE(plan.ok());
  return std::move(plan).value();
}

struct Expected {
  std::vector<std::string> ids;  // in result order
  uint64_t strict = 0;
  uint64_t relaxed = 0;
  uint64_t vector = 0;
  bool fallback = false;
  bool degraded = false;
};

// ASSERT on ok stops the field checks when the search failed, so only the error message is
// reported; each message is tagged with the case name.
void expect_rows(const EngineResult<SearchRows>& rows, const Expected& e, const std::string& name) {
  ASSERT_TRUE(rows.ok()) << name << ": " << rows.error().message();
  EXPECT_EQ(ids_of(rows->hits), e.ids) << name;
  EXPECT_EQ(rows->strict_hit_count, e.strict) << name;
  EXPECT_EQ(rows->relaxed_hit_count, e.relaxed) << name;
  EXPECT_EQ(rows->vector_hit_count, e.vector) << name;
  EXPECT_EQ(rows->fallback_used, e.fallback) << name;
  EXPECT_EQ(rows->was_degraded, e.degraded) << name;
}

TEST(SearchExec, SearchPlanRunsRelaxedOnlyWhenStrictFindsNothing) {
  SearchDb sdb;
  fill_text(sdb);
  auto coord = sdb.coordinator();

  struct Case {
    std::string name;
    query::CompiledSearchPlan plan;
    Expected expected;
  };
  // Counts are taken after dedup and the limit: "alpha beta" matches c1, c2 and d1's property row,
  // yet strict counts 1. "alpha nothing" falls back to relaxed, which matches d1 and d2, and limit
  // 1 keeps d1 with relaxed 1. The five-term "zeta ..." query is degraded at plan time and reports
  // it only because it falls back. With compile_search_plan_from_queries the given strict and
  // relaxed queries replace the AST text "x", so relaxed "zeta" finds d2.
  const std::vector<Case> cases = {
      {"strict hits, one per node",
       text_plan("Doc", "alpha beta", 10),
       {{"d1"}, 1, 0, 0, false, false}},
      {"strict hits ignore plan-time degradation",
       text_plan("Doc", "alpha beta gamma delta epsilon", 10),
       {{"d1"}, 1, 0, 0, false, false}},
      {"relaxed fallback of a degraded plan",
       text_plan("Doc", "zeta omega theta kappa lambda", 10),
       {{"d2"}, 0, 1, 0, true, true}},
      {"relaxed fallback", text_plan("Doc", "zeta nothing", 10), {{"d2"}, 0, 1, 0, true, false}},
      {"relaxed cut to the limit",
       text_plan("Doc", "alpha nothing", 1),
       {{"d1"}, 0, 1, 0, true, false}},
      {"limit 0 never falls back",
       text_plan("Doc", "alpha nothing", 0),
       {{}, 0, 0, 0, false, false}},
      {"single term has no relaxed branch",
       text_plan("Doc", "nothing", 10),
       {{}, 0, 0, 0, false, false}},
      {"caller's relaxed query",
       query::compile::compile_search_plan_from_queries(text_search_ast("Doc", "x", 10),
                                                        query::TextQuery::parse("nothing"),
                                                        query::TextQuery::parse("zeta"), 10, false)
           .value(),
       {{"d2"}, 0, 1, 0, true, false}},
  };
  for (const Case& c : cases) {
    // Read before each case because telemetry is shared across all cases run on this database.
    const uint64_t before = sdb.telemetry().queries_total.load();
    expect_rows(execute_compiled_search_plan(*coord, c.plan), c.expected, c.name);
    // One statement per branch that ran: the strict one always, the relaxed one on fallback.
    EXPECT_EQ(sdb.telemetry().queries_total.load() - before, c.expected.fallback ? 2u : 1u)
        << c.name;
  }
}

// Search text as people type it, including characters that mean something to FTS5, never turns
// into an FTS5 syntax error: every search returns normally.
TEST(SearchExec, AwkwardTextNeverFails) {
  SearchDb sdb;
  fill_text(sdb);
  auto coord = sdb.coordinator();
  using namespace std::string_literals;
  // The s suffix makes std::string literals that keep embedded NULs; a plain literal would end at
  // the first NUL.
  const std::vector<std::string> inputs = {"foo-bar",
                                           "-alpha",
                                           "3.14",
                                           "v1.2.3",
                                           "don't",
                                           "'",
                                           "-",
                                           "+",
                                           "*",
                                           "alpha*",
                                           "^alpha",
                                           "title:alpha",
                                           "(alpha",
                                           "alpha)",
                                           "OR",
                                           "AND",
                                           "NOT",
                                           "OR alpha",
                                           "alpha OR",
                                           "NOT alpha",
                                           "alpha NOT",
                                           "alpha NOT NOT beta",
                                           "alpha OR OR beta",
                                           "\"",
                                           "\"\"",
                                           "\"unclosed alpha",
                                           "\"alpha beta\" NOT \"gamma\"",
                                           "",
                                           "   ",
                                           "\t\n",
                                           "NEAR(alpha beta)",
                                           "alpha + beta",
                                           "{alpha}",
                                           "[alpha]",
                                           "a:b:c",
                                           "%_",
                                           ";--",
                                           "日本語のテキスト",
                                           "Привет мир",
                                           "مرحبا بالعالم",
                                           "😀",
                                           "\xFF\xFE",
                                           "alpha\0beta"s,
                                           "\0"s,
                                           "\0\0 OR \0"s,
                                           "\"alpha\0beta\""s};
  for (const std::string& text : inputs) {
    // Every input is also tried with an empty root kind, which the writer test uses to search all
    // kinds at once.
    for (const std::string kind : {"Doc", ""}) {
      auto rows = execute_compiled_search_plan(*coord, text_plan(kind, text, 10));
      EXPECT_TRUE(rows.ok()) << "[" << text << "] kind [" << kind
                             << "]: " << (rows.ok() ? "" : rows.error().message());
      // Retrieval plans take the raw text a second time for the embedder path.
      auto retrieval = execute_retrieval_plan(*coord, retrieval_plan(kind, text, 10), text);
      EXPECT_TRUE(retrieval.ok()) << "[" << text << "] retrieval: "
                                  << (retrieval.ok() ? "" : retrieval.error().message());
    }
  }
  // Besides every call returning ok, the coordinator counted no failed statement across all the
  // runs above.
  EXPECT_EQ(sdb.telemetry().errors_total.load(), 0u);

  // A NUL separates words like a blank does, so the search still finds what it names.
  auto nul = execute_compiled_search_plan(*coord, text_plan("Doc", "alpha\0beta"s, 10));
  ASSERT_TRUE(nul.ok());
  // d1 is the only node holding both alpha and beta, in c2 and in its title.
  EXPECT_EQ(ids_of(nul->hits), (std::vector<std::string>{"d1"}));
}

// d1 has two chunks near [1,0,0,0], d2 one near [0,1,0,0]; no chunk text matches "qqq www".
void fill_vectors(SearchDb& sdb) {
  // vector_kind makes a vec0 table, so callers construct SearchDb with with_vec true; against the
  // query [1,0,0,0], c1 and c2 rank nearest and c3 farthest.
  fill_text(sdb);
  sdb.vector_kind("Doc", 4);
  sdb.vector("Doc", "c1", {1, 0, 0, 0});
  sdb.vector("Doc", "c2", {0.9f, 0.2f, 0, 0});
  sdb.vector("Doc", "c3", {0, 1, 0, 0});
}

TEST(SearchExec, RetrievalPlanVectorBranch) {
  SearchDb sdb(/*with_vec=*/true);
  fill_vectors(sdb);
  // Note has no vector table, which the missing-table case uses.
  sdb.node("n1", "Note", "{}");  // a kind without a vector table
  auto good = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0, 0});
  auto failing = std::make_shared<FakeEmbedder>(std::vector<float>{}, /*fail=*/true);
  // Created before any search so the failing embedder's warning is captured.
  LogMessages logs;

  struct Case {
    std::string name;
    std::shared_ptr<FakeEmbedder> embedder;
    std::string kind;
    std::string text;
    uint64_t limit;
    Expected expected;
    int embedder_calls;
  };
  // "qqq www" matches no text, so strict and relaxed both run empty and fallback is set; then the
  // embedder runs, and c1 and c2 collapse into one d1 hit beside d2, giving vector 2. Single-term
  // "qqq" has no relaxed branch, so fallback stays false and limit 1 keeps only d1. The failing
  // embedder and the missing Note table are each called once and degrade, while no embedder
  // degrades only when the five-term plan already was.
  const std::vector<Case> cases = {
      {"strict hits skip the embedder",
       good,
       "Doc",
       "alpha beta",
       10,
       {{"d1"}, 1, 0, 0, false, false},
       0},
      {"relaxed hits skip the embedder",
       good,
       "Doc",
       "zeta nothing",
       10,
       {{"d2"}, 0, 1, 0, true, false},
       0},
      {"vector branch, one hit per node",
       good,
       "Doc",
       "qqq www",
       10,
       {{"d1", "d2"}, 0, 0, 2, true, false},
       1},
      {"vector branch cut to the limit", good, "Doc", "qqq", 1, {{"d1"}, 0, 0, 1, false, false}, 1},
      {"failing embedder degrades", failing, "Doc", "qqq www", 10, {{}, 0, 0, 0, true, true}, 1},
      {"no embedder, no vector branch",
       nullptr,
       "Doc",
       "qqq www",
       10,
       {{}, 0, 0, 0, true, false},
       0},
      {"no embedder keeps plan-time degradation",
       nullptr,
       "Doc",
       "q1 q2 q3 q4 q5",
       10,
       {{}, 0, 0, 0, true, true},
       0},
      {"missing vector table degrades", good, "Note", "qqq www", 10, {{}, 0, 0, 0, true, true}, 1},
      {"limit 0 still embeds, finds nothing",
       good,
       "Doc",
       "qqq www",
       0,
       {{}, 0, 0, 0, false, false},
       1},
  };
  for (const Case& c : cases) {
    auto coord = sdb.coordinator(c.embedder);
    // Calls are diffed per case because good is shared by several cases.
    const int before = c.embedder ? c.embedder->calls.load() : 0;
    expect_rows(execute_retrieval_plan(*coord, retrieval_plan(c.kind, c.text, c.limit), c.text),
                c.expected, c.name);
    if (c.embedder) {
      EXPECT_EQ(c.embedder->calls.load() - before, c.embedder_calls) << c.name;
    }
  }
  // The embedder receives the text as typed, not the rendered match text.
  EXPECT_EQ(good->last_text, "qqq www");
  // Only the failing-embedder case produces this exact text with the model offline error, so
  // exactly one matching line is expected.
  size_t warned = 0;
  for (const auto& m : logs.all()) {
    warned +=
        m ==
        "query embedder unavailable, skipping vector branch error=embedding failed: model offline";
  }
  EXPECT_EQ(warned, 1u);

  // A query embedder whose vectors do not fit the kind's vector table is a configuration fault:
  // the vector statement fails and the search reports it instead of answering with nothing.
  auto wrong_length = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0});
  auto coord = sdb.coordinator(wrong_length);
  const uint64_t errors_before = sdb.telemetry().errors_total.load();
  auto failed = execute_retrieval_plan(*coord, retrieval_plan("Doc", "qqq www", 10), "qqq www");
  ASSERT_FALSE(failed.ok());
  // The failure surfaces as a Sqlite error, and errors_total rises by exactly one.
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(sdb.telemetry().errors_total.load(), errors_before + 1);
}

TEST(SearchExec, AttributionCoversTextHitsAndLeavesVectorHitsEmpty) {
  SearchDb sdb(true);
  fill_vectors(sdb);
  auto good = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0, 0});
  auto coord = sdb.coordinator(good);

  auto text = text_plan("Doc", "alpha beta", 10);
  // Attribution is requested on the strict branch only; d1 still yields a single hit after dedup.
  text.strict.attribution_requested = true;
  auto rows = execute_compiled_search_plan(*coord, text);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->hits.size(), 1u);
  ASSERT_TRUE(rows->hits[0].attribution.has_value());
  // d1's best hit is one of its chunks or its property row; either way it is attributed.
  if (rows->hits[0].source == SearchHitSource::Chunk) {
    EXPECT_EQ(rows->hits[0].attribution->matched_paths, (std::vector<std::string>{"text_content"}));
  }

  auto plan = retrieval_plan("Doc", "qqq www", 10);
  // The flag lives on the text branch, yet the vector hits also carry an attribution, with no
  // matched paths.
  plan.text.strict.attribution_requested = true;
  auto vec = execute_retrieval_plan(*coord, plan, "qqq www");
  ASSERT_TRUE(vec.ok()) << vec.error().message();
  ASSERT_EQ(vec->hits.size(), 2u);
  for (const auto& h : vec->hits) {
    ASSERT_TRUE(h.attribution.has_value());
    EXPECT_TRUE(h.attribution->matched_paths.empty());
  }

  // With the flag off, neither text nor vector hits carry an attribution.
  plan.text.strict.attribution_requested = false;
  auto plain = execute_retrieval_plan(*coord, plan, "qqq www");
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->hits.size(), 2u);
  for (const auto& h : plain->hits) EXPECT_FALSE(h.attribution.has_value());
}

// A search takes one lending of a pooled connection from its token count to its attribution, so
// it waits in line once and reads one snapshot; only the embedder runs with none held.
TEST(SearchExec, OneSearchTakesOneLendingSaveAroundTheEmbedder) {
  SearchDb sdb(true);
  fill_vectors(sdb);
  auto good = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0, 0});
  auto coord = sdb.coordinator(good);
  // lendings() counts how many times a connection was lent, so each case is measured as a
  // difference.
  ReadPool& pool = coord->pool();
  // Over the count that the compilers can trust, so the tokens are counted on a connection.
  std::string long_text = "alpha";
  for (int i = 0; i < 30; ++i) long_text += " zeta";

  struct Case {
    std::string name;
    std::function<bool()> run;
    uint64_t lendings;
  };
  // Takes the plan by value and turns attribution on for the strict branch and, when present, the
  // relaxed branch.
  auto attributed = [](query::CompiledSearchPlan plan) {
    plan.strict.attribution_requested = true;
    if (plan.relaxed) plan.relaxed->attribution_requested = true;
    return plan;
  };
  // "zeta nothing" finds nothing strict, falls back to relaxed and attributes d2, all within one
  // lending. In the second case the caller's RequestLending is reused by both the token check and
  // the search, so the total stays at one. Through the embedder the connection is given back
  // around the embedder call and taken again afterwards, which makes two.
  const std::vector<Case> cases = {
      {"strict, relaxed and attribution",
       [&] {
         return execute_compiled_search_plan(*coord,
                                             attributed(text_plan("Doc", "zeta nothing", 10)))
             .ok();
       },
       1},
      {"the token count and the plan under the caller's lending",
       [&] {
         const auto plan = attributed(text_plan("Doc", long_text, 10));
         // The lending is held until the lambda returns, and take() must succeed before the calls
         // that reuse it.
         RequestLending lending(pool);
         return lending.take().ok() && check_branch_search_tokens(*coord, plan.strict).ok() &&
                execute_compiled_search_plan(*coord, plan).ok();
       },
       1},
      {"retrieval with text hits",
       [&] {
         auto plan = retrieval_plan("Doc", "alpha beta", 10);
         plan.text.strict.attribution_requested = true;
         return execute_retrieval_plan(*coord, plan, "alpha beta").ok();
       },
       1},
      {"retrieval through the embedder",
       [&] {
         return execute_retrieval_plan(*coord, retrieval_plan("Doc", "qqq www", 10), "qqq www")
             .ok();
       },
       2},
  };
  for (const Case& c : cases) {
    const uint64_t before = pool.lendings();
    EXPECT_TRUE(c.run()) << c.name;
    EXPECT_EQ(pool.lendings() - before, c.lendings) << c.name;
  }
}

// Rows stored by the writer itself (resolution and write transaction) are found and attributed:
// the search reads the same tables, layouts and position maps that the writer fills.
class SearchWrittenData : public testing_support::WriteDbTest {};

TEST_F(SearchWrittenData, WriterRowsAreFoundAndAttributed) {
  // Doc uses a recursive path, so every leaf under $.doc is indexed with its own path.
  add_property_schema("Doc", R"({"paths":[{"path":"$.doc","mode":"recursive"}]})");
  // The weight on title gives Paper the one-column-per-path layout, while Doc keeps the
  // single-text layout.
  add_property_schema("Paper", R"([{"path":"$.title","weight":2.0},"$.abstract"])");
  WriteRequest r;
  r.label = "seed";
  // Note has no property schema, so n1 can only be found through its chunk c1.
  r.nodes = {testing_support::node("r1", "d1", "Doc",
                                   R"({"doc":{"title":"alpha report","body":"beta alpha"}})"),
             testing_support::node("r2", "p1", "Paper", R"({"title":"alpha","abstract":"beta"})"),
             testing_support::node("r3", "n1", "Note", "{}")};
  r.chunks = {testing_support::chunk("c1", "n1", "alpha notes")};
  write_ok(std::move(r));

  // A one-connection pool and a coordinator without an embedder, so only the text branches can
  // run.
  auto pool = ReadPool::open(db_path, 1, schema::SchemaManager(), false);
  ASSERT_TRUE(pool.ok());
  ExecutionCoordinator coord(db_path, std::make_shared<schema::SchemaManager>(),
                             std::move(pool).value(), std::make_shared<TelemetryCounters>(),
                             nullptr, false);
  // The empty root kind searches Doc, Paper and Note together.
  auto plan = query::compile::compile_search_plan(text_search_ast("", "alpha", 10));
  ASSERT_TRUE(plan.ok());
  plan->strict.attribution_requested = true;
  auto rows = execute_compiled_search_plan(coord, *plan);
  ASSERT_TRUE(rows.ok()) << rows.error().message();

  std::map<std::string, const SearchHit*> by_id;
  // Keyed by logical id, so a map of size 3 means each node contributed exactly one hit.
  for (const auto& h : rows->hits) by_id[h.node.logical_id] = &h;
  ASSERT_EQ(by_id.size(), 3u);
  ASSERT_EQ(rows->strict_hit_count, 3u);
  const SearchHit& doc = *by_id.at("d1");
  EXPECT_EQ(doc.source, SearchHitSource::Property);
  ASSERT_TRUE(doc.attribution.has_value());
  // Both leaves under $.doc contain alpha, so both paths are attributed, listed in sorted order.
  EXPECT_EQ(doc.attribution->matched_paths,
            (std::vector<std::string>{"$.doc.body", "$.doc.title"}));
  const SearchHit& paper = *by_id.at("p1");
  EXPECT_EQ(paper.source, SearchHitSource::Property);
  // The weighted Paper row is found and attributed, but its snippet comes back empty.
  EXPECT_EQ(paper.snippet, "");
  EXPECT_TRUE(paper.attribution.has_value());
  const SearchHit& note = *by_id.at("n1");
  EXPECT_EQ(note.source, SearchHitSource::Chunk);
  // A chunk hit is attributed to the chunk text column, text_content.
  EXPECT_EQ(note.attribution->matched_paths, (std::vector<std::string>{"text_content"}));
}

}  // namespace
}  // namespace tarnel::engine
