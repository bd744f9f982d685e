/*
 * Regenerates every vector of one kind with a query embedder and records audit events around the
 * run. Chunks are read and hashed into a snapshot, then embedded one at a time with no transaction
 * held. In one transaction the chunks are read again and hashed; only if the hash matches is the
 * contract stored and the kind's table emptied and refilled from the held blobs. A "requested"
 * event is written before embedding and an "apply" event inside the transaction, and each
 * classified failure writes a "failed" event on a separate connection. Vectors are stored only if
 * the chunks did not change while embedding ran.
 */
#include "engine/vector/vector_regeneration.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "engine/audit/audit.h"
#include "engine/vector/vector.h"
#include "engine/vector/vector_regeneration_contract.h"
#include "engine/vector/vector_rows.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

using FailureClass = VectorRegenerationFailureClass;

bool all_finite(const std::vector<float>& v) {
  for (float f : v)
    if (!std::isfinite(f)) return false;
  return true;
}

// Writes the "vector_regeneration_failed" row on a connection of its own; every error is
// ignored, so the run's own failure is what the caller sees.
void persist_failure_best_effort(const AdminContext& context,
                                 const VectorRegenerationAuditMetadata& requested,
                                 FailureClass failure_class) {
  // Returns quietly when no connection can be opened.
  auto db = context.connect();
  if (!db.ok()) return;
  // A copy is changed, so the caller's metadata keeps no failure class.
  VectorRegenerationAuditMetadata metadata = requested;
  metadata.failure_class = std::string(failure_class_text(failure_class));
  (void)persist_vector_regeneration_event(*db, "vector_regeneration_failed", metadata.profile,
                                          metadata);
}

}  // namespace

std::string regeneration_audit_metadata_json(const VectorRegenerationAuditMetadata& m) {
  // The texts come from the caller and the embedder as UTF-8; one that is not would be cut at its
  // first invalid byte, and the length check below still sees the text as written.
  std::string out;
  (void)json::write_into(out, m);
  return out;
}

EngineStatus persist_vector_regeneration_event(base::Db& db, std::string_view event_type,
                                               std::string_view subject,
                                               const VectorRegenerationAuditMetadata& metadata) {
  const std::string text = regeneration_audit_metadata_json(metadata);
  // The limit applies to the serialized text. Metadata over the limit is refused with
  // InvalidContract and no event row is written.
  if (text.size() > kMaxRegenerationAuditMetadataBytes) {
    return base::err(vector_regeneration_failure(
        FailureClass::InvalidContract,
        "audit metadata exceeds " + std::to_string(kMaxRegenerationAuditMetadataBytes) + " bytes"));
  }
  return record_vector_regeneration_event(db, event_type, subject, text);
}

