/*
 * Turns a regeneration request and the embedder's identity into a validated configuration, then a
 * snapshot with its hash, then the stored contract row. A caller validates first and collects the
 * kind's chunks. It then builds the snapshot from the validated request and those chunks and
 * hashes the snapshot's JSON; persist_vector_contract records that hash. Every rejection goes
 * through vector_regeneration_failure, so one class text feeds both the Bridge error message and
 * the run's audit row. Validation only reads the database, and persisting writes one row.
 */
#include "engine/vector/vector_regeneration_contract.h"

#include <string>

#include "base/sha256.h"
#include "base/utf8.h"
#include "json/record.h"
#include "query/text_query.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

// The limit counts bytes of the trimmed text, not characters. For example, 50 three-byte
// characters make 150 bytes and fail.
constexpr size_t kMaxBoundedTextBytes = 128;
// Stored contracts with a version above this are refused during validation; absent, equal or lower
// versions pass.
constexpr int64_t kContractFormatVersion = 1;

// Every validation failure uses this class, so none of them is ever marked retryable.
EngineError invalid_contract(std::string_view detail) {
  return vector_regeneration_failure(VectorRegenerationFailureClass::InvalidContract, detail);
}

}  // namespace

std::string_view failure_class_text(VectorRegenerationFailureClass c) {
  switch (c) {
    case VectorRegenerationFailureClass::InvalidContract:
      return "invalid contract";
    case VectorRegenerationFailureClass::EmbedderFailure:
      return "embedder failure";
    case VectorRegenerationFailureClass::InvalidEmbedderOutput:
      return "invalid embedder output";
    case VectorRegenerationFailureClass::SnapshotDrift:
      return "snapshot drift";
    case VectorRegenerationFailureClass::UnsupportedVecCapability:
      return "unsupported vec capability";
  }
  // Reached only for a value outside the named enumerators, because every named case returns
  // inside the switch.
  return "invalid contract";
}

EngineError vector_regeneration_failure(VectorRegenerationFailureClass c, std::string_view detail) {
  // For example, SnapshotDrift with detail "x" yields "vector regeneration snapshot drift: x
  // [retryable]", while InvalidContract with "x" yields the same shape without the suffix.
  const bool retryable = c == VectorRegenerationFailureClass::SnapshotDrift;
  return EngineError::bridge("vector regeneration " + std::string(failure_class_text(c)) + ": " +
                             std::string(detail) + (retryable ? " [retryable]" : ""));
}

// A plain forwarder: which chunks come back, and in what order, is decided entirely by
// live_chunks_of_kind.
base::SqlResult<std::vector<VectorRegenerationInputChunk>> collect_kind_chunks(
    base::Db& db, std::string_view kind) {
  return live_chunks_of_kind(db, kind);
}

EngineResult<std::string> validate_bounded_text(std::string_view field, std::string_view value) {
  using base::utf8::decode_at;
  using query::text_query::is_white_space;
  // begin starts at value.size() as a "no content seen yet" marker and end starts at 0. An empty
  // or all-white-space value leaves begin >= end and is rejected.
  size_t begin = value.size();
  size_t end = 0;
  for (size_t i = 0; i < value.size();) {
    const auto ch = decode_at(value, i);
    // A sequence that fails to decode counts as content, not white space, so it is kept inside the
    // trimmed text.
    if (!ch.valid || !is_white_space(ch.cp)) {
      if (begin == value.size()) begin = i;
      // end is one past the last content character, so trailing white space drops off. For "  ab
      // ", begin is 2, end is 4 and the result is "ab".
      end = i + ch.len;
    }
    i += ch.len;
  }
  if (begin >= end) return base::err(invalid_contract(std::string(field) + " must not be empty"));
  std::string trimmed(value.substr(begin, end - begin));
  // The length check runs after trimming, so padding around a 128-byte value does not make it
  // fail.
  if (trimmed.size() > kMaxBoundedTextBytes) {
    return base::err(invalid_contract(std::string(field) + " exceeds max length " +
                                      std::to_string(kMaxBoundedTextBytes)));
  }
  return trimmed;
}

