#include "binding/fts_records.h"

namespace tarnel::binding {

std::vector<engine::FtsPropertyPathSpec> to_engine_entries(
    std::vector<PyPropertyPathSpec>&& entries) {
  std::vector<engine::FtsPropertyPathSpec> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    out.push_back(engine::FtsPropertyPathSpec{std::move(e.path), e.weight,
                                              e.mode == PyPropertyPathMode::Recursive
                                                  ? engine::fts_extract::PathMode::Recursive
                                                  : engine::fts_extract::PathMode::Scalar});
  }
  return out;
}

FfiProjectionRepairReport to_ffi_report(engine::ProjectionRepairReport&& report) {
  FfiProjectionRepairReport out;
  for (engine::ProjectionTarget t : report.targets) {
    out.targets.push_back(t == engine::ProjectionTarget::Fts   ? FfiProjectionTarget::Fts
                          : t == engine::ProjectionTarget::Vec ? FfiProjectionTarget::Vec
                                                               : FfiProjectionTarget::All);
  }
  out.rebuilt_rows = report.rebuilt_rows;
  out.notes = std::move(report.notes);
  return out;
}

}  // namespace tarnel::binding
