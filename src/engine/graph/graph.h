// The graph: nodes with their versions, the edges between them, the chunks of text a node holds,
// the runs, steps and actions a caller records, and each node's last access (the tables nodes,
// edges, chunks, runs, steps, actions and node_access_metadata). Every statement on those tables
// lives in this folder, and other subsystems reach them only through what this header declares
// or includes. A single statement that joins several subsystems' tables (a search, a check, a
// refill) is not split: it lives with the highest of them, so text and vector join graph's tables
// in statements of their own (scripts/check_table_owners.py holds every statement to this); the
// one statement here on another subsystem's table joins edges with the audit log below (a
// restore's search for the edges retired together with a node).
//
// A function another folder needs is declared here (or in a header this one includes) and
// defined in a file of this folder named for its job. The headers included below hold the graph's
// write phase (apply.h), its part of a write's resolution (resolve.h), the last-access touch
// (touch.h) and a grouped read's expansions (grouped_read.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/api/rows.h"
#include "engine/graph/apply.h"
#include "engine/graph/grouped_read.h"
#include "engine/graph/resolve.h"
#include "engine/graph/touch.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// The kind of the live (not superseded) version of `logical_id`, or nullopt when it has none.
// Fails with Sqlite.
base::SqlResult<std::optional<std::string>> active_node_kind(base::Db& db,
                                                             const std::string& logical_id);

// "SELECT q.row_id, ..., am.last_accessed_at FROM ({sql}) q LEFT JOIN node_access_metadata am
// ON am.logical_id = q.logical_id": adds each node's last access time to a node statement.
std::string wrap_with_last_accessed(std::string_view sql);

// The six node columns starting at `first`: row_id, logical_id, kind, properties (all text),
// content_ref (text or NULL), last_accessed_at (integer or NULL). Any other type fails
// (Stmt::column_type_error).
base::SqlResult<NodeRow> read_node_row(const base::Stmt& stmt, int first);

// Steps `stmt` to the end, mapping each row's first six columns to a NodeRow (read_node_row).
base::SqlResult<std::vector<NodeRow>> collect_node_rows(base::Stmt& stmt);

// Every active node of `kind` with its last access time, in no particular order. Fails with
// Sqlite.
base::SqlResult<std::vector<NodeRow>> active_nodes_of_kind(base::Db& db, const std::string& kind);

// Fills a search hit's node (columns first..first+5, read_node_row) and written_at (first+6):
// the node part of a text or vector search's row.
base::SqlStatus read_hit_node(const base::Stmt& row, int first, query::SearchHit& hit);

// ---- Retired logical ids, for their purge and restore (retired_ids.cpp). Each runs inside the
// caller's transaction and fails with Sqlite.

// Whether `logical_id` has a live version.
base::SqlResult<bool> has_active_version(base::Db& db, std::string_view logical_id);
// The number of versions (rows) of `logical_id`.
base::SqlResult<int64_t> count_node_versions(base::Db& db, std::string_view logical_id);
// The kind named by the first node row of `logical_id` (any version), if any.
base::SqlResult<std::optional<std::string>> kind_of_logical_id(base::Db& db,
                                                               std::string_view logical_id);

// The rows a purge deleted from each graph table.
struct GraphPurgeCounts {
  uint64_t edge_rows = 0;
  uint64_t chunk_rows = 0;
  uint64_t node_rows = 0;
};
// Deletes, in this order, every edge touching `logical_id`, its chunks, every version of it and
// its last-access row.
base::SqlResult<GraphPurgeCounts> purge_graph_rows(base::Db& db, std::string_view logical_id);

// A node version a restore re-activated.
struct RetiredVersion {
  std::string row_id;
  std::string kind;
};
// Re-activates the most recently retired version of `logical_id` (ties go to the newer creation,
// then the later row); nullopt, changing nothing, when it has no retired version.
base::SqlResult<std::optional<RetiredVersion>> reactivate_last_retired_version(
    base::Db& db, std::string_view logical_id);

// The number of chunks of node `logical_id`.
base::SqlResult<int64_t> count_chunks_of_node(base::Db& db, std::string_view logical_id);

// The properties of the live version of `logical_id`, or nullopt when it has none.
base::SqlResult<std::optional<std::string>> active_node_properties(base::Db& db,
                                                                   std::string_view logical_id);

// An edge a restore left retired because its other end has no active node.
struct SkippedEdge {
  std::string edge_logical_id;
  std::string missing_endpoint;

  friend bool operator==(const SkippedEdge&, const SkippedEdge&) = default;
  static constexpr auto json_record() {
    return json::record("SkippedEdge",
                        json::required("edge_logical_id", &SkippedEdge::edge_logical_id),
                        json::required("missing_endpoint", &SkippedEdge::missing_endpoint));
  }
};

