// The report of a projection repair: which projections were rebuilt or restored, how many rows
// that touched, and the work that was skipped. The full-text and vector subsystems each report
// their part in it, and a rebuild of both reports the two parts in one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/write_request.h"
#include "json/record.h"

namespace tarnel::engine {

struct ProjectionRepairReport {
  std::vector<ProjectionTarget> targets;  // Fts and/or Vec, in the order rebuilt
  uint64_t rebuilt_rows = 0;
  std::vector<std::string> notes;  // skipped work, in the order it arose
  bool operator==(const ProjectionRepairReport&) const = default;

  static constexpr auto json_record() {
    using T = ProjectionRepairReport;
    return json::record("ProjectionRepairReport", json::required("targets", &T::targets),
                        json::required("rebuilt_rows", &T::rebuilt_rows),
                        json::required("notes", &T::notes));
  }
};

}  // namespace tarnel::engine
