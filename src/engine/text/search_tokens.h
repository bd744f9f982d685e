// How many tokens a search text makes each full-text index look up, counted with the index's own
// tokenizer, and the refusal of a text over query::kMaxSearchTokens. Only the engine knows which
// indexes a search reaches, how each splits words (words joined by an em dash, an emoji or an
// ideographic comma are one word to some tokenizers and many to others) and what each looks up
// of a text: a search counts here before it runs, on the indexes it reaches, once per distinct
// tokenizer among them, and the compilers refuse no text for its count. What is bound is the
// number of distinct tokens, a word in several alternatives of an OR counted once; an index of a
// word tokenizer that would look up more than kMaxSearchTokens in all (each alternative's again)
// looks up part of the text and checks its rows (word_check), within the row checks' bounds.
//
// A search without a root kind reaches the chunk index and the property index of every kind, and
// FTS5 parses and looks its text up again in each: the work grows with the text times the number
// of kinds. Such a search is refused when that work passes kMaxSearchWork, whatever the per-index
// counts say; naming a root kind bounds it to two indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_table_memo.h"
#include "query/ast.h"
#include "query/compile.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// The refusal a search text earns, or nullopt when every index it reaches looks up at most
// kMaxSearchTokens tokens for it and their work together stays within kMaxSearchWork. What can
// fail is getting the tokenizers (the pool's or SQLite's error); a text is never refused for that.
using SearchTokensVerdict = EngineResult<std::optional<query::CompileError>>;

// The work a search may make its full-text indexes do, in bytes of text parsed: each index
// reached costs kIndexWork and kIndexOpenWork, the bytes of the MATCH text and kTermWork per token
// it looks up. The opening cost stands for what an index costs after a schema change (SQLite
// prepares the statements that reach it anew and FTS5 opens it again on the connection); it is
// counted on every search, so that whether one is refused does not depend on which came before
// it. A search naming a root kind (two indexes) stays far inside the bound. (bench/README.md says
// what the figures are and what the bound allows.)
inline constexpr uint64_t kIndexWork = 2560;
inline constexpr uint64_t kIndexOpenWork = 16384;
inline constexpr uint64_t kTermWork = 320;
inline constexpr uint64_t kMaxSearchWork = uint64_t{24} << 20;

// The most distinct terms and phrases (negated ones included; a text repeated, in one alternative
// or in several, counts once) that a search text may hold when an index it reaches looks the text
// up in part and checks each row it finds against the whole of it (substring_check::QueryCheck,
// word_check::WordCheck): the check looks for each of them once in every row found. A text of
// more is refused (CompileError SearchTooCostlyToCheck). On a search that finds each hit's
// matched paths (attribution_requested), a kind's index of a word tokenizer that checks its rows
// refuses so too a text of which it would make more than this many words, a word counted in each
// alternative that holds it: the paths are found with the whole text (match_attribution), which
// FTS5 looks up word by word for each hit.
inline constexpr uint64_t kMaxCheckedTerms = 2048;

// The most terms and phrases, a text counted in each alternative that holds it, that such a check
// reads in each row: it looks each distinct one up once, but goes through every alternative, so a
// text of a few words combined in thousands of alternatives costs each row what it holds in all.
// A text of more is refused (CompileError SearchTooCostlyToCheck).
inline constexpr uint64_t kMaxCheckedItems = 4 * kMaxCheckedTerms;

// A text branch: the indexes are the chunk index and the property index of the branch's root
// kind, of its one KindEq filter when it has no root kind, else of every kind with one. An index
// tokenized with "trigram" counts what it looks up (substring_check::lookup_query), which stays
// within the count whatever the length of the text, and so does the chunk index of a search that
// reaches one (word_check::lookup_query). Every other index is bound by the distinct tokens of
// the text, and counts for the work what it looks up (word_check::lookup_query).
SearchTokensVerdict check_branch_search_tokens(ExecutionCoordinator& coordinator,
                                               const query::CompiledSearch& search);

