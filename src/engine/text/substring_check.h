// Short terms and long texts on trigram kinds. A trigram index looks a term up by its
// three-character windows, so a term or phrase of fewer than three characters has none: FTS5
// then leaves it out of an implicit AND, finds nothing with it in an OR and excludes nothing with
// a NOT of it. And a pasted text of a few hundred characters has as many windows, more than a
// search may make an index look up. A trigram arm of a search therefore looks up a part of the
// query that every row satisfying the whole of it also satisfies (lookup_query), and checks each
// row it finds against the whole query inside the statement, before ranking and limit
// (QueryCheck through the SQL function row_check): the whole query is evaluated on the row's
// stored text as substrings, folded by the table's own tokenizer, and a row that does not
// satisfy it (or that cannot be checked) is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/row_check.h"
#include "query/search_plan.h"
#include "query/text_query.h"

namespace tarnel::engine::substring_check {

// Terms and phrases shorter than this many characters have no trigram.
inline constexpr size_t kTrigramLength = 3;

// How many windows the lookup part of a text over query::kMaxSearchTokens windows looks up at
// most (more when it has more items than that: one each). Spread over the text in runs of
// kLookupRun characters, they find few rows besides those holding the text, at a fraction of
// the cost of looking up every window.
inline constexpr size_t kLookupWindows = 48;
inline constexpr size_t kLookupRun = 6;

// How a lookup measures and cuts the texts of a query for one kind of index: `count` gives the
// units (windows, words) the index looks up for a text, `cut` a text cut to runs of about `run`
// units spread over it, of at most `budget` units in all (at least one), ANDed.
struct LookupUnits {
  std::function<size_t(std::string_view)> count;
  std::function<query::TextQuery(std::string_view, size_t budget)> cut;
  size_t run = 1;
};

// `count` (at least 1) of `n` (at least 1) positions spread evenly from the first to the last
// (the middle one when `count` is 1).
std::vector<size_t> spread(size_t n, size_t count);

// A query that every row satisfying `q` satisfies, of at most `budget` units counted by `units`
// (more when an Or has more items: one each): the items of an And but the negated ones, of which
// at most budget / run spread over it, the items of an Or, items without units left out, texts
// over their share cut to runs. nullopt when nothing is left to look up.
std::optional<query::TextQuery> reduce(const query::TextQuery& q, size_t budget,
                                       const LookupUnits& units);

// Whether `tokenizer` (a tokenize= text) names the trigram tokenizer.
bool is_trigram(std::string_view tokenizer);

// Whether `q` holds a term or phrase of fewer than kTrigramLength characters (code points).
bool has_short_terms(const query::TextQuery& q);

// What of `q` a trigram index can find rows for: a term or phrase shorter than kTrigramLength
// has no window to look up, so it finds no row by itself (alone, beside short terms only, or as
// one side of an Or), while beside a longer one it narrows what that finds. So an Or keeps the
// items that hold a longer term (each checked whole), an And that holds one is kept whole, and
// nullopt means that the index finds no row for `q`.
std::optional<query::TextQuery> findable(const query::TextQuery& q);

// Whether `q` holds for a row, read as the full-text search reads it: a term or phrase holds when
// `contains` says the row holds its text; an Or when any item holds; an And when each item holds,
// a negated one when the row does not hold its item (a NOT excludes the one item after it).
// Empty holds for no row.
bool holds(const query::TextQuery& q, const std::function<bool(std::string_view)>& contains);

// Whether a text stands more than once among the terms and phrases of `q` (negated ones
// included; a term and a phrase of one text alike), as one word in several alternatives of an Or.
bool repeats_texts(const query::TextQuery& q);

// holds(q, contains), with each distinct text looked for once however often `q` holds it: what a
// row check costs a row is then bounded by the number of distinct texts of its query.
bool holds_looking_once(const query::TextQuery& q,
                        const std::function<bool(std::string_view)>& contains);

// Text folded as the trigram tokenizer of one table folds it (case, and diacritics when the table
// asks for that), character for character.
class TrigramFolder {
 public:
  // The folder of the tokenizer text `tokenizer` ("trigram" with its arguments), built on `db`'s
  // tokenizer; nullopt when `db` cannot build it.
  static std::optional<TrigramFolder> make(base::Db& db, std::string_view tokenizer);
  TrigramFolder(TrigramFolder&& other) noexcept;
  TrigramFolder& operator=(TrigramFolder&&) noexcept;
  TrigramFolder(const TrigramFolder&) = delete;
  ~TrigramFolder();

  // The folded text; nullopt when the tokenizer fails.
  std::optional<std::string> fold(std::string_view text) const;
  // The folded text and, for each of its bytes, the offset in `text` of the character it comes
  // from; nullopt when the tokenizer fails.
  std::optional<std::pair<std::string, std::vector<size_t>>> fold_with_offsets(
      std::string_view text) const;

