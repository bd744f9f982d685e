// Short terms on trigram kinds. A trigram index looks a term up by its three-character windows,
// so a term or phrase of fewer than three characters has none: FTS5 then leaves it out of an
// implicit AND, finds nothing with it in an OR and excludes nothing with a NOT of it. A search
// with such a term would return rows that do not hold it, or rows that hold what it excludes.
// The rows a trigram arm returns for a query with a short term are therefore checked here: the
// whole query is evaluated on the row's stored text as substrings, folded by the table's own
// tokenizer, and a row that does not satisfy it (or that cannot be checked) is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "query/search_plan.h"
#include "query/text_query.h"

namespace tarnel::engine::substring_check {

// Terms and phrases shorter than this many characters have no trigram.
inline constexpr size_t kTrigramLength = 3;

// Whether `tokenizer` (a tokenize= text) names the trigram tokenizer.
bool is_trigram(std::string_view tokenizer);

// Whether `q` holds a term or phrase of fewer than kTrigramLength characters (code points).
bool has_short_terms(const query::TextQuery& q);

// Whether `q` holds for a row, read as the full-text search reads it: a term or phrase holds when
// `contains` says the row holds its text; an Or when any item holds; an And when its items up to
// the first negated one hold and, for each negated item, not all of the items from it up to the
// next negated one (a NOT excludes the whole run of items after it). Empty holds for no row.
bool holds(const query::TextQuery& q, const std::function<bool(std::string_view)>& contains);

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

 private:
  TrigramFolder() = default;
  struct Module;
  std::unique_ptr<Module> module_;
};

// Drops from `hits` every property hit of a kind whose table is tokenized with "trigram" and whose
// row does not satisfy `q` as substrings of its text (each column's text, split at the leaf
// separator), or whose row or tokenizer cannot be read. Does nothing when `q` has no short term.
// One statement per kind and one row read per such hit, on `db`. Fails with the database error.
base::SqlStatus drop_unsatisfied_trigram_hits(base::Db& db, const query::TextQuery& q,
                                              std::vector<query::SearchHit>& hits);

// Whether the kind's property table answers the MATCH text `match_text` exactly, for a statement
// whose rows are not checked afterwards (a query's text_search step): false when the table is
// tokenized with "trigram" and the text holds a string of fewer than kTrigramLength characters,
// true otherwise (also when the kind has no table). Fails with the database error.
base::SqlResult<bool> matches_exactly_unchecked(base::Db& db, std::string_view kind,
                                                std::string_view match_text);

}  // namespace tarnel::engine::substring_check
