#include "query/text_query.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/db.h"
#include "query/ast.h"
#include "query/relax.h"

namespace tarnel::query {
namespace {

using Q = TextQuery;
using text_query::debug_tree;
using text_query::render_text_query_fts5;

// Search text in; parsed tree, FTS5 MATCH text and relaxed MATCH text out ("-" when the query has
// no relaxed form; a trailing " (degraded)" when terms were dropped).
struct GrammarCase {
  std::string input;
  std::string tree;
  std::string rendered;
  std::string relaxed;
};

// An in-memory database with the FTS5 table t(body) holding one row.
base::SqlResult<base::Db> fts5_table(const std::string& body) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db.ok()) return db;
  auto created = db->exec("CREATE VIRTUAL TABLE t USING fts5(body)");
  if (!created.ok()) return base::err(std::move(created).error());
  {
    auto ins = db->prepare("INSERT INTO t (body) VALUES (?1)");
    if (!ins.ok()) return base::err(std::move(ins).error());
    EXPECT_TRUE(ins->bind_text(1, body).ok());
    EXPECT_TRUE(ins->run().ok());
  }
  return db;
}

// The error of matching `match` against table t, or the empty text when FTS5 takes it.
std::string match_error(base::Db& db, const std::string& match) {
  auto st = db.prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
  if (!st.ok()) return st.error().message;
  EXPECT_TRUE(st->bind_text(1, match).ok());
  auto row = st->step();
  return row.ok() ? "" : row.error().message;
}

std::string relaxed_text(const TextQuery& q) {
  relax::Relaxed r = relax::derive_relaxed(q);
  if (!r.query) return r.degraded ? "- (degraded)" : "-";
  return render_text_query_fts5(*r.query) + (r.degraded ? " (degraded)" : "");
}

