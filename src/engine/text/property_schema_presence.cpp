// Whether a kind has a registered property schema, for readers outside the full-text subsystem
// that must refuse work the kind's property projection would serve (a grouped read's fused
// filters).
#include <string_view>

#include "engine/text/text.h"

namespace tarnel::engine {

base::SqlResult<bool> kind_has_property_schema(base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(
      registered, db.prepare("SELECT COUNT(*) > 0 FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(registered.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(has_count, registered.step());
  return has_count && registered.column_int(0) != 0;
}

}  // namespace tarnel::engine