 private:
  TrigramFolder() = default;
  struct Module;
  std::unique_ptr<Module> module_;
};

// What a trigram index looks up for `q`: nullopt when it can look up the whole of it (no term
// shorter than kTrigramLength and at most query::kMaxSearchTokens windows) and `checked` is
// false, else a query that every row satisfying `q` as substrings satisfies: the items of an And
// but the negated ones, the items of an Or, short terms and phrases left out, and, when the query
// has more than query::kMaxSearchTokens windows, its texts cut to runs of a few characters spread
// over them (at most kLookupWindows windows in all, or one per item when there are more items).
// Empty when nothing is left to look up: an Or's short items and an And of short items only find
// nothing by themselves, as in FTS5. `checked` says that the rows found are checked against the
// whole query anyway (QueryCheck::meets_leaf_separator), so that a NOT must not leave out rows.
std::optional<query::TextQuery> lookup_query(const query::TextQuery& q, bool checked = false);

// Whether `folded`, a term's or phrase's text folded as a trigram table folds it, can occur in a
// stored text where the leaf separator stands: inside it, across one of its ends (a text that
// ends with its first characters or starts with its last ones) or over the whole of it. The
// index matches a text wherever it occurs in the stored text, so a term such as "tar" or a
// phrase such as "else tar" would match every row with two leaves, which hold neither.
bool meets_leaf_separator(std::string_view folded);

// The check of `q` as substrings on the rows of one trigram table, for row_check: its texts are
// the table's text columns, each cut at the leaf separator, which no term spans. A row holds the
// query when it holds findable(q): a row found through a longer term never counts through an Or's
// item of short terms only, which the index could not have found. Repeats count once
// (text_query::without_repeats), and the query's texts are folded once, when it is made: a row
// costs one look for each distinct item of the query at most.
class QueryCheck : public RowCheck {
 public:
  // nullopt when `db` cannot build the tokenizer `tokenizer`.
  static std::optional<QueryCheck> make(base::Db& db, std::string_view tokenizer,
                                        const query::TextQuery& q);
  bool holds(const std::vector<std::string_view>& texts) const override;

  // Whether a term or phrase of `q` (a negated one included), folded as this table folds it,
  // meets_leaf_separator: the index alone would then answer what the engine put between the
  // leaves, and the rows it finds must be checked.
  bool meets_leaf_separator(const query::TextQuery& q) const;

 private:
  explicit QueryCheck(TrigramFolder folder) : folder_(std::move(folder)) {}
  // `text` folded: by the tokenizer, or at once when it is printable ASCII and the tokenizer folds
  // that as ascii_fold_ says.
  std::optional<std::string> fold(std::string_view text) const;
  // Folds the text of every term and phrase of `q` in place; false when the tokenizer fails.
  bool fold_texts(query::TextQuery& q) const;
  TrigramFolder folder_;
  // findable(q) without repeats, its texts folded.
  query::TextQuery query_;
  // A text of the query could not be folded: no row can be told to hold it.
  bool unreadable_ = false;
  // A text stands more than once in query_ (repeats_texts): a row looks for it once.
  bool repeats_texts_ = false;
  // How the tokenizer folds ASCII letters, found by folding a probe: to lower case ('l'), not at
  // all ('k'), or otherwise ('?': every text goes through the tokenizer).
  char ascii_fold_ = '?';
};

// The texts of the terms and phrases through which a row of a trigram table whose text columns
// are `texts` holds `q`, as the row check reads it (compared within the leaves, folded by
// `folder`): of an Or, the items that hold; of an And that holds, its items but the negated ones;
// nothing under a NOT, nothing of an Or's item of short terms only (findable), nothing when the
// row does not hold `q`. Each text once, empty ones left out.
std::vector<std::string> matched_terms(const TrigramFolder& folder, const query::TextQuery& q,
                                       const std::vector<std::string_view>& texts);

// How many times matched_terms has looked for a term or phrase in a row, in this process (a test
// reads it before and after).
uint64_t matched_term_looks();

// The byte offsets in `text` at which one of `terms` occurs within a leaf (never over a leaf
// separator), compared as `folder` folds both, in text order: where the query matched a row of a
// trigram table. highlight() cannot tell them: it marks no term shorter than kTrigramLength, marks
// what the index matched in the separator, and marks nothing in a row the index's own reading of
// the whole query does not match (a short term on its own in a group of a long text, for one).
std::vector<size_t> term_offsets(const TrigramFolder& folder, const std::vector<std::string>& terms,
                                 std::string_view text);

}  // namespace tarnel::engine::substring_check
