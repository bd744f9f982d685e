#include "engine/operational/mutation_row.h"

#include <utility>

namespace tarnel::engine {

base::SqlResult<OperationalMutationRow> map_operational_mutation_row(const base::Stmt& stmt) {
  OperationalMutationRow row;
  TARNEL_ASSIGN_OR_RETURN(id, stmt.read_text(0));
  TARNEL_ASSIGN_OR_RETURN(collection_name, stmt.read_text(1));
  TARNEL_ASSIGN_OR_RETURN(record_key, stmt.read_text(2));
  TARNEL_ASSIGN_OR_RETURN(op_kind, stmt.read_text(3));
  TARNEL_ASSIGN_OR_RETURN(payload_json, stmt.read_text(4));
  TARNEL_ASSIGN_OR_RETURN(source_ref, stmt.read_opt_text(5));
  TARNEL_ASSIGN_OR_RETURN(created_at, stmt.read_int(6));
  row.id = std::move(id);
  row.collection_name = std::move(collection_name);
  row.record_key = std::move(record_key);
  row.op_kind = std::move(op_kind);
  row.payload_json = std::move(payload_json);
  row.source_ref = std::move(source_ref);
  row.created_at = created_at;
  return row;
}

}  // namespace tarnel::engine
