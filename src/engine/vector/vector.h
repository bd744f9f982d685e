// The vector subsystem. It owns the per-kind vec0 tables (vec_*), the queue of vector work
// (vector_projection_work), the embedding profiles (vector_embedding_profiles), the vector index
// kinds (vector_index_schemas), the vector profiles and their regeneration contracts
// (vector_profiles, vector_embedding_contracts), and the 'vec' facet's rows of
// projection_profiles and projection_table_registry; every statement on these tables lives in this
// folder. It embeds chunks: the drain of queued work through the writer thread, the regeneration
// of a kind's table under a recorded contract, and the vector projection thread. It answers the
// vector branch of a search, does the vector part of projection repairs, and at open compares
// the stored vector profile with the query embedder's identity. This header is what the rest of
// the engine may call; the other headers of this folder are its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/api/projection_report.h"
#include "engine/api/vector_config.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"
#include "engine/vector/search_vector.h"
#include "engine/vector/vector_drain.h"
#include "engine/vector/vector_projection_actor.h"
#include "engine/vector/vector_rows.h"
#include "json/record.h"

namespace tarnel::engine {

// Compares the stored database-wide vector profile (its "model_identity" text and "dimensions"
// integer) with the embedder's identity and logs one warning per difference, on the engine's
// set-up connection at open (vec_identity_check.cpp). A missing or unreadable profile, or a
// member of another type, is not compared. Never fails: an identity difference must not keep the
// engine from opening.
void check_vec_identity_at_open(base::Db& db, const QueryEmbedder& embedder);

// ---- Administration. Each call opens its own connection from the context and writes no audit
// row unless it says so. Database failures are Sqlite, failures of the vec0 table set-up Schema.

// The time budget of a vector projection drain.
using DrainTimeout = std::chrono::duration<uint64_t, std::milli>;

// Records the embedder's identity (identity() and max_tokens() only) as the active embedding
// profile: "activated" when none was active, "unchanged" for the same identity (model, version,
// dimension, normalization policy), else "replaced", which marks every enabled vector index kind
// 'stale' and needs `acknowledge_rebuild_impact` when there is one (EmbeddingChangeRequiresAck,
// nothing written). A replacement with another dimension also makes each enabled kind's vec0
// table anew at the new dimension, empty. InvalidConfig "embedder dimension {} exceeds i64 range"
// before any database work.
EngineResult<ConfigureEmbeddingOutcome> configure_embedding(const AdminContext& context,
                                                            const QueryEmbedder& embedder,
                                                            bool acknowledge_rebuild_impact);

// The active embedding profile's id; nullopt when none is active.
EngineResult<std::optional<int64_t>> active_embedding_profile_id(const AdminContext& context);

// Enables `kind` for vector indexing under the active embedding profile and queues every live
// chunk of it (priority 0) that has no pending item under that profile. InvalidConfig "no active
// embedding profile configured; call configure_embedding first"; Bridge "invalid embedding
// profile dimensions: {}". One transaction: nothing stays of a failed call.
EngineResult<ConfigureVecOutcome> configure_vec_kind(const AdminContext& context,
                                                     std::string_view kind, VectorSource source);

// The source a caller names: exactly "chunks" (byte for byte) is VectorSource::Chunks; anything
// else fails with InvalidConfig "unsupported vector source mode: {}", the value quoted.
EngineResult<VectorSource> vector_source_from_text(std::string_view source);

// configure_vec_kind for each pair in order, each in its own transaction; stops at the first
// failure (the kinds before it stay enabled) and returns it.
EngineResult<std::vector<ConfigureVecOutcome>> configure_vec_kinds(
    const AdminContext& context, const std::vector<std::pair<std::string, VectorSource>>& items);

// The kind's vector index row with its pending work counts and the active model identity;
// "unconfigured" with zero counts for a kind without a row.
EngineResult<VecIndexStatus> get_vec_index_status(const AdminContext& context,
                                                  std::string_view kind);

// The kind's 'vec' row of projection_profiles; nullopt when there is none.
EngineResult<std::optional<VecProfile>> get_vec_profile(const AdminContext& context,
                                                        std::string_view kind);

// Stores `config_json` unchanged as the database-wide vector profile (kind "*") and reads it
// back; a text without a string "model_identity" or without "dimensions" is stored and then
// fails the read-back with Sqlite.
EngineResult<VecProfile> set_vec_profile(const AdminContext& context, std::string_view config_json);

// Runs vector projection ticks on the calling thread, each claiming and storing through the
// writer thread, until `timeout` has passed, a tick finds no work or the embedder is
// unavailable. InvalidConfig "drain_vector_projection requires an engine-wired AdminService"
// without a writer; a tick's failure ends the drain with it.
EngineResult<DrainReport> drain_vector_projection(const AdminContext& context,
                                                  BatchEmbedder& embedder, DrainTimeout timeout);

// Re-embeds every live chunk of the request's kind with `embedder` and replaces the kind's vec0
// table with the new vectors under a recorded contract. Failures of the run are Bridge "vector
// regeneration {class}: {detail}{ [retryable]}".
EngineResult<VectorRegenerationReport> regenerate_vector_embeddings(
    const AdminContext& context, const QueryEmbedder& embedder,
    const VectorRegenerationConfig& request);

// ---- The vector part of projection repairs (vector_repair.cpp).

// Removes, kind by kind ('vec' rows of projection_profiles), every vector row except those whose
// chunk exists and whose logical id has an active version, each kind in its own immediate
// transaction on the caller's connection; returns the number of rows removed. A missing table or
// vec0 module is a note, not a failure.
base::SqlResult<uint64_t> rebuild_vec(base::Db& db, std::vector<std::string>& notes);

// Recreates the (empty) vec0 table of every enabled vector profile whose table is missing and
// writes its row again. A negative stored dimension fails with Bridge "invalid vector profile
// dimension: {}"; profiles before it stay restored. No transaction around it.
EngineResult<ProjectionRepairReport> restore_vector_profiles_on(base::Db& db);
// The same on a connection of its own from the context.
EngineResult<ProjectionRepairReport> restore_vector_profiles(const AdminContext& context);

namespace writer {

// ---- The writer messages of vector projection work (projection_work.cpp). Each runs in its own
// BEGIN IMMEDIATE transaction on the writer's connection, begun in its turn and waiting for the
// write lock as `wait` allows (a default wait tries once), and leaves it in autocommit mode.

// Moves up to `limit` pending work items with priority >= `min_priority` (highest priority,
// then oldest, then lowest id first) to 'inflight' and returns them with their chunk's current
// text (empty and `chunk_missing` when the chunk row is gone). A limit above the largest signed
// 64-bit value is bound as that value. REQUIRES: runs on the writer thread. Fails with Sqlite;
// nothing changes on failure.
EngineResult<std::vector<VectorWorkClaim>> handle_claim_vector_projection(
    base::Db& db, int64_t min_priority, uint64_t limit, const WriteLockWait& wait = {});

// Stores each success's vector in its kind's vec0 table (created with the vector's dimension
// when missing; an existing row of the chunk is replaced) and deletes its work row; marks each
// discard 'discarded' with its error; returns each released id that is still 'inflight' to
// 'pending' with one more attempt and `release_error` (a release sent after a failed or timed-out
// apply must not revive what that apply stored or discarded). REQUIRES: runs on the writer thread;
// the connection has the vec0 module when there are successes. Fails with Sqlite; nothing changes
// on failure.
EngineStatus handle_apply_vector_projection(base::Db& db,
                                            const VectorProjectionApplyRequest& request,
                                            const WriteLockWait& wait = {});

}  // namespace writer

// ---- The vector side of the introspection reports (vector_config_reads.cpp). Each reads on the
// caller's connection and fails with Sqlite.

// The active embedding profile as current_config reports it.
struct EmbeddingProfileSummary {
  int64_t profile_id = 0;
  std::string model_identity;
  std::optional<std::string> model_version;
  int64_t dimensions = 0;
  std::optional<std::string> normalization_policy;
  std::optional<int64_t> max_tokens;
  std::optional<int64_t> activated_at;

