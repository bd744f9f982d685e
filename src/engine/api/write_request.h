// The vocabulary of the write path: write requests and their items, the receipt of a committed
// write, the validated-and-resolved form the writer thread hands to the write transaction, and the
// payloads of the three other writer messages (last-access touch, vector work claim and result).
//
// These are plain values: no method here touches the database or can fail. A request, its items
// and the touch request read straight from the caller's JSON (keys are the field names, unknown
// keys are skipped; the names in messages are the ones callers have always been shown); the
// receipt and the touch report write themselves back. Reading checks only the JSON: empty ids,
// limits, duplicate rows and provenance are the writer's to refuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/api/collections.h"
#include "json/record.h"

namespace tarnel::engine {

// What happens to a node's existing chunks when a new version of the node is inserted.
enum class ChunkPolicy : uint8_t { Preserve, Replace };
constexpr auto json_enum(json::Tag<ChunkPolicy>) {
  return json::enum_values<ChunkPolicy>(
      {{"preserve", ChunkPolicy::Preserve}, {"replace", ChunkPolicy::Replace}});
}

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
  ChunkPolicy chunk_policy = ChunkPolicy::Preserve;  // null in JSON also means Preserve
  std::optional<std::string> content_ref;

  static constexpr auto json_record() {
    using T = NodeInsert;
    return json::record(
        "FfiNodeInsert", json::required("row_id", &T::row_id),
        json::required("logical_id", &T::logical_id), json::required("kind", &T::kind),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert),
        json::nullable_initial("chunk_policy", &T::chunk_policy),
        json::nullable("content_ref", &T::content_ref));
  }
};

struct NodeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    return json::record("FfiNodeRetire", json::required("logical_id", &NodeRetire::logical_id),
                        json::nullable("source_ref", &NodeRetire::source_ref));
  }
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

  static constexpr auto json_record() {
    using T = EdgeInsert;
    return json::record(
        "FfiEdgeInsert", json::required("row_id", &T::row_id),
        json::required("logical_id", &T::logical_id),
        json::required("source_logical_id", &T::source_logical_id),
        json::required("target_logical_id", &T::target_logical_id),
        json::required("kind", &T::kind), json::required("properties", &T::properties),
        json::nullable("source_ref", &T::source_ref), json::defaulted("upsert", &T::upsert));
  }
};

struct EdgeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    return json::record("FfiEdgeRetire", json::required("logical_id", &EdgeRetire::logical_id),
                        json::nullable("source_ref", &EdgeRetire::source_ref));
  }
};

struct ChunkInsert {
  std::string id;
  std::string node_logical_id;
  std::string text_content;
  std::optional<int64_t> byte_start;
  std::optional<int64_t> byte_end;
  std::optional<std::string> content_hash;

  static constexpr auto json_record() {
    using T = ChunkInsert;
    return json::record("FfiChunkInsert", json::required("id", &T::id),
                        json::required("node_logical_id", &T::node_logical_id),
                        json::required("text_content", &T::text_content),
                        json::nullable("byte_start", &T::byte_start),
                        json::nullable("byte_end", &T::byte_end),
                        json::nullable("content_hash", &T::content_hash));
  }
};

struct RunInsert {
  std::string id;
  std::string kind;
  std::string status;
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;  // consulted by the writer only when upsert is set

  static constexpr auto json_record() {
    using T = RunInsert;
    return json::record(
        "FfiRunInsert", json::required("id", &T::id), json::required("kind", &T::kind),
        json::required("status", &T::status), json::required("properties", &T::properties),
        json::nullable("source_ref", &T::source_ref), json::defaulted("upsert", &T::upsert),
        json::nullable("supersedes_id", &T::supersedes_id));
  }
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

  static constexpr auto json_record() {
    using T = StepInsert;
    return json::record(
        "FfiStepInsert", json::required("id", &T::id), json::required("run_id", &T::run_id),
        json::required("kind", &T::kind), json::required("status", &T::status),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert), json::nullable("supersedes_id", &T::supersedes_id));
  }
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

  static constexpr auto json_record() {
    using T = ActionInsert;
    return json::record(
        "FfiActionInsert", json::required("id", &T::id), json::required("step_id", &T::step_id),
        json::required("kind", &T::kind), json::required("status", &T::status),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert), json::nullable("supersedes_id", &T::supersedes_id));
  }
};

// Accepted and counted into the receipt; nothing else is done with it.
struct OptionalProjectionTask {
  ProjectionTarget target = ProjectionTarget::Fts;
  std::string payload;