// Re-activates the edges retired together with the node `logical_id`: edges touching it that
// have no active version and an "edge_retire" audit row from the node retire's source at or after
// the node's retire event (`retired_at`, `retire_rowid`). Each candidate's newest retired version
// comes back when its other end is active; otherwise the candidate is listed as skipped.
// Returns the number of edge rows re-activated and the skipped edges, in edge logical id order.
// REQUIRES: inside the caller's transaction, after the node itself was re-activated.
EngineResult<std::pair<uint64_t, std::vector<SkippedEdge>>> restore_validated_edges(
    base::Db& db, std::string_view logical_id, const std::optional<std::string>& retire_source,
    int64_t retired_at, int64_t retire_rowid);

// One chunk of a live node, with the node's kind and source_ref.
struct LiveChunk {
  std::string chunk_id;
  std::string node_logical_id;
  std::string kind;
  std::string text_content;
  std::optional<int64_t> byte_start;
  std::optional<int64_t> byte_end;
  std::optional<std::string> source_ref;  // the node's
  int64_t created_at = 0;                 // the chunk's

  // Every field in order, none as null. Vector regeneration hashes this text: names and order
  // stay as they are.
  static constexpr auto json_record() {
    using T = LiveChunk;
    return json::record(
        "LiveChunk", json::required("chunk_id", &T::chunk_id),
        json::required("node_logical_id", &T::node_logical_id), json::required("kind", &T::kind),
        json::required("text_content", &T::text_content),
        json::nullable("byte_start", &T::byte_start), json::nullable("byte_end", &T::byte_end),
        json::nullable("source_ref", &T::source_ref), json::required("created_at", &T::created_at));
  }
};

// The chunks of the active nodes of `kind`, by chunk created_at, then id. Fails with Sqlite.
base::SqlResult<std::vector<LiveChunk>> live_chunks_of_kind(base::Db& db, std::string_view kind);

// The ids of every chunk of node `logical_id` (any version), in no particular order. Fails with
// Sqlite.
base::SqlResult<std::vector<std::string>> chunk_ids_of_node(base::Db& db,
                                                            std::string_view logical_id);

// ---- Counts that other subsystems size their work by (node_counts.cpp). Each fails with Sqlite.

// How many active (not superseded) nodes of `kind` there are.
base::SqlResult<int64_t> count_active_nodes_of_kind(base::Db& db, std::string_view kind);
// Whether `kind` has an active node (the same count, asked by the open-time guard).
base::SqlResult<bool> kind_has_active_nodes(base::Db& db, std::string_view kind);
// How many chunks there are, of any node.
base::SqlResult<int64_t> count_chunks(base::Db& db);

// ---- Live nodes of a kind, read by the projections derived from them (kind_nodes.cpp).

// The node statement that selects every live node of a kind (?1), columns logical_id and
// properties, for callers that run a node statement of their choosing.
inline constexpr std::string_view kActiveNodesOfKindSql =
    "SELECT logical_id, properties FROM nodes WHERE kind = ?1 AND superseded_at IS NULL";

// The same selection under the alias n, for a check that reads it in place of a statement
// joining the kind's property rows.
inline constexpr std::string_view kActiveNodesOfKindAliasedSql =
    "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
    "n.superseded_at IS NULL";

// A live node as a batched walk of its kind reads it.
struct KindBatchNode {
  std::string logical_id;
  std::string properties;
  std::string row_id;
  int64_t rowid = 0;  // the version's place in nodes: where the next batch starts
};

// At most `limit` live nodes of `kind` stored after the version at `after` (a rowid of nodes; 0
// before the first batch), in the order they were stored. Each batch is a range of the index of
// live nodes by kind, so a walk reads each node once, however many batches it takes. A node
// stored again during the walk (its new version comes later) may be met twice. Fails with
// Sqlite.
base::SqlResult<std::vector<KindBatchNode>> active_nodes_of_kind_after(base::Db& db,
                                                                       std::string_view kind,
                                                                       int64_t after,
                                                                       uint64_t limit);

// Whether the node version `row_id` is live (stored and not superseded): what a batched walk
// checks before it writes a row for a version it read earlier. Fails with Sqlite.
base::SqlResult<bool> is_live_version(base::Db& db, std::string_view row_id);

// The live nodes of a kind counted up to a limit, with the bytes of their properties: what a
// build of the kind's property index is sized by.
struct KindNodesSize {
  uint64_t nodes = 0;  // at most the limit asked for plus one
  uint64_t property_bytes = 0;
};

