/*
 * Counts the chunks whose owning node is a live node of the given kind. A failed prepare, bind or
 * step gives 0, the same as no chunks.
 */
#include <cstdint>
#include <string>

#include "engine/graph/graph.h"

namespace tarnel::engine {

uint64_t count_live_chunks_of_kind(base::Db& db, const std::string& kind) {
  auto st = db.prepare(
      "SELECT count(*) FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id AND "
      "n.superseded_at IS NULL WHERE n.kind = ?1");
  if (st.ok() && st->bind_text(1, kind).ok()) {
    auto row = st->step();
    if (row.ok() && row.value()) return static_cast<uint64_t>(st->column_int(0));
  }
  return 0;
}

}  // namespace tarnel::engine
