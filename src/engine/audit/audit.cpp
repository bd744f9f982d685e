#include "engine/audit/audit.h"

#include "engine/runtime/ids.h"
#include "json/writer.h"

namespace tarnel::engine {

std::string audit_metadata_text(const std::optional<json::Value>& metadata) {
  std::string out;
  if (!metadata) return out;
  json::Writer w(out);
  w.value(*metadata);  // the writer puts object keys in byte order
  return out;
}

EngineResult<std::string> persist_provenance_event_with_id(
    base::Db& db, std::string_view event_type, std::string_view subject,
    const std::optional<json::Value>& metadata) {
  // Prepared per call: audit rows are rare, and admin connections live for one operation.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO provenance_events (id, event_type, subject, metadata_json) "
                     "VALUES (?1, ?2, ?3, ?4)"));
  std::string id = new_id();
  TARNEL_TRY(st.bind(id, event_type, subject, audit_metadata_text(metadata)));
  TARNEL_TRY(st.run());
  return id;
}

EngineStatus persist_simple_provenance_event(base::Db& db, std::string_view event_type,
                                             std::string_view subject,
                                             const std::optional<json::Value>& metadata) {
  TARNEL_TRY(persist_provenance_event_with_id(db, event_type, subject, metadata));
  return {};
}

}  // namespace tarnel::engine