EngineResult<VectorRegenerationReport> regenerate_vector_embeddings(
    const AdminContext& context, const QueryEmbedder& embedder,
    const VectorRegenerationConfig& request) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  const QueryEmbedderIdentity identity = embedder.identity();
  TARNEL_ASSIGN_OR_RETURN(validated, validate_vector_regeneration_config(db, request, identity));

  TARNEL_ASSIGN_OR_RETURN(first_chunks, collect_kind_chunks(db, validated.kind));
  const size_t chunk_count = first_chunks.size();
  // The hash covers the validated request, the embedder identity and the chunks as first read. The
  // apply step compares against it.
  const std::string snapshot_hash =
      compute_snapshot_hash(build_regeneration_input(validated, identity, first_chunks));

  VectorRegenerationAuditMetadata metadata;
  metadata.profile = validated.profile;
  metadata.model_identity = identity.model_identity;
  metadata.model_version = identity.model_version;
  metadata.chunk_count = chunk_count;
  metadata.snapshot_hash = snapshot_hash;
  // A failure here returns before `fail` is defined, so no "failed" event is written for it.
  TARNEL_TRY(persist_vector_regeneration_event(db, "vector_regeneration_requested",
                                               validated.profile, metadata));

  // Each classified failure goes through here, so the "failed" event is written before the error
  // is built.
  auto fail = [&](FailureClass c, std::string detail) -> EngineError {
    persist_failure_best_effort(context, metadata, c);
    return vector_regeneration_failure(c, detail);
  };

  // Embedding: no transaction, no lock; every vector is kept as its blob until the apply.
  std::unordered_map<std::string, std::string> blobs;
  blobs.reserve(chunk_count);
  for (const VectorRegenerationInputChunk& chunk : first_chunks) {
    auto vector = embedder.embed_query(chunk.text_content);
    if (!vector.ok()) {
      return base::err(
          fail(FailureClass::EmbedderFailure,
               "embedder failed for chunk '" + chunk.chunk_id + "': " + vector.error().message()));
    }
    // For example, an embedder declaring 768 dimensions that returns 767 values fails with
    // InvalidEmbedderOutput.
    if (vector->size() != identity.dimension) {
      return base::err(fail(FailureClass::InvalidEmbedderOutput,
                            "embedder produced " + std::to_string(vector->size()) +
                                " values for chunk '" + chunk.chunk_id + "', expected " +
                                std::to_string(identity.dimension)));
    }
    if (!all_finite(*vector)) {
      return base::err(
          fail(FailureClass::InvalidEmbedderOutput,
               "embedder returned non-finite values for chunk '" + chunk.chunk_id + "'"));
    }
    blobs[chunk.chunk_id] = embedding_to_blob(*vector);
  }
  // Frees the chunk texts before the transaction; only the blobs are still needed.
  first_chunks.clear();

  // Apply: one transaction, on the chunks as they are now.
  const std::string table = schema::vec_kind_table_name(validated.kind);
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // Runs inside the transaction, so a table it creates is rolled back together with a drift
  // failure.
  auto ensured = context.schema->ensure_vec_kind_profile(db, validated.kind, identity.dimension);
  if (!ensured.ok()) {
    schema::SchemaError e = std::move(ensured).error();
    // Only a missing capability is classified and audited; any other schema error is returned as a
    // plain schema error.
    if (e.kind() == schema::SchemaError::Kind::MissingCapability) {
      tx.rollback();
      return base::err(fail(FailureClass::UnsupportedVecCapability, e.capability()));
    }
    return base::err(EngineError::schema(std::move(e)));
  }
  TARNEL_ASSIGN_OR_RETURN(chunks, collect_kind_chunks(db, validated.kind));
  // Any chunk added, removed or edited since the first read changes the hash, and the run stops
  // with SnapshotDrift and writes nothing.
  if (compute_snapshot_hash(build_regeneration_input(validated, identity, chunks)) !=
      snapshot_hash) {
    tx.rollback();
    return base::err(
        fail(FailureClass::SnapshotDrift, "chunk snapshot changed during generation; retry"));
  }
  TARNEL_TRY(persist_vector_contract(db, validated, table, identity, snapshot_hash));
  const std::string quoted = base::quote_ident(table);
  // Every existing row of the kind's table is removed first, so the table ends up holding only
  // vectors from this run.
  TARNEL_TRY(db.exec("DELETE FROM " + quoted));
  uint64_t inserted = 0;
  {
    TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached("INSERT INTO " + quoted +
                                                      " (chunk_id, embedding) VALUES (?1, ?2)"));
    for (const VectorRegenerationInputChunk& chunk : chunks) {
      auto blob = blobs.find(chunk.chunk_id);
      if (blob == blobs.end()) continue;  // cannot happen: the snapshot hash matched
      TARNEL_TRY(insert.bind(chunk.chunk_id, base::Blob{blob->second}));
      TARNEL_TRY(insert.run());
      // Erasing each used blob means a blob is inserted at most once.
      blobs.erase(blob);
      ++inserted;
    }
  }
  // Written in the same transaction as the new rows, so the event and the vectors commit together
  // or not at all.
  TARNEL_TRY(persist_vector_regeneration_event(db, "vector_regeneration_apply", validated.profile,
                                               metadata));
  TARNEL_TRY(tx.commit());

  VectorRegenerationReport report;
  report.profile = validated.profile;
  report.table_name = table;
  report.dimension = identity.dimension;
  // total_chunks counts the first read, and regenerated_rows counts the rows actually inserted.
  report.total_chunks = chunk_count;
  report.regenerated_rows = inserted;
  report.contract_persisted = true;
  report.notes = {"vector embeddings regenerated via configured embedder"};
  return report;
}

}  // namespace tarnel::engine
