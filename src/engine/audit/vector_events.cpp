/*
 * Records a vector regeneration event by forwarding to persist_provenance_event_text, so the
 * metadata text is stored unchanged. The id that call returns is dropped.
 */
#include "engine/audit/audit.h"

#include <string_view>

namespace tarnel::engine {

EngineStatus record_vector_regeneration_event(base::Db& db, std::string_view event_type,
                                              std::string_view subject,
                                              std::string_view metadata_json) {
  TARNEL_TRY(persist_provenance_event_text(db, event_type, subject, metadata_json));
  return {};
}

}  // namespace tarnel::engine
