#include "engine/text/word_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/text/search_tokens.h"
#include "query/text_query.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {
namespace {

using query::TextQuery;
using word_check::WordCheck;

base::Db memory_db() {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A row holds the query as the chunk index would match it: words stemmed and folded, a phrase's
// (or a hyphenated term's) words in order, a term that makes no word left out.
TEST(WordCheck, ReadsTheQueryAsTheChunkIndexDoes) {
  base::Db db = memory_db();
  const struct {
    std::string query;
    std::string row;
    bool holds;
  } cases[] = {
      {"running budgets", "the budget was run", true},
      {"budget report", "budget", false},
      {"\"budget report\"", "the budget report", true},
      {"\"budget report\"", "report budget", false},
      {"q3-review", "q3 review done", true},
      {"q3-review", "review q3", false},
      {"budget - report", "budget report", true},
      {"budget OR -", "x", false},
      {"budget OR -", "budget", true},
      {"budget NOT -", "budget", true},
      {"budget NOT report", "budget report", false},
      {"Café", "CAFE", true},
      {"- [", "anything", false},
  };
  for (const auto& c : cases) {
    const TextQuery q = TextQuery::parse(c.query);
    std::optional<WordCheck> check = WordCheck::make(db, schema::kDefaultFtsTokenizer, q);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->holds({c.row}), c.holds) << c.query << " / " << c.row;
  }
}

// The chunk index looks a long text up in part only beside a trigram index, and then at most
// kLookupWords of its words, which the rows holding the text hold.
TEST(WordCheck, TheChunkIndexLooksUpAFewWordsOfALongText) {
  base::Db db = memory_db();
  std::string words;
  for (int i = 0; i < 300; ++i) words += (i ? " w" : "w") + std::to_string(i);
  const TextQuery long_text = TextQuery::parse(words);
  const TextQuery phrase = TextQuery::parse("\"" + words + "\"");
  EXPECT_FALSE(word_check::chunk_lookup_query(db, long_text, false).has_value());
  EXPECT_FALSE(word_check::chunk_lookup_query(db, TextQuery::parse("a b c"), true).has_value());
  for (const TextQuery& q : {long_text, phrase}) {
    std::optional<TextQuery> lookup = word_check::chunk_lookup_query(db, q, true);
    ASSERT_TRUE(lookup.has_value());
    const std::optional<size_t> looked_up = search_tokens::count_query_tokens(
        db, schema::kDefaultFtsTokenizer,
        query::text_query::match_text_strings(
            query::text_query::render_search_match_fts5(*lookup)));
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_GT(*looked_up, 0u);
    EXPECT_LE(*looked_up, word_check::kLookupWords);
    std::optional<WordCheck> lookup_check =
        WordCheck::make(db, schema::kDefaultFtsTokenizer, *lookup);
    ASSERT_TRUE(lookup_check.has_value());
    EXPECT_TRUE(lookup_check->holds({"before " + words + " after"}));
  }
}

}  // namespace
}  // namespace tarnel::engine
