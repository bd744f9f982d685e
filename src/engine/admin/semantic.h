// The semantic check: how far derived and dependent rows have drifted from the graph, the
// operational log and the access metadata. Read-only: one read transaction
// around the whole check, so that it sees one snapshot; no audit row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/runtime/error.h"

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
  // One per non-zero count, in field order, then property_fts_shape_warnings (integrity.h).
  std::vector<std::string> warnings;
};

// The whole check on `db` (the admin connection of AdminService::check_semantics).
EngineResult<SemanticReport> check_semantics_on(base::Db& db);

struct PropertyFtsIssueCounts {
  uint64_t stale = 0;
  uint64_t orphaned = 0;
  uint64_t mismatched_kind = 0;  // always 0
  uint64_t duplicate = 0;
};

// Stale, orphaned and duplicate rows over every per-kind property FTS table that exists.
EngineResult<PropertyFtsIssueCounts> count_per_kind_property_fts_issues(base::Db& db);

// Property FTS rows of live nodes of registered kinds whose stored text differs from the text
// their properties give now.
EngineResult<uint64_t> count_drifted_property_fts_rows(base::Db& db);

}  // namespace tarnel::engine
