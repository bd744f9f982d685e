// The integrity check: SQLite's own integrity and foreign-key checks plus the presence counts of
// the rows that must exist for every live record. Read-only: one read transaction
// around the whole check, so that it sees one snapshot; no audit row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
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

// The whole check on `db` (the admin connection of check_integrity). `set_up_damage`: the damaged
// file error that stopped the connection's set-up, reported as a check not run.
EngineResult<IntegrityReport> check_integrity_on(
    base::Db& db, const std::optional<EngineError>& set_up_damage = std::nullopt);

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
