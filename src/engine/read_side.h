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

// The read side, and the read-write connection it was set up on, still open: that connection has
// read the whole schema, which a new connection would read again at a cost that grows faster than
// the number of kinds.
struct ReadSide {
  std::unique_ptr<ExecutionCoordinator> coordinator;
  base::Db setup_connection;
};

// In order: opens one read-write connection (registering sqlite-vec first when `setup_with_vec`;
// on `locked_file` through open_locked_connection when it is given, as the pool's), bootstraps
// the schema on it, runs the open-time projection guards and, with a query embedder, the vector
// identity check; copies the WAL into the database file and truncates it, as far as no other
// process's read holds it back and without waiting (what that connection's close would do, as the
// only one); opens the read pool.
// The set-up connection is returned, outside any transaction, with the coordinator. Any failure
// closes what this call opened and is returned (Sqlite, Schema, or the guards' own error).
// REQUIRES: read_pool_size >= 1.
EngineResult<ReadSide> open_read_side_keeping_setup(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file, bool setup_with_vec);

// As open_read_side_keeping_setup, with sqlite-vec registered first only when a vector dimension
// is given, and the set-up connection closed before the read pool opens.
EngineResult<std::unique_ptr<ExecutionCoordinator>> open_read_side(
    const std::string& path, schema::SharedSchemaManager schema,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, SharedTelemetry telemetry,
    std::shared_ptr<const QueryEmbedder> query_embedder,
    const std::optional<LockedFile>& locked_file = std::nullopt);

}  // namespace tarnel::engine
