#include "engine/text/substring_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/text_query.h"

namespace tarnel::engine {
namespace {

using query::TextQuery;
using substring_check::has_short_terms;
using substring_check::holds;
using substring_check::TrigramFolder;

TEST(SubstringCheck, FindsTermsWithoutATrigram) {
  const struct {
    std::string text;
    bool short_terms;
  } cases[] = {
      {"abc def", false},   {"abc de", true},   {"rm -rf", true},    {"-rf NOT zz", true},
      {"abc OR é", true},   {"\"a b\"", false},  // a phrase of three
      {"\"ab\" xyz", true}, {"日本語", false},  {"日本 語学", true}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_short_terms(TextQuery::parse(c.text)), c.short_terms) << c.text;
}

// The row holds the words of `row`; the query is read as the search reads it, a NOT excluding
// the one item after it.
TEST(SubstringCheck, EvaluatesTheQueryAsTheSearchReadsIt) {
  const struct {
    std::string query;
    std::set<std::string> row;
    bool holds;
  } cases[] = {
      {"a b", {"a", "b"}, true},
      {"a b", {"a"}, false},
      {"a NOT b", {"a"}, true},
      {"a NOT b", {"a", "b"}, false},
      {"a NOT b c", {"a", "c"}, true},  // a c, without b
      {"a NOT b c", {"a", "b"}, false},
      {"a NOT b c", {"a", "b", "c"}, false},
      {"a NOT b NOT c", {"a"}, true},  // two exclusions
      {"a NOT b NOT c", {"a", "c"}, false},
      {"a NOT b x NOT c", {"a", "c"}, false},
      {"a NOT b x NOT c", {"a", "x"}, true},
      {"a NOT b x NOT c", {"a", "b", "x"}, false},
      {"a OR b", {"b"}, true},
      {"a c OR b", {"a"}, false},
      {"a c OR b", {"a", "c"}, true},
      {"", {"a"}, false},
  };
  for (const auto& c : cases) {
    auto contains = [&](std::string_view text) { return c.row.count(std::string(text)) > 0; };
    EXPECT_EQ(holds(TextQuery::parse(c.query), contains), c.holds) << c.query;
  }
}

// A term or phrase of fewer than three characters finds no row by itself: alone, beside short
// terms only, or as one side of OR; beside a longer one it narrows.
TEST(SubstringCheck, AShortTermFindsNoRowByItself) {
  const struct {
    std::string query;
    std::optional<std::string> findable;  // debug_tree of findable(query)
  } cases[] = {
      {"ab", std::nullopt},
      {"ab cd", std::nullopt},
      {"ab NOT cde", std::nullopt},
      {"ab cde", "And[Term(ab), Term(cde)]"},
      {"0 OR 2024-03-25 OR 20:30:37", "Or[Term(2024-03-25), Term(20:30:37)]"},
      {"tar cp OR -x", "And[Term(tar), Term(cp)]"},
      {"ab OR -x", std::nullopt},
      {"-rf", "Term(-rf)"},
  };
  for (const auto& c : cases) {
    std::optional<TextQuery> found = substring_check::findable(TextQuery::parse(c.query));
    EXPECT_EQ(found ? std::optional(query::text_query::debug_tree(*found)) : std::nullopt,
              c.findable)
        << c.query;
  }

  // The row check of a trigram table reads the query so: a row found through "2024-03-25" or
  // "tar" never counts through the short side of an OR.
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  const struct {
    std::string query;
    std::string row;
    bool holds;
  } rows[] = {
      {"0 OR 2024-03-25 OR 20:30:37", "0 24-03- x", false},
      {"0 OR 2024-03-25 OR 20:30:37", "on 2024-03-25", true},
      {"tar cp OR -x", "tar -xzf a.tgz", false},
      {"tar cp OR -x", "tar cp a b", true},
      {"ab cde", "cde ab", true},
      {"ab cde", "cde", false},
      {"cde NOT ab", "cde ab", false},
      {"ab", "ab", false},
  };
  for (const auto& r : rows) {
    const TextQuery q = TextQuery::parse(r.query);
    std::optional<substring_check::QueryCheck> check =
        substring_check::QueryCheck::make(*db, "trigram", q);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->holds({r.row}), r.holds) << r.query << " / " << r.row;
  }
}

// A text in several alternatives of an Or (or beside its own NOT) is looked for once per row, with
// the answer holds() gives looking for it every time.
TEST(SubstringCheck, ARowLooksForEachDistinctTextOnce) {
  EXPECT_TRUE(substring_check::repeats_texts(TextQuery::parse("acme x1 OR acme x2")));
  EXPECT_TRUE(substring_check::repeats_texts(TextQuery::parse("acme NOT x1 OR x1")));
  EXPECT_FALSE(substring_check::repeats_texts(TextQuery::parse("acme x1 OR tool x2")));
  std::string shared;
  for (int i = 1; i <= 300; ++i) shared += (i > 1 ? " OR acme x" : "acme x") + std::to_string(i);
  const std::string row = "the acme x250 line";
  auto contains = [&](std::string_view text) { return row.find(text) != std::string::npos; };
  for (const std::string& text : std::vector<std::string>{
           shared, shared + " OR tool", "acme NOT x7 OR x7 OR acme", "zz OR zz y"}) {
    const TextQuery q = TextQuery::parse(text);
    size_t looks = 0;
    std::set<std::string_view> looked_for;
    const bool once = substring_check::holds_looking_once(q, [&](std::string_view t) {
      ++looks;
      looked_for.insert(t);
      return contains(t);
    });
    EXPECT_EQ(once, substring_check::holds(q, contains)) << text.substr(0, 30);
    EXPECT_EQ(looks, looked_for.size()) << text.substr(0, 30);
  }

  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  std::optional<substring_check::QueryCheck> check =
      substring_check::QueryCheck::make(*db, "trigram", TextQuery::parse(shared));
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->holds({row}));
  EXPECT_FALSE(check->holds({"the ACME line"}));
  EXPECT_FALSE(check->holds({"x250 alone"}));
}

