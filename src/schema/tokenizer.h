// Which FTS5 tokenizer a kind's property FTS table uses.
#pragma once

#include <string>
#include <string_view>

#include "base/db.h"
#include "schema/schema_error.h"

namespace tarnel::schema {

// The tokenizer of every kind without a configured one (and of the chunk index fts_nodes).
inline constexpr std::string_view kDefaultFtsTokenizer = "porter unicode61 remove_diacritics 2";

// The kind's configured tokenizer: the "tokenizer" member of its 'fts' row in
// projection_profiles, returned unchanged (not validated; a single space stays a single space).
// No row, a NULL or empty value, or any SQLite failure while preparing or stepping (for example
// a file without projection_profiles) gives kDefaultFtsTokenizer: a kind's table must always be
// creatable. Fails only when the stored value is not text (a number, say), as SchemaError::Sqlite.
// Prepares its statement directly, not through the connection's statement cache.
SchemaResult<std::string> resolve_fts_tokenizer(base::Db& db, std::string_view kind);

}  // namespace tarnel::schema
