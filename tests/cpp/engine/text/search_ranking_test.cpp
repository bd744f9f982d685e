// Text search branches rank inside FTS5 first and grow the number of matches they take; the full
// statement is the oracle. Random corpora built to produce ties and random requests must give the
// same replies, byte for byte, both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/fixtures/search_fixture.h"
#include "engine/search.h"
#include "engine/text/search_text.h"

namespace tarnel::engine {
namespace {

using query::ComparisonOp;
using query::Predicate;
using query::QueryAst;
using query::QueryStep;
using query::ScalarValue;
using query::SearchHit;
using testing_support::SearchDb;

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "omega"};
const std::vector<std::string> kKinds = {"Doc", "Note", "Memo"};

// Every field of every hit, the score by its bits.
std::string describe(const SearchHit& h) {
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; };
  std::string out = h.node.row_id + "|" + h.node.logical_id + "|" + h.node.kind + "|" +
                    h.node.properties + "|" + opt(h.node.content_ref) + "|" +
                    (h.node.last_accessed_at ? std::to_string(*h.node.last_accessed_at) : "-");
  char bits[32];
  std::snprintf(bits, sizeof bits, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(h.score)));
  out += std::string("|") + bits + "|" + std::to_string(static_cast<int>(h.modality)) + "|" +
         std::to_string(static_cast<int>(h.source)) + "|" +
         (h.match_mode ? std::to_string(static_cast<int>(*h.match_mode)) : "-") + "|" +
         opt(h.snippet) + "|" + std::to_string(h.written_at) + "|" + opt(h.projection_row_id) +
         "|" + (h.vector_distance ? "v" : "-") + "|";
  if (h.attribution) {
    for (const std::string& p : h.attribution->matched_paths) out += p + ",";
  }
  return out;
}

std::string describe(const EngineResult<std::vector<SearchHit>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const SearchHit& h : *r) out += describe(h) + "\n";
  return out;
}

std::string describe(const EngineResult<SearchRows>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out = std::to_string(r->strict_hit_count) + " " +
                    std::to_string(r->relaxed_hit_count) + " " +
                    std::to_string(r->vector_hit_count) + " " + (r->fallback_used ? "F" : "-") +
                    (r->was_degraded ? "D" : "-") + "\n";
  for (const SearchHit& h : r->hits) out += describe(h) + "\n";
  return out;
}

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

bool chance(std::mt19937& rng, double p) {
  return std::bernoulli_distribution(p)(rng);
}

std::string words(std::mt19937& rng, int min, int max) {
  const int n = std::uniform_int_distribution<int>(min, max)(rng);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + pick(rng, kWords);
  return out;
}

// A corpus full of ties: five words, texts of one to four of them, texts repeated, several
// chunks per node, nodes retired or superseded by a version of another kind, some touched.
void fill(SearchDb& db, std::mt19937& rng, bool schemas, bool weighted) {
  if (schemas) {
    db.property_schema("Doc", weighted ? R"([{"path":"$.title","weight":2.5},{"path":"$.tag"}])"
                                       : R"(["$.title","$.tag"])");
    db.property_schema("Note", R"(["$.title"])");
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "n" + std::to_string(i);
    std::string kind = pick(rng, kKinds);
    const std::string props = R"({"title":")" + words(rng, 1, 3) + R"(","tag":")" +
                              pick(rng, std::vector<std::string>{"x", "y", "z"}) + R"(","flag":)" +
                              (chance(rng, 0.5) ? "true" : "false") + R"(,"rank":)" +
                              std::to_string(rng() % 10) + "}";
    const int fate = static_cast<int>(rng() % 10);
    if (fate == 0) {  // retired: no active version, its chunks still indexed
      db.node(id, kind, props, 90, std::nullopt, std::nullopt, id + "-old");
      db.exec("UPDATE nodes SET superseded_at = 95 WHERE row_id = '" + id + "-old'");
    } else {
      if (fate == 1) {  // an upsert that changed the kind; the chunks keep the old kind's text
        db.node(id, kind, props, 90, std::nullopt, std::nullopt, id + "-old");
        db.exec("UPDATE nodes SET superseded_at = 95 WHERE row_id = '" + id + "-old'");
        kind = pick(rng, kKinds);
      }
      db.node(id, kind, props, 100 + static_cast<int64_t>(rng() % 3),
              chance(rng, 0.5) ? std::optional<std::string>("c" + std::to_string(rng() % 3))
                               : std::nullopt,
              chance(rng, 0.5) ? std::optional<std::string>("s" + std::to_string(rng() % 2))
                               : std::nullopt);
      if (schemas && (kind == "Doc" || kind == "Note")) db.index_properties(kind, id, props);
      if (chance(rng, 0.3)) db.touch(id, 1000 + static_cast<int64_t>(rng() % 5));
    }
    const int chunks = static_cast<int>(rng() % 4);
    for (int c = 0; c < chunks; ++c) {
      std::string text = !texts.empty() && chance(rng, 0.4) ? pick(rng, texts) : words(rng, 1, 4);
      texts.push_back(text);
      db.chunk(id + "-c" + std::to_string(c), id, kind, text);
    }
  }
}

