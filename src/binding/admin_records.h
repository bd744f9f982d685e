// Bridge records of the administration reports that travel as their own JSON shape. The other
// administration results (purge and restore reports, the audit purge report) are engine records
// written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/admin/provenance.h"
#include "json/record.h"

namespace tarnel::binding {

// What the database holds for one source_ref: the result of trace_source and excise_source.
struct FfiTraceReport {
  std::string source_ref;
  uint64_t node_rows = 0;
  uint64_t edge_rows = 0;
  uint64_t action_rows = 0;
  uint64_t operational_mutation_rows = 0;
  std::vector<std::string> node_logical_ids;
  std::vector<std::string> action_ids;
  std::vector<std::string> operational_mutation_ids;

  static constexpr auto json_record() {
    using R = FfiTraceReport;
    return json::record("FfiTraceReport", json::required("source_ref", &R::source_ref),
                        json::required("node_rows", &R::node_rows),
                        json::required("edge_rows", &R::edge_rows),
                        json::required("action_rows", &R::action_rows),
                        json::required("operational_mutation_rows", &R::operational_mutation_rows),
                        json::required("node_logical_ids", &R::node_logical_ids),
                        json::required("action_ids", &R::action_ids),
                        json::required("operational_mutation_ids", &R::operational_mutation_ids));
  }
};

// Moves every field of the engine report into the bridge record.
FfiTraceReport to_ffi_trace_report(engine::TraceReport&& report);

}  // namespace tarnel::binding
