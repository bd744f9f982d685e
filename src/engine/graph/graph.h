// The graph: nodes with their versions, the edges between them, the chunks of text a node holds,
// the runs, steps and actions a caller records, and each node's last access (the tables nodes,
// edges, chunks, runs, steps, actions and node_access_metadata). Every statement on those tables
// lives in this folder, and other subsystems reach them only through what this header declares
// or includes. A single statement that joins several subsystems' tables (a search, a compiled
// read) is not split: it stays with the subsystem whose table drives it.
//
// A function another folder needs is declared here (or in a header this one includes) and
// defined in a file of this folder named for its job.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/rows.h"
#include "engine/graph/sql_io.h"
#include "query/search.h"

namespace tarnel::engine {

// The kind of the live (not superseded) version of `logical_id`, or nullopt when it has none.
// Fails with Sqlite.
base::SqlResult<std::optional<std::string>> active_node_kind(base::Db& db,
                                                             const std::string& logical_id);

// "SELECT q.row_id, ..., am.last_accessed_at FROM ({sql}) q LEFT JOIN node_access_metadata am
// ON am.logical_id = q.logical_id": adds each node's last access time to a node statement.
std::string wrap_with_last_accessed(std::string_view sql);

// Steps `stmt` to the end, mapping each row's first six columns to a NodeRow (read_node_row).
base::SqlResult<std::vector<NodeRow>> collect_node_rows(base::Stmt& stmt);

// Every active node of `kind` with its last access time, in no particular order. Fails with
// Sqlite.
base::SqlResult<std::vector<NodeRow>> active_nodes_of_kind(base::Db& db, const std::string& kind);

// Fills a search hit's node (columns first..first+5, read_node_row) and written_at (first+6):
// the node part of a text or vector search's row.
base::SqlStatus read_hit_node(const base::Stmt& row, int first, query::SearchHit& hit);

}  // namespace tarnel::engine
