/*
 * Writes and reads rows of provenance_events, the audit log. audit_metadata_text serializes
 * metadata to JSON text and stores absent metadata as empty text. The insert helpers all go
 * through persist_provenance_event_text, which creates the row id and returns it. Other helpers
 * rewrite an event's metadata, record a source excision, and find the latest node_retire event for
 * a logical id.
 */
#include "engine/audit/audit.h"

#include "engine/runtime/runtime.h"
#include "json/writer.h"

namespace tarnel::engine {

std::string audit_metadata_text(const std::optional<json::Value>& metadata) {
  std::string out;
  // Absent metadata gives empty text, not the JSON literal null.
  if (!metadata) return out;
  json::Writer w(out);
  w.value(*metadata);  // the writer puts object keys in byte order
  return out;
}

EngineResult<std::string> persist_provenance_event_text(base::Db& db, std::string_view event_type,
                                                        std::string_view subject,
                                                        std::string_view metadata_json) {
  // Prepared per call: audit rows are rare, and admin connections live for one operation.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO provenance_events (id, event_type, subject, metadata_json) "
                     "VALUES (?1, ?2, ?3, ?4)"));
  // Each event gets a new id, which goes back to the caller so it can later update the metadata.
  std::string id = new_id();
  TARNEL_TRY(st.bind(id, event_type, subject, metadata_json));
  TARNEL_TRY(st.run());
  return id;
}

EngineResult<std::string> persist_provenance_event_with_id(
    base::Db& db, std::string_view event_type, std::string_view subject,
    const std::optional<json::Value>& metadata) {
  // The metadata is serialized before the insert, so what is stored is the same text
  // update_provenance_event_metadata would write for it.
  return persist_provenance_event_text(db, event_type, subject, audit_metadata_text(metadata));
}

EngineStatus persist_simple_provenance_event(base::Db& db, std::string_view event_type,
                                             std::string_view subject,
                                             const std::optional<json::Value>& metadata) {
  // The new event's id is dropped; callers that need it use persist_provenance_event_with_id.
  TARNEL_TRY(persist_provenance_event_with_id(db, event_type, subject, metadata));
  return {};
}

EngineStatus update_provenance_event_metadata(base::Db& db, std::string_view event_id,
                                              const std::optional<json::Value>& metadata) {
  TARNEL_ASSIGN_OR_RETURN(
      event, db.prepare_cached("UPDATE provenance_events SET metadata_json = ?1 WHERE id = ?2"));
  // An id that matches no row updates nothing. Absent metadata overwrites the stored text with
  // empty text.
  TARNEL_TRY(event.bind(audit_metadata_text(metadata), event_id));
  TARNEL_TRY(event.run());
  return {};
}

EngineStatus record_source_excision(base::Db& db, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      audit, db.prepare("INSERT INTO provenance_events (id, event_type, subject, source_ref) "
                        "VALUES (?1, 'excise_source', ?2, ?2)"));
  // The source_ref is bound once but used as both subject and source_ref through ?2.
  TARNEL_TRY(audit.bind(new_id(), source_ref));
  TARNEL_TRY(audit.run());
  return {};
}

base::SqlResult<std::optional<RetireEvent>> last_node_retire(base::Db& db,
                                                             std::string_view logical_id) {
  // If several retires share a created_at, the higher rowid, inserted later, breaks the tie.
  TARNEL_ASSIGN_OR_RETURN(
      st,
      db.prepare("SELECT rowid, source_ref, created_at FROM provenance_events WHERE event_type "
                 "= 'node_retire' AND subject = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  TARNEL_TRY(st.bind(logical_id));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  // A node with no retire event gives an empty optional, not an error.
  if (!found) return std::optional<RetireEvent>();
  return std::optional<RetireEvent>(
      RetireEvent{st.column_int(0), st.column_opt_text(1), st.column_int(2)});
}

}  // namespace tarnel::engine
