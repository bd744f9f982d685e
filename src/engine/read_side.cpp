#include "engine/read_side.h"

#include <utility>

#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {

namespace {

// What the set-up connection finds for the read side.
struct SetUp {
  base::Db db;
  bool vector_profile_enabled = false;
};

EngineResult<SetUp> set_up(const std::string& path, const schema::SchemaManager& schema,
                           const QueryEmbedder* query_embedder,
                           const std::optional<LockedFile>& locked_file, bool with_vec) {
  TARNEL_ASSIGN_OR_RETURN(db, open_engine_connection(path, locked_file, with_vec));
  auto report = schema.bootstrap(db);
  if (!report.ok()) return base::err(EngineError::schema(std::move(report).error()));
  // Past the schema's checks (a file this release refuses is left as it is) and before any other
  // write of the engine; a migration's frames come before it.
  TARNEL_TRY(write_open_id(db));
  TARNEL_TRY(leaf_separators::finish_rewrite(db));
  TARNEL_TRY(guards::run_open_time_fts_guards(db));
  if (query_embedder) check_vec_identity_at_open(db, *query_embedder);
  return SetUp{std::move(db), report->vector_profile_enabled};
}

// What the last close of the engine's connections would do to the WAL that the set-up connection
// found (a crashed process's, say) and added to: copies it into the database file and truncates
// it, as far as no other process's read holds it back, without waiting for any.
void fold_wal_without_waiting(base::Db& db) {
  auto busy_ms = db.query_int("PRAGMA busy_timeout");
  if (!busy_ms.ok() || !busy_ms->has_value()) return;
  sqlite3_busy_timeout(db.raw(), 0);
  (void)sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.raw(), static_cast<int>(**busy_ms));
}

EngineResult<std::unique_ptr<ExecutionCoordinator>> open_coordinator(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file, SetUp& setup) {
  const bool vector_enabled = vector_dimension.has_value() || setup.vector_profile_enabled;
  TARNEL_ASSIGN_OR_RETURN(
      pool, ReadPool::open(path, read_pool_size, *schema, vector_enabled, locked_file));
  return std::make_unique<ExecutionCoordinator>(path, std::move(schema), std::move(pool),
                                                std::move(telemetry), std::move(query_embedder),
                                                vector_enabled);
}

}  // namespace

EngineResult<ReadSide> open_read_side_keeping_setup(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file, bool setup_with_vec) {
  TARNEL_ASSIGN_OR_RETURN(setup,
                          set_up(path, *schema, query_embedder.get(), locked_file, setup_with_vec));
  fold_wal_without_waiting(setup.db);
  TARNEL_ASSIGN_OR_RETURN(
      coordinator,
      open_coordinator(path, std::move(schema), vector_dimension, read_pool_size,
                       std::move(telemetry), std::move(query_embedder), locked_file, setup));
  return ReadSide{std::move(coordinator), std::move(setup.db)};
}

EngineResult<std::unique_ptr<ExecutionCoordinator>> open_read_side(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file) {
  TARNEL_ASSIGN_OR_RETURN(setup, set_up(path, *schema, query_embedder.get(), locked_file,
                                        vector_dimension.has_value()));
  setup.db = base::Db();  // closed before the pool opens
  return open_coordinator(path, std::move(schema), vector_dimension, read_pool_size,
                          std::move(telemetry), std::move(query_embedder), locked_file, setup);
}

}  // namespace tarnel::engine
