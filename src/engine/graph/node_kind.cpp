/*
 * Looks up the kind of a logical id's active version, which is the nodes row whose superseded_at
 * is NULL, and returns an empty optional when no such row exists.
 */
#include <optional>
#include <string>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<std::optional<std::string>> active_node_kind(base::Db& db,
                                                             const std::string& logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      st,
      db.prepare_cached("SELECT kind FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL"));
  TARNEL_TRY(st.bind_text(1, logical_id));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  std::optional<std::string> kind;
  if (row) kind = st.column_text(0);
  return kind;
}

}  // namespace tarnel::engine
