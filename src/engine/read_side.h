// The read side's opening: what the engine does on one set-up connection before the read pool
// opens, and the coordinator built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/runtime/runtime.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

// In order: opens one read-write connection (registering sqlite-vec first when a vector
// dimension is given; on `locked_file` through open_locked_connection when it is given, as the
// pool's), bootstraps the schema on it, runs the open-time projection guards and,
// with a query embedder, the vector identity check; loads the per-kind tokenizer map from the
// stored FTS profiles; closes that connection; opens the read pool. Any failure closes what
// this call opened and is returned (Sqlite, Schema, or the guards' own error).
// REQUIRES: read_pool_size >= 1.
EngineResult<std::unique_ptr<ExecutionCoordinator>> open_read_side(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file = std::nullopt);

}  // namespace tarnel::engine
