// The vocabulary of the write path: write requests and their items, the receipt of a committed
// write, the validated-and-resolved form the writer thread hands to the write transaction, and the
// payloads of the three other writer messages (last-access touch, vector work claim and result).
//
// These are plain values: no method here touches the database or can fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/api/collections.h"
#include "json/record.h"

namespace tarnel::engine {

// What happens to a node's existing chunks when a new version of the node is inserted.
enum class ChunkPolicy : uint8_t { Preserve, Replace };

enum class ProjectionTarget : uint8_t { Fts, Vec, All };
constexpr auto json_enum(json::Tag<ProjectionTarget>) {
  return json::enum_values<ProjectionTarget>({{"fts", ProjectionTarget::Fts},
                                              {"vec", ProjectionTarget::Vec},
                                              {"all", ProjectionTarget::All}});
}

// The names as written in code: "Preserve"/"Replace", "Fts"/"Vec"/"All".
std::string_view chunk_policy_name(ChunkPolicy policy);
std::string_view projection_target_name(ProjectionTarget target);

// ---- Items of a write request. Optional fields may be absent, which differs from empty text. ----

struct NodeInsert {
  std::string row_id;
  std::string logical_id;
  std::string kind;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
  ChunkPolicy chunk_policy = ChunkPolicy::Preserve;
  std::optional<std::string> content_ref;
};

struct NodeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;
};

struct EdgeInsert {
  std::string row_id;
  std::string logical_id;
  std::string source_logical_id;
  std::string target_logical_id;
  std::string kind;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
};

struct EdgeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;
};

struct ChunkInsert {
  std::string id;
  std::string node_logical_id;
  std::string text_content;
  std::optional<int64_t> byte_start;
  std::optional<int64_t> byte_end;
  std::optional<std::string> content_hash;
};

struct RunInsert {
  std::string id;
  std::string kind;
  std::string status;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;
};

struct StepInsert {
  std::string id;
  std::string run_id;
  std::string kind;
  std::string status;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;
};

struct ActionInsert {
  std::string id;
  std::string step_id;
  std::string kind;
  std::string status;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;
};

// Accepted and counted into the receipt; nothing else is done with it.
struct OptionalProjectionTask {
  ProjectionTarget target = ProjectionTarget::Fts;
  std::string payload;
};

struct VecInsert {
  std::string chunk_id;
  std::vector<float> embedding;
};

enum class OperationalWriteOp : uint8_t { Append, Put, Delete };

// "append", "put", "delete": the operation's name in messages and in stored mutations.
std::string_view operational_op_name(OperationalWriteOp op);

// One mutation of an operational collection. `payload_json` is meaningful for Append and Put
// only; a Delete carries none (leave it empty).
struct OperationalWrite {
  OperationalWriteOp op = OperationalWriteOp::Append;
  std::string collection;
  std::string record_key;
  std::string payload_json;
  std::optional<std::string> source_ref;

  static OperationalWrite append(std::string collection, std::string record_key,
                                 std::string payload_json,
                                 std::optional<std::string> source_ref = std::nullopt) {
    return {OperationalWriteOp::Append, std::move(collection), std::move(record_key),
            std::move(payload_json), std::move(source_ref)};
  }
  static OperationalWrite put(std::string collection, std::string record_key,
                              std::string payload_json,
                              std::optional<std::string> source_ref = std::nullopt) {
    return {OperationalWriteOp::Put, std::move(collection), std::move(record_key),
            std::move(payload_json), std::move(source_ref)};
  }
  static OperationalWrite del(std::string collection, std::string record_key,
                              std::optional<std::string> source_ref = std::nullopt) {
    return {OperationalWriteOp::Delete, std::move(collection), std::move(record_key), std::string(),
            std::move(source_ref)};
  }
};

// One write batch; every list may be empty. Committed in one transaction or not at all.
struct WriteRequest {
  std::string label;
  std::vector<NodeInsert> nodes;
  std::vector<NodeRetire> node_retires;
  std::vector<EdgeInsert> edges;
  std::vector<EdgeRetire> edge_retires;
  std::vector<ChunkInsert> chunks;
  std::vector<RunInsert> runs;
  std::vector<StepInsert> steps;
  std::vector<ActionInsert> actions;
  std::vector<OptionalProjectionTask> optional_backfills;
  std::vector<VecInsert> vec_inserts;
  std::vector<OperationalWrite> operational_writes;
};

