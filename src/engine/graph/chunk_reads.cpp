/*
 * Reads the chunks table for other subsystems: the chunks of a kind's live nodes, with the fields
 * of their node, and the bare chunk ids of one logical id.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"

namespace tarnel::engine {

base::SqlResult<std::vector<LiveChunk>> live_chunks_of_kind(base::Db& db, std::string_view kind) {
  // The join on superseded_at IS NULL drops chunks whose node has no live version; since chunks
  // follow the logical id, a chunk kept across a kind-changing upsert is listed under the live
  // version's kind. created_at is in seconds, so id breaks ties between chunks of the same second,
  // keeping the order stable.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached(
              "\n        SELECT c.id, c.node_logical_id, n.kind, c.text_content, c.byte_start, "
              "c.byte_end, n.source_ref, c.created_at\n        FROM chunks c\n        JOIN nodes "
              "n\n          ON n.logical_id = c.node_logical_id\n         AND n.superseded_at IS "
              "NULL\n        WHERE n.kind = ?1\n        ORDER BY c.created_at, c.id\n        "));
  TARNEL_TRY(st.bind_text(1, kind));
  std::vector<LiveChunk> chunks;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    LiveChunk c;
    c.chunk_id = st.column_text(0);
    c.node_logical_id = st.column_text(1);
    c.kind = st.column_text(2);
    c.text_content = st.column_text(3);
    // NULL byte offsets and source_ref come back as nullopt.
    c.byte_start = st.column_opt_int(4);
    c.byte_end = st.column_opt_int(5);
    c.source_ref = st.column_opt_text(6);
    c.created_at = st.column_int(7);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

base::SqlResult<std::vector<std::string>> chunk_ids_of_node(base::Db& db,
                                                            std::string_view logical_id) {
  std::vector<std::string> chunk_ids;
  // No join with nodes, so a retired node's chunks are listed as well.
  TARNEL_ASSIGN_OR_RETURN(chunks,
                          db.prepare_cached("SELECT id FROM chunks WHERE node_logical_id = ?1"));
  TARNEL_TRY(chunks.bind_text(1, logical_id));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, chunks.step());
    if (!has_row) break;
    chunk_ids.push_back(chunks.column_text(0));
  }
  return chunk_ids;
}

}  // namespace tarnel::engine