TEST(TextQueryTest, GrammarTable) {
  const std::vector<GrammarCase> cases = {
      // Worked examples.
      {"budget review", "And[Term(budget), Term(review)]", R"("budget" "review")",
       R"("budget" OR "review")"},
      {"budget OR forecast", "Or[Term(budget), Term(forecast)]", R"("budget" OR "forecast")", "-"},
      {R"(q3 budget OR "annual plan")", "Or[And[Term(q3), Term(budget)], Phrase(annual plan)]",
       R"(("q3" "budget") OR "annual plan")", "-"},
      {"report NOT memo", "And[Term(report), Not[Term(memo)]]", R"("report" NOT "memo")", "-"},
      {"NOT memo", "And[Term(NOT), Term(memo)]", R"("NOT" "memo")", R"("NOT" OR "memo")"},
      {R"(a b NOT "c d" OR e)", "Or[And[Term(a), Term(b), Not[Phrase(c d)]], Term(e)]",
       R"((("a" "b") NOT "c d") OR "e")", "-"},
      // A NOT excludes the one item after it: the items after that are wanted as before it.
      {"budget NOT memo report", "And[Term(budget), Not[Term(memo)], Term(report)]",
       R"(("budget" "report") NOT "memo")", R"("budget" OR "report")"},
      {"x OR NOT y", "And[Term(x), Term(OR), Term(NOT), Term(y)]", R"("x" "OR" "NOT" "y")",
       R"("x" OR "OR" OR "NOT" OR "y")"},
      {"a or b", "And[Term(a), Term(or), Term(b)]", R"("a" "or" "b")", R"("a" OR "or" OR "b")"},
      {"say \"hello", "And[Term(say), Term(\"hello)]", R"("say" """hello")",
       R"("say" OR """hello")"},
      {"", "Empty", "", "-"},
      {" \t\n ", "Empty", "", "-"},
      // Lone and misplaced operators stay literal words.
      {"OR", "Term(OR)", R"("OR")", "-"},
      {"NOT", "Term(NOT)", R"("NOT")", "-"},
      {"OR a", "And[Term(OR), Term(a)]", R"("OR" "a")", R"("OR" OR "a")"},
      {"a OR", "And[Term(a), Term(OR)]", R"("a" "OR")", R"("a" OR "OR")"},
      {"a OR OR b", "Or[And[Term(a), Term(OR)], Term(b)]", R"(("a" "OR") OR "b")", "-"},
      {"a NOT", "And[Term(a), Term(NOT)]", R"("a" "NOT")", R"("a" OR "NOT")"},
      {"a NOT NOT b", "And[Term(a), Term(NOT), Term(NOT), Term(b)]", R"("a" "NOT" "NOT" "b")",
       R"("a" OR "NOT" OR "b")"},  // a repeat counts once
      {"a NOT b NOT c", "And[Term(a), Not[Term(b)], Not[Term(c)]]", R"("a" NOT ("b" OR "c"))", "-"},
      {"a NOT b c NOT d e", "And[Term(a), Not[Term(b)], Term(c), Not[Term(d)], Term(e)]",
       R"(("a" "c" "e") NOT ("b" OR "d"))", R"("a" OR "c" OR "e")"},
      {"a NOT b NOT NOT c", "And[Term(a), Not[Term(b)], Term(NOT), Term(NOT), Term(c)]",
       R"(("a" "NOT" "NOT" "c") NOT "b")", R"("a" OR "NOT" OR "c")"},
      {"a AND NOT b", "And[Term(a), Term(AND), Term(NOT), Term(b)]", R"("a" "AND" "NOT" "b")",
       R"("a" OR "AND" OR "NOT" OR "b")"},
      {R"("OR" x)", "And[Phrase(OR), Term(x)]", R"("OR" "x")", R"("OR" OR "x")"},
      {R"(a NOT "OR")", "And[Term(a), Not[Phrase(OR)]]", R"("a" NOT "OR")", "-"},
      // Quotes.
      {R"("")", "Phrase()", R"("")", "-"},
      {R"("a""b")", "And[Phrase(a), Phrase(b)]", R"("a" "b")", R"("a" OR "b")"},
      {R"(ab"cd)", "Term(ab\"cd)", R"("ab""cd")", "-"},
      {R"(")", "Term(\")", R"("""")", "-"},
      {R"(x"y" z)", "And[Term(x\"y\"), Term(z)]", R"("x""y""" "z")", R"("x""y""" OR "z")"},
      // Punctuation FTS5 would otherwise read as syntax stays inside the quoted string.
      {"state-of-the-art -x", "And[Term(state-of-the-art), Term(-x)]", R"("state-of-the-art" "-x")",
       R"("state-of-the-art" OR "-x")"},
      {"v1.2.3 3.14", "And[Term(v1.2.3), Term(3.14)]", R"("v1.2.3" "3.14")",
       R"("v1.2.3" OR "3.14")"},
      {"don't stop*", "And[Term(don't), Term(stop*)]", R"("don't" "stop*")",
       R"("don't" OR "stop*")"},
      {"col:x (y) ^z", "And[Term(col:x), Term((y)), Term(^z)]", "\"col:x\" \"(y)\" \"^z\"",
       "\"col:x\" OR \"(y)\" OR \"^z\""},
      // Non-Latin scripts; U+3000 and U+00A0 separate words like ASCII blanks.
      {"東京\u3000大阪", "And[Term(東京), Term(大阪)]", R"("東京" "大阪")", R"("東京" OR "大阪")"},
      {"Привет\u00A0мир", "And[Term(Привет), Term(мир)]", R"("Привет" "мир")",
       R"("Привет" OR "мир")"},
      {"שלום OR سلام", "Or[Term(שלום), Term(سلام)]", R"("שלום" OR "سلام")", "-"},
      // A NUL separates words and becomes a blank inside a phrase, so it never reaches FTS5.
      {std::string("a\0b", 3), "And[Term(a), Term(b)]", R"("a" "b")", R"("a" OR "b")"},
      {std::string("\"x\0y\"", 5), "Phrase(x y)", R"("x y")", "-"},
      {std::string("\0\0", 2), "Empty", "", "-"},
      // Relaxation keeps the first four terms and phrases, negations left out.
      {"a b c d", "And[Term(a), Term(b), Term(c), Term(d)]", R"("a" "b" "c" "d")",
       R"("a" OR "b" OR "c" OR "d")"},
      {"a b c d e f", "And[Term(a), Term(b), Term(c), Term(d), Term(e), Term(f)]",
       R"("a" "b" "c" "d" "e" "f")", R"("a" OR "b" OR "c" OR "d" (degraded))"},
      {R"(a "b c" NOT d e)", "And[Term(a), Phrase(b c), Not[Term(d)], Term(e)]",
       R"(("a" "b c" "e") NOT "d")", R"("a" OR "b c" OR "e")"},
  };
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.input);
    const TextQuery q = TextQuery::parse(c.input);
    EXPECT_EQ(debug_tree(q), c.tree);
    EXPECT_EQ(render_text_query_fts5(q), c.rendered);
    EXPECT_EQ(relaxed_text(q), c.relaxed);
  }
}

