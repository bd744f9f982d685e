/*
 * Tests the search-plan compilers against ASTs built with query_fixtures. compile_search and
 * compile_search_plan take the last TextSearch step, compile_retrieval_plan takes exactly one raw
 * Search step, and compile_search_plan_from_queries takes its text queries and limit from the
 * caller. Each copies the root kind and splits the filters that follow a search step into a fused
 * list and a residual list. The relaxed branch and degraded flag come from relaxing the strict
 * query, and a final test expects every compiler shown to accept texts whatever their number of
 * terms.
 */
#include "query/search_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;
using K = CompileError::Kind;

// kBefore precedes every search step and appears in no compiled search; kFused lands in the fused
// list and kResidual in the residual list of every CompiledSearch below.
const Predicate kBefore = P::KindEq{"before"};
const Predicate kFused = P::JsonPathFusedEq{"$.s", "x"};
const Predicate kResidual = P::JsonPathEq{"$.o", ScalarValue::integer(1)};

TEST(SearchPlanTest, CompileSearchUsesLastTextSearchStep) {
  const QueryAst ast{"Doc",
                     {kBefore, text_search("first", 3), kFused, text_search("a b", 7), kResidual},
                     {},
                     {},
                     2};
  auto s = compile::compile_search(ast);
  ASSERT_TRUE(s.ok());
  // Text and limit come from the second text step ("a b", 7), while kFused, which sits between the
  // two text steps, is still kept.
  EXPECT_EQ(*s, (CompiledSearch{TextQuery::parse("a b"), "Doc", {kFused}, {kResidual}, 7, false}));

  // The flat compiler renders the first one.
  auto q = compile::compile_query(ast);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->binds[0], T("\"first\""));

  // A raw Search step does not satisfy compile_search, which wants a TextSearch step; with no
  // steps at all, compile_search_plan fails the same way.
  auto missing = compile::compile_search(QueryAst{"Doc", {search("a", 1)}, {}, {}, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), CompileError::of(K::MissingTextSearchStep));
  auto missing_plan = compile::compile_search_plan(QueryAst{"Doc", {}, {}, {}, std::nullopt});
  ASSERT_FALSE(missing_plan.ok());
  EXPECT_EQ(missing_plan.error(), CompileError::of(K::MissingTextSearchStep));
}

TEST(SearchPlanTest, RelaxedBranchAndDegradedFlag) {
  struct Case {
    std::string text;
    std::optional<std::string> relaxed;
    bool degraded;
  };
  // Five distinct words relax to the first four with the degraded flag set; one word, or a text
  // that is already an OR, gives no relaxed branch.
  const std::vector<Case> cases = {
      {"a b c d e", "a OR b OR c OR d", true},
      {"a b c d", "a OR b OR c OR d", false},
      {"a", std::nullopt, false},
      {"a OR b", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryAst ast{"Doc", {text_search(c.text, 5), kFused, kResidual}, {}, {}, std::nullopt};
    auto plan = compile::compile_search_plan(ast);
    ASSERT_TRUE(plan.ok());
    // The strict branch is the parsed text in every case, with its last field false.
    EXPECT_EQ(plan->strict,
              (CompiledSearch{TextQuery::parse(c.text), "Doc", {kFused}, {kResidual}, 5, false}));
    EXPECT_EQ(plan->was_degraded_at_plan_time, c.degraded);
    ASSERT_EQ(plan->relaxed.has_value(), c.relaxed.has_value());
    if (c.relaxed) {
      // The relaxed branch shares the strict one's root, filters and limit, and differs only in
      // its text query.
      EXPECT_EQ(
          *plan->relaxed,
          (CompiledSearch{TextQuery::parse(*c.relaxed), "Doc", {kFused}, {kResidual}, 5, false}));
    }

    // The retrieval plan builds the same text part from the raw text of its Search step.
    auto retrieval = compile::compile_retrieval_plan(
        QueryAst{"Doc", {search(c.text, 5), kFused, kResidual}, {}, {}, std::nullopt});
    ASSERT_TRUE(retrieval.ok());
    EXPECT_EQ(retrieval->text, *plan);
    EXPECT_EQ(retrieval->was_degraded_at_plan_time, c.degraded);
    EXPECT_FALSE(retrieval->vector.has_value());
  }
}

TEST(SearchPlanTest, RetrievalPlanErrors) {
  struct Case {
    std::vector<QueryStep> steps;
    std::optional<CompileError> error;
  };
  // TextSearch steps do not count as Search steps, and two Search steps fail even when one is
  // empty; a single empty one compiles to the empty TextQuery with no relaxed branch.
  const std::vector<Case> cases = {
      {{}, CompileError::of(K::MissingSearchStep)},
      {{text_search("a", 1)}, CompileError::of(K::MissingSearchStep)},
      {{search("a", 1), search("", 1)}, CompileError::of(K::MultipleSearchSteps)},
      {{search("", 1)}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = compile::compile_retrieval_plan(QueryAst{"Doc", c.steps, {}, {}, std::nullopt});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->text.strict.text_query, TextQuery::empty());
      EXPECT_FALSE(r->text.relaxed);
    }
  }
}

