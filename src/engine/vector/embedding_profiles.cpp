/*
 * Records which embedder's vectors the vector tables hold, in vector_embedding_profiles, and
 * reacts when that embedder changes. configure_embedding checks the dimension, then reads the
 * active row inside one transaction. With no active row it inserts one. An equal identity changes
 * nothing. Any other identity updates the row in place or replaces it, needs
 * acknowledge_rebuild_impact when kinds are enabled, marks those kinds stale, and on a new
 * dimension has the schema remake each kind's table.
 */
#include "engine/vector/embedding_profiles.h"

#include <limits>
#include <string>

#include "base/numeric.h"
#include "engine/vector/vector.h"
#include "engine/vector/vector_drain.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {

namespace {

// An empty text binds as NULL, so an absent version or policy is stored as NULL;
// read_active_profile turns NULL back into an empty string through COALESCE, so the identity it
// reads compares equal to the one written.
std::optional<std::string> none_if_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

struct ActiveProfile {
  int64_t profile_id = 0;
  QueryEmbedderIdentity identity;
};

// Steps once for the row with active = 1 and returns an empty optional when there is none.
base::SqlResult<std::optional<ActiveProfile>> read_active_profile(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT profile_id, model_identity, COALESCE(model_version, ''), dimensions, "
                     "COALESCE(normalization_policy, '') FROM vector_embedding_profiles WHERE "
                     "active = 1"));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<ActiveProfile>{};
  ActiveProfile active;
  active.profile_id = st.column_int(0);
  active.identity.model_identity = st.column_text(1);
  active.identity.model_version = st.column_text(2);
  // A negative stored dimension can never equal an identity's, so it reads as a change.
  const int64_t dims = st.column_int(3);
  active.identity.dimension =
      dims < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(dims);
  active.identity.normalization_policy = st.column_text(4);
  return std::optional<ActiveProfile>{std::move(active)};
}

// The enabled kinds, for remaking their vec0 tables after a dimension change.
base::SqlResult<std::vector<std::string>> enabled_kinds(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT kind FROM vector_index_schemas WHERE enabled = 1 ORDER BY kind"));
  std::vector<std::string> kinds;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    kinds.push_back(st.column_text(0));
  }
  return kinds;
}

}  // namespace

// The lower bound is tested on the signed value, so the cast only ever sees positive numbers: -5
// and 0 fail the first test, and a value above kMaxVectorDimension fails the second.
EngineStatus check_vector_dimension(int64_t dimension) {
  if (dimension >= 1 && static_cast<uint64_t>(dimension) <= schema::kMaxVectorDimension) return {};
  return base::err(EngineError::invalid_config("vector dimension " + std::to_string(dimension) +
                                               " is not supported: vector tables hold 1 to " +
                                               std::to_string(schema::kMaxVectorDimension) +
                                               " dimensions"));
}

base::SqlResult<int64_t> insert_new_active_profile(base::Db& db,
                                                   const QueryEmbedderIdentity& identity,
                                                   std::optional<int64_t> max_tokens) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO vector_embedding_profiles (profile_name, model_identity, "
                     "model_version, dimensions, normalization_policy, max_tokens, active, "
                     "activated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, unixepoch(), "
                     "unixepoch())"));
  // profile_name joins model and version with "@", so an empty version still gives "model@" while
  // the version column gets NULL. The dimension cast assumes the caller checked that it fits in
  // int64, as configure_embedding does.
  TARNEL_TRY(st.bind(identity.model_identity + "@" + identity.model_version,
                     identity.model_identity, none_if_empty(identity.model_version),
                     static_cast<int64_t>(identity.dimension),
                     none_if_empty(identity.normalization_policy), max_tokens));
  TARNEL_TRY(st.run());
  return db.last_insert_rowid();
}