  static constexpr auto json_record() {
    return json::record("FfiOptionalProjectionTask",
                        json::required("target", &OptionalProjectionTask::target),
                        json::required("payload", &OptionalProjectionTask::payload));
  }
};

struct VecInsert {
  std::string chunk_id;
  std::vector<float> embedding;  // beyond float range becomes an infinity; the writer judges it

  static constexpr auto json_record() {
    return json::record("FfiVecInsert", json::required("chunk_id", &VecInsert::chunk_id),
                        json::required("embedding", &VecInsert::embedding));
  }
};

enum class OperationalWriteOp : uint8_t { Append, Put, Delete };

// "append", "put", "delete": the operation's name in messages and in stored mutations.
std::string_view operational_op_name(OperationalWriteOp op);

// The JSON of an operational write, a union tagged by "type": an "append" or a "put" carries a
// payload (the tag alone tells them apart), a "delete" declares none (a payload_json key beside
// it is skipped unread).
struct OperationalPayloadWriteForm {
  std::string collection;
  std::string record_key;
  std::string payload_json;  // JSON text, passed on unread
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = OperationalPayloadWriteForm;
    return json::record("FfiOperationalPayloadWrite", json::required("collection", &T::collection),
                        json::required("record_key", &T::record_key),
                        json::required("payload_json", &T::payload_json),
                        json::nullable("source_ref", &T::source_ref));
  }
};

struct OperationalDeleteForm {
  std::string collection;
  std::string record_key;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = OperationalDeleteForm;
    return json::record("FfiOperationalDelete", json::required("collection", &T::collection),
                        json::required("record_key", &T::record_key),
                        json::nullable("source_ref", &T::source_ref));
  }
};

struct OperationalWriteForm {
  // Alternatives in tag order: append, put, delete.
  std::variant<OperationalPayloadWriteForm, OperationalPayloadWriteForm, OperationalDeleteForm>
      value;

  static constexpr auto json_union() {
    return json::tagged_union("FfiOperationalWrite", "type", &OperationalWriteForm::value,
                              {"append", "put", "delete"});
  }
};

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

  using JsonForm = OperationalWriteForm;
  static OperationalWrite from_json(OperationalWriteForm&& form);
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

  static constexpr auto json_record() {
    using T = WriteRequest;
    return json::record(
        "FfiWriteRequest", json::required("label", &T::label), json::defaulted("nodes", &T::nodes),
        json::defaulted("node_retires", &T::node_retires), json::defaulted("edges", &T::edges),
        json::defaulted("edge_retires", &T::edge_retires), json::defaulted("chunks", &T::chunks),
        json::defaulted("runs", &T::runs), json::defaulted("steps", &T::steps),
        json::defaulted("actions", &T::actions),
        json::defaulted("optional_backfills", &T::optional_backfills),
        json::defaulted("vec_inserts", &T::vec_inserts),
        json::defaulted("operational_writes", &T::operational_writes));
  }
};

// The answer to a committed write. `warnings` holds the provenance warnings followed by the
// report-only contract violations of its operational writes; `provenance_warnings` the former
// alone.
struct WriteReceipt {
  std::string label;
  uint64_t optional_backfill_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> provenance_warnings;

  static constexpr auto json_record() {
    using T = WriteReceipt;
    return json::record("WriteReceipt", json::required("label", &T::label),
                        json::required("optional_backfill_count", &T::optional_backfill_count),
                        json::required("warnings", &T::warnings),
                        json::required("provenance_warnings", &T::provenance_warnings));
  }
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
  std::vector<std::string> logical_ids;  // duplicates kept; the writer counts distinct ids
  int64_t touched_at = 0;                // the caller's timestamp, stored unchanged
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = LastAccessTouchRequest;
    return json::record("FfiLastAccessTouchRequest", json::required("logical_ids", &T::logical_ids),
                        json::required("touched_at", &T::touched_at),
                        json::nullable("source_ref", &T::source_ref));
  }
};

struct LastAccessTouchReport {
  uint64_t touched_logical_ids = 0;  // number of distinct ids touched, not a list
  int64_t touched_at = 0;

  static constexpr auto json_record() {
    using T = LastAccessTouchReport;
    return json::record("LastAccessTouchReport",
                        json::required("touched_logical_ids", &T::touched_logical_ids),
                        json::required("touched_at", &T::touched_at));
  }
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
