/*
 * Runs the graph's write statements for one prepared write on the caller's connection, one
 * function per part of the request. Each function skips its work when its list is empty, prepares
 * its cached statements once and loops over the items, returning the first failing statement's or
 * callback's error at once, so later items of that list are not written. Supersession is an UPDATE
 * that stamps superseded_at on the live row of a logical id, and an insert then adds the new
 * version with created_at from the database clock. The node functions call the passed cleanup
 * callbacks while the node's live version is still unsuperseded.
 */
#include "engine/graph/apply.h"

#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/audit.h"
#include "engine/graph/graph.h"

namespace tarnel::engine::writer {

namespace {

// The superseded_at IS NULL filter stamps only the live version; versions already superseded keep
// their own time, and an id with no live row matches nothing.
constexpr std::string_view kSupersedeNode =
    "UPDATE nodes SET superseded_at = unixepoch() WHERE logical_id = ?1 AND superseded_at IS NULL";
constexpr std::string_view kSupersedeEdge =
    "UPDATE edges SET superseded_at = unixepoch() WHERE logical_id = ?1 AND superseded_at IS NULL";

// Runs a statement whose only parameter is the id.
base::SqlStatus run_for(base::Stmt& st, std::string_view id) {
  TARNEL_TRY(st.bind(id));
  return st.run();
}

// Runs, steps and actions share one shape: an optional supersession of the row named by
// `supersedes_id` (not the item's own id), then the insert.
template <typename Item, typename BindInsert>
EngineStatus apply_records(base::Db& db, const std::vector<Item>& items,
                           std::string_view supersede_sql, std::string_view insert_sql,
                           BindInsert bind_insert) {
  // Returning before prepare_cached means a request without items of this type compiles none of
  // these statements.
  if (items.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(supersede_sql));
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached(insert_sql));
  for (const Item& item : items) {
    // Both conditions must hold: an upsert without supersedes_id only inserts, and a supersedes_id
    // on a non-upsert is ignored. For example, a run with id "r2", upsert set and supersedes_id
    // "r1" stamps r1's live row, then inserts r2.
    if (item.upsert && item.supersedes_id) TARNEL_TRY(run_for(supersede, *item.supersedes_id));
    TARNEL_TRY(bind_insert(insert, item));
    TARNEL_TRY(insert.run());
  }
  return {};
}

}  // namespace

EngineStatus apply_node_retires(base::Db& db, const PreparedWrite& p,
                                const NodeProjectionCleanup& cleanup) {
  if (p.node_retires.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeNode));
  for (const NodeRetire& retire : p.node_retires) {
    const std::string& id = retire.logical_id;
    // A failing cleanup returns before this node is superseded or audited; retires earlier in the
    // list have already been applied.
    TARNEL_TRY(cleanup.retired(db, id));
    TARNEL_TRY(run_for(supersede, id));
    // Written for every retire, whether or not a live row existed: the request is the event.
    TARNEL_TRY(record_node_retire(db, id, retire.source_ref));
  }
  return {};
}

// Edges have no projections, so unlike node retires there is no cleanup step; the audit row is
// still written for each retire.
EngineStatus apply_edge_retires(base::Db& db, const PreparedWrite& p) {
  if (p.edge_retires.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(supersede, db.prepare_cached(kSupersedeEdge));
  for (const EdgeRetire& retire : p.edge_retires) {
    TARNEL_TRY(run_for(supersede, retire.logical_id));
    TARNEL_TRY(record_edge_retire(db, retire.logical_id, retire.source_ref));
  }
  return {};
}

EngineStatus apply_node_inserts(base::Db& db, const PreparedWrite& p,
                                const NodeProjectionCleanup& cleanup) {
  if (p.nodes.empty()) return {};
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
      // Read before the supersede below, since afterwards the node has no live version and this
      // would return nullopt. Node "a" stored as "doc" and upserted as "note" gives kinds {"note",
      // "doc"}; the same kind gives {"doc"} alone, and a first-time id gives just the new kind.
      TARNEL_ASSIGN_OR_RETURN(stored, active_node_kind(db, id));
      if (stored && *stored != node.kind) kinds.push_back(*stored);
      // Before the chunks go: the cleanup finds the node's queued vector work through them.
      TARNEL_TRY(cleanup.replaced(db, node, kinds));
      // Chunks are keyed by node_logical_id, not row_id, so with any other policy the existing
      // chunks stay and belong to the new version too.
      if (node.chunk_policy == ChunkPolicy::Replace) TARNEL_TRY(run_for(chunks_delete, id));
      TARNEL_TRY(run_for(supersede, id));
    }
    // A non-upsert insert skips every step above and supersedes nothing.
    TARNEL_TRY(insert.bind(node.row_id, id, node.kind, node.properties, node.source_ref,
                           node.content_ref));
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
    // An edge upsert supersedes by the edge's own logical_id, with no projection cleanup.
    if (edge.upsert) TARNEL_TRY(run_for(supersede, edge.logical_id));
    TARNEL_TRY(insert.bind(edge.row_id, edge.logical_id, edge.source_logical_id,
                           edge.target_logical_id, edge.kind, edge.properties, edge.source_ref));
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
  // Chunks are inserted as given, with created_at taken from the database clock.
  for (const ChunkInsert& chunk : p.chunks) {
    TARNEL_TRY(insert.bind(chunk.id, chunk.node_logical_id, chunk.text_content, chunk.byte_start,
                           chunk.byte_end, chunk.content_hash));
    TARNEL_TRY(insert.run());
  }
  return {};
}

EngineStatus apply_runs_steps_actions(base::Db& db, const PreparedWrite& p) {
  // Runs, then steps, then actions: a failure in one group returns before the later groups are
  // written.
  TARNEL_TRY(apply_records(
      db, p.runs,
      "UPDATE runs SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO runs (id, kind, status, properties, created_at, source_ref) VALUES (?1, ?2, ?3, "
      "?4, unixepoch(), ?5)",
      [](base::Stmt& st, const RunInsert& r) -> base::SqlStatus {
        return st.bind(r.id, r.kind, r.status, r.properties, r.source_ref);
      }));
  TARNEL_TRY(apply_records(
      db, p.steps,
      "UPDATE steps SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO steps (id, run_id, kind, status, properties, created_at, source_ref) VALUES "
      "(?1, ?2, ?3, ?4, ?5, "
      "unixepoch(), ?6)",
      [](base::Stmt& st, const StepInsert& s) -> base::SqlStatus {
        return st.bind(s.id, s.run_id, s.kind, s.status, s.properties, s.source_ref);
      }));
  TARNEL_TRY(apply_records(
      db, p.actions,
      "UPDATE actions SET superseded_at = unixepoch() WHERE id = ?1 AND superseded_at IS NULL",
      "INSERT INTO actions (id, step_id, kind, status, properties, created_at, source_ref) VALUES "
      "(?1, ?2, ?3, ?4, "
      "?5, unixepoch(), ?6)",
      [](base::Stmt& st, const ActionInsert& a) -> base::SqlStatus {
        return st.bind(a.id, a.step_id, a.kind, a.status, a.properties, a.source_ref);
      }));
  return {};
}

}  // namespace tarnel::engine::writer
