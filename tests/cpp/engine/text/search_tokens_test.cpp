#include "engine/text/search_tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fixtures/search_fixture.h"
#include "query/compile.h"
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

TEST(SearchTokens, CountsWhatEachTokenizerLooksUpAndTheDistinctTokens) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  const std::string em_dash_words = "one\u2014two\u2014three";
  using Count = std::optional<search_tokens::TokenCount>;
  const struct {
    std::string tokenizer;
    std::vector<std::string> texts;
    Count tokens;
  } cases[] = {
      {"porter unicode61 remove_diacritics 2", {em_dash_words, "four"}, Count({4, 4})},
      {"unicode61", {"a\U0001f600b\u200bc\u00b7d\u3001e\uff0cf"}, Count({6, 6})},
      {"unicode61 remove_diacritics 2", {"caf\u00e9 na\u00efve"}, Count({2, 2})},
      {"unicode61 tokenchars '-'", {"a-b c"}, Count({2, 2})},
      {"unicode61 separators 'x'", {"axb"}, Count({2, 2})},
      {"trigram", {"abcdef", "ab"}, Count({4, 4})},  // every window of three characters
      // A token in several texts (alternatives of an Or, a phrase's word beside a term) is looked
      // up in each, and is one of the distinct ones; tokens are compared as the tokenizer folds
      // them.
      {"unicode61", {"w0 w1 x", "w0 w1 y"}, Count({6, 4})},
      {"unicode61", {"budget report", "Budget", "REPORT memo"}, Count({5, 3})},
      {"porter unicode61 remove_diacritics 2", {"reports", "report"}, Count({2, 1})},
      {"trigram", {"abcabc", "bca"}, Count({5, 3})},
      {"no_such_tokenizer", {"a"}, std::nullopt},
      {"unicode61 remove_diacritics 7", {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_query_tokens(*db, c.tokenizer, c.texts), c.tokens) << c.tokenizer;
  }
}

TEST(SearchTokens, MatchTextStringsAreWhatTheTokenizerIsGiven) {
  const std::string match = query::text_query::render_search_match_dropping_repeats(
      query::TextQuery::parse("a \"b c\" OR d NOT x\"y"));
  EXPECT_EQ(query::text_query::match_text_strings(match),
            (std::vector<std::string>{"a", "b c", "d", "x\"y"}));
}

// The refusal's message for a search branch, or "" when it may run.
std::string verdict(ExecutionCoordinator& coordinator, const std::string& text,
                    const std::string& root_kind, std::vector<query::Predicate> filters = {},
                    bool attribution = false) {
  query::CompiledSearch search;
  search.text_query = query::TextQuery::parse(text);
  search.root_kind = root_kind;
  search.fusable_filters = std::move(filters);
  search.limit = 10;
  search.attribution_requested = attribution;
  auto got = check_branch_search_tokens(coordinator, search);
  EXPECT_TRUE(got.ok());
  return got.ok() && *got ? (*got)->message() : "";
}

// A store of two kinds indexed with "icu" (Code, Code2), one with "trigram" (Tri) and one with
// the default tokenizer (Doc), searched with the texts of a pasted paragraph.
class SearchTokensStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* kind : {"Code", "Code2", "Tri"}) {
      const char* tokenizer = std::string_view(kind) == "Tri" ? "trigram" : "icu";
      db_.property_schema(kind, "[\"$.t\"]", tokenizer);
      db_.run(
          "INSERT INTO projection_profiles (kind, facet, config_json) VALUES (?1, 'fts', "
          "json_object('tokenizer', ?2))",
          {kind, tokenizer});
    }
    db_.property_schema("Doc", "[\"$.t\"]", testing_support::kEnglish);
    coordinator_ = db_.coordinator();
  }

  testing_support::SearchDb db_;
  std::unique_ptr<ExecutionCoordinator> coordinator_;
};

// "w0 w1 ...": n tokens to the default tokenizer, fewer windows to trigram (none for "w0").
std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

// n words of six letters: n tokens to the default tokenizer, 4n windows to trigram.
std::string paragraph(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += i ? " word" : "word";
    out += static_cast<char>('a' + i / 26 % 26);
    out += static_cast<char>('a' + i % 26);
  }
  return out;
}

// n distinct seven-character ids joined by OR: one token each to a word tokenizer, five windows
// each to trigram.
std::string ids(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "a%06zx", i);
    out += (i ? " OR " : "") + std::string(id);
  }
  return out;
}

// "budget NOT w1 NOT w2 ...": n terms in all, of which w1 to w9 are too short for a trigram index
// to look up, so that it checks its rows.
std::string excluding(size_t n) {
  std::string out = "budget";
  for (size_t i = 1; i < n; ++i) out += " NOT w" + std::to_string(i);
  return out;
}

