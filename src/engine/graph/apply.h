// The graph's write phase: the statements a write request runs on nodes, edges, chunks, runs,
// steps and actions inside the write transaction (engine/write.h), after its resolution
// (resolve.h). A retired or replaced node's projections live in other subsystems' tables; the
// transaction passes in what clears them, and each phase calls it at the point where those rows
// must go (before the node's live version is superseded, while its chunks still exist).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

// What a node's retire or replacement asks of the subsystems that project it.
struct NodeProjectionCleanup {
  // Clears the projections of the node `logical_id` that a retire removes; runs before its live
  // version is superseded.
  std::function<EngineStatus(base::Db& db, const std::string& logical_id)> retired;
  // Clears the projections of the version an upsert replaces; `kinds` are the tables' kinds to
  // clear (the inserted kind, then the stored live version's kind when it differs). Runs before
  // the node's chunks are deleted (chunk policy Replace) and its live version superseded.
  std::function<EngineStatus(base::Db& db, const NodeInsert& node,
                             const std::vector<std::string>& kinds)>
      replaced;
};

// Supersedes the live version of each retired node and records one "node_retire" audit row per
// retire (whether or not a live version existed: the request is the event), `cleanup.retired`
// running first for each. Fails with Sqlite or with the cleanup's error.
EngineStatus apply_node_retires(base::Db& db, const PreparedWrite& p,
                                const NodeProjectionCleanup& cleanup);

// Supersedes the live version of each retired edge and records one "edge_retire" audit row each.
EngineStatus apply_edge_retires(base::Db& db, const PreparedWrite& p);

// Inserts each node version. An upsert first runs `cleanup.replaced`, then (chunk policy Replace)
// deletes the node's chunks, then supersedes its live version.
EngineStatus apply_node_inserts(base::Db& db, const PreparedWrite& p,
                                const NodeProjectionCleanup& cleanup);

// Inserts each edge version, an upsert superseding the edge's live version first.
EngineStatus apply_edge_inserts(base::Db& db, const PreparedWrite& p);

// Inserts each chunk.
EngineStatus apply_chunk_inserts(base::Db& db, const PreparedWrite& p);

// Inserts the runs, then the steps, then the actions; an upsert naming `supersedes_id`
// supersedes that row first.
EngineStatus apply_runs_steps_actions(base::Db& db, const PreparedWrite& p);

}  // namespace tarnel::engine::writer
