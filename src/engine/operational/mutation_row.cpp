/*
 * Fills one OperationalMutationRow from columns 0 to 6 in kOperationalMutationColumns order; the
 * first column that cannot be read is returned as the failure.
 */
#include "engine/operational/mutation_row.h"

namespace tarnel::engine {

base::SqlResult<OperationalMutationRow> map_operational_mutation_row(const base::Stmt& stmt) {
  OperationalMutationRow row;
  TARNEL_TRY(stmt.read_columns(0, row.id, row.collection_name, row.record_key, row.op_kind,
                               row.payload_json, row.source_ref, row.created_at));
  return row;
}

}  // namespace tarnel::engine