EngineResult<VectorRegenerationConfig> validate_vector_regeneration_config(
    base::Db& db, const VectorRegenerationConfig& request, const QueryEmbedderIdentity& identity) {
  VectorRegenerationConfig out;
  TARNEL_ASSIGN_OR_RETURN(kind, validate_bounded_text("kind", request.kind));
  TARNEL_ASSIGN_OR_RETURN(profile, validate_bounded_text("profile", request.profile));
  // This check sits between the text checks, so a blank kind or profile is reported before a zero
  // dimension.
  if (identity.dimension == 0) return base::err(invalid_contract("embedder reports dimension 0"));
  TARNEL_ASSIGN_OR_RETURN(chunking,
                          validate_bounded_text("chunking_policy", request.chunking_policy));
  TARNEL_ASSIGN_OR_RETURN(
      preprocessing, validate_bounded_text("preprocessing_policy", request.preprocessing_policy));

  // A stored integer of the profile, read as a failure of the contract on any database error.
  auto stored = [&](std::string_view sql) -> EngineResult<std::optional<int64_t>> {
    auto st = db.prepare(sql);
    if (!st.ok()) return base::err(invalid_contract(st.error().message));
    if (auto b = st->bind_text(1, profile); !b.ok())
      return base::err(invalid_contract(b.error().message));
    auto row = st->step();
    if (!row.ok()) return base::err(invalid_contract(row.error().message));
    // No row yields an empty optional, not an error. A profile with no enabled row, or no stored
    // contract, therefore skips the related check; only the first row's first column is read.
    if (!*row) return std::optional<int64_t>{};
    return std::optional<int64_t>{st->column_int(0)};
  };
  TARNEL_ASSIGN_OR_RETURN(
      dimension,
      stored("SELECT dimension FROM vector_profiles WHERE profile = ?1 AND enabled = 1"));
  // Without an enabled profile row there is nothing to compare, so the embedder's dimension is
  // accepted as it is.
  if (dimension) {
    // Negative values are caught before the cast to uint64_t. Otherwise -1 would become
    // 18446744073709551615 and surface as a confusing mismatch.
    if (*dimension < 0) {
      return base::err(invalid_contract("stored vector profile dimension is invalid: " +
                                        std::to_string(*dimension)));
    }
    if (static_cast<uint64_t>(*dimension) != identity.dimension) {
      return base::err(invalid_contract("embedder dimension " + std::to_string(identity.dimension) +
                                        " does not match existing vector profile dimension " +
                                        std::to_string(*dimension)));
    }
  }
  TARNEL_ASSIGN_OR_RETURN(
      version,
      stored("SELECT contract_format_version FROM vector_embedding_contracts WHERE profile = ?1"));
  // For example, a stored version 2 fails with "persisted contract format version 2 is
  // unsupported; supported version is 1".
  if (version && *version > kContractFormatVersion) {
    return base::err(invalid_contract(
        "persisted contract format version " + std::to_string(*version) +
        " is unsupported; supported version is " + std::to_string(kContractFormatVersion)));
  }
  // The result is built only from the four trimmed texts; any other field of
  // VectorRegenerationConfig keeps its default instead of the request's value.
  out.kind = std::move(kind);
  out.profile = std::move(profile);
  out.chunking_policy = std::move(chunking);
  out.preprocessing_policy = std::move(preprocessing);
  return out;
}

VectorRegenerationInput build_regeneration_input(const VectorRegenerationConfig& validated,
                                                 const QueryEmbedderIdentity& identity,
                                                 std::vector<VectorRegenerationInputChunk> chunks) {
  VectorRegenerationInput in;
  in.profile = validated.profile;
  // The snapshot records the derived table name, not the kind itself, so the hash follows whatever
  // table the kind maps to.
  in.table_name = schema::vec_kind_table_name(validated.kind);
  in.model_identity = identity.model_identity;
  in.model_version = identity.model_version;
  in.dimension = identity.dimension;
  in.normalization_policy = identity.normalization_policy;
  in.chunking_policy = validated.chunking_policy;
  in.preprocessing_policy = validated.preprocessing_policy;
  // chunks is taken by value and moved in, so a caller passing an rvalue avoids copying every
  // chunk text.
  in.chunks = std::move(chunks);
  return in;
}

std::string snapshot_json(const VectorRegenerationInput& s) {
  // Texts are copied byte for byte even when they are not UTF-8, so such text still hashes, and
  // always to the same value.
  return json::write_bytes(s);
}

std::string compute_snapshot_hash(const VectorRegenerationInput& snapshot) {
  base::Sha256 digest;
  // The digest covers every snapshot field and every chunk. Any change in chunk content, chunk
  // order, embedder identity or policies gives a different hash.
  digest.update(snapshot_json(snapshot));
  return digest.hex_digest();
}

base::SqlStatus persist_vector_contract(base::Db& db, const VectorRegenerationConfig& validated,
                                        std::string_view table_name,
                                        const QueryEmbedderIdentity& identity,
                                        std::string_view snapshot_hash) {
  // applied_at and updated_at both take the database's current Unix time, so a replaced row gets
  // fresh values for both.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare(
              "\n        INSERT OR REPLACE INTO vector_embedding_contracts (\n            "
              "profile,\n            table_name,\n            model_identity,\n            "
              "model_version,\n            dimension,\n            normalization_policy,\n       "
              "     chunking_policy,\n            preprocessing_policy,\n            "
              "generator_command_json,\n            applied_at,\n            snapshot_hash,\n    "
              "        contract_format_version,\n            updated_at\n        ) VALUES (?1, "
              "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, unixepoch(), ?10, ?11, unixepoch())\n        "));
  // Values bind to ?1 through ?11 in order. The dimension is cast to int64_t because SQLite
  // integers are signed, and "[]" fills generator_command_json.
  TARNEL_TRY(st.bind(validated.profile, table_name, identity.model_identity, identity.model_version,
                     static_cast<int64_t>(identity.dimension), identity.normalization_policy,
                     validated.chunking_policy, validated.preprocessing_policy, "[]", snapshot_hash,
                     kContractFormatVersion));
  return st.run();
}

}  // namespace tarnel::engine
