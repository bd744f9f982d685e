// The records of the vector administration operations: what they take (the vector source, the
// regeneration request) and what they report, each with its compact JSON form (keys in field
// order, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"

namespace tarnel::engine {

// Where a kind's vectors come from; chunk texts are the only source there is.
enum class VectorSource : uint8_t { Chunks };

// ---- Requests ----

// A vector profile as callers send it. Read only to check the request: the engine stores the
// caller's text itself.
struct SetVecProfileRequest {
  std::string model_identity;
  std::optional<std::string> model_version;
  uint32_t dimensions = 0;
  std::optional<std::string> normalization_policy;
  static constexpr auto json_record() {
    return json::record(
        "SetVecProfileRequest",
        json::required("model_identity", &SetVecProfileRequest::model_identity),
        json::nullable_omissible("model_version", &SetVecProfileRequest::model_version),
        json::required("dimensions", &SetVecProfileRequest::dimensions),
        json::nullable_omissible("normalization_policy",
                                 &SetVecProfileRequest::normalization_policy));
  }
};

// An embedder's identity (absent texts count as empty) with its token limit, recorded as the
// active embedding profile; nothing is embedded.
struct ConfigureEmbeddingRequest {
  std::string model_identity;
  std::optional<std::string> model_version;
  uint32_t dimensions = 0;
  std::optional<std::string> normalization_policy;
  uint64_t max_tokens = 512;
  bool acknowledge_rebuild_impact = false;
  static constexpr auto json_record() {
    using R = ConfigureEmbeddingRequest;
    return json::record(
        "ConfigureEmbeddingRequest", json::required("model_identity", &R::model_identity),
        json::nullable_omissible("model_version", &R::model_version),
        json::required("dimensions", &R::dimensions),
        json::nullable_omissible("normalization_policy", &R::normalization_policy),
        json::defaulted("max_tokens", &R::max_tokens),
        json::defaulted("acknowledge_rebuild_impact", &R::acknowledge_rebuild_impact));
  }
};

// A kind to enable for vector indexing. `source` is text so that the engine can refuse any
// other than "chunks" with its own message.
struct ConfigureVecKindRequest {
  std::string kind;
  std::string source = "chunks";
  static constexpr auto json_record() {
    return json::record("ConfigureVecKindRequest",
                        json::required("kind", &ConfigureVecKindRequest::kind),
                        json::defaulted("source", &ConfigureVecKindRequest::source));
  }
};

struct ConfigureVecKindsItem {
  std::string kind;
  std::string source;
  static constexpr auto json_record() {
    return json::record("ConfigureVecKindsItem",
                        json::required("kind", &ConfigureVecKindsItem::kind),
                        json::required("source", &ConfigureVecKindsItem::source));
  }
};

struct ConfigureVecKindsRequest {
  std::vector<ConfigureVecKindsItem> items;
  static constexpr auto json_record() {
    return json::record("ConfigureVecKindsRequest",
                        json::required("items", &ConfigureVecKindsRequest::items));
  }
};

struct DrainVectorProjectionRequest {
  uint64_t timeout_ms = 0;
  static constexpr auto json_record() {
    return json::record("DrainVectorProjectionRequest",
                        json::required("timeout_ms", &DrainVectorProjectionRequest::timeout_ms));
  }
};

// ---- Replies ----

// A vector profile row of projection_profiles ('vec' facet).
struct VecProfile {
  std::string model_identity;  // empty when the row has none (every per-kind row)
  std::optional<std::string> model_version;
  uint32_t dimensions = 0;  // 0 when absent or outside the u32 range
  std::optional<int64_t> active_at;
  int64_t created_at = 0;

  static constexpr auto json_record() {
    return json::record("VecProfile", json::required("model_identity", &VecProfile::model_identity),
                        json::nullable("model_version", &VecProfile::model_version),
                        json::required("dimensions", &VecProfile::dimensions),
                        json::nullable("active_at", &VecProfile::active_at),
                        json::required("created_at", &VecProfile::created_at));
  }
};

// The result of enabling one kind for vector indexing.
struct ConfigureVecOutcome {
  std::string kind;
  uint64_t enqueued_backfill_rows = 0;
  bool was_already_enabled = false;

  static constexpr auto json_record() {
    return json::record(
        "ConfigureVecOutcome", json::required("kind", &ConfigureVecOutcome::kind),
        json::required("enqueued_backfill_rows", &ConfigureVecOutcome::enqueued_backfill_rows),
        json::required("was_already_enabled", &ConfigureVecOutcome::was_already_enabled));
  }
};

// The vector index status of one kind.
struct VecIndexStatus {
  std::string kind;
  bool enabled = false;
  std::string state;  // "fresh", "stale", or "unconfigured" for a kind without a row
  uint64_t pending_incremental = 0;
  uint64_t pending_backfill = 0;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_completed_at;
  std::optional<std::string> embedding_identity;  // the active embedding profile's model

