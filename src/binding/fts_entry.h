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
#include <vector>

#include "base/result.h"
#include "binding/boundary.h"
#include "binding/engine_handle.h"
#include "engine/engine.h"

namespace tarnel::binding {

// The path list of register_fts_property_schema(_async): a JSON array of strings; anything else
// fails with ValueError "invalid property paths JSON: {}". Needs no engine.
BindingResult<std::vector<std::string>> read_property_paths(std::string_view json);

// Registers plain scalar paths: eager, or async (a PENDING rebuild for the rebuild thread).
BindingResult<std::string> register_fts_property_schema(const Engine& engine, std::string_view kind,
                                                        std::vector<std::string> paths,
                                                        const std::optional<std::string>& separator,
                                                        bool async);
// Reads a property schema request and registers it eagerly.
BindingResult<std::string> register_fts_property_schema_with_entries_json(const Engine& engine,
                                                                          std::string_view request);
// The record, or "null".
BindingResult<std::string> describe_fts_property_schema(const Engine& engine,
                                                        std::string_view kind);
// A JSON array of records, ordered by kind.
BindingResult<std::string> list_fts_property_schemas(const Engine& engine);
// {"removed":true}.
BindingResult<std::string> remove_fts_property_schema(const Engine& engine, std::string_view kind);
// The kind's RebuildProgress, or "null", read on a pooled read connection.
BindingResult<std::string> get_property_fts_rebuild_progress(const Engine& engine,
                                                             std::string_view kind);

// The admin entry points of FTS profiles and impact previews.
BindingResult<std::string> get_fts_profile_json(const Engine& engine, std::string_view kind);
BindingResult<std::string> set_fts_profile_json(const Engine& engine, std::string_view request);
BindingResult<std::string> preview_projection_impact_json(const Engine& engine,
                                                          std::string_view kind,
                                                          std::string_view facet);

// "fts", "vec" or "all" exactly; anything else fails with ValueError "invalid projection target:
// {}" (the text unchanged). Needs no engine.
BindingResult<engine::ProjectionTarget> read_projection_target(std::string_view text);

// The repair report of each operation as JSON.
BindingResult<std::string> rebuild_projections(const Engine& engine,
                                               engine::ProjectionTarget target);
BindingResult<std::string> rebuild_missing_projections(const Engine& engine);
BindingResult<std::string> restore_vector_profiles(const Engine& engine);

}  // namespace tarnel::binding
