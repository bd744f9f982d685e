#include "engine/write.h"

#include "engine/text/fts_table_shape.h"
#include "engine/vector/vector_rows.h"

#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/resolve.h"
#include "engine/operational/write_phase.h"
#include "engine/runtime/ids.h"
#include "engine/text/projection_rows.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine::writer {

namespace {

// Statements that more than one phase runs, each keyed by the node's or edge's logical id.
constexpr std::string_view kDeleteChunkFtsRows = schema::kDeleteChunkFtsRowsOfNode;
constexpr std::string_view kDeletePropertyPositions =
    "DELETE FROM fts_node_property_positions WHERE node_logical_id = ?1";
// A node's rows staged for a running rebuild, of any kind: the version they hold is gone.
constexpr std::string_view kDeleteStagedRows =
    "DELETE FROM fts_property_rebuild_staging WHERE node_logical_id = ?1";
constexpr std::string_view kSupersedeNode =
    "UPDATE nodes SET superseded_at = unixepoch() WHERE logical_id = ?1 AND superseded_at IS NULL";
constexpr std::string_view kSupersedeEdge =
    "UPDATE edges SET superseded_at = unixepoch() WHERE logical_id = ?1 AND superseded_at IS NULL";

// Runs a statement whose only parameter is the id.
base::SqlStatus run_for(base::Stmt& st, std::string_view id) {
  TARNEL_TRY(st.bind_text(1, id));
  return st.run();
}

// Removes the node's row from the kind's property FTS table, when that table exists.
base::SqlStatus delete_property_row(base::Db& db, const std::string& kind,
                                    const std::string& logical_id) {
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, projection::property_fts_table_exists(db, kind));
  if (!exists) return {};
  TARNEL_ASSIGN_OR_RETURN(del,
                          db.prepare_cached(schema::delete_property_fts_rows_of_node_sql(table)));
  return run_for(del, logical_id);
}

// Removes the vectors of the node's chunks from the kind's vec0 table; a kind without such a
// table (or a connection without the module) has none to remove.
base::SqlStatus delete_chunk_vectors(base::Db& db, const std::string& kind,
                                     const std::string& logical_id) {
  const std::string table = schema::vec_kind_table_name(kind);
  // Looked up first: a statement on a missing table would fail, and SQLite logs every failure
  // as an error although nothing is wrong.
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_virtual_table(table));
  if (!exists) return {};
  auto deleted = delete_node_vectors(db, table, logical_id);
  if (!deleted.ok() && !is_vec_table_absent(deleted.error()))
    return base::err(std::move(deleted).error());
  return {};
}

// Deletes the node's pending (not inflight, done or discarded) vector work. Found through its
// chunks: the index on state would read every pending item of the queue.
base::SqlStatus delete_pending_vector_work(base::Db& db, const std::string& logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      del, db.prepare_cached("DELETE FROM vector_projection_work INDEXED BY idx_vpw_chunk WHERE "
                             "state = 'pending' AND chunk_id IN (SELECT id FROM chunks WHERE "
                             "node_logical_id = ?1)"));
  return run_for(del, logical_id);
}

EngineStatus apply_node_retires(base::Db& db, const PreparedWrite& p) {
  if (p.node_retires.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(fts_delete, db.prepare_cached(kDeleteChunkFtsRows));
  TARNEL_ASSIGN_OR_RETURN(pos_delete, db.prepare_cached(kDeletePropertyPositions));
  TARNEL_ASSIGN_OR_RETURN(staging_delete, db.prepare_cached(kDeleteStagedRows));
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeNode));
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'node_retire', ?2, ?3)"));

  for (const NodeRetire& retire : p.node_retires) {
    const std::string& id = retire.logical_id;
    TARNEL_TRY(run_for(fts_delete, id));
    TARNEL_ASSIGN_OR_RETURN(kind, active_node_kind(db, id));
    if (kind) TARNEL_TRY(delete_property_row(db, *kind, id));
    TARNEL_TRY(run_for(pos_delete, id));
    TARNEL_TRY(run_for(staging_delete, id));
    TARNEL_TRY(delete_pending_vector_work(db, id));
    TARNEL_TRY(run_for(supersede, id));
    // Written for every retire, whether or not a live row existed: the request is the event.
    TARNEL_TRY(event.bind_text(1, new_id()));
    TARNEL_TRY(event.bind_text(2, id));
    TARNEL_TRY(event.bind_opt_text(3, retire.source_ref));
    TARNEL_TRY(event.run());
  }
  return {};
}

EngineStatus apply_edge_retires(base::Db& db, const PreparedWrite& p) {
  if (p.edge_retires.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeEdge));
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'edge_retire', ?2, ?3)"));
  for (const EdgeRetire& retire : p.edge_retires) {
    TARNEL_TRY(run_for(supersede, retire.logical_id));
    TARNEL_TRY(event.bind_text(1, new_id()));
    TARNEL_TRY(event.bind_text(2, retire.logical_id));
    TARNEL_TRY(event.bind_opt_text(3, retire.source_ref));
    TARNEL_TRY(event.run());
  }
  return {};
}

