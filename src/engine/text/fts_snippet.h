// The FTS5 auxiliary function "match_snippet", which cuts the snippet of a chunk hit. It takes
// the arguments of FTS5's own snippet() (column, open, close, ellipsis, tokens) and returns the
// same text, but picks the window in time linear in the column's matches: snippet() scores every
// candidate window by visiting every match of the row, which for one word repeated tens of
// thousands of times in a large chunk takes minutes.
//
// A window of n tokens starting at a token scores 1000 for each query phrase that has a match
// starting inside it and 1 for every further match inside it. The candidate windows are one per
// match (starting at the match, then shifted so that the matches it holds sit in its middle,
// and kept inside the column) and one per match that does not open a sentence (starting at the
// first token of the match's sentence, with a bonus of 100, or 120 for the first sentence). The
// first window with the highest score wins. A sentence starts at the first token and at every
// token preceded by "." or ":" and at least one blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/db.h"

namespace tarnel::engine {

// An automatic extension's entry point (register_text_sql_extensions registers it): adds
// "match_snippet" to the connection.
int match_snippet_init(sqlite3* db, char** error, const void*);

namespace snippet_window {

// One match of a query phrase in the column: the phrase's number, the token where the match
// starts and the phrase's length in tokens.
struct Match {
  int phrase = 0;
  int64_t offset = 0;
  int64_t size = 1;
};

// The best window of one column: its score (0 when no window holds a match) and first token.
struct Best {
  int64_t score = 0;
  int64_t start = 0;
};

// The best window of one column of `column_tokens` tokens, given its matches in token order,
// the first tokens of its sentences in ascending order, the window length and the number of
// query phrases. Each match is passed over a bounded number of times; `work`, when given, is
// increased by the number of match visits, so that tests can hold it to that bound.
Best best_window(const std::vector<Match>& matches, const std::vector<int64_t>& sentence_starts,
                 int64_t column_tokens, int64_t window_tokens, int phrases,
                 uint64_t* work = nullptr);

}  // namespace snippet_window
}  // namespace tarnel::engine
