/*
 * Entry points that rebuild or repair the full-text projections. rebuild_fts and
 * rebuild_property_fts run the refill steps each inside an immediate transaction of their own.
 * rebuild_missing_projections adds only missing data in three passes within one transaction: chunk
 * FTS rows, property FTS rows per registered kind, then positions for kinds with a recursive path.
 * estimate_projection_impact turns a row count into time and size figures with fixed rates.
 */
#include "engine/text/fts_rebuild.h"

#include <string>

#include "engine/graph/graph.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/property_fts.h"
#include "engine/text/text.h"
#include "query/ast.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back.
template <class F>
base::SqlResult<uint64_t> in_transaction(base::Db& db, F&& body) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // The body's count is returned only once the commit succeeds; a failed commit returns its error
  // instead.
  TARNEL_ASSIGN_OR_RETURN(count, body());
  TARNEL_TRY(tx.commit());
  return count;
}

base::SqlResult<uint64_t> run_counting(base::Db& db, std::string_view sql) {
  TARNEL_TRY(db.exec(sql));
  // The count is db.changes() after the exec, the rows changed by the statement run last.
  return static_cast<uint64_t>(db.changes());
}

// The repair appends a WHERE clause to this text, and that clause refers to the chunks row as c.
constexpr std::string_view kInsertChunkFts = schema::kFillChunkFts;

}  // namespace

base::SqlResult<uint64_t> rebuild_fts(base::Db& db) {
  return in_transaction(db, [&] { return refill_chunk_fts_in_tx(db); });
}

base::SqlResult<uint64_t> rebuild_property_fts(base::Db& db) {
  return in_transaction(db, [&] { return refill_property_fts_in_tx(db); });
}

EngineResult<ProjectionRepairReport> rebuild_missing_projections(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // A chunk counts as missing only when neither its rowid nor its id appears in fts_nodes, so a
  // chunk indexed under either key is not added again.
  TARNEL_ASSIGN_OR_RETURN(
      chunk_rows,
      run_counting(db, std::string(kInsertChunkFts) +
                           " WHERE NOT EXISTS (SELECT 1 FROM fts_nodes f WHERE f.rowid = c.rowid) "
                           "AND c.id NOT IN (SELECT chunk_id FROM fts_nodes WHERE chunk_id IS NOT "
                           "NULL)"));

  uint64_t property_rows = 0;
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  if (!schemas.empty()) {
    // One prepared position insert is shared by every kind.
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
    for (const auto& [kind, schema] : schemas) {
      // The kind's table must exist before the selection below, whose subqueries read it.
      TARNEL_TRY(projection::ensure_property_fts_table(db, kind, schema.paths));
      const std::string table = base::quote_ident(schema::fts_kind_table_name(kind));
      // Only active nodes (superseded_at NULL) of the kind whose rowid and logical id are both
      // absent from the kind's table are written.
      TARNEL_ASSIGN_OR_RETURN(
          added, projection::insert_property_fts_rows_selected(
                     db, positions, kind, schema,
                     "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                     "n.superseded_at IS NULL AND NOT EXISTS (SELECT 1 FROM " +
                         table +
                         " fp WHERE fp.rowid = n.rowid) AND n.logical_id NOT IN (SELECT "
                         "node_logical_id FROM " +
                         table + " WHERE node_logical_id IS NOT NULL)"));
      property_rows += added;
    }
  }

  uint64_t position_nodes = 0;
  TARNEL_ASSIGN_OR_RETURN(again, fts_extract::load_fts_property_schemas(db));
  if (!again.empty()) {
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
    for (const auto& [kind, schema] : again) {
      // Kinds without a recursive path have no positions and are skipped.
      bool recursive = false;
      for (const auto& p : schema.paths)
        recursive = recursive || p.mode == fts_extract::PathMode::Recursive;
      if (!recursive) continue;
      const std::string table = base::quote_ident(schema::fts_kind_table_name(kind));
      // Selects active nodes that already have a row in the kind's table but no position row for
      // this kind.
      TARNEL_ASSIGN_OR_RETURN(
          added, projection::insert_property_positions_selected(
                     db, positions, kind, schema,
                     "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                     "n.superseded_at IS NULL AND n.logical_id IN (SELECT node_logical_id FROM " +
                         table +
                         ") AND NOT EXISTS (SELECT 1 "
                         "FROM fts_node_property_positions p WHERE p.node_logical_id = "
                         "n.logical_id AND p.kind = ?1)"));
      position_nodes += added;
    }
  }
  TARNEL_TRY(tx.commit());
  ProjectionRepairReport report;
  report.targets.push_back(ProjectionTarget::Fts);
  // position_nodes counts nodes, yet is summed with the row counts into one figure.
  report.rebuilt_rows = chunk_rows + property_rows + position_nodes;
  return report;
}

EngineResult<ProjectionImpact> estimate_projection_impact(base::Db& db, std::string_view kind,
                                                          std::string_view facet) {
  // Fixed rates: fts 5000 rows per second at 200 bytes a row, vec 100 rows per second at 1536
  // bytes. For 12000 active nodes: 12000/5000 = 2 seconds (2.4 floored) and 2400000 bytes.
  uint64_t per_second = 0, bytes_per_row = 0;
  int64_t rows = 0;
  if (facet == "fts") {
    TARNEL_ASSIGN_OR_RETURN(count, count_active_nodes_of_kind(db, kind));
    rows = count;
    per_second = 5000;
    bytes_per_row = 200;
  } else if (facet == "vec") {
    // The vector facet ignores kind and counts every chunk.
    TARNEL_ASSIGN_OR_RETURN(count, count_chunks(db));
    rows = count;
    per_second = 100;
    bytes_per_row = 1536;
  } else {
    return base::err(EngineError::bridge("unknown projection facet: " + query::quote_debug(facet)));
  }
  ProjectionImpact impact;
  // A negative count is clamped to 0.
  impact.rows_to_rebuild = rows < 0 ? 0 : static_cast<uint64_t>(rows);
  // Integer division: fewer rows than per_second estimate 0 seconds.
  impact.estimated_seconds = impact.rows_to_rebuild / per_second;
  impact.temp_db_size_bytes = impact.rows_to_rebuild * bytes_per_row;
  return impact;
}

}  // namespace tarnel::engine
