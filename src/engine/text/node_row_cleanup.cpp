/*
 * Deletes the full-text rows a node leaves behind: its chunk rows, its row in one kind's property
 * table, its position rows, and its staged rebuild rows. The staged-row delete also removes the
 * node's row from every table a rebuild is building, whatever the kind.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "engine/text/fts_table_shape.h"
#include "engine/text/projection_rows.h"
#include "engine/text/property_fts_rebuild.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine::writer {

base::SqlResult<uint64_t> delete_chunk_fts_rows_of_node(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(del, db.prepare_cached(schema::kDeleteChunkFtsRowsOfNode));
  TARNEL_TRY(del.bind(logical_id));
  TARNEL_TRY(del.run());
  // The statement's own change count, so it is the number of chunk rows this delete removed.
  return static_cast<uint64_t>(db.changes());
}

base::SqlStatus delete_property_fts_row_of_node(base::Db& db, const std::string& kind,
                                                const std::string& logical_id) {
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, projection::property_fts_table_exists(db, kind));
  // A kind with no property table has no row to lose, so this is a success that does nothing.
  if (!exists) return {};
  TARNEL_ASSIGN_OR_RETURN(del,
                          db.prepare_cached(schema::delete_property_fts_rows_of_node_sql(table)));
  TARNEL_TRY(del.bind(logical_id));
  return del.run();
}

base::SqlStatus delete_property_positions_of_node(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      del, db.prepare_cached("DELETE FROM fts_node_property_positions WHERE node_logical_id = ?1"));
  TARNEL_TRY(del.bind(logical_id));
  return del.run();
}

// Staged rows are matched by logical id alone, so every kind's staged row of the node goes.
base::SqlStatus delete_staged_rows_of_node(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      del,
      db.prepare_cached("DELETE FROM fts_property_rebuild_staging WHERE node_logical_id = ?1"));
  TARNEL_TRY(del.bind(logical_id));
  TARNEL_TRY(del.run());
  // And its row in every table a rebuild is building (any kind, as above).
  std::vector<std::string> building;
  {
    // The table names are gathered completely before any delete runs, so the listing query has
    // stepped to its end first. PENDING kinds are left out.
    TARNEL_ASSIGN_OR_RETURN(
        kinds, db.prepare_cached("SELECT kind FROM fts_property_rebuild_state WHERE state IN "
                                 "('BUILDING','SWAPPING')"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, kinds.step());
      if (!row) break;
      building.push_back(rebuild_table_name(kinds.column_text(0)));
    }
  }
  for (const std::string& table : building) {
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_virtual_table(table));
    // A kind can be BUILDING before its table is made, so a missing table is skipped rather than
    // failing.
    if (!exists) continue;
    TARNEL_ASSIGN_OR_RETURN(rows,
                            db.prepare_cached(schema::delete_property_fts_rows_of_node_sql(table)));
    TARNEL_TRY(rows.bind(logical_id));
    TARNEL_TRY(rows.run());
  }
  return {};
}

}  // namespace tarnel::engine::writer
