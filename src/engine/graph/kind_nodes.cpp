// Live nodes of a kind, read batch by batch in logical id order (a background property rebuild
// walks a kind this way).
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<std::vector<KindBatchNode>> active_nodes_of_kind_after(base::Db& db,
                                                                       std::string_view kind,
                                                                       std::string_view after,
                                                                       uint64_t limit) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("SELECT logical_id, properties, row_id FROM nodes WHERE kind = ?1 AND "
                            "superseded_at IS NULL AND logical_id > ?2 ORDER BY logical_id "
                            "LIMIT ?3"));
  TARNEL_TRY(st.bind(kind, after, static_cast<int64_t>(limit)));
  std::vector<KindBatchNode> rows;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  }
  return rows;
}

}  // namespace tarnel::engine
