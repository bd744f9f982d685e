// Writers of the per-kind property full-text projection: one row per node in the kind's property
// FTS table and one row per recursively extracted leaf in fts_node_property_positions, plus the
// creation of a kind's table when it is missing. Plain functions over the caller's read-write
// connection: they open no transaction (every caller runs them inside its own, usually right
// after emptying what they fill) and delete nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/text/fts_extract.h"

namespace tarnel::engine::projection {

// Creates the kind's property FTS table when no virtual table of that name exists, with the
// kind's resolved tokenizer and the layout the paths ask for (one column per path when any path
// has a weight, else node_logical_id and text_content). An existing table is left as it is,
// whatever its columns. Fails with the database error; a tokenizer that cannot be resolved
// fails as a database error carrying the schema error's text.
base::SqlStatus ensure_property_fts_table(base::Db& db, std::string_view kind,
                                          const std::vector<fts_extract::PropertyPathEntry>& paths);

// The same with the weighted layout's column names given (none: the text_content layout), for
// callers that hold extracted columns rather than the schema.
base::SqlStatus ensure_property_fts_table_with_columns(
    base::Db& db, std::string_view kind, const std::vector<std::string>& weighted_columns);

// For every registered property schema: ensures the kind's table, selects the kind's nodes with
// `node_sql` (exactly one parameter, ?1 = the kind; columns logical_id and properties as text)
// and writes each node's row and position rows. A node whose properties are not JSON, or whose
// schema yields no text, gets neither. Returns the number of nodes given a row. The first error
// ends the call; what was written stays in the caller's transaction.
// REQUIRES: the positions of the selected nodes were deleted first (their uniqueness would
// otherwise fail the insert).
base::SqlResult<uint64_t> insert_property_fts_rows(base::Db& db, std::string_view node_sql);

// Writes one node's row into the kind's table, in the layout `schema` asks for, and its position
// rows. Returns whether the node got a row: properties that are not JSON, or that yield no text
// under the schema, give nothing.
// REQUIRES: the kind's table exists and the node's position rows were deleted first.
base::SqlResult<bool> insert_property_fts_row(base::Db& db, std::string_view kind,
                                              const fts_extract::PropertyFtsSchema& schema,
                                              std::string_view logical_id,
                                              std::string_view properties);

// Inserts one node's row into the kind's property FTS table: with `columns` (the weighted layout)
// each text into its column, else `text` into text_content. REQUIRES: the table has that layout.
base::SqlStatus insert_property_fts_table_row(
    base::Db& db, std::string_view kind, std::string_view logical_id,
    const std::vector<std::pair<std::string, std::string>>& columns, std::string_view text);

// The weighted layout's row alone: (column name, text) pairs, in the order given. No columns
// give a statement SQLite rejects, and that error is returned.
base::SqlStatus insert_property_fts_columns_row(
    base::Db& db, std::string_view kind, std::string_view logical_id,
    const std::vector<std::pair<std::string, std::string>>& columns);

// The statement that inserts one position row: ?1 node, ?2 kind, ?3 start, ?4 end, ?5 leaf path.
inline constexpr std::string_view kInsertPositionSql =
    "INSERT INTO fts_node_property_positions (node_logical_id, kind, start_offset, end_offset, "
    "leaf_path) VALUES (?1, ?2, ?3, ?4, ?5)";

// Runs `insert` (prepared from kInsertPositionSql) once per entry, in order; an offset beyond the
// signed 64-bit range is stored as the largest signed value.
base::SqlStatus insert_position_rows(base::Stmt& insert, std::string_view logical_id,
                                     std::string_view kind,
                                     const std::vector<PositionEntry>& positions);

// ---- Rows of fts_property_rebuild_staging (written by the writer and the rebuild thread) ----

// A node's per-column texts as the compact JSON object `columns_json`, member names in byte
// order; when a name occurs twice the later text wins, as it would in the table's INSERT.
std::string staged_columns_json(const std::vector<std::pair<std::string, std::string>>& columns);

// A node's positions as the compact JSON array `positions_blob` ([[start,end,"leaf"],...]), or
// nullopt when there are none.
std::optional<std::string> staged_positions_json(const std::vector<PositionEntry>& positions);

// Reads a positions_blob back; bytes that are not such an array give no entries.
std::vector<PositionEntry> parse_staged_positions(std::string_view blob);

// Binds a node's staged row, extracted from its properties with `schema`: ?1 kind, ?2 logical id,
// ?3 text_content, ?4 positions_blob (NULL when there are none), ?5 columns_json (NULL unless the
// schema has weights).
base::SqlStatus bind_staged_row(base::Stmt& st, std::string_view kind, std::string_view logical_id,
                                const json::Value& properties,
                                const fts_extract::PropertyFtsSchema& schema);

// One kind's part of insert_property_fts_rows: ensures the table, selects with `node_sql` (?1 =
// the kind) and writes each node's row and positions with `positions` (kInsertPositionSql).
base::SqlResult<uint64_t> insert_property_fts_rows_selected(
    base::Db& db, base::Stmt& positions, std::string_view kind,
    const fts_extract::PropertyFtsSchema& schema, std::string_view node_sql);

// The same without looking for the table first, for a caller that has just made it (the look
// reads the whole schema). REQUIRES: the kind's table exists in the layout of `schema`.
base::SqlResult<uint64_t> fill_property_fts_rows_selected(
    base::Db& db, base::Stmt& positions, std::string_view kind,
    const fts_extract::PropertyFtsSchema& schema, std::string_view node_sql);

// Position rows only, for the nodes `node_sql` selects (?1 = the kind): returns the number of
// nodes that got at least one. No property row is written.
base::SqlResult<uint64_t> insert_property_positions_selected(
    base::Db& db, base::Stmt& positions, std::string_view kind,
    const fts_extract::PropertyFtsSchema& schema, std::string_view node_sql);

// The same for one kind, with graph's kActiveNodesOfKindSql; a kind without a registered schema
// returns 0 and touches nothing.
base::SqlResult<uint64_t> insert_property_fts_rows_for_kind(base::Db& db, std::string_view kind);

}  // namespace tarnel::engine::projection
