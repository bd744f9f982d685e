// The graph tables' part of the integrity and semantic checks: counts of rows that point at what
// is not there. Read-only, on the caller's connection inside its read transaction.

#include "engine/graph/graph.h"

namespace tarnel::engine {
namespace {

// Each entry pairs a GraphRowCounts field with a single count(*) query, and query_counts fills
// that field from the result. A chunk counts as orphaned only when no node row of any version
// carries its logical id. A node counts for null_source_ref_nodes only while it is live. A step
// counts when its run is missing, and an action when its step is missing.
constexpr base::CountInto<GraphRowCounts> kRowCounts[] = {
    {&GraphRowCounts::orphaned_chunks,
     "SELECT count(*) FROM chunks c WHERE c.node_logical_id NOT IN (SELECT logical_id FROM "
     "nodes)"},
    {&GraphRowCounts::null_source_ref_nodes,
     "SELECT count(*) FROM nodes WHERE source_ref IS NULL AND superseded_at IS NULL"},
    {&GraphRowCounts::broken_step_fk,
     "SELECT count(*) FROM steps s WHERE NOT EXISTS (SELECT 1 FROM runs r WHERE r.id = s.run_id)"},
    {&GraphRowCounts::broken_action_fk,
     "SELECT count(*) FROM actions a WHERE NOT EXISTS (SELECT 1 FROM steps s WHERE s.id = "
     "a.step_id)"},
};

// These counts look at supersession. A dangling edge is a live edge whose source or target has no
// live version. An orphaned chain is a logical id whose versions are all superseded.
constexpr base::CountInto<GraphHistoryCounts> kHistoryCounts[] = {
    {&GraphHistoryCounts::dangling_edges,
     "SELECT count(*) FROM edges e WHERE e.superseded_at IS NULL AND (NOT EXISTS (SELECT 1 FROM "
     "nodes n WHERE n.logical_id = e.source_logical_id AND n.superseded_at IS NULL) OR NOT EXISTS "
     "(SELECT 1 FROM nodes n WHERE n.logical_id = e.target_logical_id AND n.superseded_at IS "
     "NULL))"},
    {&GraphHistoryCounts::orphaned_supersession_chains,
     "SELECT count(*) FROM (SELECT logical_id FROM nodes GROUP BY logical_id HAVING count(*) > 0 "
     "AND sum(CASE WHEN superseded_at IS NULL THEN 1 ELSE 0 END) = 0)"},
};

}  // namespace

// Each logical id with two or more live rows counts once: two live rows for id x give 1, not 2.
base::SqlResult<uint64_t> count_duplicate_active_logical_ids(base::Db& db) {
  return db.query_count(
      "SELECT count(*) FROM (SELECT logical_id FROM nodes WHERE superseded_at "
      "IS NULL GROUP BY logical_id HAVING count(*) > 1)");
}

base::SqlResult<GraphRowCounts> count_graph_row_issues(base::Db& db) {
  return base::query_counts(db, kRowCounts);
}

base::SqlResult<GraphHistoryCounts> count_graph_history_issues(base::Db& db) {
  return base::query_counts(db, kHistoryCounts);
}

// A metadata row counts only when no node row of any version, live or superseded, has its logical
// id.
base::SqlResult<uint64_t> count_orphaned_access_metadata_rows(base::Db& db) {
  return db.query_count(
      "SELECT count(*) FROM node_access_metadata am WHERE am.logical_id NOT IN (SELECT "
      "logical_id FROM nodes)");
}

}  // namespace tarnel::engine