// n distinct ideographs, unspaced: one token to the default tokenizer, more than a hundred
// distinct words to "icu" for n of 300.
std::string ideographs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto cp = static_cast<uint32_t>(0x4e00 + 7 * i);
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// "w0 ... w69 x OR w0 ... w69 y": 72 distinct words, 142 in all.
std::string two_alternatives_sharing_70_words() {
  const std::string shared = words(70);
  return shared + " x OR " + shared + " y";
}

// A log line of 298 characters holding "memo OR report", given twice: the OR splits the text so
// that the line's other words stand in two alternatives.
std::string pasted_line_twice() {
  const std::string line =
      "ts=2026-03-14T09:26:53.589Z lvl=warn svc=billing pod=inv-7f3c9-x2k ns=prod-eu msg=memo OR "
      "report req=4f2e-9a1b-77cd-0e dur=12s q=87 try=3/5 ip=10.0.3.17 ua=curl/8.1.2 "
      "u=j.doe@acme.io path=/api/v2/t/42/inv/9931?p=2&s=50 code=503 up=10.0.7.4:8443 "
      "err=ECONNRESET shard=a7f3 trace=5b8e2f1c span=0d4a ok";
  EXPECT_EQ(line.size(), 298u);
  return line + " " + line;
}

// "a b OR a c OR ...": every pair of n words, n distinct terms, n(n - 1) alternatives of two.
std::string pairs_of(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      out += (out.empty() ? "p" : " OR p") + std::to_string(i) + " p" + std::to_string(j);
    }
  }
  return out;
}

// The refusal of a text of n terms and phrases in all for a row check.
std::string too_many_items(size_t n) {
  return "search text too large to check: " + std::to_string(n) +
         " terms and phrases in all (a text counted in each alternative of an OR that holds it), "
         "max 8192, for a full-text index that looks the text up in part and checks each row it "
         "finds against all of them (a substring index, the chunk index beside one, or a word "
         "index given more words than it looks up); search fewer of them at a time";
}

// A phrase of n words going round w0 ... w99.
std::string cycling_phrase(size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i % 100);
  return out + "\"";
}

// "acme x1 OR acme x2 ...": n alternatives, n + 1 distinct terms, 2n terms in all.
std::string sharing_a_word(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? " OR acme x" : "acme x") + std::to_string(i);
  return out;
}

