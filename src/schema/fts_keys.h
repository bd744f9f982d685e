// How full-text rows are found. FTS5 cannot index its UNINDEXED columns, so a row looked up by
// node_logical_id costs a read of the whole table; a row looked up by rowid costs one seek. So
// every full-text row is keyed by the rowid of the canonical row it was made from:
// - an fts_nodes row has the rowid of its chunk's row in `chunks`;
// - a row of a kind's property FTS table has the rowid of the node version (row in `nodes`) whose
//   properties it holds, the active version when it was written.
// A row that no canonical row keys (its chunk is gone, its node has no active version, or it is a
// second row of the same chunk or node) keeps a negative rowid, which no chunk or node takes, so
// it never stands in the way of a keyed row. Only the rebuilds remove such rows.
//
// Files written before the rows were keyed are re-keyed once at open (ensure_fts_row_keys). An
// older build that writes to a re-keyed file lets FTS5 choose its rows' rowids; each table's guard
// (a trigger) sees such a row as it is stored, and the next open keys the file again. The
// integrity check counts the rows that are not where their key says as missing, and a rebuild of
// the "fts" projections keys everything again.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"

namespace tarnel::schema {

// The key of a chunk's row: the rowid of the chunk whose id is the SQL expression `chunk_id`.
std::string chunk_fts_rowid(std::string_view chunk_id);

// The key of a node's property row: the rowid of the active version of the node whose logical id
// is the SQL expression `logical_id`.
std::string node_fts_rowid(std::string_view logical_id);

// The names of the kinds' property FTS tables: every virtual table named fts_props_*, whether or
// not a schema still names it, in name order.
base::SqlResult<std::vector<std::string>> property_fts_tables(base::Db& db);

// Deletes the chunk rows of one node (?1 = its logical id) by their keys. Runs before the node's
// chunks are deleted, while the keys can still be read.
inline constexpr std::string_view kDeleteChunkFtsRowsOfNode =
    "DELETE FROM fts_nodes WHERE rowid IN (SELECT rowid FROM chunks WHERE node_logical_id = ?1)";

// Deletes one node's row (?1 = its logical id) from the property FTS table `table` (a bare
// name, quoted here), whichever of the node's versions keys it.
std::string delete_property_fts_rows_of_node_sql(std::string_view table);

// Fills fts_nodes with one keyed row per chunk of a node with an active version. A key that is
// taken already is replaced.
inline constexpr std::string_view kFillChunkFts =
    "INSERT OR REPLACE INTO fts_nodes (rowid, chunk_id, node_logical_id, kind, text_content) "
    "SELECT c.rowid, c.id, n.logical_id, n.kind, c.text_content FROM chunks c "
    "JOIN nodes n ON n.logical_id = c.node_logical_id AND n.superseded_at IS NULL";

// fts_property_table_ddl's statement followed by the one that guards the table: a trigger on its
// FTS5 docsize table that, on a row stored off its key, removes the file's mark in fts_row_keys.
// A table made so needs no check of its rows at the next open.
std::string guarded_property_fts_table_ddl(std::string_view table,
                                           std::span<const std::string> weighted_columns,
                                           std::string_view tokenizer);

// The statement that guards a property FTS table made without its guard (a table built under
// another name and renamed into place).
std::string property_fts_table_guard_sql(std::string_view table);

// Not a migration: run by every bootstrap after the migrations, in a transaction of its own.
// Checks every row of fts_nodes and of every property FTS table (virtual tables named
// fts_props_*), and re-keys a table with a row off its key, when the file has no mark (one row in
// fts_row_keys: never re-keyed, or a guard saw an off-key row since); else only the tables that
// have no guard (made by a build that sets none) or whose highest positive rowid is off its key.
// Each table checked gets its guard. A table is re-keyed into a new table that replaces it, so
// every row keeps its columns and the full-text statistics stay the same; what FTS5 ranks and
// returns does not change. A marked file with every table guarded costs one schema lookup and
// one rowid seek per table. An interrupted re-key leaves the file as it was; the next open starts
// over.
base::SqlStatus ensure_fts_row_keys(base::Db& db);

}  // namespace tarnel::schema
