#include "engine/write.h"

#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine::writer {

namespace {

// What a retired or replaced node leaves in the text and vector tables, removed in the graph's
// phase before its live version is superseded.
const NodeProjectionCleanup kNodeProjectionCleanup{
    .retired = [](base::Db& db, const std::string& id) -> EngineStatus {
      TARNEL_TRY(delete_chunk_fts_rows_of_node(db, id));
      TARNEL_ASSIGN_OR_RETURN(kind, active_node_kind(db, id));
      if (kind) TARNEL_TRY(delete_property_fts_row_of_node(db, *kind, id));
      TARNEL_TRY(delete_property_positions_of_node(db, id));
      TARNEL_TRY(delete_staged_rows_of_node(db, id));
      TARNEL_TRY(delete_pending_vector_work_of_node(db, id));
      return {};
    },
    .replaced = [](base::Db& db, const NodeInsert& node,
                   const std::vector<std::string>& kinds) -> EngineStatus {
      const std::string& id = node.logical_id;
      for (const std::string& kind : kinds)
        TARNEL_TRY(delete_property_fts_row_of_node(db, kind, id));
      TARNEL_TRY(delete_property_positions_of_node(db, id));
      // A rebuild in progress must not swap in the replaced version's text (under the old kind
      // too); the new version is staged again after the inserts when its kind is rebuilding.
      TARNEL_TRY(delete_staged_rows_of_node(db, id));
      if (node.chunk_policy == ChunkPolicy::Replace) {
        for (const std::string& kind : kinds)
          TARNEL_TRY(delete_chunk_vectors_of_node(db, kind, id));
        TARNEL_TRY(delete_chunk_fts_rows_of_node(db, id));
        TARNEL_TRY(delete_pending_vector_work_of_node(db, id));
      }
      return {};
    },
};

EngineStatus apply_phases(base::Db& db, PreparedWrite& p) {
  TARNEL_TRY(apply_node_retires(db, p, kNodeProjectionCleanup));
  TARNEL_TRY(apply_edge_retires(db, p));
  TARNEL_TRY(apply_node_inserts(db, p, kNodeProjectionCleanup));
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

EngineStatus resolve_write(base::Db& db, PreparedWrite& write) {
  // What is read before the write's own transaction: after a kind is registered the first
  // statement reads the whole schema anew, while more kinds may be registered meanwhile.
  TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin_read(db));
  TARNEL_TRY(check_properties_json(db, write));
  TARNEL_TRY(check_retire_conflicts(write));
  TARNEL_TRY(resolve_chunk_fts_rows(db, write));
  TARNEL_TRY(resolve_property_fts_rows(db, write));
  TARNEL_TRY(resolve_operational_writes(db, write));
  TARNEL_TRY(snapshot.commit());
  return {};
}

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
