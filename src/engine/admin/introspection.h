// Introspection reports: what this build can do (capabilities) and how a database is configured
// (current_config, describe_kind). Each report is written as the JSON the Python caller receives:
// compact, keys in field order, absent optional values as null, maps as objects keyed in byte
// order.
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
#include "json/record.h"

namespace tarnel::engine {

struct EmbedderCapability {
  bool available = false;
  std::optional<std::string> model_identity;
  std::optional<uint64_t> dimensions;
  std::optional<uint64_t> max_tokens;

  static constexpr auto json_record() {
    using T = EmbedderCapability;
    return json::record("EmbedderCapability", json::required("available", &T::available),
                        json::nullable("model_identity", &T::model_identity),
                        json::nullable("dimensions", &T::dimensions),
                        json::nullable("max_tokens", &T::max_tokens));
  }
};

struct Capabilities {
  bool sqlite_vec = true;
  std::vector<std::string> fts_tokenizers;
  std::map<std::string, EmbedderCapability> embedders;  // written with keys in byte order
  uint32_t schema_version = 0;
  std::string tarneldb_version;

  static constexpr auto json_record() {
    using T = Capabilities;
    return json::record("Capabilities", json::required("sqlite_vec", &T::sqlite_vec),
                        json::required("fts_tokenizers", &T::fts_tokenizers),
                        json::required("embedders", &T::embedders),
                        json::required("schema_version", &T::schema_version),
                        json::required("tarneldb_version", &T::tarneldb_version));
  }
};

struct CurrentConfig {
  std::optional<EmbeddingProfileSummary> active_embedding_profile;
  std::map<std::string, VecKindConfig> vec_kinds;  // JSON objects keyed by kind
  std::map<std::string, FtsKindConfig> fts_kinds;
  WorkQueueSummary work_queue;

  static constexpr auto json_record() {
    using T = CurrentConfig;
    return json::record(
        "CurrentConfig", json::nullable("active_embedding_profile", &T::active_embedding_profile),
        json::required("vec_kinds", &T::vec_kinds), json::required("fts_kinds", &T::fts_kinds),
        json::required("work_queue", &T::work_queue));
  }
};

struct KindDescription {
  std::string kind;
  std::optional<VecKindConfig> vec;
  std::optional<FtsKindConfig> fts;
  uint64_t chunk_count = 0;
  std::optional<uint64_t> vec_rows;  // absent when the kind's vector table does not exist
  std::optional<std::string> embedding_identity;

  static constexpr auto json_record() {
    using T = KindDescription;
    return json::record("KindDescription", json::required("kind", &T::kind),
                        json::nullable("vec", &T::vec), json::nullable("fts", &T::fts),
                        json::required("chunk_count", &T::chunk_count),
                        json::nullable("vec_rows", &T::vec_rows),
                        json::nullable("embedding_identity", &T::embedding_identity));
  }
};

// The reports as compact JSON; writing fails only on text that is not UTF-8.
using JsonText = base::Result<std::string, json::Error>;
JsonText capabilities_to_json(const Capabilities& c);
JsonText current_config_to_json(const CurrentConfig& c);
JsonText kind_description_to_json(const KindDescription& d);

}  // namespace tarnel::engine