// The answer to a committed write. `warnings` holds the provenance warnings followed by the
// report-only contract violations of its operational writes; `provenance_warnings` the former
// alone.
struct WriteReceipt {
  std::string label;
  uint64_t optional_backfill_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> provenance_warnings;
};

// ---- Projection rows resolved by the writer thread. ----

// Where one recursively extracted leaf lies in a node's property text: UTF-8 byte offsets,
// start inclusive, end exclusive. Shared with property-FTS extraction, which produces it.
struct PositionEntry {
  std::string leaf_path;
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
};

// The chunk full-text row of one chunk insert.
struct FtsProjectionRow {
  std::string chunk_id;
  std::string node_logical_id;
  std::string kind;  // the owning node's kind
  std::string text_content;
};

// The property full-text row of one node insert. `columns` (column name, text) is filled only
// for kinds whose schema weights at least one path; otherwise `text_content` is the row.
struct FtsPropertyProjectionRow {
  std::string node_logical_id;
  std::string kind;
  std::string text_content;
  std::vector<PositionEntry> positions;
  std::vector<std::pair<std::string, std::string>> columns;
};

// A validated WriteRequest (its lists moved in unchanged) plus what the writer thread resolves
// before the transaction. Built by WriterActor::submit (request lists and node_kinds), completed
// on the writer thread (the "resolved" fields), consumed by the write transaction, which fills
// operational_warnings.
struct PreparedWrite : WriteRequest {
  // Resolved: the kind of every collection named by an operational write.
  std::map<std::string, OperationalCollectionKind> operational_collection_kinds;
  // Resolved: the declared filter fields of every such collection.
  std::map<std::string, std::vector<OperationalFilterField>> operational_filter_fields;
  // Filled by the write transaction: report-only contract violations.
  std::vector<std::string> operational_warnings;
  // Kind of every node this request inserts; for a repeated logical id the later node wins.
  std::map<std::string, std::string> node_kinds;
  // Resolved: one row per chunk, in chunk order.
  std::vector<FtsProjectionRow> fts_rows;
  // Resolved: in node order, only for nodes of kinds with a property schema that yield text.
  std::vector<FtsPropertyProjectionRow> property_fts_rows;
};

// Every item of `write` whose source_ref is absent (empty counts as present), named as
// "node 'id'", "edge retire 'id'", "run 'id'", "operational put 'collection:key'" and so on,
// walking nodes, node retires, edges, edge retires, runs, steps, actions and operational writes
// in that order. Chunks, vector inserts and backfills carry no source_ref and never appear.
// Both the Require check and the receipt's warnings are built from this one walk.
std::vector<std::string> unprovenanced_items(const WriteRequest& write);

// The receipt's provenance warnings: "<item> has no source_ref" for each of
// unprovenanced_items(write). The write transaction calls this when it builds the receipt.
std::vector<std::string> provenance_warnings(const PreparedWrite& write);

// ---- Last-access touches. ----

struct LastAccessTouchRequest {
  std::vector<std::string> logical_ids;
  int64_t touched_at = 0;  // the caller's timestamp, stored unchanged
  std::optional<std::string> source_ref;
};

struct LastAccessTouchReport {
  uint64_t touched_logical_ids = 0;  // number of distinct ids touched
  int64_t touched_at = 0;
};

// ---- Vector projection work passing through the writer thread. ----

struct VectorWorkClaim {
  int64_t work_id = 0;
  std::string kind;
  std::string chunk_id;
  std::string canonical_hash;
  int64_t embedding_profile_id = 0;
  int64_t priority = 0;
  std::string text_content;  // empty when the chunk no longer exists
  bool chunk_missing = false;
};

struct VectorProjectionSuccess {
  int64_t work_id = 0;
  std::string kind;
  std::string chunk_id;
  std::vector<float> embedding;
};

struct VectorProjectionDiscard {
  int64_t work_id = 0;
  std::optional<std::string> error;
};

struct VectorProjectionApplyRequest {
  std::vector<VectorProjectionSuccess> successes;
  std::vector<VectorProjectionDiscard> discards;
  std::vector<int64_t> released_work_ids;
  std::optional<std::string> release_error;
};

}  // namespace tarnel::engine
