// Rebuilds of the derived projections from the canonical rows: the chunk FTS table, the per-kind
// property FTS tables with their positions, and the clean-up of vector rows whose chunk or live
// node is gone; a repair that only adds missing rows; the restore of vector profiles' tables; and
// the estimate of what rebuilding a facet would cost. Each call runs on the calling thread on a
// connection of its own, closed when it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"
#include "schema/bootstrap.h"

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

class ProjectionService {
 public:
  ProjectionService(std::string path, schema::SharedSchemaManager schema)
      : path_(std::move(path)), schema_(std::move(schema)) {}

  // A read-write connection brought to the current schema (Schema on a bootstrap failure). vec0
  // tables are reachable through the process-wide registration the engine's open made.
  EngineResult<base::Db> connect() const;

  // Fts: chunk FTS, then property FTS; Vec: vector clean-up; All: the three in that order. Each
  // step commits on its own; the first failure ends the call (earlier steps stay committed).
  // Logs "projection rebuild started" and "projection rebuild completed".
  EngineResult<ProjectionRepairReport> rebuild_projections(ProjectionTarget target) const;

  // Adds what is missing (chunk FTS rows, property FTS rows, positions of recursive kinds) in
  // one immediate transaction; deletes and rewrites nothing.
  EngineResult<ProjectionRepairReport> rebuild_missing_projections() const;

 private:
  std::string path_;
  schema::SharedSchemaManager schema_;
};

// The steps of a full rebuild, each in its own immediate transaction on the caller's connection;
// they return the number of rows written (chunk and property FTS) or removed (vectors).
base::SqlResult<uint64_t> rebuild_fts(base::Db& db);
base::SqlResult<uint64_t> rebuild_property_fts(base::Db& db);
// Removes, kind by kind ('vec' rows of projection_profiles), every vector row except those whose
// chunk exists and whose logical id has an active version. A missing table or vec0 module is a
// note, not a failure.
base::SqlResult<uint64_t> rebuild_vec(base::Db& db, std::vector<std::string>& notes);

// Recreates the (empty) vec0 table of every enabled vector profile whose table is missing and
// writes its row again. A negative stored dimension fails with Bridge "invalid vector profile
// dimension: {}"; profiles before it stay restored. No transaction around it.
EngineResult<ProjectionRepairReport> restore_vector_profiles_on(base::Db& db);

// The rows a rebuild of `facet` would touch and the resulting estimate; the FTS facet counts the
// kind's active nodes, the vector facet every chunk. Any other facet fails with Bridge "unknown
// projection facet: {}". `current_tokenizer` is filled by the caller.
EngineResult<ProjectionImpact> estimate_projection_impact(base::Db& db, std::string_view kind,
                                                          std::string_view facet);

}  // namespace tarnel::engine