  static constexpr auto json_record() {
    using T = EmbeddingProfileSummary;
    return json::record("EmbeddingProfileSummary", json::required("profile_id", &T::profile_id),
                        json::required("model_identity", &T::model_identity),
                        json::nullable("model_version", &T::model_version),
                        json::required("dimensions", &T::dimensions),
                        json::nullable("normalization_policy", &T::normalization_policy),
                        json::nullable("max_tokens", &T::max_tokens),
                        json::nullable("activated_at", &T::activated_at));
  }
};

// One row of vector_index_schemas; `enabled` only for the integer 1.
struct VecKindConfig {
  std::string kind;
  bool enabled = false;
  std::string source_mode;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_completed_at;
  int64_t updated_at = 0;

  static constexpr auto json_record() {
    using T = VecKindConfig;
    return json::record(
        "VecKindConfig", json::required("kind", &T::kind), json::required("enabled", &T::enabled),
        json::required("source_mode", &T::source_mode), json::required("state", &T::state),
        json::nullable("last_error", &T::last_error),
        json::nullable("last_completed_at", &T::last_completed_at),
        json::required("updated_at", &T::updated_at));
  }
};

// The vector work queue's items by state; items of other states are not counted.
struct WorkQueueSummary {
  uint64_t pending_incremental = 0;
  uint64_t pending_backfill = 0;
  uint64_t inflight = 0;
  uint64_t failed = 0;
  uint64_t discarded = 0;

