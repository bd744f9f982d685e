// The semantic check: how far derived and dependent rows have drifted from the graph, the
// operational log and the access metadata. Read-only: one read transaction
// around the whole check, so that it sees one snapshot; no audit row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct SemanticReport {
  uint64_t orphaned_chunks = 0;
  uint64_t null_source_ref_nodes = 0;
  uint64_t broken_step_fk = 0;
  uint64_t broken_action_fk = 0;
  uint64_t stale_fts_rows = 0;
  uint64_t fts_rows_for_superseded_nodes = 0;
  uint64_t stale_property_fts_rows = 0;
  uint64_t orphaned_property_fts_rows = 0;
  uint64_t mismatched_kind_property_fts_rows = 0;  // always 0
  uint64_t duplicate_property_fts_rows = 0;
  uint64_t drifted_property_fts_rows = 0;
  uint64_t dangling_edges = 0;
  uint64_t orphaned_supersession_chains = 0;
  uint64_t stale_vec_rows = 0;
  uint64_t vec_rows_for_superseded_nodes = 0;
  uint64_t missing_operational_current_rows = 0;
  uint64_t stale_operational_current_rows = 0;
  uint64_t disabled_collection_mutations = 0;
  uint64_t orphaned_last_access_metadata_rows = 0;
  // One per non-zero count, in field order, then property_fts_shape_warnings (text.h).
  std::vector<std::string> warnings;

  static constexpr auto json_record() {
    using R = SemanticReport;
    return json::record(
        "SemanticReport", json::required("orphaned_chunks", &R::orphaned_chunks),
        json::required("null_source_ref_nodes", &R::null_source_ref_nodes),
        json::required("broken_step_fk", &R::broken_step_fk),
        json::required("broken_action_fk", &R::broken_action_fk),
        json::required("stale_fts_rows", &R::stale_fts_rows),
        json::required("fts_rows_for_superseded_nodes", &R::fts_rows_for_superseded_nodes),
        json::required("stale_property_fts_rows", &R::stale_property_fts_rows),
        json::required("orphaned_property_fts_rows", &R::orphaned_property_fts_rows),
        json::required("mismatched_kind_property_fts_rows", &R::mismatched_kind_property_fts_rows),
        json::required("duplicate_property_fts_rows", &R::duplicate_property_fts_rows),
        json::required("drifted_property_fts_rows", &R::drifted_property_fts_rows),
        json::required("dangling_edges", &R::dangling_edges),
        json::required("orphaned_supersession_chains", &R::orphaned_supersession_chains),
        json::required("stale_vec_rows", &R::stale_vec_rows),
        json::required("vec_rows_for_superseded_nodes", &R::vec_rows_for_superseded_nodes),
        json::required("missing_operational_current_rows", &R::missing_operational_current_rows),
        json::required("stale_operational_current_rows", &R::stale_operational_current_rows),
        json::required("disabled_collection_mutations", &R::disabled_collection_mutations),
        json::required("orphaned_last_access_metadata_rows",
                       &R::orphaned_last_access_metadata_rows),
        json::required("warnings", &R::warnings));
  }
};

// The whole check on `db` (the admin connection of check_semantics).
EngineResult<SemanticReport> check_semantics_on(base::Db& db);

}  // namespace tarnel::engine
