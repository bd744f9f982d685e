// Bridge records of the administration reports that travel as their own JSON shape. The other
// administration results (purge and restore reports, the audit purge report) are engine records
// written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

// What the database holds for one source_ref: the result of trace_source and excise_source.
struct FfiTraceReport {
  // Moved from the engine report. The row counts below are copied apart from the id lists, so each
  // count agrees with its list only as far as the engine report makes them agree.
  std::string source_ref;
  uint64_t node_rows = 0;
  uint64_t edge_rows = 0;
  uint64_t action_rows = 0;
  uint64_t operational_mutation_rows = 0;
  std::vector<std::string> node_logical_ids;
  std::vector<std::string> action_ids;
  std::vector<std::string> operational_mutation_ids;

  // Each json::required entry pairs a key string with a member pointer. The key strings, not the
  // member names, are what the JSON carries, so renaming a key changes what a Python caller reads.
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

// What the integrity check found: SQLite's own checks and the presence counts.
struct FfiIntegrityReport {
  // Both checks default to false, so a report built without the engine's values shows failure
  // rather than success.
  bool physical_ok = false;
  bool foreign_keys_ok = false;
  // These counts default to zero, which reads as nothing missing until to_ffi_integrity_report
  // fills them from the engine report.
  uint64_t missing_fts_rows = 0;
  uint64_t missing_property_fts_rows = 0;
  uint64_t duplicate_active_logical_ids = 0;
  uint64_t operational_missing_collections = 0;
  uint64_t operational_missing_last_mutations = 0;
  std::vector<std::string> warnings;

  // One required entry per member, in member order, so this list can be checked against the fields
  // line by line.
  static constexpr auto json_record() {
    using R = FfiIntegrityReport;
    return json::record(
        "FfiIntegrityReport", json::required("physical_ok", &R::physical_ok),
        json::required("foreign_keys_ok", &R::foreign_keys_ok),
        json::required("missing_fts_rows", &R::missing_fts_rows),
        json::required("missing_property_fts_rows", &R::missing_property_fts_rows),
        json::required("duplicate_active_logical_ids", &R::duplicate_active_logical_ids),
        json::required("operational_missing_collections", &R::operational_missing_collections),
        json::required("operational_missing_last_mutations",
                       &R::operational_missing_last_mutations),
        json::required("warnings", &R::warnings));
  }
};

// The semantic check's nineteen counts and their warnings.
struct FfiSemanticReport {
  // to_ffi_semantic_report fills the nineteen counts below positionally. A count inserted or
  // reordered here must be matched there, or values land in the wrong field with no compiler
  // error, since all of them are uint64_t.
  uint64_t orphaned_chunks = 0;
  uint64_t null_source_ref_nodes = 0;
  uint64_t broken_step_fk = 0;
  uint64_t broken_action_fk = 0;
  uint64_t stale_fts_rows = 0;
  uint64_t fts_rows_for_superseded_nodes = 0;
  uint64_t stale_property_fts_rows = 0;
  uint64_t orphaned_property_fts_rows = 0;
  uint64_t mismatched_kind_property_fts_rows = 0;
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
  std::vector<std::string> warnings;

  // Nineteen count keys then warnings, one entry per member and in member order; a member added
  // above needs its own entry here.
  static constexpr auto json_record() {
    using R = FfiSemanticReport;
    return json::record(
        "FfiSemanticReport", json::required("orphaned_chunks", &R::orphaned_chunks),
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

// The manifest of one export, as the manifest file beside the copy holds it.
struct FfiSafeExportManifest {
  uint64_t exported_at = 0;
  std::string sha256;
  uint32_t schema_version = 0;
  // The only non-zero default among these fields. to_ffi_manifest always overwrites it from the
  // engine manifest, so the 1 appears only in records default-constructed elsewhere.
  uint32_t protocol_version = 1;
  uint64_t page_count = 0;

  // Five required entries for the five members, in the same order.
  static constexpr auto json_record() {
    using R = FfiSafeExportManifest;
    return json::record("FfiSafeExportManifest", json::required("exported_at", &R::exported_at),
                        json::required("sha256", &R::sha256),
                        json::required("schema_version", &R::schema_version),
                        json::required("protocol_version", &R::protocol_version),
                        json::required("page_count", &R::page_count));
  }
};

// Each moves every field of the engine report into its bridge record.
FfiIntegrityReport to_ffi_integrity_report(engine::IntegrityReport&& report);
// Built with positional braces in the source, so its argument order there must track
// FfiSemanticReport's member order.
FfiSemanticReport to_ffi_semantic_report(engine::SemanticReport&& report);
// Also positional: exported_at, sha256, schema_version, protocol_version and page_count, in
// FfiSafeExportManifest's member order.
FfiSafeExportManifest to_ffi_manifest(engine::SafeExportManifest&& manifest);

}  // namespace tarnel::binding