  static constexpr auto json_record() {
    return json::record("VecIndexStatus", json::required("kind", &VecIndexStatus::kind),
                        json::required("enabled", &VecIndexStatus::enabled),
                        json::required("state", &VecIndexStatus::state),
                        json::required("pending_incremental", &VecIndexStatus::pending_incremental),
                        json::required("pending_backfill", &VecIndexStatus::pending_backfill),
                        json::nullable("last_error", &VecIndexStatus::last_error),
                        json::nullable("last_completed_at", &VecIndexStatus::last_completed_at),
                        json::nullable("embedding_identity", &VecIndexStatus::embedding_identity));
  }
};

// The three outcomes of recording an embedder's identity as the active embedding profile,
// written as an object tagged by "outcome".
struct EmbeddingActivated {
  int64_t profile_id = 0;
  static constexpr auto json_record() {
    return json::record("Activated", json::required("profile_id", &EmbeddingActivated::profile_id));
  }
};
struct EmbeddingUnchanged {
  int64_t profile_id = 0;
  static constexpr auto json_record() {
    return json::record("Unchanged", json::required("profile_id", &EmbeddingUnchanged::profile_id));
  }
};
struct EmbeddingReplaced {
  int64_t old_profile_id = 0;
  int64_t new_profile_id = 0;
  uint64_t stale_kinds = 0;
  static constexpr auto json_record() {
    return json::record("Replaced",
                        json::required("old_profile_id", &EmbeddingReplaced::old_profile_id),
                        json::required("new_profile_id", &EmbeddingReplaced::new_profile_id),
                        json::required("stale_kinds", &EmbeddingReplaced::stale_kinds));
  }
};
struct ConfigureEmbeddingOutcome {
  std::variant<EmbeddingActivated, EmbeddingUnchanged, EmbeddingReplaced> value;
  static constexpr auto json_union() {
    return json::tagged_union("ConfigureEmbeddingOutcome", "outcome",
                              &ConfigureEmbeddingOutcome::value,
                              {"activated", "unchanged", "replaced"});
  }
};

// The sums of one vector projection drain.
struct DrainReport {
  uint64_t incremental_processed = 0;
  uint64_t backfill_processed = 0;
  uint64_t failed = 0;
  uint64_t discarded_stale = 0;
  uint64_t embedder_unavailable_ticks = 0;  // 1 when the drain stopped at an unavailable embedder

  static constexpr auto json_record() {
    return json::record(
        "DrainReport", json::required("incremental_processed", &DrainReport::incremental_processed),
        json::required("backfill_processed", &DrainReport::backfill_processed),
        json::required("failed", &DrainReport::failed),
        json::required("discarded_stale", &DrainReport::discarded_stale),
        json::required("embedder_unavailable_ticks", &DrainReport::embedder_unavailable_ticks));
  }
};

// A request to re-embed every live chunk of one kind under a named contract. All four texts are
// required, and a key the record does not declare is refused.
struct VectorRegenerationConfig {
  std::string kind;
  std::string profile;
  std::string chunking_policy;
  std::string preprocessing_policy;

  static constexpr auto json_record() {
    return json::strict_record(
        "VectorRegenerationConfig", json::required("kind", &VectorRegenerationConfig::kind),
        json::required("profile", &VectorRegenerationConfig::profile),
        json::required("chunking_policy", &VectorRegenerationConfig::chunking_policy),
        json::required("preprocessing_policy", &VectorRegenerationConfig::preprocessing_policy));
  }
};

// The result of a regeneration run.
struct VectorRegenerationReport {
  std::string profile;
  std::string table_name;
  uint64_t dimension = 0;
  uint64_t total_chunks = 0;
  uint64_t regenerated_rows = 0;
  bool contract_persisted = false;
  std::vector<std::string> notes;

  static constexpr auto json_record() {
    using R = VectorRegenerationReport;
    return json::record("VectorRegenerationReport", json::required("profile", &R::profile),
                        json::required("table_name", &R::table_name),
                        json::required("dimension", &R::dimension),
                        json::required("total_chunks", &R::total_chunks),
                        json::required("regenerated_rows", &R::regenerated_rows),
                        json::required("contract_persisted", &R::contract_persisted),
                        json::required("notes", &R::notes));
  }
};

}  // namespace tarnel::engine