std::string text_query(std::mt19937& rng) {
  std::string out = pick(rng, kWords);
  const int extra = static_cast<int>(rng() % 3);
  for (int i = 0; i < extra; ++i) out += (chance(rng, 0.5) ? " OR " : " ") + pick(rng, kWords);
  return out;
}

Predicate fusable(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return Predicate::KindEq{pick(rng, kKinds)};
    case 1:
      return Predicate::LogicalIdEq{"n" + std::to_string(rng() % 40)};
    case 2:
      return Predicate::SourceRefEq{"s" + std::to_string(rng() % 2)};
    case 3:
      return Predicate::ContentRefNotNull{};
    case 4:
      return Predicate::JsonPathFusedEq{"$.tag", pick(rng, std::vector<std::string>{"x", "y"})};
    case 5:
      return Predicate::JsonPathFusedBoolEq{"$.flag", chance(rng, 0.5)};
    case 6:
      return Predicate::JsonPathFusedTimestampCmp{"$.rank", ComparisonOp::Gte,
                                                  static_cast<int64_t>(rng() % 10)};
    default:
      return Predicate::JsonPathFusedIn{"$.tag", {"x", "z"}};
  }
}

Predicate residual(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      return Predicate::JsonPathEq{"$.tag", ScalarValue::text("y")};
    case 1:
      return Predicate::JsonPathCompare{"$.rank", ComparisonOp::Lt,
                                        ScalarValue::integer(static_cast<int64_t>(rng() % 10))};
    default:
      return Predicate::JsonPathIn{"$.rank", {ScalarValue::integer(1), ScalarValue::integer(5)}};
  }
}

QueryAst random_ast(std::mt19937& rng, bool retrieval) {
  QueryAst ast;
  ast.root_kind = chance(rng, 0.5) ? pick(rng, kKinds) : "";
  const uint64_t limit = chance(rng, 0.5) ? rng() % 6 : rng() % 101;
  const std::string text = text_query(rng);
  if (retrieval)
    ast.steps.push_back(QueryStep::Search{text, limit});
  else
    ast.steps.push_back(QueryStep::TextSearch{query::TextQuery::parse(text), limit});
  const int filters = static_cast<int>(rng() % 4);
  for (int i = 0; i < filters; ++i)
    ast.steps.emplace_back(chance(rng, 0.7) ? fusable(rng) : residual(rng));
  return ast;
}

SearchRankingOptions full_statement_only() {
  SearchRankingOptions o;
  o.ranked = false;
  return o;
}

