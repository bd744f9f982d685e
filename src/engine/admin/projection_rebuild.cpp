// A rebuild of the derived projections: text's full-text steps and vector's clean-up, in that
// order, on one connection.
#include <chrono>

#include "base/log.h"
#include "engine/admin/admin.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {

namespace {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

EngineResult<ProjectionRepairReport> rebuild_projections(const AdminContext& context,
                                                         ProjectionTarget target) {
  log::info(log_target::kProjection, "projection rebuild started",
            {{"target", projection_target_name(target)}});
  const auto start = std::chrono::steady_clock::now();
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  ProjectionRepairReport report;
  if (target != ProjectionTarget::Vec) {
    TARNEL_ASSIGN_OR_RETURN(chunk_rows, rebuild_fts(db));
    TARNEL_ASSIGN_OR_RETURN(property_rows, rebuild_property_fts(db));
    report.targets.push_back(ProjectionTarget::Fts);
    report.rebuilt_rows += chunk_rows + property_rows;
  }
  if (target != ProjectionTarget::Fts) {
    TARNEL_ASSIGN_OR_RETURN(vec_rows, rebuild_vec(db, report.notes));
    report.targets.push_back(ProjectionTarget::Vec);
    report.rebuilt_rows += vec_rows;
  }
  log::info(log_target::kProjection, "projection rebuild completed",
            {{"target", projection_target_name(target)},
             {"rebuilt_rows", static_cast<unsigned long long>(report.rebuilt_rows)},
             {"duration_ms", static_cast<unsigned long long>(elapsed_ms(start))}});
  return report;
}

}  // namespace tarnel::engine
