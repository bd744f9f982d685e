/*
 * Rebuilds and repairs the derived text and vector projections from the canonical chunk and node
 * rows. rebuild_projections opens a bootstrapped connection through connect and runs rebuild_fts,
 * then rebuild_property_fts (unless the target is Vec), then rebuild_vec (unless it is Fts). Each
 * of these commits its own transaction and returns a row count, and the counts are summed into one
 * report. rebuild_missing_projections instead runs a single transaction that only inserts absent
 * chunk FTS rows, property FTS rows and positions. restore_vector_profiles_on and
 * estimate_projection_impact work on a connection the caller supplies.
 */
#include "engine/text/projection_service.h"

#include <chrono>
#include <limits>

#include "base/log.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/property_fts.h"
#include "query/ast.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {

namespace {

// Log target shared by the started and completed lines of rebuild_projections.
constexpr std::string_view kTarget = "tarneldb_engine::projection";

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back.
template <class F>
base::SqlResult<uint64_t> in_transaction(base::Db& db, F&& body) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(count, body());
  TARNEL_TRY(tx.commit());
  // The body's count is returned only once the commit has succeeded; a failed commit returns its
  // error instead.
  return count;
}

base::SqlResult<uint64_t> run_counting(base::Db& db, std::string_view sql) {
  TARNEL_TRY(db.exec(sql));
  // changes() reports only the last statement run, so in rebuild_fts the count is the refill's
  // INSERT and not the DELETE before it.
  return static_cast<uint64_t>(db.changes());
}

// The repair appends a WHERE clause to this statement and refers to the chunk rows as c, so this
// SQL must end where a WHERE can follow and must alias chunks as c.
constexpr std::string_view kInsertChunkFts = schema::kFillChunkFts;

// Errors are classified by a substring of the SQLite message, for example "no such table:
// projection_profiles", and not by error code.
bool message_has(const base::SqliteError& e, std::string_view needle) {
  return e.message.find(needle) != std::string::npos;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  // Clamps a negative duration to 0 before the unsigned cast.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

EngineResult<base::Db> ProjectionService::connect() const {
  TARNEL_ASSIGN_OR_RETURN(db, open_connection(path_));
  // Bootstrap runs on every connect, so each rebuild sees the tables the current schema defines.
  auto report = schema_->bootstrap(db);
  if (!report.ok()) return base::err(EngineError::schema(std::move(report).error()));
  return db;
}

// The empty-then-refill happens in one transaction, so other connections never see fts_nodes
// empty.
base::SqlResult<uint64_t> rebuild_fts(base::Db& db) {
  return in_transaction(db, [&]() -> base::SqlResult<uint64_t> {
    TARNEL_TRY(db.exec("DELETE FROM fts_nodes"));
    return run_counting(db, kInsertChunkFts);
  });
}

// Every existing property FTS table is emptied. Only kinds with a registered schema are refilled,
// and their tables are created first if absent; tables of kinds without a schema stay empty.
base::SqlResult<uint64_t> rebuild_property_fts(base::Db& db) {
  return in_transaction(db, [&]() -> base::SqlResult<uint64_t> {
    TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
    for (const auto& table : tables) TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
    TARNEL_TRY(db.exec("DELETE FROM fts_node_property_positions"));
    return projection::insert_property_fts_rows(db, projection::kActiveNodesOfKindSql);
  });
}

base::SqlResult<uint64_t> rebuild_vec(base::Db& db, std::vector<std::string>& notes) {
  std::vector<std::string> kinds;
  {
    auto st = db.prepare("SELECT kind FROM projection_profiles WHERE facet = 'vec'");
    if (!st.ok()) {
      // A database without projection_profiles yields a note and 0 instead of an error.
      if (message_has(st.error(), "no such table: projection_profiles")) {
        notes.push_back("projection_profiles absent; vec rebuild skipped");
        return uint64_t{0};
      }
      return base::err(std::move(st).error());
    }
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st->step());
      if (!row) break;
      // All kinds are read before any transaction begins, so the SELECT is finished before the
      // deletes.
      kinds.push_back(st->column_text(0));
    }
  }
  if (kinds.empty()) {
    notes.push_back("no vec profiles registered; vec rebuild skipped");
    return uint64_t{0};
  }
  uint64_t removed = 0;
  for (const auto& kind : kinds) {
    const std::string table = schema::vec_kind_table_name(kind);
    const std::string quoted = base::quote_ident(table);
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    // A vector stays exactly when its chunk exists and the chunk's logical id has an active
    // version; the ids are collected before anything is deleted.
    auto deleted = run_counting(
        db, "DELETE FROM " + quoted + " WHERE chunk_id IN (\nSELECT v.chunk_id FROM " + quoted +
                " v\nWHERE NOT EXISTS (SELECT 1 FROM chunks c JOIN nodes n ON n.logical_id = "
                "c.node_logical_id AND n.superseded_at IS NULL WHERE c.id = v.chunk_id)\n)");
    if (!deleted.ok()) {
      const base::SqliteError& e = deleted.error();
      // "no such module: vec0" arises when the vector extension is not available on this
      // connection. Only this kind's transaction is rolled back, and the loop goes on to the next
      // kind.
      if (message_has(e, "no such table:") || message_has(e, "no such module: vec0")) {
        notes.push_back(table + " absent; vec rebuild for kind '" + kind + "' skipped");
        tx.rollback();
        continue;
      }
      return base::err(std::move(deleted).error());
    }
    TARNEL_TRY(tx.commit());
    // A kind's count is added only after its commit, so skipped kinds contribute nothing.
    removed += *deleted;
  }
  return removed;
}