TEST(SearchPlanTest, PlanFromGivenQueries) {
  // The AST's own search steps are not read; only its root kind and filters after a search step.
  const QueryAst ast{"Doc",
                     {kBefore, text_search("ignored words here", 99), kFused, kResidual},
                     {},
                     {},
                     std::nullopt};
  const TextQuery strict = TextQuery::parse("a b c d e f");
  // The given strict query is used as it is, and the limit 4 replaces the step's 99; with no
  // relaxed query passed, none is derived and the degraded flag stays false.
  CompiledSearchPlan plan =
      compile::compile_search_plan_from_queries(ast, strict, std::nullopt, 4, true).value();
  // The final argument, true here and false below, is copied into the last field of each
  // CompiledSearch.
  EXPECT_EQ(plan.strict, (CompiledSearch{strict, "Doc", {kFused}, {kResidual}, 4, true}));
  EXPECT_FALSE(plan.relaxed);
  EXPECT_FALSE(plan.was_degraded_at_plan_time);

  plan = compile::compile_search_plan_from_queries(ast, strict, TextQuery::parse("x"), 4, false)
             .value();
  ASSERT_TRUE(plan.relaxed);
  EXPECT_EQ(*plan.relaxed,
            (CompiledSearch{TextQuery::term("x"), "Doc", {kFused}, {kResidual}, 4, false}));
}

