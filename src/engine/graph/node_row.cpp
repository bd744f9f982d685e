/*
 * Fills a NodeRow from six consecutive columns starting at `first`, using one read_columns call.
 */
#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<NodeRow> read_node_row(const base::Stmt& stmt, int first) {
  NodeRow row;
  TARNEL_TRY(stmt.read_columns(first, row.row_id, row.logical_id, row.kind, row.properties,
                               row.content_ref, row.last_accessed_at));
  return row;
}

}  // namespace tarnel::engine