EngineResult<ConfigureEmbeddingOutcome> configure_embedding(const AdminContext& context,
                                                            const QueryEmbedder& embedder,
                                                            bool acknowledge_rebuild_impact) {
  const QueryEmbedderIdentity identity = embedder.identity();
  const uint64_t token_limit = embedder.max_tokens();
  // A token limit beyond int64 only leaves max_tokens empty, while a dimension beyond it fails the
  // whole configuration below.
  const std::optional<int64_t> max_tokens = base::checked_i64(token_limit);
  if (!base::checked_i64(identity.dimension)) {
    return base::err(EngineError::invalid_config(
        "embedder dimension " + std::to_string(identity.dimension) + " exceeds i64 range"));
  }
  // The cast is in range once the check above has passed.
  TARNEL_TRY(check_vector_dimension(static_cast<int64_t>(identity.dimension)));

  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  // Every read and write below shares this transaction, and only the success paths commit it.
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(active, read_active_profile(db));
  if (!active) {
    TARNEL_ASSIGN_OR_RETURN(id, insert_new_active_profile(db, identity, max_tokens));
    TARNEL_TRY(tx.commit());
    return ConfigureEmbeddingOutcome{EmbeddingActivated{id}};
  }
  // An identical identity writes nothing and reports the existing profile_id.
  if (active->identity == identity) {
    TARNEL_TRY(tx.commit());
    return ConfigureEmbeddingOutcome{EmbeddingUnchanged{active->profile_id}};
  }

  TARNEL_ASSIGN_OR_RETURN(
      count, db.query_int("SELECT COUNT(*) FROM vector_index_schemas WHERE enabled = 1"));
  // A count that yields no value reads as zero enabled kinds.
  const uint64_t enabled = static_cast<uint64_t>(count.value_or(0));
  // A change while kinds are enabled must be acknowledged. Without that it rolls back and reports
  // how many kinds it would affect. With no enabled kinds the change needs no acknowledgement.
  if (enabled > 0 && !acknowledge_rebuild_impact) {
    tx.rollback();
    return base::err(EngineError::embedding_change_requires_ack(enabled));
  }

  const QueryEmbedderIdentity& old = active->identity;
  int64_t new_id = active->profile_id;
  // When only the policy or token limit differ, the row is updated and keeps its profile_id, so
  // new_id equals the old id. Otherwise the old row is deactivated before the insert, because
  // insert_new_active_profile requires that no other row is active.
  if (old.model_identity == identity.model_identity &&
      old.model_version == identity.model_version && old.dimension == identity.dimension) {
    TARNEL_ASSIGN_OR_RETURN(
        update, db.prepare("UPDATE vector_embedding_profiles SET normalization_policy = ?1, "
                           "max_tokens = ?2 WHERE profile_id = ?3"));
    TARNEL_TRY(
        update.bind(none_if_empty(identity.normalization_policy), max_tokens, active->profile_id));
    TARNEL_TRY(update.run());
  } else {
    TARNEL_TRY(db.exec("UPDATE vector_embedding_profiles SET active = 0 WHERE active = 1"));
    TARNEL_ASSIGN_OR_RETURN(id, insert_new_active_profile(db, identity, max_tokens));
    new_id = id;
  }

  uint64_t stale_kinds = 0;
  if (enabled > 0) {
    TARNEL_TRY(
        db.exec("UPDATE vector_index_schemas SET state = 'stale', updated_at = unixepoch() WHERE "
                "enabled = 1"));
    // changes() counts the rows this UPDATE touched, which is the number of enabled kinds now
    // stale.
    stale_kinds = static_cast<uint64_t>(db.changes());
    // Vectors of the old dimension cannot live beside the new profile: each enabled kind's table
    // is made anew at the new dimension (empty), with its profile rows recording it.
    if (old.dimension != identity.dimension) {
      TARNEL_ASSIGN_OR_RETURN(kinds, enabled_kinds(db));
      for (const std::string& kind : kinds) {
        TARNEL_TRY(context.schema->ensure_vec_kind_profile(db, kind, identity.dimension));
      }
    }
  }
  TARNEL_TRY(tx.commit());
  // After an in-place update, both ids reported here are the same profile_id.
  return ConfigureEmbeddingOutcome{EmbeddingReplaced{active->profile_id, new_id, stale_kinds}};
}

EngineResult<std::optional<int64_t>> active_embedding_profile_id(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  // With a Db argument, the qualified call resolves to the overload taking a connection, not to
  // this function.
  TARNEL_ASSIGN_OR_RETURN(id, engine::active_embedding_profile_id(db));
  return id;
}

}  // namespace tarnel::engine