EngineResult<ProjectionRepairReport> ProjectionService::rebuild_projections(
    ProjectionTarget target) const {
  log::info(kTarget, "projection rebuild started", {{"target", projection_target_name(target)}});
  const auto start = std::chrono::steady_clock::now();
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  ProjectionRepairReport report;
  // With target All both branches run and targets becomes [Fts, Vec]. rebuilt_rows then mixes rows
  // written with vector rows removed.
  if (target != ProjectionTarget::Vec) {
    TARNEL_ASSIGN_OR_RETURN(chunk_rows, rebuild_fts(db));
    TARNEL_ASSIGN_OR_RETURN(property_rows, rebuild_property_fts(db));
    report.targets.push_back(ProjectionTarget::Fts);
    report.rebuilt_rows += chunk_rows + property_rows;
  }
  if (target != ProjectionTarget::Fts) {
    TARNEL_ASSIGN_OR_RETURN(vec_rows, rebuild_vec(db, report.notes));
    report.targets.push_back(ProjectionTarget::Vec);
    report.rebuilt_rows += vec_rows;
  }
  log::info(kTarget, "projection rebuild completed",
            {{"target", projection_target_name(target)},
             {"rebuilt_rows", static_cast<unsigned long long>(report.rebuilt_rows)},
             {"duration_ms", static_cast<unsigned long long>(elapsed_ms(start))}});
  return report;
}

