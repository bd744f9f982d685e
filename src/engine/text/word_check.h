// A long text on an index of a word tokenizer (the chunk index, a kind's word index). A search may
// make an index look up only so many distinct words, and FTS5 looks up a word again in each
// alternative of an OR that holds it: a text within the distinct count may still hold many more
// words in all, and so may a pasted text on the chunk index of a search that reaches a trigram
// index (which answers a pasted line of any length, substring_check). Such an index looks up a
// few of the text's words, spread over it, and checks each row it finds against the whole text
// inside the statement (WordCheck through row_check): every word of it, read as the index reads
// it, and each phrase's words in order. A row the index would not match with the whole text is
// left out, so the rows answered are those the whole text would find, whatever its length.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/row_check.h"
#include "engine/text/search_tokens.h"
#include "engine/text/substring_check.h"
#include "query/text_query.h"

namespace tarnel::engine::word_check {

// How many words an index looks up for a text of more than query::kMaxSearchTokens words, in
// runs of at most kWordRun words of one item.
inline constexpr size_t kLookupWords = 24;
inline constexpr size_t kWordRun = 2;

// The check of `q` on the rows of an index tokenized with the tokenizer given to make: a term or
// phrase holds when its tokens stand in a row's text one after the other; one that makes no token
// is left out of the query, as the index leaves it out. Repeats count once
// (text_query::without_repeats), and each text's words are read once, when the check is made.
class WordCheck : public RowCheck {
 public:
  // nullopt when `db` cannot build the tokenizer `tokenizer`.
  static std::optional<WordCheck> make(base::Db& db, std::string_view tokenizer,
                                       const query::TextQuery& q);
  bool holds(const std::vector<std::string_view>& texts) const override;

 private:
  // The words of a text, kept end to end in one string: a phrase of megabytes has millions.
  struct Words {
    std::string joined;
    std::vector<size_t> ends;  // where each word ends in `joined`
    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t i) const {
      const size_t start = i == 0 ? 0 : ends[i - 1];
      return std::string_view(joined).substr(start, ends[i] - start);
    }
  };
  static int take_word(void* ctx, int flags, const char* token, int length, int start, int end);
  WordCheck(search_tokens::Tokenizer tokenizer, query::TextQuery q,
            std::map<std::string, Words, std::less<>> terms)
      : tokenizer_(std::move(tokenizer)),
        query_(std::move(q)),
        repeats_texts_(substring_check::repeats_texts(query_)),
        terms_(std::move(terms)) {}
  search_tokens::Tokenizer tokenizer_;
  query::TextQuery query_;
  // A text stands more than once in query_: a row looks for it once.
  bool repeats_texts_;
  // The words of each text of the query.
  std::map<std::string, Words, std::less<>> terms_;
};

// What an index tokenized with `tokenizer` (a tokenize= text of a word tokenizer) looks up for
// `q`: nullopt when it looks the whole text up (the tokenizer makes at most
// query::kMaxSearchTokens words of the text's MATCH strings, a word counted in each alternative
// that holds it, or nothing of it is left to look up, or `db` cannot build the tokenizer); else
// at most kLookupWords of its words (substring_check::reduce). `q` is without its repeats
// (text_query::without_repeats). `words`, when given, is the number of words the tokenizer makes
// of the text's MATCH strings, counted by the caller.
std::optional<query::TextQuery> lookup_query(base::Db& db, std::string_view tokenizer,
                                             const query::TextQuery& q,
                                             std::optional<size_t> words = std::nullopt);

}  // namespace tarnel::engine::word_check