// The size of `kind`'s live nodes, reading at most `limit` + 1 of them: a kind of more nodes
// reports limit + 1 nodes and the bytes of those. Fails with Sqlite.
base::SqlResult<KindNodesSize> size_of_active_nodes_of_kind(base::Db& db, std::string_view kind,
                                                            uint64_t limit);

// ---- A kind's chunks as describe_kind reports them (kind_chunk_count.cpp).

// The chunks of the active nodes of `kind`; any failure counts as 0.
uint64_t count_live_chunks_of_kind(base::Db& db, const std::string& kind);

// ---- The kind of a chunk's node (chunk_node_kind.cpp).

// The kind of the node chunk `chunk_id` belongs to: its live version's when it has one, else its
// most recently retired version's; nullopt when the chunk or every version of its node is gone.
// Fails with Sqlite.
base::SqlResult<std::optional<std::string>> kind_of_chunk_node(base::Db& db,
                                                               std::string_view chunk_id);

// ---- The graph's part of the integrity and semantic checks (graph_checks.cpp): counts of rows
// that point at what is not there, read on the caller's connection inside its read transaction
// (the whole check reads one snapshot). Each fails with Sqlite.

// Logical ids with more than one live version.
base::SqlResult<uint64_t> count_duplicate_active_logical_ids(base::Db& db);

struct GraphRowCounts {
  uint64_t orphaned_chunks = 0;        // chunks of a logical id that no node row has
  uint64_t null_source_ref_nodes = 0;  // live nodes without source_ref
  uint64_t broken_step_fk = 0;         // steps whose run is gone
  uint64_t broken_action_fk = 0;       // actions whose step is gone
};
// The four counts, in the order of the fields.
base::SqlResult<GraphRowCounts> count_graph_row_issues(base::Db& db);

struct GraphHistoryCounts {
  uint64_t dangling_edges = 0;                // live edges with an end that has no live node
  uint64_t orphaned_supersession_chains = 0;  // logical ids whose every version is superseded
};
// The two counts, in the order of the fields.
base::SqlResult<GraphHistoryCounts> count_graph_history_issues(base::Db& db);

// Last-access rows of logical ids that no node row has.
base::SqlResult<uint64_t> count_orphaned_access_metadata_rows(base::Db& db);

// ---- The rows one source wrote, for its trace and its excision (source_rows.cpp). Each fails
// with Sqlite; the excision's run inside the caller's transaction.

// The logical id of every node row of `source_ref` (each version), oldest first.
base::SqlResult<std::vector<std::string>> node_logical_ids_of_source(base::Db& db,
                                                                     std::string_view source_ref);
// The ids of the actions of `source_ref`, oldest first.
base::SqlResult<std::vector<std::string>> action_ids_of_source(base::Db& db,
                                                               std::string_view source_ref);
// The rows of `table` ("nodes", "edges" or "actions") whose source_ref is `source_ref`; nullopt,
// before the database is touched, for any other table.
base::SqlResult<std::optional<int64_t>> count_graph_rows_of_source(base::Db& db,
                                                                   std::string_view table,
                                                                   std::string_view source_ref);

// A live node version of a source, as the excision found it before retiring it.
struct SourceNodeVersion {
  std::string row_id;
  std::string logical_id;
};
// The live node versions of `source_ref`.
base::SqlResult<std::vector<SourceNodeVersion>> active_node_versions_of_source(
    base::Db& db, std::string_view source_ref);
// Retires the live rows of `source_ref` in nodes, then edges, then actions.
base::SqlStatus retire_rows_of_source(base::Db& db, std::string_view source_ref);

// What the excision needs to know of every version of one retired logical id.
struct RetiredIdVersions {
  std::optional<std::string> kind;      // the kind of its first stored row (any version)
  std::optional<std::string> previous;  // row_id of its newest version other than the retired one
  int64_t previous_created_at = 0;
};
// Reads every version of the logical ids of `retired` in one pass over nodes, which has no index
// on logical_id for superseded rows: looking each id up on its own would read the whole table per
// id. For each id: the kind of its first stored row, and its newest version (by created_at, the
// later stored row on a tie) other than the retired row.
base::SqlResult<std::unordered_map<std::string, RetiredIdVersions>> versions_of_retired_ids(
    base::Db& db, const std::vector<SourceNodeVersion>& retired);
// Deletes every chunk of node `logical_id`.
base::SqlStatus delete_chunks_of_node(base::Db& db, std::string_view logical_id);
// Brings each retired id back to its newest other version (`versions`), whatever its source; an
// id with no other version stays retired. Then drops the last-access row of each id of `retired`
// that has no live version left.
base::SqlStatus fall_back_to_previous_versions(
    base::Db& db, const std::vector<SourceNodeVersion>& retired,
    const std::unordered_map<std::string, RetiredIdVersions>& versions);

}  // namespace tarnel::engine
