/*
 * Traces and excises one source's contribution to the database. count_source_ref sends
 * operational_mutations to the operational subsystem and every other table name to the graph
 * subsystem, and turns an unknown name or a negative count into a Bridge error. read_source_trace
 * reads the three id lists and then the four counts. excise_source_in_tx orders the deletions so
 * that no step leaves rows pointing at rows already gone. excise_source runs that work in one
 * transaction on its own connection, then traces the source again on a fresh connection.
 */
#include "engine/admin/provenance.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "engine/admin/admin.h"
#include "engine/audit/audit.h"
#include "engine/graph/graph.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {

// A graph table name the graph helper does not know comes back as an empty optional, which becomes
// the "unknown table" error. A negative count is refused instead of being cast, so -1 on "nodes"
// fails with "count overflow for table nodes: -1" rather than wrapping to a huge unsigned value.
EngineResult<uint64_t> count_source_ref(base::Db& db, std::string_view table,
                                        std::string_view source_ref) {
  int64_t count = 0;
  if (table == "operational_mutations") {
    TARNEL_ASSIGN_OR_RETURN(n, count_operational_mutations_of_source(db, source_ref));
    count = n;
  } else {
    TARNEL_ASSIGN_OR_RETURN(n, count_graph_rows_of_source(db, table, source_ref));
    if (!n) return base::err(EngineError::bridge("unknown table: " + std::string(table)));
    count = *n;
  }
  if (count < 0) {
    return base::err(EngineError::bridge("count overflow for table " + std::string(table) + ": " +
                                         std::to_string(count)));
  }
  return static_cast<uint64_t>(count);
}

EngineResult<TraceReport> read_source_trace(base::Db& db, std::string_view source_ref) {
  TraceReport report;
  report.source_ref = std::string(source_ref);
  // The id lists are read first and the counts after, each as its own statement.
  TARNEL_ASSIGN_OR_RETURN(nodes, node_logical_ids_of_source(db, source_ref));
  TARNEL_ASSIGN_OR_RETURN(actions, action_ids_of_source(db, source_ref));
  TARNEL_ASSIGN_OR_RETURN(mutations, operational_mutation_ids_of_source(db, source_ref));
  report.node_logical_ids = std::move(nodes);
  report.action_ids = std::move(actions);
  report.operational_mutation_ids = std::move(mutations);
  TARNEL_ASSIGN_OR_RETURN(node_rows, count_source_ref(db, "nodes", source_ref));
  TARNEL_ASSIGN_OR_RETURN(edge_rows, count_source_ref(db, "edges", source_ref));
  TARNEL_ASSIGN_OR_RETURN(action_rows, count_source_ref(db, "actions", source_ref));
  TARNEL_ASSIGN_OR_RETURN(mutation_rows, count_source_ref(db, "operational_mutations", source_ref));
  report.node_rows = node_rows;
  report.edge_rows = edge_rows;
  report.action_rows = action_rows;
  report.operational_mutation_rows = mutation_rows;
  return report;
}

// Must run inside the caller's transaction. Both lists are read before any row changes, and the
// later steps use these lists rather than reading the rows again after the retire step has altered
// them.
EngineStatus excise_source_in_tx(base::Db& db, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(collections, latest_state_collections_of_source(db, source_ref));
  TARNEL_ASSIGN_OR_RETURN(versions, active_node_versions_of_source(db, source_ref));

  TARNEL_TRY(retire_rows_of_source(db, source_ref));
  // Current rows name their last mutation, so they go before the mutations they point at.
  TARNEL_TRY(delete_operational_mutations_of_source(db, source_ref, collections));

  // Chunks belong to the logical id, not to a version: all of them go, vectors first.
  TARNEL_ASSIGN_OR_RETURN(known, versions_of_retired_ids(db, versions));
  // Shared across every version in the loop, so the vector helper can keep what it found for each
  // kind between calls.
  std::unordered_map<std::string, bool> vec_table_exists;  // by kind
  for (const SourceNodeVersion& v : versions) {
    // operator[] adds an entry for a logical id that `known` lacks. Vector rows are deleted only
    // when the entry carries a kind, but the chunks are deleted either way.
    const RetiredIdVersions& of_id = known[v.logical_id];
    if (of_id.kind)
      TARNEL_TRY(delete_vec_rows_of_node(db, *of_id.kind, v.logical_id, &vec_table_exists));
    TARNEL_TRY(delete_chunks_of_node(db, v.logical_id));
  }
  // Runs after the chunk and vector deletes, so it works on ids whose derived rows are already
  // cleared.
  TARNEL_TRY(fall_back_to_previous_versions(db, versions, known));

  // Current rows are rebuilt only after the source's mutations are gone, so only the remaining
  // mutations feed them. Both full-text refills come last and see the final node versions.
  TARNEL_TRY(replay_operational_current_rows(db, collections));
  TARNEL_TRY(refill_chunk_fts_in_tx(db));
  TARNEL_TRY(refill_property_fts_in_tx(db));

  // The audit row is written last, and its status becomes the status of the whole excision.
  return record_source_excision(db, source_ref);
}

EngineResult<TraceReport> trace_source(const AdminContext& context, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return read_source_trace(db, source_ref);
}

EngineResult<TraceReport> excise_source(const AdminContext& context, std::string_view source_ref) {
  {
    TARNEL_ASSIGN_OR_RETURN(db, context.connect());
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_TRY(excise_source_in_tx(db, source_ref));
    TARNEL_TRY(tx.commit());
  }
  // This runs only after a successful commit. A failure here is returned even though the excision
  // already stands.
  return trace_source(context, source_ref);
}

}  // namespace tarnel::engine
