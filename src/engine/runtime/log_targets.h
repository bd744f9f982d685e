// The targets of the engine's log events, one name for each. A target is the logger Python sees
// (with "::" turned into "."), so callers filter and configure logging by these texts: they never
// change.
#pragma once

#include <string_view>

namespace tarnel::engine::log_target {

inline constexpr std::string_view kRuntime = "tarneldb_engine::runtime";
inline constexpr std::string_view kCoordinator = "tarneldb_engine::coordinator";
inline constexpr std::string_view kWriter = "tarneldb_engine::writer";
inline constexpr std::string_view kRebuildActor = "tarneldb_engine::rebuild_actor";
inline constexpr std::string_view kVectorProjectionActor =
    "tarneldb_engine::vector_projection_actor";
inline constexpr std::string_view kProjection = "tarneldb_engine::projection";
inline constexpr std::string_view kAdminProvenance = "tarneldb_engine::admin::provenance";
inline constexpr std::string_view kAdminFts = "tarneldb_engine::admin::fts";

}  // namespace tarnel::engine::log_target
