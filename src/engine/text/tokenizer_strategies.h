// The per-kind tokenizer map of the read side, read from the stored FTS profiles at open.
#pragma once

#include <map>
#include <string>

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// Reads the stored FTS profiles into the per-kind tokenizer map. Rows that cannot be read or
// whose config has no string "tokenizer" are skipped; a failure while stepping keeps what was
// gathered so far, since a missing entry only means the search uses its default strategy.
// Fails with Sqlite only when the statement cannot be prepared.
EngineResult<std::map<std::string, TokenizerStrategy>> load_tokenizer_strategies(base::Db& db);

}  // namespace tarnel::engine
