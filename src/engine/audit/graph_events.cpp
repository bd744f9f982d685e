/*
 * Writes the graph's audit rows, one INSERT each, through cached prepared statements. The event
 * type is fixed in each statement's text, with a fresh new_id() as the row id, the logical id as
 * subject and the caller's source_ref. Only the last-access touch also stores a metadata text.
 */
#include <optional>
#include <string>

#include "engine/audit/audit.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

EngineStatus record_node_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'node_retire', ?2, ?3)"));
  // A new id is drawn on every call, so retiring the same logical id twice leaves two rows.
  TARNEL_TRY(event.bind(new_id(), logical_id, source_ref));
  TARNEL_TRY(event.run());
  return {};
}

EngineStatus record_edge_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached(
                 "INSERT INTO provenance_events (id, event_type, subject, source_ref) VALUES (?1, "
                 "'edge_retire', ?2, ?3)"));
  TARNEL_TRY(event.bind(new_id(), logical_id, source_ref));
  TARNEL_TRY(event.run());
  return {};
}

EngineStatus record_last_access_touch(base::Db& db, const std::string& logical_id,
                                      const std::optional<std::string>& source_ref,
                                      const std::string& metadata_json) {
  TARNEL_ASSIGN_OR_RETURN(
      event,
      db.prepare_cached(
          "INSERT INTO provenance_events (id, event_type, subject, source_ref, metadata_json) "
          "VALUES (?1, 'node_last_accessed_touched', ?2, ?3, ?4)"));
  // metadata_json is bound as given; nothing here formats or checks it.
  TARNEL_TRY(event.bind(new_id(), logical_id, source_ref, metadata_json));
  TARNEL_TRY(event.run());
  return {};
}

}  // namespace tarnel::engine
