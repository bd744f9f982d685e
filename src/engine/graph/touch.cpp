#include "engine/graph/touch.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "engine/audit/audit.h"

namespace tarnel::engine::writer {

// Each handler runs its work inside a base::Transaction: a failure of the work or of the COMMIT
// rolls back (only when a transaction is open; the ROLLBACK's own failure is ignored, since the
// original error is what the caller needs).

namespace {

EngineStatus touch_in_transaction(base::Db& db, const std::vector<std::string>& ids,
                                  const LastAccessTouchRequest& request) {
  {
    TARNEL_ASSIGN_OR_RETURN(
        active, db.prepare_cached(
                    "SELECT 1 FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL LIMIT 1"));
    for (const std::string& id : ids) {
      TARNEL_TRY(active.bind_text(1, id));
      TARNEL_ASSIGN_OR_RETURN(found, active.step());
      active.reset();
      if (!found)
        return base::err(EngineError::invalid_write(
            "touch_last_accessed requires an active node for logical_id '" + id + "'"));
    }
  }
  TARNEL_ASSIGN_OR_RETURN(
      upsert,
      db.prepare_cached(
          "INSERT INTO node_access_metadata (logical_id, last_accessed_at, updated_at) VALUES "
          "(?1, ?2, ?2) ON CONFLICT(logical_id) DO UPDATE SET last_accessed_at = "
          "excluded.last_accessed_at, updated_at = excluded.updated_at"));
  const std::string metadata = "{\"touched_at\":" + std::to_string(request.touched_at) + "}";
  for (const std::string& id : ids) {
    TARNEL_TRY(upsert.bind(id, request.touched_at));
    TARNEL_TRY(upsert.run());
    TARNEL_TRY(record_last_access_touch(db, id, request.source_ref, metadata));
  }
  return {};
}

}  // namespace

EngineResult<LastAccessTouchReport> handle_touch_last_accessed(
    base::Db& db, const LastAccessTouchRequest& request, const WriteLockWait& wait) {
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : request.logical_ids)
      if (seen.insert(id).second) ids.push_back(id);
  }
  TARNEL_ASSIGN_OR_RETURN(tx, TurnTransaction::begin(db, wait));
  TARNEL_TRY(touch_in_transaction(db, ids, request));
  TARNEL_TRY(tx.commit());
  return LastAccessTouchReport{ids.size(), request.touched_at};
}

}  // namespace tarnel::engine::writer
