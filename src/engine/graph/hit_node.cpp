/*
 * Copies a search hit's node columns into hit.node. It then reads the write time at first+6, the
 * column right after the six node columns that read_node_row consumes.
 */
#include <utility>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlStatus read_hit_node(const base::Stmt& row, int first, query::SearchHit& hit) {
  TARNEL_ASSIGN_OR_RETURN(node, read_node_row(row, first));
  hit.node = {std::move(node.row_id),     std::move(node.logical_id),  std::move(node.kind),
              std::move(node.properties), std::move(node.content_ref), node.last_accessed_at};
  hit.written_at = row.column_int(first + 6);
  return {};
}

}  // namespace tarnel::engine
