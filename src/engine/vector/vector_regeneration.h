// Vector regeneration: re-embeds every live chunk of one kind and replaces the kind's vec0 table
// under a recorded contract (regenerate_vector_embeddings, vector.h). Embedding runs outside
// any transaction; the apply runs in one and fails as "snapshot drift" if the chunks changed in
// between. Each run leaves audit rows: "vector_regeneration_requested", then
// "vector_regeneration_apply" or "vector_regeneration_failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// The metadata of a run's audit rows; written with keys in field order, "failure_class" left out
// when absent.
struct VectorRegenerationAuditMetadata {
  std::string profile;
  std::string model_identity;
  std::string model_version;
  uint64_t chunk_count = 0;
  std::string snapshot_hash;
  std::optional<std::string> failure_class;

  static constexpr auto json_record() {
    using T = VectorRegenerationAuditMetadata;
    return json::record("VectorRegenerationAuditMetadata", json::required("profile", &T::profile),
                        json::required("model_identity", &T::model_identity),
                        json::required("model_version", &T::model_version),
                        json::required("chunk_count", &T::chunk_count),
                        json::required("snapshot_hash", &T::snapshot_hash),
                        json::omitted_if_empty("failure_class", &T::failure_class));
  }
};

// Texts longer than this fail the audit row (an embedder with a very long identity).
inline constexpr size_t kMaxRegenerationAuditMetadataBytes = 2048;

std::string regeneration_audit_metadata_json(const VectorRegenerationAuditMetadata& metadata);

// Writes one audit row (subject = the profile) on `db`, inside its transaction when one is open.
// Fails with Bridge "vector regeneration invalid contract: audit metadata exceeds 2048 bytes"
// (nothing written) or Sqlite.
EngineStatus persist_vector_regeneration_event(base::Db& db, std::string_view event_type,
                                               std::string_view subject,
                                               const VectorRegenerationAuditMetadata& metadata);

}  // namespace tarnel::engine
