#include "engine/read_side.h"

#include <map>
#include <utility>

#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {

EngineResult<std::unique_ptr<ExecutionCoordinator>> open_read_side(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file) {
  std::map<std::string, TokenizerStrategy> strategies;
  bool vector_profile_enabled = false;
  {
    TARNEL_ASSIGN_OR_RETURN(
        db, open_engine_connection(path, locked_file, vector_dimension.has_value()));
    auto report = schema->bootstrap(db);
    if (!report.ok()) return base::err(EngineError::schema(std::move(report).error()));
    vector_profile_enabled = report->vector_profile_enabled;
    TARNEL_TRY(guards::run_open_time_fts_guards(db));
    if (query_embedder) check_vec_identity_at_open(db, *query_embedder);
    TARNEL_ASSIGN_OR_RETURN(loaded, load_tokenizer_strategies(db));
    strategies = std::move(loaded);
  }  // the set-up connection closes here, before the pool opens
  const bool vector_enabled = vector_dimension.has_value() || vector_profile_enabled;
  TARNEL_ASSIGN_OR_RETURN(
      pool, ReadPool::open(path, read_pool_size, *schema, vector_enabled, locked_file));
  return std::make_unique<ExecutionCoordinator>(path, std::move(schema), std::move(pool),
                                                std::move(telemetry), std::move(query_embedder),
                                                std::move(strategies), vector_enabled);
}

}  // namespace tarnel::engine
