#include "engine/operational/mutation_row.h"

#include "engine/graph/read_exec.h"

namespace tarnel::engine {

base::SqlResult<OperationalMutationRow> map_operational_mutation_row(const base::Stmt& stmt) {
  OperationalMutationRow row;
  TARNEL_ASSIGN_OR_RETURN(id, read_text_column(stmt, 0));
  TARNEL_ASSIGN_OR_RETURN(collection_name, read_text_column(stmt, 1));
  TARNEL_ASSIGN_OR_RETURN(record_key, read_text_column(stmt, 2));
  TARNEL_ASSIGN_OR_RETURN(op_kind, read_text_column(stmt, 3));
  TARNEL_ASSIGN_OR_RETURN(payload_json, read_text_column(stmt, 4));
  TARNEL_ASSIGN_OR_RETURN(source_ref, read_opt_text_column(stmt, 5));
  TARNEL_ASSIGN_OR_RETURN(created_at, read_int_column(stmt, 6));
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
