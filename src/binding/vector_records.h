// The JSON requests of the vector administration methods and the regeneration report record.
// Requests are inputs only; the reports the engine returns carry their own JSON forms
// (engine/projection/vector_records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/api/vector_config.h"
#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

// Read only to check the request: the engine stores the caller's text itself.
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

// The source rule: exactly "chunks" (byte for byte) is VectorSource::Chunks; anything else fails
// with InvalidConfig "unsupported vector source mode: {}", the value quoted.
base::Result<engine::VectorSource, engine::EngineError> vector_source_from_text(
    const std::string& source);

}  // namespace tarnel::binding
