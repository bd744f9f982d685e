/*
 * Queries and changes a single logical id in the versioned graph tables. It counts versions and
 * chunks, reads the kind or properties of the active version, purges every row of an id, and
 * undoes a retire for a node and for the edges retired with it. The versions of a logical id are
 * the nodes rows that share it. The active version has superseded_at NULL; retiring a version sets
 * that column and reviving it clears it. Two helpers run one-parameter SQL, one returning a single
 * count and the other the number of rows changed.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"

namespace tarnel::engine {

namespace {

// The single count `sql` gives with ?1 bound to `text`.
base::SqlResult<int64_t> count_for(base::Db& db, std::string_view sql, std::string_view text) {
  // Each call prepares the statement fresh rather than taking it from the statement cache.
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind(text));
  TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
  // A missing row yields 0 rather than an error.
  return has_row ? st.column_int(0) : 0;
}

// Runs `sql` with ?1 bound to `text`; the number of rows it changed.
base::SqlResult<uint64_t> run_for(base::Db& db, std::string_view sql, std::string_view text) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind(text));
  TARNEL_TRY(st.run());
  // db.changes() reports the most recent statement on `db`, so it is read immediately after run().
  return static_cast<uint64_t>(db.changes());
}

}  // namespace

base::SqlResult<bool> has_active_version(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      n, count_for(db, "SELECT count(*) FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL",
                   logical_id));
  return n > 0;
}

// Counts every version of the id, active or retired.
base::SqlResult<int64_t> count_node_versions(base::Db& db, std::string_view logical_id) {
  return count_for(db, "SELECT count(*) FROM nodes WHERE logical_id = ?1", logical_id);
}

base::SqlResult<std::optional<std::string>> kind_of_logical_id(base::Db& db,
                                                               std::string_view logical_id) {
  // Takes any version's kind, with no ordering: LIMIT 1 takes whichever row SQLite yields first.
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT kind FROM nodes WHERE logical_id = ?1 LIMIT 1"));
  TARNEL_TRY(st.bind(logical_id));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  // A NULL kind returns an empty optional, the same as when no row exists.
  if (!found || st.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

// Deletes the edges that touch the id at either end, then its chunks, then every node version, and
// last its last-access row. Only the first three counts are reported; the metadata deletion's
// count is discarded.
base::SqlResult<GraphPurgeCounts> purge_graph_rows(base::Db& db, std::string_view logical_id) {
  GraphPurgeCounts counts;
  TARNEL_ASSIGN_OR_RETURN(
      edge_rows,
      run_for(db, "DELETE FROM edges WHERE source_logical_id = ?1 OR target_logical_id = ?1",
              logical_id));
  counts.edge_rows = edge_rows;
  TARNEL_ASSIGN_OR_RETURN(chunk_rows,
                          run_for(db, "DELETE FROM chunks WHERE node_logical_id = ?1", logical_id));
  counts.chunk_rows = chunk_rows;
  TARNEL_ASSIGN_OR_RETURN(node_rows,
                          run_for(db, "DELETE FROM nodes WHERE logical_id = ?1", logical_id));
  counts.node_rows = node_rows;
  TARNEL_TRY(run_for(db, "DELETE FROM node_access_metadata WHERE logical_id = ?1", logical_id));
  return counts;
}

base::SqlResult<std::optional<RetiredVersion>> reactivate_last_retired_version(
    base::Db& db, std::string_view logical_id) {
  // The most recently retired version; ties go to the newer creation, then the later row.
  TARNEL_ASSIGN_OR_RETURN(
      pick,
      db.prepare("SELECT row_id, kind FROM nodes WHERE logical_id = ?1 AND superseded_at IS "
                 "NOT NULL ORDER BY superseded_at DESC, created_at DESC, rowid DESC LIMIT 1"));
  TARNEL_TRY(pick.bind(logical_id));
  TARNEL_ASSIGN_OR_RETURN(found, pick.step());
  if (!found) return std::optional<RetiredVersion>();
  // Both columns are copied out of `pick` before the update runs on the same connection.
  RetiredVersion version{pick.column_text(0), pick.column_text(1)};
  // Revives only that row, by row_id; other versions of the id are left as they are. Example:
  // versions retired at 100 and 200 bring back the one retired at 200.
  TARNEL_TRY(
      run_for(db, "UPDATE nodes SET superseded_at = NULL WHERE row_id = ?1", version.row_id));
  return std::optional<RetiredVersion>(std::move(version));
}

base::SqlResult<int64_t> count_chunks_of_node(base::Db& db, std::string_view logical_id) {
  return count_for(db, "SELECT count(*) FROM chunks WHERE node_logical_id = ?1", logical_id);
}

base::SqlResult<std::optional<std::string>> active_node_properties(base::Db& db,
                                                                   std::string_view logical_id) {
  // Gives the properties of the active version, or an empty optional when there is none.
  TARNEL_ASSIGN_OR_RETURN(
      node, db.prepare("SELECT properties FROM nodes WHERE logical_id = ?1 AND superseded_at IS "
                       "NULL"));
  TARNEL_TRY(node.bind(logical_id));
  TARNEL_ASSIGN_OR_RETURN(has_node, node.step());
  if (!has_node) return std::optional<std::string>();
  return std::optional<std::string>(node.column_text(0));
}

// Brings back edges of `logical_id` that were retired by the given retire or later. For each
// candidate, the newest retired version is revived only when the edge's other end has an active
// node; otherwise the edge is returned as skipped, together with that other end.
EngineResult<std::pair<uint64_t, std::vector<SkippedEdge>>> restore_validated_edges(
    base::Db& db, std::string_view logical_id, const std::optional<std::string>& retire_source,
    int64_t retired_at, int64_t retire_rowid) {
  // Candidates are retired edges touching the id that have no active version and have an
  // edge_retire event from the same source. Both sources NULL counts as the same, because `= NULL`
  // never matches in SQL. The event must be at or after (?3, ?4), ordered by created_at and then
  // rowid. Example: with ?3=50 and ?4=5, an event at created_at 50 with rowid 7 qualifies, but one
  // with rowid 4 does not.
  TARNEL_ASSIGN_OR_RETURN(
      candidates,
      db.prepare(
          "SELECT DISTINCT e.logical_id FROM edges e JOIN provenance_events p ON p.subject = "
          "e.logical_id AND p.event_type = 'edge_retire' AND ( p.created_at > ?3 OR (p.created_at "
          "= ?3 AND p.rowid >= ?4) ) AND ((?2 IS NULL AND p.source_ref IS NULL) OR p.source_ref = "
          "?2) WHERE e.superseded_at IS NOT NULL AND (e.source_logical_id = ?1 OR "
          "e.target_logical_id = ?1) AND NOT EXISTS ( SELECT 1 FROM edges active WHERE "
          "active.logical_id = e.logical_id AND active.superseded_at IS NULL ) ORDER BY "
          "e.logical_id"));
  // Binds ?1 to ?4 in order: the id, the source, the time and the rowid.
  TARNEL_TRY(candidates.bind(logical_id, retire_source, retired_at, retire_rowid));
  std::vector<std::string> edge_ids;
  // All candidate ids are read before any update runs, so the candidates statement has finished
  // stepping when revive writes.
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, candidates.step());
    if (!has_row) break;
    edge_ids.push_back(candidates.column_text(0));
  }

  TARNEL_ASSIGN_OR_RETURN(
      newest, db.prepare("SELECT row_id, source_logical_id, target_logical_id FROM edges WHERE "
                         "logical_id = ?1 AND superseded_at IS NOT NULL ORDER BY superseded_at "
                         "DESC, created_at DESC, rowid DESC LIMIT 1"));
  TARNEL_ASSIGN_OR_RETURN(
      alive,
      db.prepare("SELECT 1 FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL LIMIT 1"));
  TARNEL_ASSIGN_OR_RETURN(revive,
                          db.prepare("UPDATE edges SET superseded_at = NULL WHERE row_id = ?1"));
  uint64_t restored = 0;
  std::vector<SkippedEdge> skipped;
  for (const std::string& edge_id : edge_ids) {
    // `newest` and `alive` are reset before each rebind, because the same prepared statements
    // serve every candidate.
    newest.reset();
    TARNEL_TRY(newest.bind_text(1, edge_id));
    TARNEL_ASSIGN_OR_RETURN(found, newest.step());
    // An edge with no retired version left is dropped without being reported.
    if (!found) continue;
    const std::string row_id = newest.column_text(0);
    const std::string source = newest.column_text(1);
    // The other end is the target when the id is the source, and the source otherwise. For a
    // self-loop this gives the id itself.
    std::string other_end = source == logical_id ? newest.column_text(2) : source;

    alive.reset();
    TARNEL_TRY(alive.bind_text(1, other_end));
    TARNEL_ASSIGN_OR_RETURN(other_alive, alive.step());
    if (other_alive) {
      TARNEL_TRY(revive.bind_text(1, row_id));
      TARNEL_TRY(revive.run());
      // Each revived row is counted through changes(), so an update that matched nothing adds 0.
      restored += static_cast<uint64_t>(db.changes());
    } else {
      skipped.push_back(SkippedEdge{edge_id, std::move(other_end)});
    }
  }
  return std::make_pair(restored, std::move(skipped));
}

}  // namespace tarnel::engine
