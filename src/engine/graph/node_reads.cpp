/*
 * Reads node rows together with their last access time. A caller's query is wrapped so that its
 * five node columns gain last_accessed_at through a left join, and collect_node_rows steps the
 * statement to the end, reading each row from column 0 with read_node_row.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"

namespace tarnel::engine {

// `sql` must yield row_id, logical_id, kind, properties and content_ref under those names, because
// the outer select refers to them as q.*. A node never touched gets a NULL last_accessed_at from
// the LEFT JOIN.
std::string wrap_with_last_accessed(std::string_view sql) {
  std::string out =
      "SELECT q.row_id, q.logical_id, q.kind, q.properties, q.content_ref, am.last_accessed_at "
      "FROM (";
  out.append(sql);
  out += ") q LEFT JOIN node_access_metadata am ON am.logical_id = q.logical_id";
  return out;
}

base::SqlResult<std::vector<NodeRow>> collect_node_rows(base::Stmt& stmt) {
  std::vector<NodeRow> rows;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    TARNEL_ASSIGN_OR_RETURN(row, read_node_row(stmt, 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Has the same six-column shape as wrap_with_last_accessed, written out directly, so
// collect_node_rows can read it from column 0.
base::SqlResult<std::vector<NodeRow>> active_nodes_of_kind(base::Db& db, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(
      scan, db.prepare_cached(
                "SELECT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref, "
                "am.last_accessed_at FROM nodes n LEFT JOIN node_access_metadata am ON "
                "am.logical_id = n.logical_id WHERE n.kind = ?1 AND n.superseded_at IS NULL"));
  TARNEL_TRY(scan.bind(kind));
  return collect_node_rows(scan);
}

}  // namespace tarnel::engine
