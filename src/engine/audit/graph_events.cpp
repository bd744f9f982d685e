#include <optional>
#include <string>

#include "engine/audit/audit.h"
#include "engine/runtime/ids.h"

namespace tarnel::engine {

namespace {

// Binds a new id, the subject and the source as ?1..?3 and runs the insert.
EngineStatus run_event(base::Stmt& event, const std::string& subject,
                       const std::optional<std::string>& source_ref) {
  TARNEL_TRY(event.bind_text(1, new_id()));
  TARNEL_TRY(event.bind_text(2, subject));
  TARNEL_TRY(event.bind_opt_text(3, source_ref));
  TARNEL_TRY(event.run());
  return {};
}

}  // namespace

EngineStatus record_node_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'node_retire', ?2, ?3)"));
  return run_event(event, logical_id, source_ref);
}

EngineStatus record_edge_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'edge_retire', ?2, ?3)"));
  return run_event(event, logical_id, source_ref);
}

EngineStatus record_last_access_touch(base::Db& db, const std::string& logical_id,
                                      const std::optional<std::string>& source_ref,
                                      const std::string& metadata_json) {
  TARNEL_ASSIGN_OR_RETURN(
      event,
      db.prepare_cached(
          "INSERT INTO provenance_events (id, event_type, subject, source_ref, metadata_json) "
          "VALUES (?1, 'node_last_accessed_touched', ?2, ?3, ?4)"));
  TARNEL_TRY(event.bind_text(4, metadata_json));
  return run_event(event, logical_id, source_ref);
}

}  // namespace tarnel::engine
