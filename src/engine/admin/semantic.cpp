/*
 * Counts how far derived and dependent rows have drifted, in one read snapshot. Each subsystem's
 * count function fills its own part of a SemanticReport. Then a table of member pointers turns
 * every non-zero count into a warning line, and the property FTS shape warnings are appended after
 * those. check_semantics only opens the connection and hands it to check_semantics_on.
 */
#include "engine/admin/semantic.h"

#include <string>
#include <string_view>

#include "engine/admin/admin.h"
#include "engine/graph/graph.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {
namespace {

// `field` is a pointer to a SemanticReport member, so `r.*field` reads that count for any report.
// `text` is appended directly after the number.
struct Warning {
  uint64_t SemanticReport::* field;
  std::string_view text;  // follows the count
};

// The order of this table is the order of the warnings. mismatched_kind_property_fts_rows has no
// entry, so it never yields a warning. For example, orphaned_chunks = 3 gives "3 orphaned chunk(s)
// with no surviving node history".
constexpr Warning kWarnings[] = {
    {&SemanticReport::orphaned_chunks, " orphaned chunk(s) with no surviving node history"},
    {&SemanticReport::null_source_ref_nodes, " active node(s) with null source_ref"},
    {&SemanticReport::broken_step_fk, " step(s) referencing non-existent run"},
    {&SemanticReport::broken_action_fk, " action(s) referencing non-existent step"},
    {&SemanticReport::stale_fts_rows, " stale FTS row(s) referencing missing chunk"},
    {&SemanticReport::fts_rows_for_superseded_nodes, " FTS row(s) for superseded node(s)"},
    {&SemanticReport::stale_property_fts_rows,
     " stale property FTS row(s) for superseded/missing node(s)"},
    {&SemanticReport::orphaned_property_fts_rows,
     " orphaned property FTS row(s) for unregistered kind(s)"},
    {&SemanticReport::duplicate_property_fts_rows,
     " active logical ID(s) with duplicate property FTS rows"},
    {&SemanticReport::drifted_property_fts_rows, " property FTS row(s) with stale text_content"},
    {&SemanticReport::dangling_edges, " active edge(s) with missing endpoint node"},
    {&SemanticReport::orphaned_supersession_chains, " logical_id(s) with all versions superseded"},
    {&SemanticReport::stale_vec_rows, " stale vec row(s) referencing missing chunk"},
    {&SemanticReport::vec_rows_for_superseded_nodes, " vec row(s) whose node history is missing"},
    {&SemanticReport::missing_operational_current_rows,
     " latest-state key(s) missing operational_current rows"},
    {&SemanticReport::stale_operational_current_rows, " stale operational_current row(s)"},
    {&SemanticReport::disabled_collection_mutations,
     " mutation(s) were written after collection disable"},
    {&SemanticReport::orphaned_last_access_metadata_rows,
     " last_access metadata row(s) reference missing node history"},
};

}  // namespace

EngineResult<SemanticReport> check_semantics_on(base::Db& db) {
  // One snapshot for the whole check, as in check_integrity_on.
  TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin(db, /*immediate=*/false));
  SemanticReport r;
  TARNEL_ASSIGN_OR_RETURN(graph_rows, count_graph_row_issues(db));
  r.orphaned_chunks = graph_rows.orphaned_chunks;
  r.null_source_ref_nodes = graph_rows.null_source_ref_nodes;
  r.broken_step_fk = graph_rows.broken_step_fk;
  r.broken_action_fk = graph_rows.broken_action_fk;
  TARNEL_ASSIGN_OR_RETURN(chunk_fts, count_chunk_fts_issues(db));
  r.stale_fts_rows = chunk_fts.stale;
  r.fts_rows_for_superseded_nodes = chunk_fts.for_superseded_nodes;
  // This result also carries mismatched_kind, which is copied into the report but has no warning.
  TARNEL_ASSIGN_OR_RETURN(per_kind, count_per_kind_property_fts_issues(db));
  r.stale_property_fts_rows = per_kind.stale;
  r.orphaned_property_fts_rows = per_kind.orphaned;
  r.mismatched_kind_property_fts_rows = per_kind.mismatched_kind;
  r.duplicate_property_fts_rows = per_kind.duplicate;
  TARNEL_ASSIGN_OR_RETURN(drifted, count_drifted_property_fts_rows(db));
  r.drifted_property_fts_rows = drifted;
  TARNEL_ASSIGN_OR_RETURN(history, count_graph_history_issues(db));
  r.dangling_edges = history.dangling_edges;
  r.orphaned_supersession_chains = history.orphaned_supersession_chains;
  TARNEL_ASSIGN_OR_RETURN(vec, count_vec_row_issues(db));
  r.stale_vec_rows = vec.stale;
  // The vector helper's count of rows with missing node history fills the
  // vec_rows_for_superseded_nodes field.
  r.vec_rows_for_superseded_nodes = vec.for_missing_node_history;
  TARNEL_ASSIGN_OR_RETURN(operational, count_operational_semantic_issues(db));
  r.missing_operational_current_rows = operational.missing_current_rows;
  r.stale_operational_current_rows = operational.stale_current_rows;
  r.disabled_collection_mutations = operational.disabled_collection_mutations;
  TARNEL_ASSIGN_OR_RETURN(access, count_orphaned_access_metadata_rows(db));
  r.orphaned_last_access_metadata_rows = access;
  // Counts of zero add nothing, so a clean database gives an empty warnings list, apart from any
  // shape warnings.
  for (const Warning& w : kWarnings) {
    const uint64_t n = r.*w.field;
    if (n > 0) r.warnings.push_back(std::to_string(n) + std::string(w.text));
  }
  // Shape warnings are moved in after all the count warnings, keeping the order of their source.
  TARNEL_ASSIGN_OR_RETURN(shapes, property_fts_shape_warnings(db));
  for (std::string& w : shapes) r.warnings.push_back(std::move(w));
  // The commit only ends the read. If it fails, the whole report is discarded and the error is
  // returned.
  TARNEL_TRY(snapshot.commit());
  return r;
}

// Opens a connection for this one check. It closes when `db` goes out of scope after the check
// returns.
EngineResult<SemanticReport> check_semantics(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return check_semantics_on(db);
}

}  // namespace tarnel::engine
