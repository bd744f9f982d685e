// The per-kind property FTS table as a shape: which tokenizer and which text columns it has, how
// that is read back from the database, compared with what a schema asks for, and how a table is
// replaced. Every creator of these tables (registration, the rebuild swap, the projection
// service, the writer) uses the one layout built by schema::fts_property_table_ddl.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"

namespace tarnel::engine::projection {

// Whether the kind's property FTS table (fts_kind_table_name) exists as a virtual table: the one
// probe for it. Fails with the database error of the probe.
base::SqlResult<bool> property_fts_table_exists(base::Db& db, std::string_view kind);

// The text columns of the property FTS table named `table` in their declared order (the order
// bm25 weights follow), without node_logical_id; empty when there is no such table. Fails with the
// database error.
base::SqlResult<std::vector<std::string>> fts_table_text_columns(base::Db& db,
                                                                 std::string_view table);

// The tokenize= text of the property FTS table named `table`, read from its lower-cased CREATE
// statement ("tokenize = '...'", doubled apostrophes undone; the empty text when there is no
// such clause), or nullopt when there is no such virtual table. Fails with the database error.
base::SqlResult<std::optional<std::string>> fts_table_tokenizer(base::Db& db,
                                                                std::string_view table);

// The tokenize= text of every property FTS table (as fts_table_tokenizer reads it), by table name,
// in one read of the schema. Fails with the database error.
base::SqlResult<std::unordered_map<std::string, std::string>> fts_table_tokenizers(base::Db& db);

struct FtsTableShape {
  std::string tokenizer;
  std::vector<std::string> columns;  // sorted by byte value, without node_logical_id
  bool operator==(const FtsTableShape&) const = default;
};

// The text columns of a schema's table in schema order: one per path (fts_column_name) when any
// path has a weight, else none (the single text_content column).
std::vector<std::string> weighted_column_names(
    const std::vector<fts_extract::PropertyPathEntry>& entries);

// The shape a schema calls for: the weighted columns sorted, or ["text_content"].
FtsTableShape desired_fts_shape(const std::vector<fts_extract::PropertyPathEntry>& entries,
                                std::string_view tokenizer);

// The shape of the kind's existing table, or nullopt when there is none. The tokenizer is read
// from the lower-cased CREATE statement ("tokenize = '...'", doubled apostrophes undone; the empty
// text when there is no such clause). Fails with the database error.
base::SqlResult<std::optional<FtsTableShape>> fts_kind_table_shape(base::Db& db,
                                                                   std::string_view kind);

// Same tokenizer text byte for byte and the same column names at every position.
bool shape_compatible(const FtsTableShape& current, const FtsTableShape& desired);

// Drops the kind's table if present and creates it empty: one column per entry when `entries`
// is not empty, else the single text_content layout. The tokenizer is checked first
// (check_tokenizer_text, Bridge); a database failure (duplicate column names, say) is Sqlite,
// with the DROP already run inside the caller's transaction.
EngineStatus create_or_replace_fts_kind_table(
    base::Db& db, std::string_view kind, const std::vector<fts_extract::PropertyPathEntry>& entries,
    std::string_view tokenizer);

// The same for a table built under a name of its own (`table`), to take a kind's name later: no
// guard (it is set when the table takes the kind's name).
EngineStatus create_or_replace_fts_table_named(
    base::Db& db, std::string_view table,
    const std::vector<fts_extract::PropertyPathEntry>& entries, std::string_view tokenizer);

}  // namespace tarnel::engine::projection