EngineResult<ProjectionRepairReport> ProjectionService::rebuild_missing_projections() const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // A chunk counts as missing only when fts_nodes has neither a row with its rowid nor a row with
  // its chunk id.
  TARNEL_ASSIGN_OR_RETURN(
      chunk_rows,
      run_counting(db, std::string(kInsertChunkFts) +
                           " WHERE NOT EXISTS (SELECT 1 FROM fts_nodes f WHERE f.rowid = c.rowid) "
                           "AND c.id NOT IN (SELECT chunk_id FROM fts_nodes WHERE chunk_id IS NOT "
                           "NULL)"));

  uint64_t property_rows = 0;
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  if (!schemas.empty()) {
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
    for (const auto& [kind, schema] : schemas) {
      // The kind's table must exist before the query below names it in its NOT EXISTS subqueries.
      TARNEL_TRY(projection::ensure_property_fts_table(db, kind, schema.paths));
      // The table name is spliced into SQL text, so it is quoted.
      const std::string table = base::quote_ident(schema::fts_kind_table_name(kind));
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
      bool recursive = false;
      for (const auto& p : schema.paths)
        recursive = recursive || p.mode == fts_extract::PathMode::Recursive;
      // Positions are repaired only for kinds with at least one Recursive path.
      if (!recursive) continue;
      const std::string table = base::quote_ident(schema::fts_kind_table_name(kind));
      // Only nodes that already have a row in the kind's table but no position rows of that kind
      // are taken. Nodes given a row in the loop above already got their positions from the same
      // insert, so they are skipped.
      TARNEL_ASSIGN_OR_RETURN(
          added, projection::insert_property_positions_selected(
                     db, positions, kind, schema,
                     "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                     "n.superseded_at IS NULL AND n.logical_id IN (SELECT node_logical_id FROM " +
                         table +
                         ") AND NOT EXISTS (SELECT 1 "
                         "FROM fts_node_property_positions p WHERE p.node_logical_id = "
                         "n.logical_id AND p.kind = ?1)"));
      // This counts nodes whose positions were added, not position rows.
      position_nodes += added;
    }
  }
  TARNEL_TRY(tx.commit());
  ProjectionRepairReport report;
  report.targets.push_back(ProjectionTarget::Fts);
  report.rebuilt_rows = chunk_rows + property_rows + position_nodes;
  return report;
}

EngineResult<ProjectionRepairReport> restore_vector_profiles_on(base::Db& db) {
  struct Profile {
    std::string profile, table;
    int64_t dimension;
  };
  std::vector<Profile> profiles;
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT profile, table_name, dimension FROM "
                                           "vector_profiles WHERE enabled = 1 ORDER BY profile"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      // All enabled profiles are read, ordered by name, before any table is touched.
      profiles.push_back({st.column_text(0), st.column_text(1), st.column_int(2)});
    }
  }
  for (const Profile& p : profiles) {
    // A negative dimension is rejected before the size_t cast, which would otherwise wrap it to a
    // huge value. Profiles processed earlier in the loop stay as they are.
    if (p.dimension < 0) {
      return base::err(
          EngineError::bridge("invalid vector profile dimension: " + std::to_string(p.dimension)));
    }
    auto ensured =
        schema::ensure_vector_profile(db, p.profile, p.table, static_cast<size_t>(p.dimension));
    if (!ensured.ok()) return base::err(EngineError::schema(std::move(ensured).error()));
  }
  ProjectionRepairReport report;
  report.targets.push_back(ProjectionTarget::Vec);
  // This counts every enabled profile passed to ensure_vector_profile.
  report.rebuilt_rows = profiles.size();
  return report;
}

EngineResult<ProjectionImpact> estimate_projection_impact(base::Db& db, std::string_view kind,
                                                          std::string_view facet) {
  uint64_t per_second = 0, bytes_per_row = 0;
  int64_t rows = 0;
  // Fixed per-facet rates. For 12,000 active fts nodes: 12,000 / 5,000 = 2 seconds, because
  // integer division rounds down, and 12,000 × 200 = 2,400,000 bytes. The vec facet ignores
  // `kind`: for 250 chunks, 250 / 100 = 2 seconds and 250 × 1,536 = 384,000 bytes.
  if (facet == "fts") {
    TARNEL_ASSIGN_OR_RETURN(count, count_active_nodes_of_kind(db, kind));
    rows = count;
    per_second = 5000;
    bytes_per_row = 200;
  } else if (facet == "vec") {
    TARNEL_ASSIGN_OR_RETURN(count, count_chunks(db));
    rows = count;
    per_second = 100;
    bytes_per_row = 1536;
  } else {
    return base::err(EngineError::bridge("unknown projection facet: " + query::quote_debug(facet)));
  }
  ProjectionImpact impact;
  // A negative count is treated as 0.
  impact.rows_to_rebuild = rows < 0 ? 0 : static_cast<uint64_t>(rows);
  impact.estimated_seconds = impact.rows_to_rebuild / per_second;
  impact.temp_db_size_bytes = impact.rows_to_rebuild * bytes_per_row;
  return impact;
}

}  // namespace tarnel::engine