// No compiler refuses a search text for its number of terms: how many each index looks up depends
// on the indexes a search reaches (a trigram index, and the chunk index beside it, look up part of
// a long text and check their rows), which only the engine knows and counts before it runs.
TEST(SearchPlanTest, NoCompilerRefusesASearchTextForItsNumberOfTerms) {
  // Joins n words w0, w1, ... with joint: words(3, " OR ") is "w0 OR w1 OR w2", and n of zero
  // gives an empty string.
  auto words = [](size_t n, std::string_view joint) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? std::string(joint) : "") + "w" + std::to_string(i);
    return out;
  };
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "budget ";
  std::string nots = "x";  // x NOT y0 NOT y1 ...: one excluded term per NOT
  for (int i = 0; i < 600; ++i) nots += " NOT y" + std::to_string(i);
  // Every word FTS5 looks up counts: each word of a phrase, each part of a hyphenated term.
  const std::string long_phrase = "\"" + words(300, " ") + "\"";
  const std::string hyphenated = words(300, "-");
  std::string phrases;  // 40 distinct phrases of five words joined by OR: 200 words
  for (int i = 0; i < 40; ++i) {
    // Each phrase is w0 w1 w2 w3 followed by its own p-number, which keeps the 40 phrases
    // distinct.
    phrases += (i ? " OR \"" : "\"") + words(4, " ") + " p" + std::to_string(i) + "\"";
  }
  using Compile = std::function<CompileStatus(const std::string&)>;
  // Reduces any compile result to a status, keeping only its error.
  auto status = [](const auto& r) -> CompileStatus {
    if (!r.ok()) return base::err(r.error());
    return {};
  };
  auto ast_of = [](QueryStep step) {
    // kFused after the step gives every compiler a filter that follows the search step.
    return QueryAst{"Doc", {std::move(step), kFused}, {}, {}, std::nullopt};
  };
  const std::vector<std::pair<std::string, Compile>> compilers = {
      {"compile_query",
       [&](const std::string& t) {
         return status(compile::compile_query(ast_of(text_search(t, 5))));
       }},
      {"compile_grouped_query",
       [&](const std::string& t) {
         QueryAst ast = ast_of(text_search(t, 5));
         // The grouped compiler gets one expansion slot with both optional filters unset.
         ast.expansions.push_back(
             {"s", TraverseDirection::Out, "l", 1, std::nullopt, std::nullopt});
         return status(compile::compile_grouped_query(ast));
       }},
      {"compile_search",
       [&](const std::string& t) {
         return status(compile::compile_search(ast_of(text_search(t, 5))));
       }},
      {"compile_search_plan",
       [&](const std::string& t) {
         return status(compile::compile_search_plan(ast_of(text_search(t, 5))));
       }},
      {"compile_search_plan_from_queries strict",
       [&](const std::string& t) {
         // The text under test is the strict query here and the relaxed one below, with the other
         // fixed at "a"; the AST's empty text step is not read.
         return status(compile::compile_search_plan_from_queries(
             ast_of(text_search("", 5)), TextQuery::parse(t), TextQuery::parse("a"), 5, false));
       }},
      {"compile_search_plan_from_queries relaxed",
       [&](const std::string& t) {
         return status(compile::compile_search_plan_from_queries(
             ast_of(text_search("", 5)), TextQuery::parse("a"), TextQuery::parse(t), 5, false));
       }},
      {"compile_retrieval_plan",
       [&](const std::string& t) {
         return status(compile::compile_retrieval_plan(ast_of(search(t, 5))));
       }},
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<uint64_t> terms;  // over kMaxSearchTokens: what the engine would count
  };
  // The limit-sized cases sit on both sides of kMaxSearchTokens, so a compiler that checked counts
  // against it would reject some of them.
  const std::vector<Case> cases = {
      {"a word repeated 20,000 times is one term", repeated, std::nullopt},
      {"as many distinct terms as allowed", words(kMaxSearchTokens, " "), std::nullopt},
      {"as many alternatives as allowed", words(kMaxSearchTokens, " OR "), std::nullopt},
      {"one distinct term too many", words(kMaxSearchTokens + 1, " "), kMaxSearchTokens + 1},
      {"many alternatives", words(5000, " OR "), 5000},
      {"a long chain of NOTs", nots, 601},
      {"a phrase of 300 words", long_phrase, 300},
      {"a term of 300 parts joined by hyphens", hyphenated, 300},
      {"phrases whose words add up to too many", phrases, 200},
      {"a phrase of a few words", "\"annual budget plan\" q3-review", std::nullopt},
  };
  for (const auto& [compiler, compile] : compilers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(compiler + ": " + c.name);
      const CompileStatus got = compile(c.text);
      // Every compiler must accept every case; on failure, the error's debug text is printed.
      EXPECT_TRUE(got.ok()) << got.error().debug();
    }
  }
  for (const Case& c : cases) {
    if (c.terms) {
      // For the over-limit cases, the counted terms do exceed kMaxSearchTokens, so their
      // acceptance is not due to a miscount.
      EXPECT_EQ(text_query::count_search_match_terms(TextQuery::parse(c.text)), *c.terms) << c.name;
    }
  }

  // The statement binds the MATCH text a search runs: a repeat is left out, and an ordinary text
  // renders as it always did.
  auto q = compile::compile_query(ast_of(text_search(repeated, 5)));
  ASSERT_TRUE(q.ok());
  // Twenty thousand repeats bind as the single quoted word.
  EXPECT_EQ(q->binds[0], T("\"budget\""));
  q = compile::compile_query(ast_of(text_search(R"(q3 budget OR "annual plan")", 5)));
  ASSERT_TRUE(q.ok());
  // Each word is quoted, and the implicit AND of q3 and budget is wrapped in parentheses beside
  // the OR.
  EXPECT_EQ(q->binds[0], T(R"(("q3" "budget") OR "annual plan")"));
  q = compile::compile_query(ast_of(text_search(R"("annual budget plan" q3-review)", 5)));
  ASSERT_TRUE(q.ok());
  // A hyphenated term is quoted whole, as one string.
  EXPECT_EQ(q->binds[0], T(R"("annual budget plan" "q3-review")"));
}

}  // namespace
}  // namespace tarnel::query