// Every rendered text, strict and relaxed, must be a MATCH expression FTS5 accepts: whatever the
// user typed, the search never fails with an FTS5 syntax error.
TEST(TextQueryTest, RenderedTextsAreValidFts5) {
  auto db = fts5_table("budget review of the annual plan");
  ASSERT_TRUE(db.ok());
  const std::vector<std::string> inputs = {"budget review",
                                           R"(q3 budget OR "annual plan")",
                                           "report NOT memo",
                                           "x OR NOT y",
                                           "say \"hello",
                                           "a OR OR b",
                                           "a NOT b NOT c",
                                           R"("")",
                                           R"(")",
                                           R"(x"y" z)",
                                           "state-of-the-art -x",
                                           "v1.2.3 3.14",
                                           "don't stop*",
                                           "col:x (y) ^z",
                                           "NEAR(a b)",
                                           "a AND b",
                                           "{a b}",
                                           "東京\u3000大阪",
                                           std::string("a\0b OR \"x\0y\"", 12),
                                           "a b c d e f",
                                           "a a NOT b b c NOT a"};
  for (const std::string& in : inputs) {
    const TextQuery q = TextQuery::parse(in);
    std::vector<std::string> texts = {render_text_query_fts5(q),
                                      text_query::render_search_match_dropping_repeats(q)};
    if (auto r = relax::derive_relaxed(q); r.query) {
      texts.push_back(render_text_query_fts5(*r.query));
      texts.push_back(text_query::render_search_match_dropping_repeats(*r.query));
    }
    for (const std::string& match : texts) {
      SCOPED_TRACE(in + " -> " + match);
      EXPECT_EQ(match_error(*db, match), "");
    }
  }
}

TEST(TextQueryTest, RendersAnyTree) {
  const std::vector<std::pair<TextQuery, std::string>> cases = {
      {Q::negate(Q::conj({Q::term("a"), Q::term("b")})), R"(NOT ("a" "b"))"},
      {Q::negate(Q::disj({Q::term("a"), Q::term("b")})), R"(NOT ("a" OR "b"))"},
      {Q::conj({Q::disj({Q::term("a"), Q::term("b")}), Q::phrase("c")}), R"(("a" OR "b") "c")"},
      {Q::disj({Q::disj({Q::term("a"), Q::term("b")}), Q::term("c")}), R"("a" OR "b" OR "c")"},
      {Q::conj({Q::conj({Q::term("a"), Q::term("b")}), Q::term("c")}), R"("a" "b" "c")"},
      {Q::disj({Q::conj({Q::term("a")}), Q::term("c")}),
       R"("a" OR "c")"},  // one child: no parentheses
      {Q::conj({}), ""},
      {Q::term("x"), R"("x")"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(render_text_query_fts5(q), text) << debug_tree(q);
  EXPECT_EQ(text_query::render_with_grouping(Q::conj({Q::term("a"), Q::term("b")}), true),
            R"(("a" "b"))");
  EXPECT_EQ(render_text_query_fts5(Q::term("same")), render_text_query_fts5(Q::phrase("same")));
}

// A search's MATCH text keeps one of each repeated item of an And or Or (FTS5 ranks a repeated
// phrase at a cost that grows with the square of its count); a text without repeats renders as
// the query's own MATCH text.
TEST(TextQueryTest, SearchMatchTextDropsRepeatedItems) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"budget budget budget", R"("budget")"},
      {R"(budget "budget" review budget)", R"("budget" "review")"},
      {"a b OR a b OR c", R"(("a" "b") OR "c")"},
      {"a a OR b", R"("a" OR "b")"},
      // An And of repeats reads as its one term, so a later term of the same text repeats it.
      {"a a OR a", R"("a")"},
      {R"(b OR a a OR "a" OR b)", R"("b" OR "a")"},
      // A repeat is left out among the wanted items and among the excluded ones; an item both
      // wanted and excluded stays in both (and matches nothing).
      {"x NOT y y z z", R"(("x" "y" "z") NOT "y")"},
      {"x NOT y z NOT y", R"(("x" "z") NOT "y")"},
      {"x NOT y x", R"("x" NOT "y")"},
      {"Budget budget", R"("Budget" "budget")"},  // different texts stay: the tokenizer decides
  };
  for (const auto& [in, match] : cases) {
    const TextQuery q = TextQuery::parse(in);
    EXPECT_EQ(text_query::render_search_match_dropping_repeats(q), match) << in;
    // The tree without repeats holds what the MATCH text holds, item for item.
    const TextQuery kept = text_query::without_repeats(q);
    EXPECT_EQ(render_text_query_fts5(kept), match) << in;
    EXPECT_EQ(text_query::render_search_match_keeping_repeats(kept), match) << in;
    EXPECT_EQ(text_query::without_repeats(kept), kept) << in;
    EXPECT_EQ(text_query::parse_without_repeats(in), kept) << in;
  }
  // Long lists, written in groups, the same way from the tree without repeats.
  for (const char* separator : {" ", " OR ", " NOT "}) {
    std::string text = "lead";
    for (int i = 0; i < 300; ++i) text += separator + std::string("w") + std::to_string(i % 170);
    const TextQuery q = TextQuery::parse(text);
    EXPECT_EQ(text_query::render_search_match_keeping_repeats(text_query::without_repeats(q)),
              text_query::render_search_match_dropping_repeats(q))
        << separator;
  }
  for (const char* in : {"budget review", R"(q3 budget OR "annual plan")", "report NOT memo", "",
                         "a b NOT \"c d\" OR e"}) {
    const TextQuery q = TextQuery::parse(in);
    EXPECT_EQ(text_query::render_search_match_dropping_repeats(q), render_text_query_fts5(q)) << in;
  }
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "word ";
  EXPECT_EQ(text_query::render_search_match_dropping_repeats(TextQuery::parse(many)), R"("word")");
  EXPECT_EQ(text_query::without_repeats(TextQuery::parse(many)), TextQuery::term("word"));
}

