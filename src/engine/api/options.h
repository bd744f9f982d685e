// The engine's options that reach past one subsystem: how strictly writes must name their source,
// and the telemetry level reported at open.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnel::engine {

// How strictly write items must name where they came from. `Require` refuses a request with any
// unprovenanced item before it is queued; `Warn` lets it through and lists the items in the
// receipt.
enum class ProvenanceMode : uint8_t { Warn, Require };

// Only reported in the "engine opening" event; the counters are always kept.
enum class TelemetryLevel : uint8_t { Counters, Statements, Profiling };

// The names as written in code: "Warn"/"Require", "Counters"/"Statements"/"Profiling".
std::string_view provenance_mode_name(ProvenanceMode mode);
std::string_view telemetry_level_name(TelemetryLevel level);

}  // namespace tarnel::engine
