/*
 * Turns the binding's decoded property path entries into the engine's own path specs, consuming
 * the input vector.
 */
#include "binding/fts_records.h"

namespace tarnel::binding {

std::vector<engine::FtsPropertyPathSpec> to_engine_entries(
    std::vector<PyPropertyPathSpec>&& entries) {
  std::vector<engine::FtsPropertyPathSpec> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // Each path is moved out of the rvalue input, and any mode other than Recursive maps to
    // Scalar.
    out.push_back(engine::FtsPropertyPathSpec{std::move(e.path), e.weight,
                                              e.mode == PyPropertyPathMode::Recursive
                                                  ? engine::fts_extract::PathMode::Recursive
                                                  : engine::fts_extract::PathMode::Scalar});
  }
  return out;
}

}  // namespace tarnel::binding
