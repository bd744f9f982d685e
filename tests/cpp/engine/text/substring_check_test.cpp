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
