// The full-text projection operations of EngineCore as plain C++: arguments and JSON text in, JSON
// text out, or the failure the Python layer raises. Each function takes the open engine, runs on
// the calling thread and needs no interpreter lock.
//
// Two failure dialects meet here. The admin entry points (the schema request, the FTS profile
// and the impact preview) read their request themselves and report "admin request parse: {}"
// (ValueError) and "admin response serialize: {}" (BridgeError); the other methods write their
// result with encode_json ("failed to serialize payload: {}", ValueError).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "binding/boundary.h"
#include "binding/engine_handle.h"
#include "engine/engine.h"

namespace tarnel::binding {

using FtsFailure = std::variant<BoundaryError, engine::EngineError>;
template <class T>
using FtsResult = base::Result<T, FtsFailure>;

// The path list of register_fts_property_schema(_async): a JSON array of strings; anything else
// fails with ValueError "invalid property paths JSON: {}". Needs no engine.
base::Result<std::vector<std::string>, BoundaryError> read_property_paths(std::string_view json);

// Registers plain scalar paths: eager, or async (a PENDING rebuild for the rebuild thread).
FtsResult<std::string> register_fts_property_schema(const Engine& engine, std::string_view kind,
                                                    std::vector<std::string> paths,
                                                    const std::optional<std::string>& separator,
                                                    bool async);
// Reads a PyRegisterFtsPropertySchemaRequest and registers it eagerly.
FtsResult<std::string> register_fts_property_schema_with_entries_json(const Engine& engine,
                                                                      std::string_view request);
// The record, or "null".
FtsResult<std::string> describe_fts_property_schema(const Engine& engine, std::string_view kind);
// A JSON array of records, ordered by kind.
FtsResult<std::string> list_fts_property_schemas(const Engine& engine);
// {"removed":true}.
FtsResult<std::string> remove_fts_property_schema(const Engine& engine, std::string_view kind);
// The kind's RebuildProgress, or "null", read on a pooled read connection.
FtsResult<std::string> get_property_fts_rebuild_progress(const Engine& engine,
                                                         std::string_view kind);

// The admin entry points of FTS profiles and impact previews.
FtsResult<std::string> get_fts_profile_json(const Engine& engine, std::string_view kind);
FtsResult<std::string> set_fts_profile_json(const Engine& engine, std::string_view request);
FtsResult<std::string> preview_projection_impact_json(const Engine& engine, std::string_view kind,
                                                      std::string_view facet);

// "fts", "vec" or "all" exactly; anything else fails with ValueError "invalid projection target:
// {}" (the text unchanged). Needs no engine.
base::Result<engine::ProjectionTarget, BoundaryError> read_projection_target(std::string_view text);

// FfiProjectionRepairReport JSON of each operation.
FtsResult<std::string> rebuild_projections(const Engine& engine, engine::ProjectionTarget target);
FtsResult<std::string> rebuild_missing_projections(const Engine& engine);
FtsResult<std::string> restore_vector_profiles(const Engine& engine);

}  // namespace tarnel::binding
