#include "engine/audit/audit.h"

#include <string_view>

#include "engine/runtime/ids.h"

namespace tarnel::engine {

EngineStatus record_vector_regeneration_event(base::Db& db, std::string_view event_type,
                                              std::string_view subject,
                                              std::string_view metadata_json) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO provenance_events (id, event_type, subject, metadata_json) "
                     "VALUES (?1, ?2, ?3, ?4)"));
  TARNEL_TRY(st.bind(new_id(), event_type, subject, metadata_json));
  TARNEL_TRY(st.run());
  return {};
}

}  // namespace tarnel::engine