// Reading a text without its repeats gives the tree that leaving them out of the parsed text
// gives, where the grammar looks back at a repeat (a NOT after a repeated operator word), at a
// leaf separator word, at a NUL in a phrase, and in long texts.
TEST(TextQueryTest, ParseWithoutRepeatsIsTheParsedTreeWithoutRepeats) {
  const std::string sep(kLeafSeparatorWord);
  std::vector<std::string> cases = {
      "",
      "   ",
      "a",
      "x NOT NOT b NOT NOT c",
      "OR OR NOT x OR OR",
      R"("OR" NOT a "OR" NOT a OR NOT)",
      "a NOT b a NOT b c NOT a",
      "a b OR b a OR a b OR a b c",
      "a OR a b OR a OR a b",
      R"("x y" x y "x y" OR "x y")",
      std::string("\"a\0b\" \"a b\" a", 13),
      "\"unclosed a a",
      "a \"b\" \"c a a",
      "a " + sep + " OR a OR b NOT " + sep + " b",
      sep + " " + sep + " OR " + sep,
      "a NOT " + sep + " a NOT " + sep,
      // A group of one term or phrase after a group of the same text.
      R"(budget OR budget OR "budget" OR budget)",
      R"(a OR "a" OR a b OR a OR a)",
      "a b OR a OR a OR a b",
      sep + " OR " + sep + " OR a OR a OR " + sep + " OR a",
      "a OR NOT OR NOT OR OR OR a",
      R"("a b" OR "a b" OR a OR "a b")",
  };
  std::string words, ors, nots;
  for (int i = 0; i < 9000; ++i) words += (i % 3 == 0 ? "a " : "b ");
  for (int i = 0; i < 6000; ++i) ors += "id" + std::to_string(i % 5000) + " OR ";
  for (int i = 0; i < 6000; ++i) nots += "x NOT w" + std::to_string(i % 5000) + " ";
  cases.push_back(words);
  cases.push_back(ors + "tail");
  cases.push_back(nots);
  std::string same_ors;
  for (int i = 0; i < 6000; ++i) same_ors += (i % 1000 == 999 ? "other OR " : "budget OR ");
  cases.push_back(same_ors + "budget");
  for (const std::string& in : cases) {
    const TextQuery q = TextQuery::parse(in);
    EXPECT_EQ(text_query::parse_without_repeats(in), text_query::without_repeats(q))
        << in.substr(0, 80);
  }
}

