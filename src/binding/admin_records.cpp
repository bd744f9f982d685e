/*
 * Turns engine administration reports into the bridge records of admin_records.h. Each takes its
 * report by rvalue reference, moves strings and vectors, and copies counts and flags. The braced
 * conversions fill fields by position, so a field added to either struct must go at the same place
 * here.
 */
#include "binding/admin_records.h"

#include <utility>

namespace tarnel::binding {

// Named assignments, so member order doesn't matter here. The report is left holding moved-from
// strings and vectors.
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

// Positional braces: the order must match FfiIntegrityReport's members exactly, since two swapped
// uint64_t counts still compile.
FfiIntegrityReport to_ffi_integrity_report(engine::IntegrityReport&& r) {
  return FfiIntegrityReport{r.physical_ok,
                            r.foreign_keys_ok,
                            r.missing_fts_rows,
                            r.missing_property_fts_rows,
                            r.duplicate_active_logical_ids,
                            r.operational_missing_collections,
                            r.operational_missing_last_mutations,
                            std::move(r.warnings)};
}

// Same positional rule over nineteen counts of one type, where a misplaced count goes unnoticed by
// the compiler.
FfiSemanticReport to_ffi_semantic_report(engine::SemanticReport&& r) {
  return FfiSemanticReport{r.orphaned_chunks,
                           r.null_source_ref_nodes,
                           r.broken_step_fk,
                           r.broken_action_fk,
                           r.stale_fts_rows,
                           r.fts_rows_for_superseded_nodes,
                           r.stale_property_fts_rows,
                           r.orphaned_property_fts_rows,
                           r.mismatched_kind_property_fts_rows,
                           r.duplicate_property_fts_rows,
                           r.drifted_property_fts_rows,
                           r.dangling_edges,
                           r.orphaned_supersession_chains,
                           r.stale_vec_rows,
                           r.vec_rows_for_superseded_nodes,
                           r.missing_operational_current_rows,
                           r.stale_operational_current_rows,
                           r.disabled_collection_mutations,
                           r.orphaned_last_access_metadata_rows,
                           std::move(r.warnings)};
}

// protocol_version comes from the engine manifest, so the bridge's default of 1 is overwritten
// here.
FfiSafeExportManifest to_ffi_manifest(engine::SafeExportManifest&& m) {
  return FfiSafeExportManifest{m.exported_at, std::move(m.sha256), m.schema_version,
                               m.protocol_version, m.page_count};
}

}  // namespace tarnel::binding
