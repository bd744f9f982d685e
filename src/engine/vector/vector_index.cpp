// The vector index kinds and the vector profile rows: configure_vec_kind(s),
// get_vec_index_status, get_vec_profile and set_vec_profile.
#include <limits>
#include <string>

#include "engine/vector/embedding_profiles.h"
#include "engine/vector/vector.h"
#include "engine/vector/vector_regeneration_contract.h"
#include "engine/vector/vector_rows.h"

namespace tarnel::engine {

namespace {

// The profile columns read by get_vec_profile and set_vec_profile, from "FROM projection_profiles".
constexpr std::string_view kVecProfileColumns =
    "SELECT json_extract(config_json, '$.model_identity'), json_extract(config_json, "
    "'$.model_version'), CAST(json_extract(config_json, '$.dimensions') AS INTEGER), active_at, "
    "created_at ";

// NULL, negative and values above UINT32_MAX all become 0; for example, a dimension of 5000000000
// reads as 0.
uint32_t dimensions_or_zero(const base::Stmt& st, int col) {
  if (st.is_null(col)) return 0;
  const int64_t v = st.column_int(col);
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(v);
}

// Columns follow kVecProfileColumns: identity, version, dimensions, active_at, created_at.
VecProfile read_vec_profile(const base::Stmt& st) {
  VecProfile p;
  p.model_identity = st.column_text(0);
  p.model_version = st.column_opt_text(1);
  p.dimensions = dimensions_or_zero(st, 2);
  p.active_at = st.column_opt_int(3);
  p.created_at = st.column_int(4);
  return p;
}

// SQLITE_MISMATCH marks a read-back whose shape is not what set_vec_profile expects.
base::SqliteError read_back_error(std::string text) {
  return base::SqliteError{SQLITE_MISMATCH, std::move(text)};
}

}  // namespace

EngineResult<VectorSource> vector_source_from_text(std::string_view source) {
  // "chunks" is the only accepted text; anything else gives invalid_config with the text quoted
  // and escaped.
  if (source == "chunks") return VectorSource::Chunks;
  return base::err(
      EngineError::invalid_config("unsupported vector source mode: " + quoted_escaped(source)));
}

EngineResult<ConfigureVecOutcome> configure_vec_kind(const AdminContext& context,
                                                     std::string_view kind, VectorSource) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  int64_t profile_id = 0;
  int64_t dimensions = 0;
  {
    // The active profile is read before the transaction opens. Its id and dimensions are used for
    // both the vector table profile and every enqueued work row.
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare(
                "SELECT profile_id, dimensions FROM vector_embedding_profiles WHERE active = 1"));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (!found) {
      // Without an active profile nothing is written: the transaction has not started yet.
      return base::err(EngineError::invalid_config(
          "no active embedding profile configured; call configure_embedding first"));
    }
    profile_id = st.column_int(0);
    dimensions = st.column_int(1);
  }
  // Refused before the cast to size_t below, where -1 would become a huge dimension.
  if (dimensions < 0) {
    return base::err(
        EngineError::bridge("invalid embedding profile dimensions: " + std::to_string(dimensions)));
  }

  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  ConfigureVecOutcome outcome;
  outcome.kind = std::string(kind);
  {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare("SELECT enabled FROM vector_index_schemas WHERE kind = ?1"));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    // Read before the upsert. A missing row or enabled = 0 gives false.
    outcome.was_already_enabled = found && st.column_int(0) != 0;
  }
  {
    // A new kind starts in state 'fresh'. An existing row keeps its state and created_at and is
    // only re-enabled and reset to the 'chunks' source.
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("INSERT INTO vector_index_schemas (kind, enabled, source_mode, "
                       "source_config_json, state, created_at, updated_at) VALUES (?1, 1, "
                       "'chunks', NULL, 'fresh', unixepoch(), unixepoch()) ON CONFLICT(kind) DO "
                       "UPDATE SET enabled = 1, source_mode = 'chunks', source_config_json = "
                       "NULL, updated_at = unixepoch()"));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_TRY(st.run());
  }
  TARNEL_TRY(context.schema->ensure_vec_kind_profile(db, kind, static_cast<size_t>(dimensions)));

  TARNEL_ASSIGN_OR_RETURN(chunks, collect_kind_chunks(db, kind));
  // Priority 0 places these rows in backfill (below 1000). The NOT EXISTS skips a chunk that
  // already has a 'pending' row for the same profile; rows in other states do not block a new one.
  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare("INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, "
                 "canonical_hash, priority, embedding_profile_id, state, created_at, updated_at) "
                 "SELECT ?1, ?2, ?3, ?4, 0, ?5, 'pending', unixepoch(), unixepoch() WHERE NOT "
                 "EXISTS ( SELECT 1 FROM vector_projection_work WHERE chunk_id = ?3 AND "
                 "embedding_profile_id = ?5 AND state = 'pending' )"));
  for (const VectorRegenerationInputChunk& chunk : chunks) {
    TARNEL_TRY(insert.bind(kind, chunk.node_logical_id, chunk.chunk_id,
                           canonical_chunk_hash(chunk.chunk_id, chunk.text_content), profile_id));
    TARNEL_TRY(insert.run());
    // changes() is 1 or 0 per chunk: with 10 chunks, 3 of them already pending,
    // enqueued_backfill_rows ends at 7.
    outcome.enqueued_backfill_rows += static_cast<uint64_t>(db.changes());
  }
  TARNEL_TRY(tx.commit());
  return outcome;
}