// Long And and Or lists are written in groups of parentheses (FTS5 parses a flat list of n items
// in time n * n); FTS5 merges the groups back, so the rows and their bm25 scores are those of the
// flat text, to the bit, negations included.
TEST(TextQueryTest, GroupedSearchMatchTextMatchesAndRanksLikeTheFlatText) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(body)").ok());
  std::string every_word;
  for (int i = 0; i < 300; ++i) every_word += "w" + std::to_string(i) + " ";
  for (const std::string& body :
       {every_word, every_word + "x1", every_word + every_word, std::string("w1 w2 w3")}) {
    auto ins = db->prepare("INSERT INTO t (body) VALUES (?1)");
    ASSERT_TRUE(ins.ok());
    ASSERT_TRUE(ins->bind_text(1, body).ok());
    ASSERT_TRUE(ins->run().ok());
  }
  auto ranked = [&](const std::string& match) {
    std::vector<std::pair<int64_t, double>> rows;
    auto st = db->prepare("SELECT rowid, bm25(t) FROM t WHERE t MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_text(1, match).ok());
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.ok()) << row.error().message;
      if (!row.ok() || !*row) break;
      rows.emplace_back(st->column_int(0), st->column_double(1));
    }
    return rows;
  };
  std::string all_and, with_not, all_or, word_less;
  for (int i = 0; i < 300; ++i) {
    const std::string w = "w" + std::to_string(i) + " ";
    all_and += w;
    with_not += w + (i == 150 ? "NOT x1 " : "") + (i == 200 ? "NOT x2 " : "");
    all_or += w + (i < 299 ? "OR " : "");
    if (i < 100) word_less += w;
  }
  // Items without a letter or digit, which a word index makes no word of: in a group of their
  // own they would match nothing.
  word_less += "- ... | -- --- ---- ==== ~~ ** ++ // ::";
  for (const std::string& text : {all_and, with_not, all_or, word_less}) {
    const TextQuery q = TextQuery::parse(text);
    const std::string grouped = text_query::render_search_match_dropping_repeats(q);
    ASSERT_NE(grouped, render_text_query_fts5(q));
    const auto rows = ranked(grouped);
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, ranked(render_text_query_fts5(q))) << text;
  }
}

// FTS5 nests each NOT one level deeper and refuses more than 256 levels. A search's MATCH text
// writes an And's negated items after a single NOT, so it nests no deeper however many NOTs a
// text holds: the shapes with the most NOTs the grammar can make run, far beyond the number of
// terms a search may look up.
TEST(TextQueryTest, ManyNotsRunInFts5) {
  auto db = fts5_table("x e a0 a1 a2");
  ASSERT_TRUE(db.ok());
  auto run = [&](const std::string& match) { return match_error(*db, match); };
  // Each builder makes a text of exactly `terms` distinct terms.
  const std::vector<std::pair<std::string, std::function<std::string(size_t)>>> shapes = {
      {"x NOT y1 NOT y2 ...: one excluded term per NOT",
       [](size_t terms) {
         std::string out = "x";
         for (size_t i = 1; i < terms; ++i) out += " NOT y" + std::to_string(i);
         return out;
       }},
      {"x NOT y0 z0 NOT y1 z1 ...",
       [](size_t terms) {
         std::string out = "x";
         for (size_t i = 1; i + 1 < terms; i += 2) {
           out += " NOT y" + std::to_string(i) + " z" + std::to_string(i);
         }
         return terms % 2 == 0 ? out + " NOT last" : out;
       }},
      {"a chain of NOTs inside an OR",
       [](size_t terms) {
         std::string out = "x";
         for (size_t i = 2; i < terms; ++i) out += " NOT y" + std::to_string(i);
         return out + " OR e";
       }},
      {"NOTs between runs written in groups",
       [](size_t terms) {
         std::string out;
         for (size_t i = 0; i < terms; ++i) {
           out += (i == 0 ? "" : (i % 70 == 0 ? " NOT " : " ")) + ("a" + std::to_string(i));
         }
         return out;
       }},
  };
  for (const auto& [name, build] : shapes) {
    for (const size_t terms : {kMaxSearchTokens, size_t{512}, size_t{5000}}) {
      SCOPED_TRACE(name + ", " + std::to_string(terms) + " terms");
      const TextQuery q = TextQuery::parse(build(terms));
      EXPECT_EQ(text_query::count_search_match_terms(q), terms);
      EXPECT_EQ(run(text_query::render_search_match_dropping_repeats(q)), "");
    }
  }
}

