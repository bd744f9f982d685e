// The kind a chunk's vector is filed under, for explicit vectors a write carries for chunks it
// did not insert itself.
#include <optional>
#include <string>
#include <string_view>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<std::optional<std::string>> kind_of_chunk_node(base::Db& db,
                                                               std::string_view chunk_id) {
  // Any version of the node will do (a retired node's chunks keep their vectors), but the
  // live version's kind comes first: after a kind change the vector belongs to the new kind.
  TARNEL_ASSIGN_OR_RETURN(
      lookup, db.prepare_cached(
                  "SELECT n.kind FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id "
                  "WHERE c.id = ?1 ORDER BY n.superseded_at IS NOT NULL, n.superseded_at DESC "
                  "LIMIT 1"));
  TARNEL_TRY(lookup.bind_text(1, chunk_id));
  TARNEL_ASSIGN_OR_RETURN(row, lookup.step());
  std::optional<std::string> kind;
  if (row) kind = lookup.column_text(0);
  return kind;
}

}  // namespace tarnel::engine
