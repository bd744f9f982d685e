/*
 * Turns the two option enums into their names as written in code.
 */
#include "engine/api/options.h"

namespace tarnel::engine {

std::string_view provenance_mode_name(ProvenanceMode mode) {
  return mode == ProvenanceMode::Require ? "Require" : "Warn";
}

std::string_view telemetry_level_name(TelemetryLevel level) {
  switch (level) {
    case TelemetryLevel::Counters:
      return "Counters";
    case TelemetryLevel::Statements:
      return "Statements";
    case TelemetryLevel::Profiling:
      return "Profiling";
  }
  // Only a value outside the three enumerators gets here; it reads as Counters.
  return "Counters";
}

}  // namespace tarnel::engine