// A search term is each word FTS5's word tokenizers make of a term or phrase: runs of letters
// and digits (bytes outside ASCII are letters), split at blanks and punctuation; a term or
// phrase without any still counts as one item.
TEST(TextQueryTest, CountsEveryWordFts5LooksUp) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"budget", 1},
      {"annual budget summary", 3},
      {R"("annual budget summary")", 3},
      {"q3-budget v1.2 a_b", 6},
      {"x-x-x-x-x", 5},
      {"--budget--", 1},
      {R"(- "" ".")", 3},
      {"caf\u00e9-men\u00fc \u6771\u4eac", 3},
      {R"("a b" NOT "c d e")", 5},
      {R"("a b" "a b" OR x-y)", 4},  // the repeated phrase is left out of its run
  };
  for (const auto& [text, terms] : cases) {
    EXPECT_EQ(text_query::count_search_match_terms(TextQuery::parse(text)), terms) << text;
  }
}

TEST(TextQueryTest, TheLeafSeparatorWordMatchesNothing) {
  const std::string s(kLeafSeparatorWord);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {s, "Empty"},
      {s + "s", "Empty"},
      {"net-" + s, "Empty"},
      {"\"url " + s + " net\"", "Empty"},
      {"budget " + s, "Empty"},
      {"budget OR " + s, "Term(budget)"},
      {"a b OR " + s + " OR c", "Or[And[Term(a), Term(b)], Term(c)]"},
      // An And left alone stays an Or's item: the text has an OR at its top.
      {"a b OR " + s, "Or[And[Term(a), Term(b)]]"},
      {s + " OR a NOT b", "Or[And[Term(a), Not[Term(b)]]]"},
      {"budget NOT " + s, "Term(budget)"},
      {"a NOT " + s + " b", "And[Term(a), Term(b)]"},
      {s + " NOT memo", "Empty"},
      // A word that holds it matches nothing else; a part of it is a word of its own.
      {"x" + s + "y", "Empty"},
      {"budget OR x" + s, "Term(budget)"},
      {"x " + s.substr(0, 9), "And[Term(x), Term(" + s.substr(0, 9) + ")]"},
      // The word that earlier files held between leaves is an ordinary word.
      {"tarneldbphrasebreaksentinel", "Term(tarneldbphrasebreaksentinel)"},
  };
  for (const auto& [input, tree] : cases)
    EXPECT_EQ(debug_tree(TextQuery::parse(input)), tree) << input;
  // So a text with an OR at its top has no relaxed form, whatever its alternatives hold.
  for (const std::string& input : {"a b OR " + s, s + " OR a b", "a b OR x" + s + " OR " + s}) {
    EXPECT_EQ(relaxed_text(TextQuery::parse(input)), "-") << input;
  }
}

TEST(TextQueryTest, NormalizeAnd) {
  EXPECT_EQ(text_query::normalize_and({}), TextQuery::empty());
  EXPECT_EQ(text_query::normalize_and({TextQuery::term("a")}), TextQuery::term("a"));
  EXPECT_EQ(text_query::normalize_and({TextQuery::term("a"), TextQuery::phrase("b")}),
            TextQuery::conj({TextQuery::term("a"), TextQuery::phrase("b")}));
}

TEST(TextQueryTest, WhiteSpaceOnly) {
  for (std::string_view s :
       {"", " ", "\t\r\n\v\f", "\u3000\u2028\u00A0\u0085\u1680\u200A\u202F\u205F"}) {
    EXPECT_TRUE(text_query::is_white_space_only(s)) << s;
  }
  for (std::string_view s :
       {std::string_view("a"), std::string_view(" a "), std::string_view("\u200B"),
        std::string_view("\0", 1), std::string_view("\xFF")}) {
    EXPECT_FALSE(text_query::is_white_space_only(s)) << s;
  }
}

}  // namespace
}  // namespace tarnel::query
