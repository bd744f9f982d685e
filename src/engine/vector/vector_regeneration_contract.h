// What a vector regeneration run is built from and checked against: the kind's live chunks, the
// snapshot of everything that determines the embeddings with its canonical JSON text and hash,
// the validation of the request, the failure classes of a run, and the contract row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "base/result.h"
#include "engine/api/vector_config.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// One live chunk of a kind, as the snapshot records it.
using VectorRegenerationInputChunk = LiveChunk;

// The snapshot of one run: request, target table, embedder identity and chunks.
struct VectorRegenerationInput {
  std::string profile;
  std::string table_name;
  std::string model_identity;
  std::string model_version;
  uint64_t dimension = 0;
  std::string normalization_policy;
  std::string chunking_policy;
  std::string preprocessing_policy;
  std::vector<VectorRegenerationInputChunk> chunks;

  static constexpr auto json_record() {
    using T = VectorRegenerationInput;
    return json::record("VectorRegenerationInput", json::required("profile", &T::profile),
                        json::required("table_name", &T::table_name),
                        json::required("model_identity", &T::model_identity),
                        json::required("model_version", &T::model_version),
                        json::required("dimension", &T::dimension),
                        json::required("normalization_policy", &T::normalization_policy),
                        json::required("chunking_policy", &T::chunking_policy),
                        json::required("preprocessing_policy", &T::preprocessing_policy),
                        json::required("chunks", &T::chunks));
  }
};

enum class VectorRegenerationFailureClass : uint8_t {
  InvalidContract,
  EmbedderFailure,
  InvalidEmbedderOutput,
  SnapshotDrift,  // the only retryable class
  UnsupportedVecCapability,
};

// "invalid contract", "embedder failure", "invalid embedder output", "snapshot drift",
// "unsupported vec capability".
std::string_view failure_class_text(VectorRegenerationFailureClass c);

// A failed run as the engine reports it: Bridge "vector regeneration {class}: {detail}" with
// " [retryable]" for snapshot drift. The class is also the word the run's audit row records.
EngineError vector_regeneration_failure(VectorRegenerationFailureClass c, std::string_view detail);

// The kind's live chunks (chunks of active nodes of the kind), by chunk created_at, then id.
base::SqlResult<std::vector<VectorRegenerationInputChunk>> collect_kind_chunks(
    base::Db& db, std::string_view kind);

// `value` without leading and trailing Unicode white space; "{field} must not be empty" or
// "{field} exceeds max length 128" (UTF-8 bytes) as an invalid contract.
EngineResult<std::string> validate_bounded_text(std::string_view field, std::string_view value);

// The request with its four texts trimmed, checked in order: kind, profile, a non-zero embedder
// dimension, the two policies, the enabled vector_profiles row of the profile (same dimension),
// the stored contract's format version (at most 1). Reads, never writes. Every failure, database
// errors included, is an invalid contract.
EngineResult<VectorRegenerationConfig> validate_vector_regeneration_config(
    base::Db& db, const VectorRegenerationConfig& request, const QueryEmbedderIdentity& identity);

VectorRegenerationInput build_regeneration_input(const VectorRegenerationConfig& validated,
                                                 const QueryEmbedderIdentity& identity,
                                                 std::vector<VectorRegenerationInputChunk> chunks);

// The snapshot's canonical compact JSON (keys in field order, absent values null, only '"', '\\'
// and control characters escaped) and the lower-case hex SHA-256 of that text.
std::string snapshot_json(const VectorRegenerationInput& snapshot);
std::string compute_snapshot_hash(const VectorRegenerationInput& snapshot);

// Writes (replacing) the contract row of the request's profile: format version 1,
// generator_command_json "[]". REQUIRES: inside the run's apply transaction.
base::SqlStatus persist_vector_contract(base::Db& db, const VectorRegenerationConfig& validated,
                                        std::string_view table_name,
                                        const QueryEmbedderIdentity& identity,
                                        std::string_view snapshot_hash);

}  // namespace tarnel::engine
