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
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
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

// The reports as compact JSON; writing fails only on text that is not UTF-8.
using JsonText = base::Result<std::string, json::Error>;
JsonText capabilities_to_json(const Capabilities& c);
JsonText current_config_to_json(const CurrentConfig& c);
JsonText kind_description_to_json(const KindDescription& d);

}  // namespace tarnel::engine
