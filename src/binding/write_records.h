// The JSON records of the write path as Python sends and receives them: the write request with
// its graph items, runs, steps, actions and operational writes, the write receipt, and the
// last-access touch with its report. Each record lists its fields in order (which is also the
// element order of its array form); keys are the field names, unknown keys are skipped.
//
// The conversions to and from the engine's types move values and cannot fail: nothing is
// checked here. Empty ids, limits, duplicate rows and provenance are the writer's to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/api/write_request.h"
#include "json/record.h"

namespace tarnel::binding {

// ---- Enumerations ----

enum class FfiChunkPolicy : uint8_t { Preserve, Replace };
constexpr auto json_enum(json::Tag<FfiChunkPolicy>) {
  return json::enum_values<FfiChunkPolicy>(
      {{"preserve", FfiChunkPolicy::Preserve}, {"replace", FfiChunkPolicy::Replace}});
}

// ---- Graph items ----

struct FfiNodeInsert {
  std::string row_id;
  std::string logical_id;
  std::string kind;
  std::string properties;  // JSON text, passed on unread
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<FfiChunkPolicy> chunk_policy;  // none means preserve
  std::optional<std::string> content_ref;

  static constexpr auto json_record() {
    using T = FfiNodeInsert;
    return json::record(
        "FfiNodeInsert", json::required("row_id", &T::row_id),
        json::required("logical_id", &T::logical_id), json::required("kind", &T::kind),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert), json::nullable("chunk_policy", &T::chunk_policy),
        json::nullable("content_ref", &T::content_ref));
  }
};

struct FfiNodeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    return json::record("FfiNodeRetire", json::required("logical_id", &FfiNodeRetire::logical_id),
                        json::nullable("source_ref", &FfiNodeRetire::source_ref));
  }
};

struct FfiEdgeInsert {
  std::string row_id;
  std::string logical_id;
  std::string source_logical_id;
  std::string target_logical_id;
  std::string kind;
  std::string properties;  // JSON text, passed on unread
  std::optional<std::string> source_ref;
  bool upsert = false;

  static constexpr auto json_record() {
    using T = FfiEdgeInsert;
    return json::record(
        "FfiEdgeInsert", json::required("row_id", &T::row_id),
        json::required("logical_id", &T::logical_id),
        json::required("source_logical_id", &T::source_logical_id),
        json::required("target_logical_id", &T::target_logical_id),
        json::required("kind", &T::kind), json::required("properties", &T::properties),
        json::nullable("source_ref", &T::source_ref), json::defaulted("upsert", &T::upsert));
  }
};

struct FfiEdgeRetire {
  std::string logical_id;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    return json::record("FfiEdgeRetire", json::required("logical_id", &FfiEdgeRetire::logical_id),
                        json::nullable("source_ref", &FfiEdgeRetire::source_ref));
  }
};

struct FfiChunkInsert {
  std::string id;
  std::string node_logical_id;
  std::string text_content;
  std::optional<int64_t> byte_start;
  std::optional<int64_t> byte_end;
  std::optional<std::string> content_hash;

  static constexpr auto json_record() {
    using T = FfiChunkInsert;
    return json::record("FfiChunkInsert", json::required("id", &T::id),
                        json::required("node_logical_id", &T::node_logical_id),
                        json::required("text_content", &T::text_content),
                        json::nullable("byte_start", &T::byte_start),
                        json::nullable("byte_end", &T::byte_end),
                        json::nullable("content_hash", &T::content_hash));
  }
};

struct FfiVecInsert {
  std::string chunk_id;
  std::vector<float> embedding;  // beyond float range becomes an infinity; the writer judges it

  static constexpr auto json_record() {
    return json::record("FfiVecInsert", json::required("chunk_id", &FfiVecInsert::chunk_id),
                        json::required("embedding", &FfiVecInsert::embedding));
  }
};

struct FfiOptionalProjectionTask {
  engine::ProjectionTarget target = engine::ProjectionTarget::Fts;
  std::string payload;

  static constexpr auto json_record() {
    return json::record("FfiOptionalProjectionTask",
                        json::required("target", &FfiOptionalProjectionTask::target),
                        json::required("payload", &FfiOptionalProjectionTask::payload));
  }
};

// ---- Runs, steps, actions ----

struct FfiRunInsert {
  std::string id;
  std::string kind;
  std::string status;
  std::string properties;  // JSON text, passed on unread
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;  // consulted by the writer only when upsert is set

  static constexpr auto json_record() {
    using T = FfiRunInsert;
    return json::record(
        "FfiRunInsert", json::required("id", &T::id), json::required("kind", &T::kind),
        json::required("status", &T::status), json::required("properties", &T::properties),
        json::nullable("source_ref", &T::source_ref), json::defaulted("upsert", &T::upsert),
        json::nullable("supersedes_id", &T::supersedes_id));
  }
};

struct FfiStepInsert {
  std::string id;
  std::string run_id;
  std::string kind;
  std::string status;
  std::string properties;
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;