  static constexpr auto json_record() {
    using T = WorkQueueSummary;
    return json::record(
        "WorkQueueSummary", json::required("pending_incremental", &T::pending_incremental),
        json::required("pending_backfill", &T::pending_backfill),
        json::required("inflight", &T::inflight), json::required("failed", &T::failed),
        json::required("discarded", &T::discarded));
  }
};

// The active embedding profile, or nullopt when none is active.
EngineResult<std::optional<EmbeddingProfileSummary>> read_active_embedding_profile(base::Db& db);
// Every vector index kind, by kind.
EngineResult<std::vector<VecKindConfig>> read_vec_kind_configs(base::Db& db);
// The vector index row of `kind`, or nullopt.
EngineResult<std::optional<VecKindConfig>> read_vec_kind_config(base::Db& db,
                                                                const std::string& kind);
// The work queue's items by state.
EngineResult<WorkQueueSummary> aggregate_work_queue(base::Db& db);
// The rows of the vec0 table of `kind`; nullopt when that table does not exist.
EngineResult<std::optional<uint64_t>> count_vec_rows_of_kind(base::Db& db, const std::string& kind);
// The model identity of the active embedding profile, or nullopt when none is active.
EngineResult<std::optional<std::string>> active_embedding_identity(base::Db& db);

// ---- Vector's part of the integrity and semantic checks (vector_checks.cpp), read on the
// caller's connection inside its read transaction (the whole check reads one snapshot). Each
// fails with Sqlite.

// The kinds with a 'vec' row of projection_profiles, in row order.
base::SqlResult<std::vector<std::string>> vec_profile_kinds(base::Db& db);

struct VecRowIssueCounts {
  uint64_t stale = 0;                     // vec rows whose chunk is gone
  uint64_t for_missing_node_history = 0;  // vec rows whose chunk's logical id has no node row
};
// The two counts summed over the vec tables of the kinds of vec_profile_kinds. A database
// without projection_profiles counts nothing; a kind whose table is missing, or a connection
// without the vec0 module, counts 0 for that kind.
base::SqlResult<VecRowIssueCounts> count_vec_row_issues(base::Db& db);

// ---- The vector rows of a node an administrator takes back, purges or restores
// (retired_node_vectors.cpp). Each runs inside the caller's transaction and fails with Sqlite.

// Deletes the vector rows of the chunks of node `logical_id` from the vec0 table of `kind`; a
// missing table or vec0 module deletes nothing (0). `known_tables`, when given, keeps by kind
// whether its table exists, so that a pass over many nodes looks each kind's table up once.
// REQUIRES: before the node's chunks are deleted.
EngineResult<uint64_t> delete_vec_rows_of_node(
    base::Db& db, const std::string& kind, std::string_view logical_id,
    std::unordered_map<std::string, bool>* known_tables = nullptr);
// The same for the kind that the first node row of `logical_id` names; 0 without one.
EngineResult<uint64_t> delete_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id);
// The vector rows of the chunks of `logical_id` in the vec0 table of the kind its first node row
// names; 0 when there is no such row, table or vec0 module.
EngineResult<uint64_t> count_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id);

// The chunks of a node that vector searches cannot find: those of `logical_id` without a row in
// the vec0 table of `kind` (a restored node's vectors may have been cleared while it was
// retired), in chunk id order, and how many of them have embedding work pending now. When the
// kind has a vector index and an embedding profile is active, each is queued like a written
// chunk (priority 1000, unless already pending under that profile), so an engine with an
// embedder makes their vectors again. Nothing when the kind has no vec0 table, or the vec0
// module is missing.
struct NodeVectorGap {
  std::vector<std::string> chunk_ids;
  uint64_t queued = 0;
};
EngineResult<NodeVectorGap> queue_missing_node_vectors(base::Db& db, std::string_view kind,
                                                       std::string_view logical_id);

}  // namespace tarnel::engine
