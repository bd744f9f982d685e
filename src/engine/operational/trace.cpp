/*
 * Builds the trace report of one registered collection with two SELECTs: mutations in
 * mutation_order, and current rows by updated_at, then record_key. Every result row is copied into
 * the report. An optional record key narrows both queries the same way, and the counts are taken
 * from the collected lists.
 */
#include "engine/operational/trace.h"

#include <utility>

#include "engine/operational/collection_kind.h"
#include "engine/operational/registry.h"

namespace tarnel::engine {

// Columns are read from index 0 in field order. Any query using this function must select
// collection_name, record_key, payload_json, updated_at and last_mutation_id in that order, as the
// operational_current query below does.
base::SqlResult<OperationalCurrentRow> map_operational_current_row(const base::Stmt& stmt) {
  OperationalCurrentRow row;
  TARNEL_TRY(stmt.read_columns(0, row.collection_name, row.record_key, row.payload_json,
                               row.updated_at, row.last_mutation_id));
  return row;
}

EngineResult<OperationalTraceReport> trace_operational_collection(
    const AdminContext& context, std::string_view collection_name,
    const std::optional<std::string>& record_key) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, collection_name));
  if (!record) return base::err(operational_collection_not_registered(collection_name));
  // The same suffix narrows both queries. ?2 is bound only when a key is given, so without one
  // each statement has a single parameter.
  const std::string key_test = record_key ? " AND record_key = ?2" : "";
  OperationalTraceReport report;
  report.collection_name = std::string(collection_name);
  report.record_key = record_key;
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT id, collection_name, record_key, op_kind, payload_json, source_ref, "
                       "created_at FROM operational_mutations WHERE collection_name = ?1" +
                       key_test + " ORDER BY mutation_order"));
    TARNEL_TRY(st.bind_text(1, collection_name));
    if (record_key) TARNEL_TRY(st.bind_text(2, *record_key));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(more, st.step());
      if (!more) break;
      TARNEL_ASSIGN_OR_RETURN(row, map_operational_mutation_row(st));
      report.mutations.push_back(std::move(row));
    }
  }
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT collection_name, record_key, payload_json, updated_at, "
                       "last_mutation_id FROM operational_current WHERE collection_name = ?1" +
                       key_test + " ORDER BY updated_at, record_key"));
    TARNEL_TRY(st.bind_text(1, collection_name));
    if (record_key) TARNEL_TRY(st.bind_text(2, *record_key));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(more, st.step());
      if (!more) break;
      TARNEL_ASSIGN_OR_RETURN(row, map_operational_current_row(st));
      report.current_rows.push_back(std::move(row));
    }
  }
  // The counts are the sizes of the lists, so they always match them.
  report.mutation_count = report.mutations.size();
  report.current_count = report.current_rows.size();
  return report;
}

}  // namespace tarnel::engine
