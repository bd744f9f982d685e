/*
 * Purges or restores a retired logical id, each as a report-building step run by in_transaction on
 * a fresh connection. Both look for an active version first and return a no-op report for it.
 * Purge deletes vector and chunk full-text rows, then the graph rows. Restore re-activates a
 * version, brings back edges, rebuilds the full-text rows and queues missing vectors. Each then
 * writes one provenance event whose metadata comes from counts_metadata.
 */
#include "engine/admin/logical_id.h"

#include "engine/audit/audit.h"
#include "engine/graph/graph.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {
namespace {

// Turns the name/count pairs into a JSON object in the order given; both callers pass their keys
// in alphabetical order, which is the order they take in the audit metadata.
json::Value counts_metadata(std::vector<std::pair<std::string, uint64_t>> counts) {
  std::vector<json::Value::Member> members;
  for (auto& [key, n] : counts) members.emplace_back(std::move(key), json::Value::u64(n));
  return json::Value::object(std::move(members));
}

EngineResult<LogicalPurgeReport> purge_in_tx(base::Db& db, std::string_view logical_id) {
  LogicalPurgeReport report;
  report.logical_id = std::string(logical_id);
  TARNEL_ASSIGN_OR_RETURN(active, has_active_version(db, logical_id));
  if (active) {
    report.was_noop = true;
    report.notes.emplace_back(kPurgeActiveNote);
    return report;
  }
  TARNEL_ASSIGN_OR_RETURN(versions, count_node_versions(db, logical_id));
  // No active version and no version at all means the id was never written or was already purged;
  // the error ends the transaction without a change.
  if (versions == 0) {
    return base::err(
        EngineError::invalid_write("logical_id " + single_quoted(logical_id) + " does not exist"));
  }
  TARNEL_ASSIGN_OR_RETURN(vec_rows, delete_vec_rows_for_logical_id(db, logical_id));
  report.deleted_vec_rows = vec_rows;
  TARNEL_ASSIGN_OR_RETURN(fts_rows, writer::delete_chunk_fts_rows_of_node(db, logical_id));
  report.deleted_fts_rows = fts_rows;
  TARNEL_ASSIGN_OR_RETURN(graph_rows, purge_graph_rows(db, logical_id));
  report.deleted_edge_rows = graph_rows.edge_rows;
  report.deleted_chunk_rows = graph_rows.chunk_rows;
  report.deleted_node_rows = graph_rows.node_rows;
  // The audit row is written inside the same transaction, so if writing it fails, the purge's
  // deletions are rolled back with it.
  TARNEL_TRY(persist_simple_provenance_event(
      db, "purge_logical_id", logical_id,
      counts_metadata({{"deleted_chunk_rows", report.deleted_chunk_rows},
                       {"deleted_edge_rows", report.deleted_edge_rows},
                       {"deleted_fts_rows", report.deleted_fts_rows},
                       {"deleted_node_rows", report.deleted_node_rows},
                       {"deleted_vec_rows", report.deleted_vec_rows}})));
  return report;
}

EngineResult<LogicalRestoreReport> restore_in_tx(base::Db& db, std::string_view logical_id) {
  LogicalRestoreReport report;
  report.logical_id = std::string(logical_id);
  TARNEL_ASSIGN_OR_RETURN(active, has_active_version(db, logical_id));
  if (active) {
    report.was_noop = true;
    report.notes.emplace_back(kRestoreActiveNote);
    return report;
  }

  TARNEL_ASSIGN_OR_RETURN(version, reactivate_last_retired_version(db, logical_id));
  // An empty result leaves no version to bring back; the error rolls the transaction back.
  if (!version) {
    return base::err(
        EngineError::invalid_write("logical_id " + single_quoted(logical_id) +
                                   " has no rows left to restore: it was purged or never written"));
  }
  // The kind is taken from the re-activated version because each later rebuild (chunk full-text,
  // vector queue, property row) is done per kind.
  const std::string kind = version->kind;
  report.restored_node_rows = 1;

  TARNEL_ASSIGN_OR_RETURN(retire, last_node_retire(db, logical_id));
  // Without a retire record there are no edges to match, so restored_edge_rows stays 0 and
  // skipped_edges stays empty.
  if (retire) {
    TARNEL_ASSIGN_OR_RETURN(edges, restore_validated_edges(db, logical_id, retire->source_ref,
                                                           retire->created_at, retire->rowid));
    report.restored_edge_rows = edges.first;
    report.skipped_edges = std::move(edges.second);
  }

  TARNEL_ASSIGN_OR_RETURN(chunks, count_chunks_of_node(db, logical_id));
  report.restored_chunk_rows = static_cast<uint64_t>(chunks);
  // Any chunk full-text rows still present for the node are removed first, so after the refill the
  // node has only the rows it counts.
  TARNEL_TRY(writer::delete_chunk_fts_rows_of_node(db, logical_id));
  TARNEL_ASSIGN_OR_RETURN(fts_rows, refill_chunk_fts_of_node(db, logical_id, kind));
  report.restored_fts_rows = fts_rows;
  TARNEL_ASSIGN_OR_RETURN(vec_rows, count_vec_rows_for_logical_id(db, logical_id));
  report.restored_vec_rows = vec_rows;
  // Finds the node's chunks without a vector and queues what it can; for example, 3 such chunks
  // with 2 queued gives the note "3 chunks have no vector ... with vec_inserts, or an embedder
  // drains the queued work (drain_vector_projection)".
  TARNEL_ASSIGN_OR_RETURN(gap, queue_missing_node_vectors(db, kind, logical_id));
  if (!gap.chunk_ids.empty())
    report.notes.push_back(missing_vectors_note(gap.chunk_ids.size(), gap.queued > 0));
  report.chunks_without_vectors = std::move(gap.chunk_ids);
  report.queued_vec_chunks = gap.queued;

  // The node's property full-text row is likewise cleared before the single-node rebuild writes it
  // again.
  TARNEL_TRY(writer::delete_property_fts_row_of_node(db, kind, report.logical_id));
  TARNEL_ASSIGN_OR_RETURN(property_rows, rebuild_single_node_property_fts(db, logical_id, kind));
  report.restored_property_fts_rows = property_rows;

  TARNEL_TRY(persist_simple_provenance_event(
      db, "restore_logical_id", logical_id,
      counts_metadata({{"restored_chunk_rows", report.restored_chunk_rows},
                       {"restored_edge_rows", report.restored_edge_rows},
                       {"restored_fts_rows", report.restored_fts_rows},
                       {"restored_node_rows", report.restored_node_rows},
                       {"restored_property_fts_rows", report.restored_property_fts_rows},
                       {"restored_vec_rows", report.restored_vec_rows}})));
  return report;
}

// Runs `work` inside one immediate transaction on a fresh admin connection; commits only a report
// that changed something (a no-op report is rolled back, like every failure).
template <class Report, class Work>
EngineResult<Report> in_transaction(const AdminContext& context, Work&& work) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(report, work(db));
  if (report.was_noop) {
    tx.rollback();
    return report;
  }
  TARNEL_TRY(tx.commit());
  return report;
}

}  // namespace

// Picks singular or plural wording from the count: 1 gives "1 chunk has no vector ... through it
// until its vector is written again with vec_inserts", and any other count, 0 included, takes the
// plural forms.
std::string missing_vectors_note(size_t chunks, bool queued) {
  const bool one = chunks == 1;
  std::string note = std::to_string(chunks) + (one ? " chunk has" : " chunks have") +
                     " no vector (chunks_without_vectors): vector searches do not find the node "
                     "through " +
                     (one ? "it" : "them") + " until " +
                     (one ? "its vector is" : "their vectors are") +
                     " written again with vec_inserts";
  if (queued) note += ", or an embedder drains the queued work (drain_vector_projection)";
  return note;
}

EngineResult<LogicalPurgeReport> purge_logical_id(const AdminContext& context,
                                                  std::string_view logical_id) {
  return in_transaction<LogicalPurgeReport>(
      context, [&](base::Db& db) { return purge_in_tx(db, logical_id); });
}

EngineResult<LogicalRestoreReport> restore_logical_id(const AdminContext& context,
                                                      std::string_view logical_id) {
  return in_transaction<LogicalRestoreReport>(
      context, [&](base::Db& db) { return restore_in_tx(db, logical_id); });
}

}  // namespace tarnel::engine
