// Full-text rows written again from the graph tables: both projections whole, or the chunk rows
// of one node.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/graph/graph.h"
#include "engine/text/text.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {

// Runs in the caller's transaction: every chunk FTS row is deleted, then refilled; the count is
// the rows the fill inserted.
base::SqlResult<uint64_t> refill_chunk_fts_in_tx(base::Db& db) {
  TARNEL_TRY(db.exec("DELETE FROM fts_nodes"));
  TARNEL_TRY(db.exec(schema::kFillChunkFts));
  return static_cast<uint64_t>(db.changes());
}

// Empties every table property_fts_tables lists and all positions, then writes rows for the active
// nodes of each kind.
base::SqlResult<uint64_t> refill_property_fts_in_tx(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  for (const std::string& table : tables)
    TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  TARNEL_TRY(db.exec("DELETE FROM fts_node_property_positions"));
  return projection::insert_property_fts_rows(db, kActiveNodesOfKindSql);
}

base::SqlResult<uint64_t> refill_chunk_fts_of_node(base::Db& db, std::string_view logical_id,
                                                   std::string_view kind) {
  // INSERT OR REPLACE keyed by rowid overwrites the node's chunks already indexed; the kind comes
  // from ?2, and rows for chunks no longer in chunks are left as they are.
  TARNEL_ASSIGN_OR_RETURN(refill,
                          db.prepare("INSERT OR REPLACE INTO fts_nodes (rowid, chunk_id, "
                                     "node_logical_id, kind, text_content) SELECT rowid, id, "
                                     "node_logical_id, ?2, text_content FROM chunks WHERE "
                                     "node_logical_id = ?1"));
  TARNEL_TRY(refill.bind(logical_id, kind));
  TARNEL_TRY(refill.run());
  return static_cast<uint64_t>(db.changes());
}

}  // namespace tarnel::engine