// Runs `requests` random requests of every mode on the corpus, both ways; returns the first
// difference found, or the empty text.
std::string first_difference(SearchDb& db, ExecutionCoordinator& ranked,
                             ExecutionCoordinator& oracle, std::mt19937& rng, int requests) {
  for (int i = 0; i < requests; ++i) {
    const int mode = static_cast<int>(rng() % 4);
    const QueryAst ast = random_ast(rng, mode == 3);
    std::string got, want;
    if (mode == 0) {  // one branch alone, strict or relaxed
      auto search = query::compile::compile_search(ast);
      EXPECT_TRUE(search.ok());
      const auto m =
          chance(rng, 0.5) ? query::SearchMatchMode::Strict : query::SearchMatchMode::Relaxed;
      got = describe(run_search_branch(ranked, *search, m));
      want = describe(run_search_branch(oracle, *search, m));
    } else if (mode == 1) {  // "text_search": strict, relaxed when it found nothing
      auto plan = query::compile::compile_search_plan(ast);
      EXPECT_TRUE(plan.ok());
      plan->strict.attribution_requested = chance(rng, 0.3);
      got = describe(execute_compiled_search_plan(ranked, *plan));
      want = describe(execute_compiled_search_plan(oracle, *plan));
    } else if (mode == 2) {  // "fallback_search": both queries from the caller
      const auto* ts = ast.steps[0].get_if<QueryStep::TextSearch>();
      const auto plan = query::compile::compile_search_plan_from_queries(
          ast, ts->query, query::TextQuery::parse(text_query(rng)), ts->limit, chance(rng, 0.3));
      EXPECT_TRUE(plan.ok());
      got = describe(execute_compiled_search_plan(ranked, *plan));
      want = describe(execute_compiled_search_plan(oracle, *plan));
    } else {  // "search": a retrieval plan (no embedder: no vector branch)
      auto plan = query::compile::compile_retrieval_plan(ast);
      EXPECT_TRUE(plan.ok());
      const auto* s = ast.steps[0].get_if<QueryStep::Search>();
      got = describe(execute_retrieval_plan(ranked, *plan, s->query));
      want = describe(execute_retrieval_plan(oracle, *plan, s->query));
    }
    if (got != want) return "request " + std::to_string(i) + "\nranked:\n" + got + "full:\n" + want;
  }
  (void)db;
  return "";
}

TEST(SearchRankingTest, RankingInsideFts5GivesTheFullStatementsRepliesByteForByte) {
  std::mt19937 rng(20261214);
  int compared = 0;
  for (int corpus = 0; corpus < 6; ++corpus) {
    SearchDb db;
    fill(db, rng, /*schemas=*/corpus % 3 != 0, /*weighted=*/corpus % 3 == 2);
    auto ranked = db.coordinator();
    auto oracle = db.coordinator();
    set_search_ranking_for_testing(*oracle, full_statement_only());
    // Small first rounds so that growing K, the round cap and the fallback all run too; a
    // filtered branch also with a sample of two matches, forced to rank or to scan after it.
    for (int rounds : {4, 1}) {
      for (FilteredWay way : {FilteredWay::ByCost, FilteredWay::Ranked, FilteredWay::Scan}) {
        SearchRankingOptions options;
        options.max_rounds = rounds;
        options.max_ranked_limit = 60;
        options.filtered_way = way;
        if (way != FilteredWay::ByCost) options.sample_rows = 2;
        options.lookup_cost = rng() % 2 ? 0 : options.lookup_cost;
        set_search_ranking_for_testing(*ranked, options);
        const int requests = way == FilteredWay::ByCost ? 400 : 150;
        const std::string diff = first_difference(db, *ranked, *oracle, rng, requests);
        ASSERT_EQ(diff, "") << "corpus " << corpus << " rounds " << rounds << " way "
                            << static_cast<int>(way);
        compared += requests;
      }
    }
  }
  EXPECT_EQ(compared, 8400);
}