// A compiled read with a text search (driving table FtsNodes; any other passes): the chunk index
// and the root kind's property index (every kind's for a root kind ""), each counting what it
// looks up of the read's text query as for a text branch.
SearchTokensVerdict check_read_search_tokens(ExecutionCoordinator& coordinator,
                                             const query::CompiledQuery& compiled);

// The refusal check_read_search_tokens gives `compiled` when it can be decided from the read's
// text query alone, before its MATCH text is written (query::compile::MatchText::kLeftOut): a text
// of more than kMaxCheckedTerms distinct terms and phrases, or kMaxCheckedItems in all, on a read
// whose indexes all check their rows (trigram ones and the chunk index beside them). nullopt when
// it is not refused so, whether or not check_read_search_tokens refuses it; fails as that does when
// the tokenizers cannot be read.
SearchTokensVerdict check_read_search_terms(ExecutionCoordinator& coordinator,
                                            const query::CompiledQuery& compiled);

namespace search_tokens {

// The arguments FTS5 makes of a tokenize= text: barewords (ASCII letters, digits, "_" and every
// byte outside ASCII) and literals in single quotes (a doubled quote stands for one), separated
// by blanks. nullopt when FTS5 would refuse the text as a parse error.
std::optional<std::vector<std::string>> tokenizer_arguments(std::string_view tokenizer);

// An instance of a tokenize= text's FTS5 tokenizer, built on a connection's tokenizers.
class Tokenizer {
 public:
  using Callback = int (*)(void* ctx, int flags, const char* token, int length, int start, int end);
  // nullopt when the text names no tokenizer of `db` or its arguments are refused.
  static std::optional<Tokenizer> make(base::Db& db, std::string_view tokenizer);
  Tokenizer(Tokenizer&& other) noexcept;
  Tokenizer& operator=(Tokenizer&& other) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  ~Tokenizer();
  // FTS5's xTokenize of `text` with `flags` (FTS5_TOKENIZE_QUERY, ..._DOCUMENT); false when the
  // tokenizer fails.
  bool tokenize(std::string_view text, int flags, void* ctx, Callback callback) const;
  // The number of tokens it makes of `text` (colocated ones not counted), without keeping them;
  // nullopt when the tokenizer fails.
  std::optional<size_t> count(std::string_view text, int flags) const;

 private:
  Tokenizer() = default;
  fts5_tokenizer api_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// What a tokenizer makes of a MATCH text's strings: every token, as FTS5 looks them up (a word in
// several alternatives of an OR once in each), and the distinct ones among them.
struct TokenCount {
  size_t tokens = 0;
  size_t distinct = 0;
  bool operator==(const TokenCount&) const = default;
};

// What the tokenizer `tokenizer` (a tokenize= text) makes of `texts`, each tokenized as FTS5
// tokenizes a string of a MATCH text, on connection `db` (whose tokenizers it uses). nullopt when
// the text names no tokenizer of `db` or its arguments are refused.
std::optional<TokenCount> count_query_tokens(base::Db& db, std::string_view tokenizer,
                                             const std::vector<std::string>& texts);

// The indexes of one tokenizer that a search reaches.
struct ReachedTokenizer {
  std::string tokenizer;   // its tokenize= text
  uint64_t indexes = 0;    // how many indexes use it, the chunk index included
  bool chunk = false;      // whether the chunk index is one of them
  std::string first_kind;  // the least kind whose property index uses it ("" for none)
};

// The tokenizers of the indexes a search on `kind` reaches (see check_branch_search_tokens;
// nullopt: every kind), distinct, the chunk index's first: each property index's as its table has
// it now (the tables and their names remembered in `memo`).
EngineResult<std::vector<ReachedTokenizer>> reached_tokenizers(
    base::Db& db, FtsTableMemo& memo, const std::optional<std::string>& kind);

// How many times count_query_tokens has run in this process (a test reads it before and after).
uint64_t token_counts_run();

}  // namespace search_tokens
}  // namespace tarnel::engine
