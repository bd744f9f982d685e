// How many tokens a search text makes each full-text index look up, counted with the index's own
// tokenizer, and the refusal of a text over query::kMaxSearchTokens. The compilers count a text
// before knowing which indexes it reaches (text_query::count_search_match_terms), which cannot
// tell where a tokenizer splits words outside ASCII: words joined by an em dash, an emoji or an
// ideographic comma count as one there and as many here. A search counts again here before it
// runs, on the indexes it reaches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "query/ast.h"
#include "query/compile.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// The refusal a search text earns, or nullopt when every index it reaches looks up at most
// kMaxSearchTokens tokens for it. What can fail is getting the tokenizers (the pool's or SQLite's
// error); a text is never refused for that.
using SearchTokensVerdict = EngineResult<std::optional<query::CompileError>>;

// A text branch: the indexes are the chunk index and the property index of the branch's root
// kind, of its one KindEq filter when it has no root kind, else of every kind with one.
SearchTokensVerdict check_branch_search_tokens(ExecutionCoordinator& coordinator,
                                               const query::CompiledSearch& search);

// A compiled read with a text search (driving table FtsNodes; any other passes): the chunk index
// and the root kind's property index. Its MATCH text is its first bind.
SearchTokensVerdict check_read_search_tokens(ExecutionCoordinator& coordinator,
                                             const query::CompiledQuery& compiled);

namespace search_tokens {

// The arguments FTS5 makes of a tokenize= text: barewords (ASCII letters, digits, "_" and every
// byte outside ASCII) and literals in single quotes (a doubled quote stands for one), separated
// by blanks. nullopt when FTS5 would refuse the text as a parse error.
std::optional<std::vector<std::string>> tokenizer_arguments(std::string_view tokenizer);

// The number of tokens the tokenizer `tokenizer` (a tokenize= text) makes of `texts`, each
// tokenized as FTS5 tokenizes a string of a MATCH text, on connection `db` (whose tokenizers it
// uses). nullopt when the text names no tokenizer of `db` or its arguments are refused.
std::optional<size_t> count_query_tokens(base::Db& db, std::string_view tokenizer,
                                         const std::vector<std::string>& texts);

// The tokenizer texts of the indexes a search on `kind` reaches (see check_branch_search_tokens;
// nullopt: every kind), distinct, the chunk index's first.
EngineResult<std::vector<std::string>> reached_tokenizers(base::Db& db,
                                                          const std::optional<std::string>& kind);

}  // namespace search_tokens
}  // namespace tarnel::engine