// A corpus of 300 documents for fused filters of every selectivity: texts drawn from a few
// fixed ones (so that many scores tie), and properties that no document, one document, a tenth,
// a quarter or every document carries; some documents retired, some of another kind.
void fill_selective(SearchDb& db, std::mt19937& rng) {
  db.property_schema("Doc", R"(["$.title"])");
  const std::vector<std::string> texts = {
      "alpha beta", "alpha", "beta gamma alpha", "gamma delta", "alpha alpha delta", "omega"};
  for (int i = 0; i < 300; ++i) {
    const std::string id = "d" + std::to_string(i);
    const std::string kind = i % 7 == 3 ? "Note" : "Doc";
    const std::string props = R"({"title":")" + pick(rng, texts) + R"(","all":"yes","one":")" +
                              (i == 123 ? "solo" : "many") + R"(","team":")" +
                              (i % 4 == 0 ? "red" : "blue") + R"(","flag":)" +
                              (i % 10 == 0 ? "true" : "false") + R"(,"rank":)" +
                              std::to_string(i % 10) + "}";
    db.node(id, kind, props, 100 + i % 3);
    if (i % 13 == 5) db.exec("UPDATE nodes SET superseded_at = 95 WHERE logical_id = '" + id + "'");
    if (kind == "Doc") db.index_properties(kind, id, props);
    const int chunks = 1 + static_cast<int>(rng() % 2);
    for (int c = 0; c < chunks; ++c)
      db.chunk(id + "-c" + std::to_string(c), id, kind, pick(rng, texts));
  }
}

