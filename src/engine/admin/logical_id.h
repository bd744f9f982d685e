// A retired logical id (node versions, none active) dealt with by an administrator: purged (every
// version, every edge touching it, its chunks, chunk full-text and vector rows, its last-access
// row) or restored (its most recently retired version re-activated, with the edges its retire
// request retired whose other end is alive, its chunk and property full-text rows rebuilt).
// Each is one immediate transaction that records its counts in one audit row; an active id is a
// no-op report that changes nothing and records nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct LogicalPurgeReport {
  std::string logical_id;
  bool was_noop = false;
  uint64_t deleted_node_rows = 0;
  uint64_t deleted_edge_rows = 0;
  uint64_t deleted_chunk_rows = 0;
  uint64_t deleted_fts_rows = 0;
  uint64_t deleted_vec_rows = 0;
  std::vector<std::string> notes;

  static constexpr auto json_record() {
    return json::record(
        "LogicalPurgeReport", json::required("logical_id", &LogicalPurgeReport::logical_id),
        json::required("was_noop", &LogicalPurgeReport::was_noop),
        json::required("deleted_node_rows", &LogicalPurgeReport::deleted_node_rows),
        json::required("deleted_edge_rows", &LogicalPurgeReport::deleted_edge_rows),
        json::required("deleted_chunk_rows", &LogicalPurgeReport::deleted_chunk_rows),
        json::required("deleted_fts_rows", &LogicalPurgeReport::deleted_fts_rows),
        json::required("deleted_vec_rows", &LogicalPurgeReport::deleted_vec_rows),
        json::required("notes", &LogicalPurgeReport::notes));
  }
};

struct LogicalRestoreReport {
  std::string logical_id;
  bool was_noop = false;
  uint64_t restored_node_rows = 0;  // 1 after a restore
  uint64_t restored_edge_rows = 0;
  uint64_t restored_chunk_rows = 0;         // chunks of the id, counted
  uint64_t restored_fts_rows = 0;           // chunk full-text rows written
  uint64_t restored_property_fts_rows = 0;  // 1 when a property full-text row was written
  uint64_t restored_vec_rows = 0;           // vector rows of the id's chunks, counted
  std::vector<SkippedEdge> skipped_edges;
  // The chunks without a vector in their kind's vector table (vector searches miss them), and
  // how many of them wait in the embedding queue; a note says what to do about them.
  std::vector<std::string> chunks_without_vectors;
  uint64_t queued_vec_chunks = 0;
  std::vector<std::string> notes;

  static constexpr auto json_record() {
    using R = LogicalRestoreReport;
    return json::record(
        "LogicalRestoreReport", json::required("logical_id", &R::logical_id),
        json::required("was_noop", &R::was_noop),
        json::required("restored_node_rows", &R::restored_node_rows),
        json::required("restored_edge_rows", &R::restored_edge_rows),
        json::required("restored_chunk_rows", &R::restored_chunk_rows),
        json::required("restored_fts_rows", &R::restored_fts_rows),
        json::required("restored_property_fts_rows", &R::restored_property_fts_rows),
        json::required("restored_vec_rows", &R::restored_vec_rows),
        json::required("skipped_edges", &R::skipped_edges),
        json::required("chunks_without_vectors", &R::chunks_without_vectors),
        json::required("queued_vec_chunks", &R::queued_vec_chunks),
        json::required("notes", &R::notes));
  }
};

// The no-op notes.
inline constexpr std::string_view kPurgeActiveNote = "logical_id is active; purge skipped";
inline constexpr std::string_view kRestoreActiveNote = "logical_id already active";

// The note of a restore whose node has chunks without vectors: how many, and how their vectors
// come back (written again with vec_inserts, or, when `queued`, made by draining the queue with an
// embedder).
std::string missing_vectors_note(size_t chunks, bool queued);

// Purges the retired `logical_id` in one immediate transaction on a connection of its own from
// `context` and records "purge_logical_id"; an active id is a no-op report. Fails with
// InvalidWrite "logical_id '{}' does not exist" for an id without rows.
EngineResult<LogicalPurgeReport> purge_logical_id(const AdminContext& context,
                                                  std::string_view logical_id);
// Restores the retired `logical_id` likewise and records "restore_logical_id"; an active id is a
// no-op report. Fails with InvalidWrite "logical_id '{}' has no rows left to restore: it was
// purged or never written" for an id without rows (with no active row and no retired one, it has
// none at all).
EngineResult<LogicalRestoreReport> restore_logical_id(const AdminContext& context,
                                                      std::string_view logical_id);

}  // namespace tarnel::engine