  static constexpr auto json_record() {
    using T = FfiStepInsert;
    return json::record(
        "FfiStepInsert", json::required("id", &T::id), json::required("run_id", &T::run_id),
        json::required("kind", &T::kind), json::required("status", &T::status),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert), json::nullable("supersedes_id", &T::supersedes_id));
  }
};

struct FfiActionInsert {
  std::string id;
  std::string step_id;
  std::string kind;
  std::string status;
  std::string properties;
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> supersedes_id;

  static constexpr auto json_record() {
    using T = FfiActionInsert;
    return json::record(
        "FfiActionInsert", json::required("id", &T::id), json::required("step_id", &T::step_id),
        json::required("kind", &T::kind), json::required("status", &T::status),
        json::required("properties", &T::properties), json::nullable("source_ref", &T::source_ref),
        json::defaulted("upsert", &T::upsert), json::nullable("supersedes_id", &T::supersedes_id));
  }
};

// ---- Operational writes: a union tagged by "type" ----

// The fields of an "append" or a "put"; the tag alone tells them apart.
struct FfiOperationalPayloadWrite {
  std::string collection;
  std::string record_key;
  std::string payload_json;  // JSON text, passed on unread
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = FfiOperationalPayloadWrite;
    return json::record("FfiOperationalPayloadWrite", json::required("collection", &T::collection),
                        json::required("record_key", &T::record_key),
                        json::required("payload_json", &T::payload_json),
                        json::nullable("source_ref", &T::source_ref));
  }
};

// A "delete" declares no payload; a payload_json key beside it is skipped unread.
struct FfiOperationalDelete {
  std::string collection;
  std::string record_key;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = FfiOperationalDelete;
    return json::record("FfiOperationalDelete", json::required("collection", &T::collection),
                        json::required("record_key", &T::record_key),
                        json::nullable("source_ref", &T::source_ref));
  }
};

struct FfiOperationalWrite {
  // Alternatives in tag order: append, put, delete.
  std::variant<FfiOperationalPayloadWrite, FfiOperationalPayloadWrite, FfiOperationalDelete> value;

  static constexpr auto json_union() {
    return json::tagged_union("FfiOperationalWrite", "type", &FfiOperationalWrite::value,
                              {"append", "put", "delete"});
  }
};

// ---- The request and its receipt ----

struct FfiWriteRequest {
  std::string label;
  std::vector<FfiNodeInsert> nodes;
  std::vector<FfiNodeRetire> node_retires;
  std::vector<FfiEdgeInsert> edges;
  std::vector<FfiEdgeRetire> edge_retires;
  std::vector<FfiChunkInsert> chunks;
  std::vector<FfiRunInsert> runs;
  std::vector<FfiStepInsert> steps;
  std::vector<FfiActionInsert> actions;
  std::vector<FfiOptionalProjectionTask> optional_backfills;
  std::vector<FfiVecInsert> vec_inserts;
  std::vector<FfiOperationalWrite> operational_writes;

  static constexpr auto json_record() {
    using T = FfiWriteRequest;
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

struct FfiWriteReceipt {
  std::string label;
  uint64_t optional_backfill_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> provenance_warnings;

  static constexpr auto json_record() {
    using T = FfiWriteReceipt;
    return json::record("FfiWriteReceipt", json::required("label", &T::label),
                        json::required("optional_backfill_count", &T::optional_backfill_count),
                        json::required("warnings", &T::warnings),
                        json::required("provenance_warnings", &T::provenance_warnings));
  }
};

// ---- Last-access touches ----

struct FfiLastAccessTouchRequest {
  std::vector<std::string> logical_ids;  // duplicates kept; the writer counts distinct ids
  int64_t touched_at = 0;
  std::optional<std::string> source_ref;

  static constexpr auto json_record() {
    using T = FfiLastAccessTouchRequest;
    return json::record("FfiLastAccessTouchRequest", json::required("logical_ids", &T::logical_ids),
                        json::required("touched_at", &T::touched_at),
                        json::nullable("source_ref", &T::source_ref));
  }
};

struct FfiLastAccessTouchReport {
  uint64_t touched_logical_ids = 0;  // a count of distinct ids, not a list
  int64_t touched_at = 0;

  static constexpr auto json_record() {
    using T = FfiLastAccessTouchReport;
    return json::record("FfiLastAccessTouchReport",
                        json::required("touched_logical_ids", &T::touched_logical_ids),
                        json::required("touched_at", &T::touched_at));
  }
};

// ---- Conversions ----

// Moves every list item by item, in order; a node's chunk policy is Replace only when "replace"
// was given, Preserve otherwise (also when absent).
engine::WriteRequest to_engine_request(FfiWriteRequest&& request);
engine::LastAccessTouchRequest to_engine_touch(FfiLastAccessTouchRequest&& request);

FfiWriteReceipt to_ffi_receipt(engine::WriteReceipt&& receipt);
FfiLastAccessTouchReport to_ffi_touch_report(const engine::LastAccessTouchReport& report);

}  // namespace tarnel::binding