TEST(SearchRankingTest, FusedFiltersOfEverySelectivityGiveTheFullStatementsHits) {
  std::mt19937 rng(33);
  SearchDb db;
  fill_selective(db, rng);
  auto ranked = db.coordinator();
  auto oracle = db.coordinator();
  set_search_ranking_for_testing(*oracle, full_statement_only());

  const std::vector<std::vector<Predicate>> filters = {
      {},                                                // the root kind alone
      {Predicate::JsonPathFusedEq{"$.all", "no"}},       // passes nothing
      {Predicate::JsonPathFusedEq{"$.one", "solo"}},     // one document
      {Predicate::JsonPathFusedBoolEq{"$.flag", true}},  // a tenth
      {Predicate::JsonPathFusedEq{"$.team", "red"}},     // a quarter
      {Predicate::JsonPathFusedEq{"$.all", "yes"}},      // every document
      {Predicate::JsonPathFusedIn{"$.team", {"red", "blue"}}},
      {Predicate::JsonPathFusedTimestampCmp{"$.rank", ComparisonOp::Gte, 8}},
      {Predicate::LogicalIdEq{"d42"}},
      {Predicate::KindEq{"Note"}, Predicate::JsonPathFusedEq{"$.team", "red"}},
  };
  std::vector<SearchRankingOptions> ways;
  for (FilteredWay way : {FilteredWay::ByCost, FilteredWay::Ranked, FilteredWay::Scan}) {
    for (uint64_t sample : {uint64_t{0}, uint64_t{5}}) {
      SearchRankingOptions o;
      o.filtered_way = way;
      o.sample_rows = sample;
      o.max_rounds = way == FilteredWay::Ranked ? 2 : 4;
      o.lookup_cost = sample ? 0 : o.lookup_cost;
      ways.push_back(o);
    }
  }
  int compared = 0;
  int found = 0;
  for (const std::vector<Predicate>& fused : filters) {
    for (const char* root : {"Doc", "Note", ""}) {
      for (const char* text : {"alpha", "alpha OR gamma", "gamma delta"}) {
        for (uint64_t limit : {1, 3, 10, 37, 150}) {
          for (bool residual : {false, true}) {
            std::vector<Predicate> all = fused;
            if (residual) {
              all.push_back(
                  Predicate::JsonPathCompare{"$.rank", ComparisonOp::Lt, ScalarValue::integer(5)});
            }
            const auto search = testing_support::strict_search(root, text, limit, all);
            const std::string want =
                describe(run_search_branch(*oracle, search, query::SearchMatchMode::Strict));
            found += want.empty() ? 0 : 1;
            for (const SearchRankingOptions& o : ways) {
              set_search_ranking_for_testing(*ranked, o);
              ASSERT_EQ(
                  describe(run_search_branch(*ranked, search, query::SearchMatchMode::Strict)),
                  want)
                  << "filter " << (fused.empty() ? "none" : query::debug_string(fused.front()))
                  << " root '" << root << "' text '" << text << "' limit " << limit << " residual "
                  << residual << " way " << static_cast<int>(o.filtered_way) << " sample "
                  << o.sample_rows;
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(compared, 10 * 3 * 3 * 5 * 2 * 6);
  EXPECT_GT(found, 400);  // most requests find something: the comparison is not of empty lists
}

TEST(SearchRankingTest, TheComparisonNoticesTiesBrokenTheWrongWay) {
  std::mt19937 rng(7);
  SearchDb db;
  fill(db, rng, true, false);
  auto ranked = db.coordinator();
  auto oracle = db.coordinator();
  set_search_ranking_for_testing(*oracle, full_statement_only());
  SearchRankingOptions reversed;
  reversed.reverse_rowid_ties = true;
  set_search_ranking_for_testing(*ranked, reversed);
  EXPECT_NE(first_difference(db, *ranked, *oracle, rng, 400), "");
}

TEST(SearchRankingTest, EveryRoundAndTheFallbackCountOneQueryPerBranch) {
  std::mt19937 rng(3);
  SearchDb db;
  fill(db, rng, true, false);
  auto coordinator = db.coordinator();
  SearchRankingOptions one_round;
  one_round.max_rounds = 1;
  set_search_ranking_for_testing(*coordinator, one_round);
  // A kind filter that few matches survive: one round is not enough, the full statement runs.
  const auto search = testing_support::strict_search(
      "", "alpha OR beta OR gamma OR delta OR omega", 30,
      {Predicate::JsonPathFusedEq{"$.tag", "x"}, Predicate::SourceRefEq{"s1"}});
  const uint64_t before = db.telemetry().queries_total.load();
  auto hits = run_search_branch(*coordinator, search, query::SearchMatchMode::Strict);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(db.telemetry().queries_total.load(), before + 1);
}

// The same searches again reuse the statements they prepared: none of them is prepared anew
// because a value was bound (SQLite plans a bare bound LIMIT with its value, and then prepares
// the statement again whenever it is bound).
TEST(SearchRankingTest, RepeatedSearchesReuseTheirPreparedStatements) {
  std::mt19937 rng(11);
  SearchDb db;
  fill(db, rng, true, false);
  auto coordinator = db.coordinator();
  auto search_all = [&] {
    for (const char* kind : {"Doc", ""}) {
      for (const char* text : {"alpha", "beta gamma"}) {
        auto hits = run_search_branch(*coordinator, testing_support::strict_search(kind, text, 3),
                                      query::SearchMatchMode::Strict);
        ASSERT_TRUE(hits.ok());
      }
    }
  };
  search_all();
  const int after_first = testing_support::statements_prepared_again(*coordinator);
  search_all();
  search_all();
  EXPECT_EQ(testing_support::statements_prepared_again(*coordinator), after_first);
}

// A branch over more arms than one statement holds runs its statements in batches of arms and
// merges their rows: batches of one and two arms of a few kinds give the full statement's replies.
TEST(SearchRankingTest, ArmsRunInBatchesGiveTheFullStatementsRepliesByteForByte) {
  std::mt19937 rng(510);
  SearchDb db;
  fill(db, rng, /*schemas=*/true, /*weighted=*/true);
  auto batched = db.coordinator();
  auto oracle = db.coordinator();
  set_search_ranking_for_testing(*oracle, full_statement_only());
  for (size_t per_statement : {1, 2}) {
    for (int way = 0; way < 4; ++way) {
      SearchRankingOptions options;
      options.arms_per_statement = per_statement;
      options.max_ranked_limit = 60;
      if (way < 3) {
        options.filtered_way = static_cast<FilteredWay>(way);
        if (options.filtered_way != FilteredWay::ByCost) options.sample_rows = 2;
      } else {
        options.ranked = false;  // the scan in place of the full statement
      }
      set_search_ranking_for_testing(*batched, options);
      ASSERT_EQ(first_difference(db, *batched, *oracle, rng, 150), "")
          << "arms per statement " << per_statement << " way " << way;
    }
  }
}

// A store of more kinds with a property schema than SQLite lets one compound SELECT hold: a
// search over every kind finds what it finds on a store of only the kinds that hold the words, in
// the same order, whichever way the branch runs.
TEST(SearchRankingTest, ASearchOverEveryKindOfManyFindsWhatTheFewKindsWithTheWordsFind) {
  const int kinds = 510;
  auto name = [](int k) { return "K" + std::to_string(1000 + k); };
  const std::vector<int> with_words = {3, 250, 509};
  auto build = [&](SearchDb& db, bool every_kind) {
    db.exec("BEGIN");
    for (int k = 0; k < kinds; ++k) {
      if (every_kind || std::find(with_words.begin(), with_words.end(), k) != with_words.end())
        db.property_schema(name(k), R"(["$.title"])");
    }
    // Equal scores across kinds, and a chunk of a kind without a schema.
    int n = 0;
    for (int k : with_words) {
      for (const char* title : {"zebra yak", "zebra", "yak yak", "zebra"}) {
        const std::string id = "n" + std::to_string(n++);
        const std::string props = std::string(R"({"title":")") + title + R"(","team":")" +
                                  (n % 2 ? "red" : "blue") + R"("})";
        db.node(id, name(k), props);
        db.index_properties(name(k), id, props);
      }
    }
    db.node("c", "Plain", R"({"team":"red"})");
    db.chunk("c-1", "c", "Plain", "zebra in a chunk");
    db.exec("COMMIT");
  };
  SearchDb many, few;
  build(many, true);
  build(few, false);
  auto on_many = many.coordinator();
  auto on_few = few.coordinator();

  std::vector<SearchRankingOptions> ways(4);
  ways[1].ranked = false;
  ways[2].filtered_way = FilteredWay::Scan;
  ways[2].sample_rows = 1;
  ways[3].max_ranked_limit = 2;
  int found = 0;
  for (const SearchRankingOptions& options : ways) {
    set_search_ranking_for_testing(*on_many, options);
    set_search_ranking_for_testing(*on_few, options);
    for (const char* text : {"zebra", "yak OR zebra"}) {
      for (uint64_t limit : {3, 20}) {
        for (bool fused : {false, true}) {
          std::vector<Predicate> filters;
          if (fused) filters.push_back(Predicate::JsonPathFusedEq{"$.team", "red"});
          const auto search = testing_support::strict_search("", text, limit, filters);
          const std::string want =
              describe(run_search_branch(*on_few, search, query::SearchMatchMode::Strict));
          ASSERT_EQ(describe(run_search_branch(*on_many, search, query::SearchMatchMode::Strict)),
                    want)
              << text << " limit " << limit << " fused " << fused;
          found += want.empty() ? 0 : 1;
        }
      }
    }
    // The text search of a request, strict and then relaxed.
    auto plan =
        query::compile::compile_search_plan(testing_support::text_search_ast("", "zebra", 10, {}));
    ASSERT_TRUE(plan.ok());
    const std::string want = describe(execute_compiled_search_plan(*on_few, *plan));
    EXPECT_EQ(describe(execute_compiled_search_plan(*on_many, *plan)), want);
    EXPECT_EQ(want.find("error"), std::string::npos) << want;
  }
  EXPECT_EQ(found, 4 * 2 * 2 * 2);
}

}  // namespace
}  // namespace tarnel::engine
