#include "binding/admin_records.h"

#include <utility>

namespace tarnel::binding {

FfiTraceReport to_ffi_trace_report(engine::TraceReport&& report) {
  FfiTraceReport out;
  out.source_ref = std::move(report.source_ref);
  out.node_rows = report.node_rows;
  out.edge_rows = report.edge_rows;
  out.action_rows = report.action_rows;
  out.operational_mutation_rows = report.operational_mutation_rows;
  out.node_logical_ids = std::move(report.node_logical_ids);
  out.action_ids = std::move(report.action_ids);
  out.operational_mutation_ids = std::move(report.operational_mutation_ids);
  return out;
}

}  // namespace tarnel::binding
