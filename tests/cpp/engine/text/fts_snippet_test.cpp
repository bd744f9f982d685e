/*
 * Checks that the engine's match_snippet SQL function cuts the same snippet as FTS5's own
 * snippet() for every matching row, and that snippet_window::best_window's work grows linearly
 * with the number of matches. table_of registers the text extensions, opens a file in a temporary
 * directory and fills a two-column FTS5 table. expect_same_snippets runs both functions with one
 * argument list in a single SELECT and compares them row by row. The two comparison tests sweep
 * queries, columns and token budgets over hand-picked texts and over seeded pseudo-random texts;
 * the third test calls best_window directly with a work counter.
 */
#include "engine/text/fts_snippet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

// A two-column FTS5 table (the second like the chunk table's text column) holding `texts`.
base::Db table_of(TempDir& dir, const std::vector<std::pair<std::string, std::string>>& texts) {
  // The extensions are registered before open_connection, and the SELECT in expect_same_snippets
  // calls match_snippet on this connection.
  EXPECT_TRUE(register_text_sql_extensions().ok());
  auto db = open_connection(dir.file("s.db"));
  EXPECT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(title, text_content)").ok());
  // Each row is prepared and bound on its own, so rowids follow the order of `texts`, starting at
  // 1.
  for (const auto& [title, text] : texts) {
    auto st = db->prepare("INSERT INTO t(title, text_content) VALUES (?1, ?2)");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(title, text).ok());
    EXPECT_TRUE(st->step().ok());
  }
  return std::move(db).value();
}

// Every row's snippet as FTS5's own snippet() cuts it and as match_snippet cuts it.
void expect_same_snippets(base::Db& db, const std::string& match, int column, int tokens) {
  // Both functions get the same arguments: the column (-1 lets FTS5 pick one), '[' and ']' around
  // each hit, an ellipsis where text is cut, and the token budget. Column 1 with 5 tokens gives
  // "(t, 1, '[', ']', '…', 5)".
  const std::string args =
      "(t, " + std::to_string(column) + ", '[', ']', '\u2026', " + std::to_string(tokens) + ")";
  auto st = db.prepare("SELECT rowid, snippet" + args + ", match_snippet" + args +
                       " FROM t WHERE t MATCH ?1 ORDER BY rowid");
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(st->bind(match).ok());
  int rows = 0;
  while (true) {
    auto has = st->step();
    ASSERT_TRUE(has.ok()) << has.error().message;
    if (!*has) break;
    ++rows;
    // The optional text accessor lets a NULL from both functions compare equal instead of failing
    // on a missing value.
    EXPECT_EQ(st->column_opt_text(1), st->column_opt_text(2))
        << "row " << st->column_int(0) << ", match " << match << ", column " << column
        << ", tokens " << tokens;
  }
  // Counting the rows makes a query that matches nothing fail, so the comparison is never passed
  // on an empty result.
  EXPECT_GT(rows, 0) << match;
}

TEST(MatchSnippet, CutsWhatSnippetCutsOnSmallTexts) {
  TempDir dir;
  // The rows cover a hit in the title, sentence breaks, a lone match deep in a long run of one
  // word, irregular whitespace, an empty title with non-ASCII text, and 300-character words on
  // each side of a hit.
  base::Db db = table_of(
      dir,
      {{"alpha", "alpha beta gamma"},
       {"notes", "One sentence here. Another: alpha beta. Then gamma delta alpha, beta again."},
       {"x",
        "beta beta beta beta beta beta beta beta beta beta beta beta alpha beta beta beta "
        "beta beta beta beta beta beta beta beta beta beta beta beta beta beta beta beta "
        "beta beta beta beta beta beta gamma. beta beta beta"},
       {"gamma beta",
        "Start.  Spaced   out:\talpha\n\nbeta. gamma. delta: epsilon alpha gamma beta"},
       {"", "naïve café alpha — «beta» 東京 gamma; alpha... beta!"},
       {"long", std::string(300, 'a') + " alpha " + std::string(300, 'b') + " beta gamma"}});
  // The queries mix single terms, OR, NOT, phrases, an implicit AND, and a column filter limited
  // to the title.
  const std::vector<std::string> matches = {"alpha",
                                            "beta",
                                            "alpha OR gamma",
                                            "\"alpha beta\"",
                                            "\"alpha beta\" OR \"beta gamma\" OR beta",
                                            "beta NOT delta",
                                            "gamma alpha",
                                            "title : alpha OR beta"};
  for (const std::string& match : matches) {
    for (int column : {-1, 0, 1}) {
      for (int tokens : {1, 2, 5, 12, 32, 64}) expect_same_snippets(db, match, column, tokens);
    }
  }
}

TEST(MatchSnippet, CutsWhatSnippetCutsOnRandomTexts) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "x", "y"};
  const std::vector<std::string> gaps = {" ", " ", " ", ". ", ": ", ", ", "  ", ".", "\n"};
  // The fixed seed makes the generated texts the same on every run, so a failing row can be
  // reproduced.
  std::mt19937 rng(41);
  std::vector<std::pair<std::string, std::string>> texts;
  for (int row = 0; row < 150; ++row) {
    std::string title, text;
    // Each text has 1 to 120 words with random gaps, and its first three words (fewer if n is
    // smaller) also form the title.
    const int n = 1 + static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) {
      text += words[rng() % words.size()] + gaps[rng() % gaps.size()];
      if (i < 3) title += words[rng() % words.size()] + " ";
    }
    texts.emplace_back(title, text);
  }
  TempDir dir;
  base::Db db = table_of(dir, texts);
  for (const std::string match : {"alpha", "alpha OR beta", "\"gamma delta\" OR x", "y x"}) {
    for (int column : {-1, 1}) {
      for (int tokens : {3, 10, 32}) expect_same_snippets(db, match, column, tokens);
    }
  }
}

// Work must stay under 5 visits per match: for 20000 matches the counter may reach 100000.
TEST(MatchSnippet, VisitsEachMatchABoundedNumberOfTimes) {
  // One phrase matching at every other token, and two phrases interleaved: the work stays within
  // a few visits per match, where scoring every window afresh visits every match per match.
  for (int phrases : {1, 2}) {
    for (int64_t count : {1000, 20000}) {
      std::vector<snippet_window::Match> matches;
      std::vector<int64_t> sentences = {0};
      for (int64_t i = 0; i < count; ++i) {
        // Match i sits at token 2*i with phrase i % phrases, and a new sentence starts after every
        // seventh match, at token 2*i+1.
        matches.push_back({static_cast<int>(i % phrases), 2 * i, 1});
        if (i % 7 == 6) sentences.push_back(2 * i + 1);
      }
      uint64_t work = 0;
      const snippet_window::Best best =
          snippet_window::best_window(matches, sentences, 2 * count, 32, phrases, &work);
      EXPECT_LE(work, static_cast<uint64_t>(5 * count)) << phrases << " phrases, " << count;
      // For one phrase the expected score is 1000+15+120 = 1135, and for two it is 2000+14+120 =
      // 2134, with the best window at the start.
      EXPECT_EQ(best.score, 1000 * phrases + 16 - phrases + 120) << count;
      EXPECT_EQ(best.start, 0);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
