// The integrity check: SQLite's own integrity and foreign-key checks plus the presence counts of
// the rows that must exist for every live record. Read-only: one read transaction
// around the whole check, so that it sees one snapshot; no audit row.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "json/record.h"

namespace tarnel::engine {

struct IntegrityReport {
  bool physical_ok = false;
  bool foreign_keys_ok = false;
  uint64_t missing_fts_rows = 0;
  uint64_t missing_property_fts_rows = 0;
  uint64_t duplicate_active_logical_ids = 0;
  uint64_t operational_missing_collections = 0;
  uint64_t operational_missing_last_mutations = 0;
  std::vector<std::string> warnings;

  static constexpr auto json_record() {
    using R = IntegrityReport;
    return json::record(
        "IntegrityReport", json::required("physical_ok", &R::physical_ok),
        json::required("foreign_keys_ok", &R::foreign_keys_ok),
        json::required("missing_fts_rows", &R::missing_fts_rows),
        json::required("missing_property_fts_rows", &R::missing_property_fts_rows),
        json::required("duplicate_active_logical_ids", &R::duplicate_active_logical_ids),
        json::required("operational_missing_collections", &R::operational_missing_collections),
        json::required("operational_missing_last_mutations",
                       &R::operational_missing_last_mutations),
        json::required("warnings", &R::warnings));
  }
};

// The whole check on `db` (the admin connection of check_integrity).
EngineResult<IntegrityReport> check_integrity_on(base::Db& db);

// Live nodes of kinds with a registered property schema whose properties yield property text but
// that have no row in their kind's property FTS table.
EngineResult<uint64_t> count_missing_property_fts_rows(base::Db& db);

// One warning per per-kind property FTS table whose text columns are not those its kind's schema
// calls for, in table name order: "property FTS table {name} has columns [{columns}] instead of
// [{wanted}]", both lists sorted. A table of no registered kind (left by a removed schema) calls
// for the single text_content column, the layout that a kind without a schema has everywhere.
EngineResult<std::vector<std::string>> property_fts_shape_warnings(base::Db& db);

// Whether `table` has exactly the text columns that `paths` call for (compared as sets).
EngineResult<bool> property_fts_table_fits(
    base::Db& db, const std::string& table,
    const std::vector<fts_extract::PropertyPathEntry>& paths);

// The count a statement without parameters returns, read as signed 64 bits (count(*) and sums of
// counts are never negative).
EngineResult<uint64_t> count_rows(base::Db& db, std::string_view sql);

// Column 0 of every row of a statement without parameters, as text, in row order.
EngineResult<std::vector<std::string>> projection_kinds(base::Db& db, std::string_view sql);

namespace admin {

using TableNameFn = std::function<std::string(std::string_view)>;

// One warning per legacy table name that two or more of `kinds` share: "legacy {label}
// projection table name collision for {legacy}: kinds [{kinds}] now map to [{current names}]",
// in byte order of the legacy names, the kinds sorted within each warning.
std::vector<std::string> legacy_projection_collision_warnings(std::span<const std::string> kinds,
                                                              std::string_view label,
                                                              const TableNameFn& legacy_name,
                                                              const TableNameFn& current_name);

// The collision warnings of the property FTS kinds, then those of the vector kinds.
EngineResult<std::vector<std::string>> projection_table_collision_warnings(base::Db& db);

}  // namespace admin
}  // namespace tarnel::engine
