#include "engine/text/search_tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/text_query.h"

namespace tarnel::engine {
namespace {

using search_tokens::count_query_tokens;
using search_tokens::tokenizer_arguments;

TEST(SearchTokens, TokenizerTextsSplitAsFts5SplitsThem) {
  using Args = std::optional<std::vector<std::string>>;
  const struct {
    std::string text;
    Args args;
  } cases[] = {
      {"porter unicode61 remove_diacritics 2",
       Args({"porter", "unicode61", "remove_diacritics", "2"})},
      {"unicode61 tokenchars '._-$@'", Args({"unicode61", "tokenchars", "._-$@"})},
      {"unicode61 tokenchars ''''", Args({"unicode61", "tokenchars", "'"})},
      {"  trigram  ", Args({"trigram"})},
      {"", Args(std::vector<std::string>{})},
      {"unicode61 tokenchars '''", std::nullopt},  // the literal never closes
      {"unicode61 \"x\"", std::nullopt},           // only single quotes make a literal
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer_arguments(c.text), c.args) << c.text;
}

TEST(SearchTokens, CountsWhatEachTokenizerLooksUp) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  const std::string em_dash_words = "one\u2014two\u2014three";
  const struct {
    std::string tokenizer;
    std::vector<std::string> texts;
    std::optional<size_t> tokens;
  } cases[] = {
      {"porter unicode61 remove_diacritics 2", {em_dash_words, "four"}, 4},
      {"unicode61", {"a\U0001f600b\u200bc\u00b7d\u3001e\uff0cf"}, 6},
      {"unicode61 remove_diacritics 2", {"caf\u00e9 na\u00efve"}, 2},
      {"unicode61 tokenchars '-'", {"a-b c"}, 2},
      {"unicode61 separators 'x'", {"axb"}, 2},
      {"trigram", {"abcdef", "ab"}, 4},  // every window of three characters
      {"no_such_tokenizer", {"a"}, std::nullopt},
      {"unicode61 remove_diacritics 7", {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_query_tokens(*db, c.tokenizer, c.texts), c.tokens) << c.tokenizer;
  }
}

TEST(SearchTokens, MatchTextStringsAreWhatTheTokenizerIsGiven) {
  const std::string match = query::text_query::render_search_match_fts5(
      query::TextQuery::parse("a \"b c\" OR d NOT x\"y"));
  EXPECT_EQ(query::text_query::match_text_strings(match),
            (std::vector<std::string>{"a", "b c", "d", "x\"y"}));
}

}  // namespace
}  // namespace tarnel::engine