EngineStatus apply_node_inserts(base::Db& db, const PreparedWrite& p) {
  if (p.nodes.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(pos_delete, db.prepare_cached(kDeletePropertyPositions));
  TARNEL_ASSIGN_OR_RETURN(staging_delete, db.prepare_cached(kDeleteStagedRows));
  TARNEL_ASSIGN_OR_RETURN(fts_delete, db.prepare_cached(kDeleteChunkFtsRows));
  TARNEL_ASSIGN_OR_RETURN(chunks_delete,
                          db.prepare_cached("DELETE FROM chunks WHERE node_logical_id = ?1"));
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeNode));
  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare_cached(
          "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, source_ref, "
          "content_ref) VALUES (?1, ?2, ?3, ?4, unixepoch(), ?5, ?6)"));

  for (const NodeInsert& node : p.nodes) {
    const std::string& id = node.logical_id;
    if (node.upsert) {
      // The projections of the version being replaced live in its own kind's tables. When the
      // upsert changes the kind, clearing only the new kind's tables would leave the old text
      // and vectors findable under the old kind.
      std::vector<std::string> kinds{node.kind};
      TARNEL_ASSIGN_OR_RETURN(stored, active_node_kind(db, id));
      if (stored && *stored != node.kind) kinds.push_back(*stored);

      for (const std::string& kind : kinds) TARNEL_TRY(delete_property_row(db, kind, id));
      TARNEL_TRY(run_for(pos_delete, id));
      // A rebuild in progress must not swap in the replaced version's text (under the old kind
      // too); the new version is staged again after the inserts when its kind is rebuilding.
      TARNEL_TRY(run_for(staging_delete, id));
      if (node.chunk_policy == ChunkPolicy::Replace) {
        for (const std::string& kind : kinds) TARNEL_TRY(delete_chunk_vectors(db, kind, id));
        TARNEL_TRY(run_for(fts_delete, id));
        TARNEL_TRY(delete_pending_vector_work(db, id));
        TARNEL_TRY(run_for(chunks_delete, id));
      }
      TARNEL_TRY(run_for(supersede, id));
    }
    TARNEL_TRY(insert.bind_text(1, node.row_id));
    TARNEL_TRY(insert.bind_text(2, id));
    TARNEL_TRY(insert.bind_text(3, node.kind));
    TARNEL_TRY(insert.bind_text(4, node.properties));
    TARNEL_TRY(insert.bind_opt_text(5, node.source_ref));
    TARNEL_TRY(insert.bind_opt_text(6, node.content_ref));
    TARNEL_TRY(insert.run());
  }
  return {};
}

EngineStatus apply_edge_inserts(base::Db& db, const PreparedWrite& p) {
  if (p.edges.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeEdge));
  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare_cached(
          "INSERT INTO edges (row_id, logical_id, source_logical_id, target_logical_id, kind, "
          "properties, created_at, source_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, unixepoch(), ?7)"));
  for (const EdgeInsert& edge : p.edges) {
    if (edge.upsert) TARNEL_TRY(run_for(supersede, edge.logical_id));
    TARNEL_TRY(insert.bind_text(1, edge.row_id));
    TARNEL_TRY(insert.bind_text(2, edge.logical_id));
    TARNEL_TRY(insert.bind_text(3, edge.source_logical_id));
    TARNEL_TRY(insert.bind_text(4, edge.target_logical_id));
    TARNEL_TRY(insert.bind_text(5, edge.kind));
    TARNEL_TRY(insert.bind_text(6, edge.properties));
    TARNEL_TRY(insert.bind_opt_text(7, edge.source_ref));
    TARNEL_TRY(insert.run());
  }
  return {};
}

EngineStatus apply_chunk_inserts(base::Db& db, const PreparedWrite& p) {
  if (p.chunks.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(
      insert, db.prepare_cached(
                  "INSERT INTO chunks (id, node_logical_id, text_content, byte_start, byte_end, "
                  "created_at, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), ?6)"));
  for (const ChunkInsert& chunk : p.chunks) {
    TARNEL_TRY(insert.bind_text(1, chunk.id));
    TARNEL_TRY(insert.bind_text(2, chunk.node_logical_id));
    TARNEL_TRY(insert.bind_text(3, chunk.text_content));
    TARNEL_TRY(insert.bind_opt_int(4, chunk.byte_start));
    TARNEL_TRY(insert.bind_opt_int(5, chunk.byte_end));
    TARNEL_TRY(insert.bind_opt_text(6, chunk.content_hash));
    TARNEL_TRY(insert.run());
  }
  return {};
}

// Runs, steps and actions share one shape: an optional supersession of the row named by
// `supersedes_id` (not the item's own id), then the insert.
template <typename Item, typename BindInsert>
EngineStatus apply_records(base::Db& db, const std::vector<Item>& items,
                           std::string_view supersede_sql, std::string_view insert_sql,
                           BindInsert bind_insert) {
  if (items.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(supersede_sql));
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached(insert_sql));
  for (const Item& item : items) {
    if (item.upsert && item.supersedes_id) TARNEL_TRY(run_for(supersede, *item.supersedes_id));
    TARNEL_TRY(bind_insert(insert, item));
    TARNEL_TRY(insert.run());
  }
  return {};
}