TEST_F(SearchTokensStore, ARefusalNamesTheKindWhoseIndexIsOverAndHowToAvoidIt) {
  // Unspaced ideographs are one token to the default tokenizer and a token per word to "icu".
  const std::string pasted = ideographs(300);
  const std::optional<search_tokens::TokenCount> counted =
      search_tokens::count_query_tokens(db_.db(), "icu", {pasted});
  ASSERT_TRUE(counted && counted->distinct > 128);
  const std::string got = "got " + std::to_string(counted->distinct);
  // Every refusal for the count ends with what the caller can do about the text.
  const std::string remedy =
      "; search with at most 128 words at a time (each word of a phrase counts, quoted or not), "
      "or look a long text up on a kind with the substring-trigram tokenizer";
  const query::Predicate kind_code2{query::Predicate::KindEq{"Code2"}};
  const struct {
    std::string text;
    std::string root_kind;
    std::vector<query::Predicate> filters;
    std::string message;
  } cases[] = {
      {pasted,
       "",
       {},
       "too many search terms: max 128, " + got +
           " in the full-text index of kind \"Code\" and of "
           "1 other kind; a search that names another root kind does not reach them" +
           remedy},
      {pasted, "Doc", {}, ""},
      {pasted,
       "Code",
       {},
       "too many search terms: max 128, " + got + " in the full-text index of kind \"Code\"" +
           remedy},
      {pasted,
       "",
       {kind_code2},
       "too many search terms: max 128, " + got + " in the full-text index of kind \"Code2\"" +
           remedy},
      // A trigram index looks up part of a text it cannot look up whole: 40 words of six letters
      // are 160 windows, and the search checks its rows for the rest.
      {paragraph(40), "Tri", {}, ""},
      {paragraph(40), "", {}, ""},
      // The chunk index of a search that reaches a trigram index looks up part of a text over
      // its count too, and checks its rows: what is over is the word kinds' indexes.
      {words(129),
       "",
       {},
       "too many search terms: max 128, got 129 in the full-text index of kind \"Code\" and of 2 "
       "other kinds; a search that names another root kind does not reach them" +
           remedy},
      {words(129), "Tri", {}, ""},
      {paragraph(200), "Tri", {}, ""},
      // Elsewhere the chunk index is searched whatever the root kind: the limit is all there is
      // to say.
      {words(129), "Doc", {}, "too many search terms: max 128, got 129" + remedy},
      {words(129), "Nowhere", {}, "too many search terms: max 128, got 129" + remedy},
      {words(128) + " w1", "Doc", {}, ""},
      // A word in several alternatives of an Or counts once: a word index that would look up
      // more than the count in all looks up part of the text and checks its rows.
      {two_alternatives_sharing_70_words(), "Doc", {}, ""},
      {two_alternatives_sharing_70_words(), "Code", {}, ""},
      {two_alternatives_sharing_70_words(), "", {}, ""},
      {pasted_line_twice(), "Doc", {}, ""},
      {pasted_line_twice(), "", {}, ""},
      {words(129) + " OR " + words(129),
       "Doc",
       {},
       "too many search terms: max 128, got 129" + remedy},
      // What such an index is bound by besides: the items its check reads in each row, a text
      // counted in each alternative, and, for a kind's own index, the words in all, with which
      // each hit's matched paths are found.
      {pairs_of(64), "Nowhere", {}, ""},
      {pairs_of(65), "Nowhere", {}, too_many_items(8320)},
      {pairs_of(64), "Tri", {}, ""},
      {pairs_of(65), "Tri", {}, too_many_items(8320)},
      {cycling_phrase(20000), "Doc", {}, ""},
      {cycling_phrase(20000), "Nowhere", {}, ""},
      // An Or of more alternatives than the count: a trigram index looks up a window of each
      // and checks its rows, while a word index still refuses it.
      {ids(250), "Tri", {}, ""},
      {ids(250),
       "",
       {},
       "too many search terms: max 128, got 250 in the full-text index of kind "
       "\"Code\" and of 2 other kinds; a search that names another root kind "
       "does not reach them" +
           remedy},
      {ids(250), "Doc", {}, "too many search terms: max 128, got 250" + remedy},
      // What a checked index is bound by instead: the terms and phrases its check looks for in
      // each row, repeats counted once.
      {excluding(2048), "Tri", {}, ""},
      {excluding(2049),
       "Tri",
       {},
       "search text too large to check: 2049 distinct terms and phrases, max 2048, for a "
       "full-text index that looks the text up in part and checks each row it finds against all "
       "of them (a substring index, the chunk index beside one, or a word index given more words "
       "than it looks up); search fewer of them at a time"},
      {excluding(1000) + " " + excluding(1049), "Tri", {}, ""},
      // A word in every alternative of an Or is one of them too.
      {sharing_a_word(1026), "Tri", {}, ""},
      {sharing_a_word(2047), "Tri", {}, ""},
      {sharing_a_word(2048),
       "Tri",
       {},
       "search text too large to check: 2049 distinct terms and phrases, max 2048, for a "
       "full-text index that looks the text up in part and checks each row it finds against all "
       "of them (a substring index, the chunk index beside one, or a word index given more words "
       "than it looks up); search fewer of them at a time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(*coordinator_, c.text, c.root_kind, c.filters), c.message)
        << c.text.substr(0, 20) << " / " << c.root_kind;
  }
}

TEST_F(SearchTokensStore, ASearchForMatchedPathsBoundsTheWordsAKindsIndexChecks) {
  // The paths of each hit are found with the whole text, which FTS5 looks up word by word: a
  // kind's word index that checks its rows takes at most 2,048 words in all then. The chunk
  // index, whose hits' path is its text, and a trigram index, whose hits' paths are found by the
  // check's reading of the row, take more.
  auto refused = [](const std::string& kind) {
    return "search text too large to check: 2049 words in all (a word counted in each "
           "alternative of an OR that holds it), max 2048, in the full-text index of kind \"" +
           kind +
           "\", with which each hit's matched paths are found; search fewer of them at a time, or "
           "without attribution_requested";
  };
  const struct {
    std::string text;
    std::string root_kind;
    std::string message;
  } cases[] = {
      {cycling_phrase(2048), "Doc", ""},
      {cycling_phrase(2049), "Doc", refused("Doc")},
      {cycling_phrase(2049), "Code", refused("Code")},
      {cycling_phrase(2049), "", refused("Code")},
      {cycling_phrase(2049), "Nowhere", ""},
      {cycling_phrase(2049), "Tri", ""},
      {two_alternatives_sharing_70_words(), "Doc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(*coordinator_, c.text, c.root_kind, {}, true), c.message)
        << c.text.substr(0, 20) << " / " << c.root_kind;
    EXPECT_EQ(verdict(*coordinator_, c.text, c.root_kind, {}, false), "");
  }
}

TEST(SearchTokensWork, ASearchOverEveryKindIsRefusedWhenItsTextCostsTheirIndexesTooMuch) {
  // Four kinds: five indexes with the chunk index, each parsing the whole text.
  testing_support::SearchDb db;
  for (const char* kind : {"A", "B", "C", "D"}) db.property_schema(kind, "[\"$.t\"]");
  auto coordinator = db.coordinator();
  // One token, in quotes in the MATCH text; five indexes each cost it, their opening and one term.
  auto work = [](size_t bytes) {
    return 5 * (kIndexWork + kIndexOpenWork + (bytes + 2) + kTermWork);
  };
  const size_t over = kMaxSearchWork / 5;
  const std::string big(over, 'x');
  EXPECT_EQ(verdict(*coordinator, big, ""),
            "search text too large to search every kind: " + std::to_string(over + 2) +
                " bytes and 1 term in each of 5 full-text indexes (work " +
                std::to_string(work(over)) + ", max " + std::to_string(kMaxSearchWork) +
                "); a search that names a root kind reaches only that kind's index");
  EXPECT_EQ(verdict(*coordinator, big, "A"), "");
  const size_t within = over - kIndexWork - kIndexOpenWork - kTermWork - 2;
  ASSERT_LE(work(within), kMaxSearchWork);
  EXPECT_EQ(verdict(*coordinator, big.substr(0, within), ""), "");
  // Each index costs its opening too, whatever the text: a text that the parsing alone would let
  // through is refused.
  const size_t parsing_alone = within + kIndexOpenWork / 2;
  ASSERT_LE(5 * (kIndexWork + (parsing_alone + 2) + kTermWork), kMaxSearchWork);
  EXPECT_NE(verdict(*coordinator, big.substr(0, parsing_alone), ""), "");
}

// The message of a verdict, or "" when it passes.
std::string message_of(const SearchTokensVerdict& got) {
  EXPECT_TRUE(got.ok());
  return got.ok() && *got ? (*got)->message() : "";
}

TEST_F(SearchTokensStore, ARefusalDecidedBeforeTheMatchTextIsWrittenIsTheFullChecksOwn) {
  const std::string too_costly =
      "search text too large to check: 2049 distinct terms and phrases, max 2048, for a "
      "full-text index that looks the text up in part and checks each row it finds against all "
      "of them (a substring index, the chunk index beside one, or a word index given more words "
      "than it looks up); search fewer of them at a time";
  const struct {
    std::string text;
    std::string root_kind;
    bool early;  // whether the refusal is decided before the MATCH text is written
  } cases[] = {
      {excluding(2049), "Tri", true},
      {ids(2049), "Tri", true},
      {sharing_a_word(2048), "Tri", true},
      {sharing_a_word(2047), "Tri", false},
      {words(2049), "Tri", true},
      {excluding(1000) + " " + excluding(1049), "Tri", false},  // repeats count once: within
      {excluding(2048), "Tri", false},
      // A word index beside the check refuses the text for its count instead: left to the full
      // check, which knows that count.
      {excluding(2049), "Doc", false},
      {excluding(2049), "", false},
      {excluding(2049), "Nowhere", false},
      {ids(2049), "Code", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " / " + c.root_kind);
    query::QueryAst ast{c.root_kind,
                        {query::QueryStep::TextSearch{query::TextQuery::parse(c.text), 10}},
                        {},
                        {},
                        std::nullopt};
    auto compiled =
        query::compile::compile_query(std::move(ast), query::compile::MatchText::kLeftOut);
    ASSERT_TRUE(compiled.ok());
    const std::string early = message_of(check_read_search_terms(*coordinator_, *compiled));
    query::compile::render_match(*compiled);
    const std::string full = message_of(check_read_search_tokens(*coordinator_, *compiled));
    EXPECT_EQ(early, c.early ? too_costly : "");
    if (c.early) {
      EXPECT_EQ(full, early);
    }
  }
}

TEST_F(SearchTokensStore, TheCountRunsOncePerDistinctTokenizer) {
  // Six indexes (chunks, Doc, Code, Code2, Tri and Note's) of three tokenizers.
  db_.property_schema("Note", "[\"$.t\"]", testing_support::kEnglish);
  const uint64_t before = search_tokens::token_counts_run();
  EXPECT_EQ(verdict(*coordinator_, words(20), ""), "");
  EXPECT_EQ(search_tokens::token_counts_run() - before, 3u);
}

}  // namespace
}  // namespace tarnel::engine
