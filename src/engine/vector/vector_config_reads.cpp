// The vector side of a database's configuration as the introspection reports show it: the active
// embedding profile, the vector index kinds, the work queue by state and a kind's vector rows.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

// read_vec_kind reads these columns by position. Callers append " ORDER BY" or " WHERE" to this
// text, so it must end with the table name.
constexpr std::string_view kVecKindColumns =
    "SELECT kind, enabled, source_mode, state, last_error, last_completed_at, updated_at FROM "
    "vector_index_schemas";

VecKindConfig read_vec_kind(const base::Stmt& st) {
  VecKindConfig v;
  v.kind = st.column_text(0);
  // Only an integer 1 counts as enabled: NULL, text or 2 all read as false.
  v.enabled = st.column_type(1) == SQLITE_INTEGER && st.column_int(1) == 1;
  v.source_mode = st.column_text(2);
  v.state = st.column_text(3);
  v.last_error = st.column_opt_text(4);
  v.last_completed_at = st.column_opt_int(5);
  v.updated_at = st.column_int(6);
  return v;
}

}  // namespace

EngineResult<std::optional<EmbeddingProfileSummary>> read_active_embedding_profile(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT profile_id, model_identity, model_version, dimensions, "
                     "normalization_policy, max_tokens, activated_at FROM "
                     "vector_embedding_profiles WHERE active = 1"));
  // Only the first row is read. With no ORDER BY, the query does not decide which row comes first
  // if several are active.
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  // No active profile is a normal result (nullopt), not an error.
  if (!row) return std::optional<EmbeddingProfileSummary>();
  // Aggregate initialization fills the fields in declaration order. The column order above must
  // match that order: profile_id, model_identity, model_version, dimensions, normalization_policy,
  // max_tokens, activated_at.
  return std::optional<EmbeddingProfileSummary>(EmbeddingProfileSummary{
      st.column_int(0), st.column_text(1), st.column_opt_text(2), st.column_int(3),
      st.column_opt_text(4), st.column_opt_int(5), st.column_opt_int(6)});
}

EngineResult<std::vector<VecKindConfig>> read_vec_kind_configs(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(std::string(kVecKindColumns) + " ORDER BY kind"));
  std::vector<VecKindConfig> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    out.push_back(read_vec_kind(st));
  }
  return out;
}

EngineResult<std::optional<VecKindConfig>> read_vec_kind_config(base::Db& db,
                                                                const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(std::string(kVecKindColumns) + " WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  if (!row) return std::optional<VecKindConfig>();
  return std::optional<VecKindConfig>(read_vec_kind(st));
}

EngineResult<WorkQueueSummary> aggregate_work_queue(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT state, SUM(CASE WHEN priority >= 1000 THEN 1 ELSE 0 END), SUM(CASE "
                     "WHEN priority <  1000 THEN 1 ELSE 0 END), COUNT(*) FROM "
                     "vector_projection_work GROUP BY state"));
  WorkQueueSummary q;
  auto count = [](std::optional<int64_t> v) {
    // A NULL sum becomes 0, and any negative value is clamped to 0 before the unsigned cast.
    return static_cast<uint64_t>(std::max<int64_t>(v.value_or(0), 0));
  };
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    const std::string state = st.column_text(0);
    const uint64_t all = count(st.column_opt_int(3));
    // Only 'pending' is split by priority; the other three states take the total. A state not
    // listed here is ignored, and a state with no rows leaves its field as the summary was
    // constructed.
    if (state == "pending") {
      q.pending_incremental = count(st.column_opt_int(1));
      q.pending_backfill = count(st.column_opt_int(2));
    } else if (state == "inflight") {
      q.inflight = all;
    } else if (state == "failed") {
      q.failed = all;
    } else if (state == "discarded") {
      q.discarded = all;
    }
  }
  return q;
}

EngineResult<std::optional<uint64_t>> count_vec_rows_of_kind(base::Db& db,
                                                             const std::string& kind) {
  const std::string table = schema::vec_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  // nullopt means the table does not exist, unlike Some(0) for an empty table.
  if (!exists) return std::optional<uint64_t>();
  TARNEL_ASSIGN_OR_RETURN(rows, db.query_int("SELECT count(*) FROM " + base::quote_ident(table)));
  // A NULL count reads as 0.
  return std::optional<uint64_t>(static_cast<uint64_t>(rows.value_or(0)));
}

EngineResult<std::optional<std::string>> active_embedding_identity(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT model_identity FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  // Like read_active_embedding_profile, this reads only the first active row.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace tarnel::engine