EngineStatus apply_runs_steps_actions(base::Db& db, const PreparedWrite& p) {
  TARNEL_TRY(apply_records(
      db, p.runs,
      "UPDATE runs SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO runs (id, kind, status, properties, created_at, source_ref) VALUES (?1, ?2, ?3, "
      "?4, unixepoch(), ?5)",
      [](base::Stmt& st, const RunInsert& r) -> base::SqlStatus {
        TARNEL_TRY(st.bind_text(1, r.id));
        TARNEL_TRY(st.bind_text(2, r.kind));
        TARNEL_TRY(st.bind_text(3, r.status));
        TARNEL_TRY(st.bind_text(4, r.properties));
        return st.bind_opt_text(5, r.source_ref);
      }));
  TARNEL_TRY(apply_records(
      db, p.steps,
      "UPDATE steps SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO steps (id, run_id, kind, status, properties, created_at, source_ref) VALUES "
      "(?1, ?2, ?3, ?4, ?5, "
      "unixepoch(), ?6)",
      [](base::Stmt& st, const StepInsert& s) -> base::SqlStatus {
        TARNEL_TRY(st.bind_text(1, s.id));
        TARNEL_TRY(st.bind_text(2, s.run_id));
        TARNEL_TRY(st.bind_text(3, s.kind));
        TARNEL_TRY(st.bind_text(4, s.status));
        TARNEL_TRY(st.bind_text(5, s.properties));
        return st.bind_opt_text(6, s.source_ref);
      }));
  TARNEL_TRY(apply_records(
      db, p.actions,
      "UPDATE actions SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO actions (id, step_id, kind, status, properties, created_at, source_ref) VALUES "
      "(?1, ?2, ?3, ?4, "
      "?5, unixepoch(), ?6)",
      [](base::Stmt& st, const ActionInsert& a) -> base::SqlStatus {
        TARNEL_TRY(st.bind_text(1, a.id));
        TARNEL_TRY(st.bind_text(2, a.step_id));
        TARNEL_TRY(st.bind_text(3, a.kind));
        TARNEL_TRY(st.bind_text(4, a.status));
        TARNEL_TRY(st.bind_text(5, a.properties));
        return st.bind_opt_text(6, a.source_ref);
      }));
  return {};
}

EngineStatus apply_phases(base::Db& db, PreparedWrite& p) {
  TARNEL_TRY(apply_node_retires(db, p));
  TARNEL_TRY(apply_edge_retires(db, p));
  TARNEL_TRY(apply_node_inserts(db, p));
  TARNEL_TRY(apply_edge_inserts(db, p));
  TARNEL_TRY(apply_chunk_inserts(db, p));
  TARNEL_TRY(maybe_enqueue_vector_projection_work(db, p));
  TARNEL_TRY(apply_runs_steps_actions(db, p));
  TARNEL_TRY(apply_operational_writes(db, p));
  TARNEL_TRY(write_chunk_fts_rows(db, p));
  // The property rows resolved before the transaction used the schemas stored then; a schema
  // registered since (its transaction may have committed while this write waited for the lock)
  // would leave this write's rows in the old schema's text until the next rebuild. Resolving
  // again here uses the schemas this transaction sees.
  TARNEL_TRY(resolve_property_fts_rows(db, p));
  // Both the property rows and their staging copies store only each node's last version.
  TARNEL_ASSIGN_OR_RETURN(property_rows, effective_property_rows(db, p));
  TARNEL_TRY(write_property_fts_rows(db, p, property_rows));
  TARNEL_TRY(write_rebuild_staging_rows(db, p));
  TARNEL_TRY(write_explicit_vectors(db, p));
  return {};
}

}  // namespace

EngineResult<WriteReceipt> apply_write(base::Db& db, PreparedWrite& prepared,
                                       const WriteLockWait& wait) {
  {
    // Rolls back on any early return, and after a failed COMMIT.
    TARNEL_ASSIGN_OR_RETURN(tx, TurnTransaction::begin(db, wait));
    TARNEL_TRY(apply_phases(db, prepared));
    TARNEL_TRY(tx.commit());
  }

  WriteReceipt receipt;
  receipt.label = prepared.label;
  receipt.optional_backfill_count = prepared.optional_backfills.size();
  receipt.provenance_warnings = provenance_warnings(prepared);
  receipt.warnings = receipt.provenance_warnings;
  receipt.warnings.insert(receipt.warnings.end(), prepared.operational_warnings.begin(),
                          prepared.operational_warnings.end());
  return receipt;
}

}  // namespace tarnel::engine::writer
