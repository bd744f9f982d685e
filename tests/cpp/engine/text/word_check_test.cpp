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

// Whether FTS5 matches `row` with `match`, on a table of the chunk index's tokenizer in `db`.
bool fts5_matches(base::Db& db, const std::string& row, const std::string& match) {
  EXPECT_TRUE(db.exec("DROP TABLE IF EXISTS t").ok());
  EXPECT_TRUE(db.exec("CREATE VIRTUAL TABLE t USING fts5(text_content, tokenize = '" +
                      std::string(schema::kDefaultFtsTokenizer) + "')")
                  .ok());
  auto insert = db.prepare("INSERT INTO t (text_content) VALUES (?1)");
  EXPECT_TRUE(insert.ok() && insert->bind_text(1, row).ok() && insert->run().ok());
  auto st = db.prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
  EXPECT_TRUE(st.ok() && st->bind_text(1, match).ok());
  auto found = st->step();
  EXPECT_TRUE(found.ok()) << match;
  return found.ok() && *found && st->column_int(0) > 0;
}

// A row holds the query as the chunk index matches it (asked of FTS5 itself): words stemmed and
// folded, a phrase's (or a hyphenated term's) words in order, a term that makes no word left
// out, each NOT excluding the one item after it.
TEST(WordCheck, ReadsTheQueryAsTheChunkIndexDoes) {
  base::Db db = memory_db();
  const struct {
    std::string query;
    std::string row;
  } cases[] = {
      {"running budgets", "the budget was run"},
      {"budget report", "budget"},
      {"\"budget report\"", "the budget report"},
      {"\"budget report\"", "report budget"},
      {"q3-review", "q3 review done"},
      {"q3-review", "review q3"},
      {"budget - report", "budget report"},
      {"budget OR -", "x"},
      {"budget OR -", "budget"},
      {"budget NOT -", "budget"},
      {"budget NOT report", "budget report"},
      {"Café", "CAFE"},
      {"- [", "anything"},
      {"budget NOT memo report", "budget report"},
      {"budget NOT memo report", "budget memo"},
      {"budget NOT memo report", "budget"},
      {"budget NOT memo NOT plan", "budget plan"},
      {"budget NOT memo NOT plan", "budget notes"},
      {"- NOT memo", "budget"},
  };
  for (const auto& c : cases) {
    const TextQuery q = TextQuery::parse(c.query);
    std::optional<WordCheck> check = WordCheck::make(db, schema::kDefaultFtsTokenizer, q);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->holds({c.row}),
              fts5_matches(db, c.row, query::text_query::render_search_match_dropping_repeats(q)))
        << c.query << " / " << c.row;
  }
}

// An index of words looks up a text of more words than a search may make it look up, counted in
// every alternative that holds them, in part: at most kLookupWords of its words, which the rows
// holding the text hold.
TEST(WordCheck, AnIndexOfWordsLooksUpAFewWordsOfALongText) {
  base::Db db = memory_db();
  std::string words;
  for (int i = 0; i < 300; ++i) words += (i ? " w" : "w") + std::to_string(i);
  std::string shared;  // 70 words in each of two alternatives: 72 distinct, 142 in all
  for (int i = 0; i < 70; ++i) shared += "w" + std::to_string(i) + " ";
  const TextQuery within_distinct =
      query::text_query::without_repeats(TextQuery::parse(shared + "x OR " + shared + "y"));
  EXPECT_FALSE(word_check::lookup_query(db, schema::kDefaultFtsTokenizer, TextQuery::parse("a b c"))
                   .has_value());
  EXPECT_FALSE(
      word_check::lookup_query(db, schema::kDefaultFtsTokenizer, TextQuery::parse(shared + "x"))
          .has_value());
  const struct {
    TextQuery q;
    std::string row;
  } cases[] = {
      {TextQuery::parse(words), "before " + words + " after"},
      {TextQuery::parse("\"" + words + "\""), "before " + words + " after"},
      {within_distinct, "before " + shared + "y after"},
  };
  for (const auto& c : cases) {
    for (const std::string_view tokenizer :
         {schema::kDefaultFtsTokenizer, std::string_view("ascii")}) {
      SCOPED_TRACE(std::string(tokenizer) + " / " +
                   query::text_query::debug_tree(c.q).substr(0, 40));
      std::optional<TextQuery> lookup = word_check::lookup_query(db, tokenizer, c.q);
      ASSERT_TRUE(lookup.has_value());
      const std::optional<search_tokens::TokenCount> looked_up = search_tokens::count_query_tokens(
          db, tokenizer,
          query::text_query::match_text_strings(
              query::text_query::render_search_match_dropping_repeats(*lookup)));
      ASSERT_TRUE(looked_up.has_value());
      EXPECT_GT(looked_up->tokens, 0u);
      EXPECT_LE(looked_up->tokens, word_check::kLookupWords);
      std::optional<WordCheck> lookup_check = WordCheck::make(db, tokenizer, *lookup);
      ASSERT_TRUE(lookup_check.has_value());
      EXPECT_TRUE(lookup_check->holds({c.row}));
      std::optional<WordCheck> check = WordCheck::make(db, tokenizer, c.q);
      ASSERT_TRUE(check.has_value());
      EXPECT_TRUE(check->holds({c.row}));
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
