#include "engine/text/substring_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/search_tokens.h"
#include "query/ast.h"
#include "schema/names.h"

namespace tarnel::engine::substring_check {

namespace {

std::atomic<uint64_t> matched_term_looks_made{0};

using K = query::TextQuery::Kind;

// A stored text cut at the leaf separator, which no term or phrase spans: each piece with its
// byte offset in `text`.
std::vector<std::pair<size_t, std::string_view>> text_pieces(std::string_view text) {
  std::vector<std::pair<size_t, std::string_view>> pieces;
  for (size_t begin = 0;;) {
    const size_t at = text.find(query::kLeafSeparator, begin);
    pieces.emplace_back(begin, text.substr(begin, at == std::string_view::npos ? at : at - begin));
    if (at == std::string_view::npos) break;
    begin = at + query::kLeafSeparator.size();
  }
  return pieces;
}

// The texts of a stored row that a phrase can match within (each column's text, cut at the leaf
// separator), each folded by `fold`; nullopt when one cannot be.
template <typename Fold>
std::optional<std::vector<std::string>> folded_row_pieces(
    const std::vector<std::string_view>& columns, const Fold& fold) {
  std::vector<std::string> pieces;
  for (std::string_view text : columns) {
    for (const auto& piece : text_pieces(text)) {
      std::optional<std::string> folded = fold(piece.second);
      if (!folded) return std::nullopt;
      pieces.push_back(std::move(*folded));
    }
  }
  return pieces;
}

// Whether one of `pieces` holds the text `folded`.
bool any_piece_holds(const std::vector<std::string>& pieces, std::string_view folded) {
  return std::any_of(pieces.begin(), pieces.end(), [folded](const std::string& piece) {
    return piece.find(folded) != std::string::npos;
  });
}

// Whether `text` has fewer characters than a window: a text of that many characters of the
// longest encoding or more bytes has not, and is not counted (a phrase may be megabytes).
bool shorter_than_window(std::string_view text) {
  return text.size() < 4 * kTrigramLength && base::utf8::character_count(text) < kTrigramLength;
}

// The folded text and the offset of each of its bytes' character in the text folded.
struct Folded {
  std::string text;
  std::vector<size_t> offsets;
};

// Appends the first character of each token: the trigram tokenizer makes one token per character
// of the text (when padded), each starting with that character folded.
int take_first_character(void* ctx, int, const char* token, int length, int start, int) {
  if (length <= 0) return SQLITE_OK;
  const std::string_view text(token, static_cast<size_t>(length));
  const std::string_view first = text.substr(0, base::utf8::decode_at(text, 0).len);
  auto* folded = static_cast<Folded*>(ctx);
  folded->text.append(first);
  folded->offsets.insert(folded->offsets.end(), first.size(), static_cast<size_t>(start));
  return SQLITE_OK;
}

// Every printable ASCII character, and the same folded to lower case: what a tokenizer that folds
// ASCII case makes of it.
constexpr std::string_view kAsciiProbe =
    " !\"#$%&'()*+,-./"
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr std::string_view kAsciiLower =
    " !\"#$%&'()*+,-./"
    "0123456789:;<=>?@abcdefghijklmnopqrstuvwxyz[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The number of windows a trigram index looks up for `text`.
size_t text_windows(std::string_view text) {
  const size_t n = base::utf8::character_count(text);
  return n < kTrigramLength ? 0 : n - kTrigramLength + 1;
}

// The number of units `units` counts in `q`, NOT items included.
size_t unit_count(const query::TextQuery& q, const LookupUnits& units) {
  if (q.kind == K::Term || q.kind == K::Phrase) return units.count(q.text);
  size_t n = 0;
  for (const query::TextQuery& child : q.children) n += unit_count(child, units);
  return n;
}

// The items of `q` that a lookup needs: an And's or an Or's items but the negated ones.
std::vector<const query::TextQuery*> lookup_items(const query::TextQuery& q) {
  std::vector<const query::TextQuery*> items;
  for (const query::TextQuery& child : q.children) {
    if (child.kind != K::Not) items.push_back(&child);
  }
  return items;
}

// Runs of kLookupRun characters (or fewer, down to one window) of `text`, spread evenly over it,
// of at most `budget` windows in all (at least one), ANDed.
query::TextQuery cut_to_runs(std::string_view text, size_t budget) {
  const size_t length = base::utf8::character_count(text);
  const size_t run_windows = kLookupRun - kTrigramLength + 1;
  const size_t runs = std::max<size_t>(budget / run_windows, 1);
  const size_t run = runs == 1 ? std::min(kLookupRun, budget + kTrigramLength - 1) : kLookupRun;
  // The runs' first characters come in order: one walk over the text finds their offsets, with
  // no table of every character's offset (a text of megabytes has millions).
  size_t index = 0;  // the character at byte `at`
  size_t at = 0;
  std::vector<query::TextQuery> pieces;
  for (size_t first : spread(length - run + 1, runs)) {
    for (; index < first; ++index) at += base::utf8::decode_at(text, at).len;
    size_t end = at;
    for (size_t k = 0; k < run; ++k) end += base::utf8::decode_at(text, end).len;
    pieces.push_back(query::TextQuery::phrase(std::string(text.substr(at, end - at))));
  }
  return query::text_query::normalize_and(std::move(pieces));
}

const LookupUnits& trigram_units() {
  static const LookupUnits units{text_windows, cut_to_runs, kLookupRun - kTrigramLength + 1};
  return units;
}

// Appends the texts of the terms and phrases through which `q` holds, by `contains`
// (matched_terms), the empty ones left out.
void collect_matched(const query::TextQuery& q,
                     const std::function<bool(std::string_view)>& contains,
                     std::vector<std::string_view>& out) {
  switch (q.kind) {
    case K::Term:
    case K::Phrase:
      if (!q.text.empty() && contains(q.text)) out.push_back(q.text);
      return;
    case K::Empty:
    case K::Not:
      return;
    case K::And:
      if (!holds(q, contains)) return;
      for (const query::TextQuery& child : q.children) collect_matched(child, contains, out);
      return;
    case K::Or:
      for (const query::TextQuery& child : q.children) {
        if (holds(child, contains)) collect_matched(child, contains, out);
      }
      return;
  }
}

// The terms and phrases of `q`, negated ones included, in tree order.
void all_terms(const query::TextQuery& q, std::vector<const std::string*>& out) {
  if (q.kind == K::Term || q.kind == K::Phrase) {
    out.push_back(&q.text);
    return;
  }
  for (const query::TextQuery& child : q.children) all_terms(child, out);
}

}  // namespace

std::vector<size_t> spread(size_t n, size_t count) {
  std::vector<size_t> out;
  if (count == 1) return {(n - 1) / 2};
  for (size_t r = 0; r < count; ++r) out.push_back(r * (n - 1) / (count - 1));
  return out;
}

std::optional<query::TextQuery> reduce(const query::TextQuery& q, size_t budget,
                                       const LookupUnits& units) {
  switch (q.kind) {
    case K::Empty:
    case K::Not:
      return std::nullopt;
    case K::Term:
    case K::Phrase: {
      const size_t n = units.count(q.text);
      if (n == 0) return std::nullopt;
      if (n <= budget) return q;
      return units.cut(q.text, budget);
    }
    case K::And:
    case K::Or: {
      // Each item with its units, counted once: on a word index each count tokenizes its text.
      std::vector<std::pair<const query::TextQuery*, size_t>> items;
      for (const query::TextQuery* item : lookup_items(q)) {
        if (const size_t n = unit_count(*item, units); n > 0) items.emplace_back(item, n);
      }
      auto total_of = [&items] {
        size_t total = 0;
        for (const auto& item : items) total += item.second;
        return total;
      };
      size_t total = total_of();
      // Every row that satisfies an And satisfies any of its items: over the budget, a few
      // spread over the query stand for all of them, each looked up by runs. An Or needs each
      // of its items.
      const size_t most = std::max<size_t>(budget / std::max<size_t>(units.run, 1), 1);
      if (q.kind == K::And && total > budget && items.size() > most) {
        std::vector<std::pair<const query::TextQuery*, size_t>> chosen;
        for (size_t i : spread(items.size(), most)) chosen.push_back(items[i]);
        items = std::move(chosen);
        total = total_of();
      }
      // Within the budget every item is looked up whole; over it, one unit each and the rest of
      // the budget shared by the number of units (rounded down, so that the shares stay within).
      const size_t shared = budget > items.size() ? budget - items.size() : 0;
      std::vector<query::TextQuery> kept;
      for (const auto& [item, n] : items) {
        const size_t share = total <= budget ? n : 1 + shared * n / std::max<size_t>(total, 1);
        if (std::optional<query::TextQuery> r = reduce(*item, share, units))
          kept.push_back(std::move(*r));
      }
      if (kept.empty()) return std::nullopt;
      if (kept.size() == 1) return std::move(kept.front());
      return q.kind == K::And ? query::TextQuery::conj(std::move(kept))
                              : query::TextQuery::disj(std::move(kept));
    }
  }
  return std::nullopt;
}

bool has_short_terms(const query::TextQuery& q) {
  switch (q.kind) {
    case K::Term:
    case K::Phrase:
      return shorter_than_window(q.text);
    case K::Empty:
      return false;
    case K::Not:
    case K::And:
    case K::Or:
      for (const query::TextQuery& child : q.children)
        if (has_short_terms(child)) return true;
      return false;
  }
  return false;
}

std::optional<query::TextQuery> findable(const query::TextQuery& q) {
  switch (q.kind) {
    case K::Term:
    case K::Phrase:
      if (shorter_than_window(q.text)) return std::nullopt;
      return q;
    case K::Empty:
    case K::Not:
      return std::nullopt;
    case K::And:
      for (const query::TextQuery& child : q.children)
        if (child.kind != K::Not && findable(child)) return q;
      return std::nullopt;
    case K::Or: {
      std::vector<query::TextQuery> items;
      for (const query::TextQuery& child : q.children) {
        if (std::optional<query::TextQuery> item = findable(child))
          items.push_back(std::move(*item));
      }
      if (items.empty()) return std::nullopt;
      if (items.size() == 1) return std::move(items.front());
      return query::TextQuery::disj(std::move(items));
    }
  }
  return std::nullopt;
}

bool holds(const query::TextQuery& q, const std::function<bool(std::string_view)>& contains) {
  switch (q.kind) {
    case K::Empty:
      return false;
    case K::Term:
    case K::Phrase:
      return contains(q.text);
    case K::Not:
      return q.children.empty() || !holds(q.children.front(), contains);
    case K::Or:
      for (const query::TextQuery& child : q.children)
        if (holds(child, contains)) return true;
      return false;
    case K::And:
      // Each item holds, and no negated one: a NOT excludes the one item after it.
      for (const query::TextQuery& child : q.children)
        if (!holds(child, contains)) return false;
      return true;
  }
  return false;
}

bool repeats_texts(const query::TextQuery& q) {
  std::vector<const std::string*> texts;
  all_terms(q, texts);
  std::unordered_set<std::string_view> distinct;
  for (const std::string* text : texts) {
    if (!distinct.insert(*text).second) return true;
  }
  return false;
}

bool holds_looking_once(const query::TextQuery& q,
                        const std::function<bool(std::string_view)>& contains) {
  std::unordered_map<std::string_view, bool> found;
  return holds(q, [&](std::string_view text) {
    auto [at, fresh] = found.try_emplace(text, false);
    if (fresh) at->second = contains(text);
    return at->second;
  });
}

struct TrigramFolder::Module {
  search_tokens::Tokenizer tokenizer;
};

TrigramFolder::TrigramFolder(TrigramFolder&& other) noexcept = default;
TrigramFolder& TrigramFolder::operator=(TrigramFolder&& other) noexcept = default;
TrigramFolder::~TrigramFolder() = default;

std::optional<TrigramFolder> TrigramFolder::make(base::Db& db, std::string_view tokenizer) {
  if (!is_trigram(tokenizer)) return std::nullopt;
  std::optional<search_tokens::Tokenizer> made = search_tokens::Tokenizer::make(db, tokenizer);
  if (!made) return std::nullopt;
  TrigramFolder folder;
  folder.module_ = std::make_unique<Module>(Module{std::move(*made)});
  return folder;
}

std::optional<std::pair<std::string, std::vector<size_t>>> TrigramFolder::fold_with_offsets(
    std::string_view text) const {
  // Two blanks after the text give every character of it a window of three.
  std::string padded(text);
  padded += "  ";
  Folded out;
  if (!module_->tokenizer.tokenize(padded, FTS5_TOKENIZE_DOCUMENT, &out, take_first_character))
    return std::nullopt;
  return std::make_pair(std::move(out.text), std::move(out.offsets));
}

std::optional<std::string> TrigramFolder::fold(std::string_view text) const {
  auto folded = fold_with_offsets(text);
  if (!folded) return std::nullopt;
  return std::move(folded->first);
}

bool is_trigram(std::string_view tokenizer) {
  const auto args = search_tokens::tokenizer_arguments(tokenizer);
  return args && !args->empty() && args->front() == "trigram";
}

std::optional<query::TextQuery> lookup_query(const query::TextQuery& q, bool checked) {
  const size_t windows = unit_count(q, trigram_units());
  if (!checked && !has_short_terms(q) && windows <= query::kMaxSearchTokens) return std::nullopt;
  // Within the count, every window is looked up: only the short terms are left out.
  const size_t budget = windows <= query::kMaxSearchTokens ? windows : kLookupWindows;
  return reduce(q, budget, trigram_units()).value_or(query::TextQuery::empty());
}

bool meets_leaf_separator(std::string_view folded) {
  constexpr std::string_view separator = query::kLeafSeparator;
  static_assert(separator.front() == ' ' && separator.back() == ' ');
  if (folded.empty()) return false;
  // The separator starts and ends with a blank, so a text without one can meet it only inside it.
  if (folded.find(' ') == std::string_view::npos)
    return separator.find(folded) != std::string_view::npos;
  if (folded.find(separator) != std::string_view::npos) return true;
  for (size_t k = 1; k < separator.size() && k <= folded.size(); ++k) {
    if (folded.ends_with(separator.substr(0, k)) ||
        folded.starts_with(separator.substr(separator.size() - k))) {
      return true;
    }
  }
  return false;
}

std::optional<QueryCheck> QueryCheck::make(base::Db& db, std::string_view tokenizer,
                                           const query::TextQuery& q) {
  std::optional<TrigramFolder> folder = TrigramFolder::make(db, tokenizer);
  if (!folder) return std::nullopt;
  QueryCheck check(std::move(*folder));
  const std::optional<std::string> probe = check.folder_.fold(kAsciiProbe);
  if (probe == kAsciiLower) check.ascii_fold_ = 'l';
  if (probe == kAsciiProbe) check.ascii_fold_ = 'k';
  check.query_ =
      findable(query::text_query::without_repeats(q)).value_or(query::TextQuery::empty());
  check.unreadable_ = !check.fold_texts(check.query_);
  check.repeats_texts_ = repeats_texts(check.query_);
  return check;
}

bool QueryCheck::fold_texts(query::TextQuery& q) const {
  if (q.kind == K::Term || q.kind == K::Phrase) {
    std::optional<std::string> folded = fold(q.text);
    if (!folded) return false;
    q.text = std::move(*folded);
    return true;
  }
  for (query::TextQuery& child : q.children) {
    if (!fold_texts(child)) return false;
  }
  return true;
}

std::optional<std::string> QueryCheck::fold(std::string_view text) const {
  if (ascii_fold_ == '?' ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return folder_.fold(text);
  }
  std::string out(text);
  if (ascii_fold_ == 'l') {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool QueryCheck::holds(const std::vector<std::string_view>& texts) const {
  if (unreadable_) return false;
  const std::optional<std::vector<std::string>> pieces =
      folded_row_pieces(texts, [this](std::string_view text) { return fold(text); });
  if (!pieces) return false;
  auto contains = [&](std::string_view folded_term) {
    return any_piece_holds(*pieces, folded_term);
  };
  if (repeats_texts_) return holds_looking_once(query_, contains);
  return substring_check::holds(query_, contains);
}

bool QueryCheck::meets_leaf_separator(const query::TextQuery& q) const {
  std::vector<const std::string*> terms;
  all_terms(q, terms);
  std::sort(terms.begin(), terms.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  terms.erase(std::unique(terms.begin(), terms.end(),
                          [](const std::string* a, const std::string* b) { return *a == *b; }),
              terms.end());
  return std::any_of(terms.begin(), terms.end(), [this](const std::string* text) {
    const std::optional<std::string> folded = fold(*text);
    // A text the tokenizer cannot fold cannot be told apart from the separator: check its rows.
    return !folded || substring_check::meets_leaf_separator(*folded);
  });
}

std::vector<std::string> matched_terms(const TrigramFolder& folder, const query::TextQuery& q,
                                       const std::vector<std::string_view>& texts) {
  const std::optional<std::vector<std::string>> pieces =
      folded_row_pieces(texts, [&folder](std::string_view text) { return folder.fold(text); });
  if (!pieces) return {};
  std::map<std::string_view, std::optional<std::string>> folded_terms;
  auto contains = [&](std::string_view text) {
    matched_term_looks_made.fetch_add(1, std::memory_order_relaxed);
    auto term = folded_terms.find(text);
    if (term == folded_terms.end()) term = folded_terms.emplace(text, folder.fold(text)).first;
    return term->second && any_piece_holds(*pieces, *term->second);
  };
  const std::optional<query::TextQuery> found = findable(q);
  std::vector<std::string_view> matched;
  if (found) collect_matched(*found, contains, matched);
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  return {matched.begin(), matched.end()};
}

std::vector<size_t> term_offsets(const TrigramFolder& folder, const std::vector<std::string>& terms,
                                 std::string_view text) {
  std::vector<std::string> folded_terms;
  for (const std::string& term : terms) {
    std::optional<std::string> folded = folder.fold(term);
    if (folded && !folded->empty()) folded_terms.push_back(std::move(*folded));
  }
  std::vector<size_t> offsets;
  if (folded_terms.empty()) return offsets;
  for (const auto& [begin, piece] : text_pieces(text)) {
    const auto folded = folder.fold_with_offsets(piece);
    if (!folded) continue;
    for (const std::string& term : folded_terms) {
      for (size_t at = folded->first.find(term); at != std::string::npos;
           at = folded->first.find(term, at + 1)) {
        offsets.push_back(begin + folded->second[at]);
      }
    }
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

uint64_t matched_term_looks() {
  return matched_term_looks_made.load(std::memory_order_relaxed);
}

}  // namespace tarnel::engine::substring_check
