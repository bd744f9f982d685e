// Introspection reports: what this build can do (capabilities) and how a database is configured
// (current_config, describe_kind). Each record has a writer that gives the JSON the Python caller
// receives: compact, keys in field order, absent optional values as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/runtime/error.h"
#include "json/json_error.h"

namespace tarnel::engine {

struct EmbedderCapability {
  bool available = false;
  std::optional<std::string> model_identity;
  std::optional<uint64_t> dimensions;
  std::optional<uint64_t> max_tokens;
};

struct Capabilities {
  bool sqlite_vec = true;
  std::vector<std::string> fts_tokenizers;
  std::map<std::string, EmbedderCapability> embedders;  // written with keys in byte order
  uint32_t schema_version = 0;
  std::string tarneldb_version;
};

struct EmbeddingProfileSummary {
  int64_t profile_id = 0;
  std::string model_identity;
  std::optional<std::string> model_version;
  int64_t dimensions = 0;
  std::optional<std::string> normalization_policy;
  std::optional<int64_t> max_tokens;
  std::optional<int64_t> activated_at;
};

struct VecKindConfig {
  std::string kind;
  bool enabled = false;
  std::string source_mode;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_completed_at;
  int64_t updated_at = 0;
};

struct FtsKindConfig {
  std::string kind;
  std::string tokenizer;  // empty when the profile names none
  bool property_schema_present = false;
};

struct WorkQueueSummary {
  uint64_t pending_incremental = 0;
  uint64_t pending_backfill = 0;
  uint64_t inflight = 0;
  uint64_t failed = 0;
  uint64_t discarded = 0;
};

struct CurrentConfig {
  std::optional<EmbeddingProfileSummary> active_embedding_profile;
  std::map<std::string, VecKindConfig> vec_kinds;  // JSON objects keyed by kind
  std::map<std::string, FtsKindConfig> fts_kinds;
  WorkQueueSummary work_queue;
};

struct KindDescription {
  std::string kind;
  std::optional<VecKindConfig> vec;
  std::optional<FtsKindConfig> fts;
  uint64_t chunk_count = 0;
  std::optional<uint64_t> vec_rows;  // absent when the kind's vector table does not exist
  std::optional<std::string> embedding_identity;
};

// The work queue's items by state; items of other states are not reported.
EngineResult<WorkQueueSummary> aggregate_work_queue(base::Db& db);

// The reports as compact JSON; writing fails only on text that is not UTF-8.
using JsonText = base::Result<std::string, json::Error>;
JsonText capabilities_to_json(const Capabilities& c);
JsonText current_config_to_json(const CurrentConfig& c);
JsonText kind_description_to_json(const KindDescription& d);

}  // namespace tarnel::engine