EngineResult<std::vector<ConfigureVecOutcome>> configure_vec_kinds(
    const AdminContext& context, const std::vector<std::pair<std::string, VectorSource>>& items) {
  std::vector<ConfigureVecOutcome> outcomes;
  outcomes.reserve(items.size());
  // Each kind commits in its own transaction. An error stops the loop and returns only the error,
  // while earlier kinds stay configured.
  for (const auto& [kind, source] : items) {
    TARNEL_ASSIGN_OR_RETURN(outcome, configure_vec_kind(context, kind, source));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

EngineResult<VecIndexStatus> get_vec_index_status(const AdminContext& context,
                                                  std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  VecIndexStatus status;
  status.kind = std::string(kind);
  {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare("SELECT enabled, state, last_error, last_completed_at FROM "
                                       "vector_index_schemas WHERE kind = ?1"));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (!found) {
      // An unknown kind is reported as "unconfigured" with no counts and no embedding identity.
      status.state = "unconfigured";
      return status;
    }
    status.enabled = st.column_int(0) != 0;
    status.state = st.column_text(1);
    status.last_error = st.column_opt_text(2);
    status.last_completed_at = st.column_opt_int(3);
  }
  // Binds the kind to ?1. The step result is not checked because count(*) always yields one row.
  auto count = [&](std::string_view sql) -> base::SqlResult<uint64_t> {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_TRY(st.step());
    return static_cast<uint64_t>(st.column_int(0));
  };
  // Uses the same 1000 threshold as aggregate_work_queue, so the two reports split pending work
  // alike.
  TARNEL_ASSIGN_OR_RETURN(backfill, count("SELECT count(*) FROM vector_projection_work WHERE kind "
                                          "= ?1 AND state = 'pending' AND priority < 1000"));
  TARNEL_ASSIGN_OR_RETURN(incremental,
                          count("SELECT count(*) FROM vector_projection_work WHERE kind = ?1 AND "
                                "state = 'pending' AND priority >= 1000"));
  status.pending_backfill = backfill;
  status.pending_incremental = incremental;
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT model_identity FROM vector_embedding_profiles WHERE active = 1"));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    // With no active profile, embedding_identity stays unset.
    if (found) status.embedding_identity = st.column_opt_text(0);
  }
  return status;
}

EngineResult<std::optional<VecProfile>> get_vec_profile(const AdminContext& context,
                                                        std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare(std::string(kVecProfileColumns) +
                                     "FROM projection_profiles WHERE kind = ?1 AND facet = 'vec'"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<VecProfile>{};
  return std::optional<VecProfile>{read_vec_profile(st)};
}

EngineResult<VecProfile> set_vec_profile(const AdminContext& context,
                                         std::string_view config_json) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  {
    // The dimension as the read-back below reads it; one no vector table can hold is refused
    // before anything is stored.
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare(
                "SELECT CAST(json_extract(?1, '$.dimensions') AS INTEGER) WHERE json_valid(?1)"));
    TARNEL_TRY(st.bind_text(1, config_json));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    // JSON that fails json_valid gives no row, and JSON without dimensions gives NULL; both skip
    // this check.
    if (found && !st.is_null(0)) TARNEL_TRY(check_vector_dimension(st.column_int(0)));
  }
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("INSERT INTO projection_profiles (kind, facet, config_json, active_at, "
                       "created_at)\n              VALUES ('*', 'vec', ?1, unixepoch(), "
                       "unixepoch())\n              ON CONFLICT(kind, facet) DO UPDATE SET\n    "
                       "              config_json = ?1,\n                  active_at   = "
                       "unixepoch()"));
    TARNEL_TRY(st.bind_text(1, config_json));
    TARNEL_TRY(st.run());
  }
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare(std::string(kVecProfileColumns) +
                     "FROM projection_profiles WHERE kind = '*' AND facet = 'vec'"));
  // The read-back runs after the row is stored, so the checks below report a bad shape but do not
  // undo the write.
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return base::err(EngineError::sqlite(read_back_error("query returned no rows")));
  // A missing model_identity key reads as NULL, not text, and fails here.
  if (st.column_type(0) != SQLITE_TEXT) {
    return base::err(EngineError::sqlite(
        read_back_error("invalid column type for model_identity: expected text")));
  }
  // Checked before read_vec_profile, which would otherwise turn a NULL dimension into 0.
  if (st.is_null(2)) {
    return base::err(EngineError::sqlite(
        read_back_error("invalid column type for dimensions: expected integer, got null")));
  }
  return read_vec_profile(st);
}

}  // namespace tarnel::engine
