// Live nodes of a kind, read batch by batch in the order they were stored (a property index
// build walks a kind this way), and sized before such a build.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<std::vector<KindBatchNode>> active_nodes_of_kind_after(base::Db& db,
                                                                       std::string_view kind,
                                                                       int64_t after,
                                                                       uint64_t limit) {
  // The index of live nodes by kind holds each kind's live nodes in rowid order: a batch is a
  // range of it, read from where the last one ended.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("SELECT logical_id, properties, row_id, rowid FROM nodes WHERE kind = "
                            "?1 AND superseded_at IS NULL AND rowid > ?2 ORDER BY rowid LIMIT ?3"));
  TARNEL_TRY(st.bind(kind, after, static_cast<int64_t>(limit)));
  std::vector<KindBatchNode> rows;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_int(3)});
  }
  return rows;
}

base::SqlResult<bool> is_live_version(base::Db& db, std::string_view row_id) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("SELECT 1 FROM nodes WHERE row_id = ?1 AND superseded_at IS NULL"));
  TARNEL_TRY(st.bind_text(1, row_id));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  st.reset();
  return found;
}

base::SqlResult<KindNodesSize> size_of_active_nodes_of_kind(base::Db& db, std::string_view kind,
                                                            uint64_t limit) {
  // octet_length reads a value's size from its row's header, not the value itself.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("SELECT octet_length(properties) FROM nodes WHERE kind = ?1 AND "
                            "superseded_at IS NULL LIMIT ?2"));
  TARNEL_TRY(st.bind(kind, static_cast<int64_t>(limit + 1)));
  KindNodesSize size;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    ++size.nodes;
    size.property_bytes += static_cast<uint64_t>(std::max<int64_t>(0, st.column_int(0)));
  }
  return size;
}

}  // namespace tarnel::engine