// Within the lookup budget each long item is looked up whole; a text over it, by runs.
TEST(SubstringCheck, LooksEveryLongItemUpWholeWithinTheBudget) {
  const struct {
    std::string query;
    std::string lookup;  // debug_tree of lookup_query(query)
  } cases[] = {
      {"0 OR 2024-03-25 OR 20:30:37", "Or[Term(2024-03-25), Term(20:30:37)]"},
      {"a 2024-03-25 20:30:37 NOT b", "And[Term(2024-03-25), Term(20:30:37)]"},
      {"ab OR cd", "Empty"},
  };
  for (const auto& c : cases) {
    std::optional<TextQuery> lookup = substring_check::lookup_query(TextQuery::parse(c.query));
    ASSERT_TRUE(lookup.has_value()) << c.query;
    EXPECT_EQ(query::text_query::debug_tree(*lookup), c.lookup) << c.query;
  }
}

// The stored text of a node with several leaves holds the leaf separator between them; a trigram
// index matches a text wherever it occurs there, so a text that can occur over any part of the
// separator must be checked within the leaves.
TEST(SubstringCheck, TellsTheTextsThatCanMeetTheLeafSeparator) {
  const std::string sep(query::kLeafSeparatorWord);  // nine private-use characters
  const std::string p3 = sep.substr(9, 9);           // three of them, in order
  const struct {
    std::string folded;
    bool meets;
  } cases[] = {
      {p3, true},
      {sep, true},
      {sep.substr(0, 6), true},
      {"else " + sep.substr(0, 3), true},  // a leaf's end, the separator's start
      {sep.substr(24) + " email", true},   // the separator's end, a leaf's start
      {"x " + sep + " y", true},
      {" ", true},
      {"x" + p3, false},
      {p3.substr(0, 3) + sep.substr(0, 3), false},  // its characters, not in its order
      // Every word is ordinary, those that earlier separators held too.
      {"tar", false},
      {"ase", false},
      {"sentinel", false},
      {"tarneldbphrasebreaksentinel", false},
      {"else tar", false},
      {"git", false},
      {"annual budget", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(substring_check::meets_leaf_separator(c.folded), c.meets) << c.folded;

  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  const struct {
    std::string tokenizer;
    std::string query;
    bool meets;
  } queries[] = {
      {"trigram", "TAR", false},
      {"trigram", "git NOT tar", false},
      {"trigram", "git OR \"Else Tar\"", false},
      {"trigram", "git pull", false},
      {"trigram", "git NOT " + p3, true},  // a NOT of it too: the index would exclude every row
      {"trigram remove_diacritics 1", "git OR \"x " + sep.substr(0, 3) + "\"", true},
      {"trigram case_sensitive 1", p3, true},
  };
  for (const auto& c : queries) {
    const TextQuery q = TextQuery::parse(c.query);
    std::optional<substring_check::QueryCheck> check =
        substring_check::QueryCheck::make(*db, c.tokenizer, q);
    ASSERT_TRUE(check.has_value()) << c.tokenizer;
    EXPECT_EQ(check->meets_leaf_separator(q), c.meets) << c.tokenizer << " / " << c.query;
  }
}

// A checked lookup of a query the index could look up whole leaves its NOTs out, since the check
// excludes what they exclude; an unchecked one needs no lookup of its own.
TEST(SubstringCheck, ACheckedLookupLeavesTheNotsOut) {
  const struct {
    std::string query;
    std::string lookup;  // debug_tree of lookup_query(query, true)
  } cases[] = {
      {"git NOT tar", "Term(git)"},
      {"tar", "Term(tar)"},
      {"git pull OR tar NOT git", "Or[And[Term(git), Term(pull)], Term(tar)]"},
      {"\"else tar\" ab", "Phrase(else tar)"},
  };
  for (const auto& c : cases) {
    const TextQuery q = TextQuery::parse(c.query);
    std::optional<TextQuery> lookup = substring_check::lookup_query(q, true);
    ASSERT_TRUE(lookup.has_value()) << c.query;
    EXPECT_EQ(query::text_query::debug_tree(*lookup), c.lookup) << c.query;
  }
  EXPECT_FALSE(substring_check::lookup_query(TextQuery::parse("git NOT tar")).has_value());
}

// Where a row matched: the terms through which it holds the query, within its leaves, and where
// they stand in its texts, never in the separator.
TEST(SubstringCheck, FindsTheTermsARowMatchedThroughWithinItsLeaves) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  std::optional<TrigramFolder> folder = TrigramFolder::make(*db, "trigram");
  ASSERT_TRUE(folder.has_value());
  const std::string sep(query::kLeafSeparator);
  const std::string row = "git pull" + sep + "tar -xzf a.tgz";
  const size_t title = 8 + sep.size();
  const struct {
    std::string query;
    std::vector<std::string> terms;
    std::vector<size_t> offsets;
  } cases[] = {
      {"tar", {"tar"}, {title}},
      {"git pull OR tar quarterly", {"git", "pull"}, {0, 4}},
      {"pull OR TAR NOT git", {"pull"}, {4}},
      {"git OR tar", {"git", "tar"}, {0, title}},
      {"git ta", {"git", "ta"}, {0, title}},
      {"zz OR tar", {"tar"}, {title}},  // the short side finds no row
      {"sent", {}, {}},                 // only in the separator
      {"\"pull tar\"", {}, {}},         // across two leaves
      {"git NOT tar", {}, {}},          // the row does not hold the query
  };
  for (const auto& c : cases) {
    const std::vector<std::string> terms =
        substring_check::matched_terms(*folder, TextQuery::parse(c.query), {row});
    EXPECT_EQ(terms, c.terms) << c.query;
    EXPECT_EQ(substring_check::term_offsets(*folder, terms, row), c.offsets) << c.query;
  }
  // A term that also stands in the separator is placed where the leaves hold it only.
  EXPECT_EQ(substring_check::term_offsets(*folder, {"ent", "tar"}, "sent" + sep + "tart"),
            (std::vector<size_t>{1, 4 + sep.size()}));
}

TEST(SubstringCheck, FoldsAsTheTrigramTokenizerDoes) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(TrigramFolder::make(*db, "unicode61").has_value());
  EXPECT_FALSE(TrigramFolder::make(*db, "trigram bogus 1").has_value());
  const struct {
    std::string tokenizer;
    std::string text;
    std::string folded;
  } cases[] = {
      {"trigram", "RM -RF", "rm -rf"},
      {"trigram", "Éa", "éa"},
      {"trigram", "x", "x"},
      {"trigram", "", ""},
      {"trigram case_sensitive 1", "RM", "RM"},
      {"trigram remove_diacritics 1", "Éa", "ea"},
  };
  for (const auto& c : cases) {
    std::optional<TrigramFolder> folder = TrigramFolder::make(*db, c.tokenizer);
    ASSERT_TRUE(folder.has_value()) << c.tokenizer;
    EXPECT_EQ(folder->fold(c.text), c.folded) << c.tokenizer << " " << c.text;
  }
}

}  // namespace
}  // namespace tarnel::engine
