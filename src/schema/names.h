// Names of the per-kind projection tables and of the FTS columns made from property paths.
//
// Kinds are free text from callers, so a kind never goes into SQL as it is: each kind maps to a
// bounded table name made of lower-case ASCII letters, digits and underscores, followed by a hash
// of the kind so that kinds with the same slug ("Notes", "notes") still get different tables.
// All functions here are pure and cannot fail.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarnel::schema {

// The slug of a kind: lower-cased, ASCII letters and digits kept, each run of other characters
// (underscores included) turned into one "_", underscores trimmed at both ends, "kind" when
// nothing is left. Lower-casing follows ASCII rules plus the two non-ASCII letters whose
// lower-case form is ASCII (U+0130 gives "i" and a combining dot, U+212A gives "k"); every other
// non-ASCII character, and every byte that is not valid UTF-8, counts as "other".
std::string sanitize_kind_slug(std::string_view kind);

// "{prefix}_{slug}_{hash}": the slug cut to at most 51 minus the prefix's length characters and
// the first 10 hex digits of the SHA-256 of the kind's own bytes. At most 63 characters for the
// prefixes used here.
std::string projection_table_name(std::string_view prefix, std::string_view kind);

// The kind's property FTS table ("fts_props_...") and vec0 table ("vec_...").
std::string fts_kind_table_name(std::string_view kind);
std::string vec_kind_table_name(std::string_view kind);

// The names that older files used for the same tables; only the table registry records them.
std::string legacy_fts_kind_table_name(std::string_view kind);
std::string legacy_vec_kind_table_name(std::string_view kind);

// The FTS5 column of a property path in the weighted layout: a leading "$." (or "$") dropped,
// lower-cased like kinds, ASCII letters, digits and underscores kept, any other character turned
// into "_" unless the previous output character is already "_", trailing "_" trimmed, and "_all"
// appended for a recursive path. Two paths may share a name ($.a.b and $.a_b); callers that
// care must check. A name may be an SQL keyword or start with a digit ("order", "2024"), so
// it always goes into SQL through base::quote_ident (see quoted_column_list). Quoting does not
// help with the names FTS5 reserves ("rank", "rowid") or with a name equal to another column
// of the table ("node_logical_id"): creating such a table fails with SQLite's own error.
std::string fts_column_name(std::string_view path, bool recursive);

// The column names quoted as SQL identifiers and joined with ", ", for the column lists of
// CREATE and INSERT statements over a property FTS table.
std::string quoted_column_list(std::span<const std::string> column_names);

// The statement that creates a kind's property FTS table if it is missing:
// "CREATE VIRTUAL TABLE IF NOT EXISTS {table} USING fts5({columns}, tokenize='{tokenizer}')".
// With no `weighted_columns` the table has the single layout (node_logical_id UNINDEXED,
// text_content); otherwise node_logical_id UNINDEXED followed by the given columns, quoted.
// The tokenizer's single quotes are doubled so that it stays one SQL string literal; the
// tokenizer itself is not checked (FTS5 rejects a bad one when the statement runs). A
// `schema_name` (such as "temp") is written before the table's name.
std::string fts_property_table_ddl(std::string_view table_name,
                                   std::span<const std::string> weighted_columns,
                                   std::string_view tokenizer, std::string_view schema_name = {});

}  // namespace tarnel::schema
