// Rebuilds of the full-text projections from the canonical rows: the chunk FTS table and the
// per-kind property FTS tables with their positions; a repair that only adds missing rows; and
// the estimate of what rebuilding a facet would cost. A rebuild of the vector projection as well
// is put together above text and vector, from the steps here and vector's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/projection_report.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// The estimated cost of rebuilding one facet ("fts" or "vec").
struct ProjectionImpact {
  uint64_t rows_to_rebuild = 0;
  uint64_t estimated_seconds = 0;
  uint64_t temp_db_size_bytes = 0;
  std::optional<std::string> current_tokenizer;
  std::optional<std::string> target_tokenizer;  // never set: the preview takes no target

  static constexpr auto json_record() {
    using T = ProjectionImpact;
    return json::record("ProjectionImpact", json::required("rows_to_rebuild", &T::rows_to_rebuild),
                        json::required("estimated_seconds", &T::estimated_seconds),
                        json::required("temp_db_size_bytes", &T::temp_db_size_bytes),
                        json::nullable("current_tokenizer", &T::current_tokenizer),
                        json::nullable("target_tokenizer", &T::target_tokenizer));
  }
  bool operator==(const ProjectionImpact&) const = default;
};

// Adds what is missing (chunk FTS rows, property FTS rows, positions of recursive kinds) in
// one immediate transaction on a connection of its own; deletes and rewrites nothing.
EngineResult<ProjectionRepairReport> rebuild_missing_projections(const AdminContext& context);

// The full-text steps of a full rebuild (chunk FTS, then property FTS), each in its own immediate
// transaction on the caller's connection; they return the number of rows written.
base::SqlResult<uint64_t> rebuild_fts(base::Db& db);
base::SqlResult<uint64_t> rebuild_property_fts(base::Db& db);

// The rows a rebuild of `facet` would touch and the resulting estimate; the FTS facet counts the
// kind's active nodes, the vector facet every chunk. Any other facet fails with Bridge "unknown
// projection facet: {}". `current_tokenizer` is filled by the caller.
EngineResult<ProjectionImpact> estimate_projection_impact(base::Db& db, std::string_view kind,
                                                          std::string_view facet);

}  // namespace tarnel::engine
