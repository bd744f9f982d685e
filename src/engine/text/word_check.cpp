#include "engine/text/word_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "engine/text/substring_check.h"
#include "query/ast.h"

namespace tarnel::engine::word_check {

namespace {

using K = query::TextQuery::Kind;

// A token and where it stands in the text tokenized.
struct Token {
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

int take_token(void* ctx, int flags, const char* token, int length, int start, int end) {
  // A colocated token is another form at the same place.
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  static_cast<std::vector<Token>*>(ctx)->push_back(
      {std::string(token, static_cast<size_t>(std::max(length, 0))), static_cast<size_t>(start),
       static_cast<size_t>(end)});
  return SQLITE_OK;
}

std::vector<Token> tokens_of(const search_tokens::Tokenizer& tokenizer, std::string_view text,
                             int flags) {
  std::vector<Token> out;
  if (!tokenizer.tokenize(text, flags, &out, take_token)) out.clear();
  return out;
}

// Where each token of a text stands (colocated ones left out), without its text.
struct Span {
  size_t start = 0;
  size_t end = 0;
};

int take_span(void* ctx, int flags, const char*, int, int start, int end) {
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  static_cast<std::vector<Span>*>(ctx)->push_back(
      {static_cast<size_t>(start), static_cast<size_t>(end)});
  return SQLITE_OK;
}

// `q` without the terms and phrases that make no token (`has_tokens` false): an And and a NOT
// leave them out, an Or finds nothing with them. nullopt when nothing is left, and for an And
// left with negated items only, which finds nothing.
std::optional<query::TextQuery> without_tokenless(
    const query::TextQuery& q, const std::function<bool(std::string_view)>& has_tokens) {
  switch (q.kind) {
    case K::Empty:
      return std::nullopt;
    case K::Term:
    case K::Phrase:
      if (!has_tokens(q.text)) return std::nullopt;
      return q;
    case K::Not:
    case K::And:
    case K::Or: {
      std::vector<query::TextQuery> kept;
      for (const query::TextQuery& child : q.children) {
        if (std::optional<query::TextQuery> c = without_tokenless(child, has_tokens))
          kept.push_back(std::move(*c));
      }
      if (kept.empty()) return std::nullopt;
      if (q.kind == K::And && std::all_of(kept.begin(), kept.end(), [](const query::TextQuery& c) {
            return c.kind == K::Not;
          })) {
        return std::nullopt;
      }
      return query::TextQuery{q.kind, {}, std::move(kept)};
    }
  }
  return std::nullopt;
}

// Where `tokenizer` places each word of a text; nullopt when it fails.
std::optional<std::vector<Span>> spans_of(const search_tokens::Tokenizer& tokenizer,
                                          std::string_view text) {
  std::vector<Span> tokens;
  if (!tokenizer.tokenize(text, FTS5_TOKENIZE_QUERY, &tokens, take_span)) return std::nullopt;
  return tokens;
}

// A text at least this long keeps its words' places from its count for its cut: a reduce counts
// a term or phrase and then cuts that same text, and each pass over a text of megabytes costs
// tens of milliseconds.
constexpr size_t kKeptSpansBytes = 4096;

// The words of an index: how many `tokenizer` makes of a text (nullopt when it fails) and
// where they stand, the places of the last long text counted kept for its cut. A text is known by
// where its bytes stand, so the texts counted must outlive the units (those of one query do).
class WordUnits {
 public:
  explicit WordUnits(const search_tokens::Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

  std::optional<size_t> count(std::string_view text) {
    if (text.size() < kKeptSpansBytes) return tokenizer_.count(text, FTS5_TOKENIZE_QUERY);
    const std::optional<std::vector<Span>>& spans = spans_for(text);
    if (!spans) return std::nullopt;
    return spans->size();
  }

  // Runs of kWordRun words spread over `text`, at most `budget` words in all.
  query::TextQuery cut(std::string_view text, size_t budget) {
    std::optional<std::vector<Span>> own;
    if (text.size() < kKeptSpansBytes) own = spans_of(tokenizer_, text);
    const std::optional<std::vector<Span>>& found =
        text.size() < kKeptSpansBytes ? own : spans_for(text);
    static const std::vector<Span> kNone;
    const std::vector<Span>& tokens = found ? *found : kNone;
    const size_t runs = std::max<size_t>(budget / kWordRun, 1);
    const size_t run = runs == 1 ? std::min(kWordRun, std::max<size_t>(budget, 1)) : kWordRun;
    std::vector<query::TextQuery> pieces;
    if (tokens.size() < run) return query::TextQuery::empty();
    for (size_t first : substring_check::spread(tokens.size() - run + 1, runs)) {
      const size_t from = tokens[first].start;
      pieces.push_back(query::TextQuery::phrase(
          std::string(text.substr(from, tokens[first + run - 1].end - from))));
    }
    return query::text_query::normalize_and(std::move(pieces));
  }

 private:
  const std::optional<std::vector<Span>>& spans_for(std::string_view text) {
    if (!kept_ || kept_text_.data() != text.data() || kept_text_.size() != text.size()) {
      kept_spans_ = spans_of(tokenizer_, text);
      kept_text_ = text;
      kept_ = true;
    }
    return kept_spans_;
  }

  const search_tokens::Tokenizer& tokenizer_;
  bool kept_ = false;
  std::string_view kept_text_;
  std::optional<std::vector<Span>> kept_spans_;
};

// The words of every term and phrase of `q`, negated ones included: what the tokenizer makes of
// the MATCH strings of `q` when `q` has no repeats. nullopt when the tokenizer fails.
std::optional<size_t> query_words(const query::TextQuery& q, WordUnits& units) {
  if (q.kind == K::Term || q.kind == K::Phrase) return units.count(q.text);
  size_t n = 0;
  for (const query::TextQuery& child : q.children) {
    const std::optional<size_t> words = query_words(child, units);
    if (!words) return std::nullopt;
    n += *words;
  }
  return n;
}

// The bytes of every term and phrase of `q`: no tokenizer makes more words of them.
size_t query_bytes(const query::TextQuery& q) {
  if (q.kind == K::Term || q.kind == K::Phrase) return q.text.size();
  size_t n = 0;
  for (const query::TextQuery& child : q.children) n += query_bytes(child);
  return n;
}

}  // namespace

int WordCheck::take_word(void* ctx, int flags, const char* token, int length, int, int) {
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  auto* words = static_cast<Words*>(ctx);
  words->joined.append(token, static_cast<size_t>(std::max(length, 0)));
  words->ends.push_back(words->joined.size());
  return SQLITE_OK;
}

std::optional<WordCheck> WordCheck::make(base::Db& db, std::string_view tokenizer,
                                         const query::TextQuery& q) {
  std::optional<search_tokens::Tokenizer> made = search_tokens::Tokenizer::make(db, tokenizer);
  if (!made) return std::nullopt;
  // Each distinct text's words, read once here: a row then looks each up once.
  std::map<std::string, Words, std::less<>> terms;
  auto has_tokens = [&](std::string_view text) {
    auto it = terms.find(text);
    if (it == terms.end()) {
      Words words;
      if (!made->tokenize(text, FTS5_TOKENIZE_QUERY, &words, take_word)) words = Words();
      it = terms.emplace(std::string(text), std::move(words)).first;
    }
    return !it->second.empty();
  };
  query::TextQuery kept = without_tokenless(query::text_query::without_repeats(q), has_tokens)
                              .value_or(query::TextQuery::empty());
  return WordCheck(std::move(*made), std::move(kept), std::move(terms));
}

bool WordCheck::holds(const std::vector<std::string_view>& texts) const {
  std::vector<std::vector<Token>> columns;
  for (std::string_view text : texts)
    columns.push_back(tokens_of(tokenizer_, text, FTS5_TOKENIZE_DOCUMENT));
  // Every token of the row with where it stands, by its text: a term or phrase is found by its
  // first word, whatever the number of terms and phrases the query holds.
  struct At {
    std::string_view text;
    size_t column;
    size_t index;
  };
  std::vector<At> index;
  for (size_t c = 0; c < columns.size(); ++c) {
    for (size_t i = 0; i < columns[c].size(); ++i) index.push_back({columns[c][i].text, c, i});
  }
  std::sort(index.begin(), index.end(), [](const At& a, const At& b) { return a.text < b.text; });
  auto contains = [&](std::string_view text) {
    auto term = terms_.find(text);
    if (term == terms_.end() || term->second.empty()) return false;
    const Words& words = term->second;
    auto [first, last] = std::equal_range(index.begin(), index.end(), At{words[0], 0, 0},
                                          [](const At& a, const At& b) { return a.text < b.text; });
    for (auto at = first; at != last; ++at) {
      const std::vector<Token>& row = columns[at->column];
      if (at->index + words.size() > row.size()) continue;
      size_t i = 1;
      while (i < words.size() && row[at->index + i].text == words[i]) ++i;
      if (i == words.size()) return true;
    }
    return false;
  };
  if (repeats_texts_) return substring_check::holds_looking_once(query_, contains);
  return substring_check::holds(query_, contains);
}

std::optional<query::TextQuery> lookup_query(base::Db& db, std::string_view tokenizer,
                                             const query::TextQuery& q,
                                             std::optional<size_t> words) {
  if (!words && query_bytes(q) <= query::kMaxSearchTokens) return std::nullopt;
  if (words && *words <= query::kMaxSearchTokens) return std::nullopt;
  std::optional<search_tokens::Tokenizer> made = search_tokens::Tokenizer::make(db, tokenizer);
  if (!made) return std::nullopt;
  // One pass of the tokenizer over a long phrase serves its count here and its count and cut in
  // the reduce.
  auto units = std::make_shared<WordUnits>(*made);
  if (!words) words = query_words(q, *units);
  if (!words || *words <= query::kMaxSearchTokens) return std::nullopt;
  return substring_check::reduce(
      q, kLookupWords,
      {[units](std::string_view text) { return units->count(text).value_or(0); },
       [units](std::string_view text, size_t budget) { return units->cut(text, budget); },
       kWordRun});
}

}  // namespace tarnel::engine::word_check
