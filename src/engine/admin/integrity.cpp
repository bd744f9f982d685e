#include "engine/admin/integrity.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "engine/admin/admin.h"
#include "engine/graph/graph.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace admin {

std::vector<std::string> legacy_projection_collision_warnings(std::span<const std::string> kinds,
                                                              std::string_view label,
                                                              const TableNameFn& legacy_name,
                                                              const TableNameFn& current_name) {
  std::map<std::string, std::vector<std::string>> by_legacy;
  for (const std::string& kind : kinds) by_legacy[legacy_name(kind)].push_back(kind);
  std::vector<std::string> warnings;
  for (auto& [legacy, shared] : by_legacy) {
    if (shared.size() < 2) continue;
    std::sort(shared.begin(), shared.end());
    std::vector<std::string> current;
    for (const std::string& kind : shared) current.push_back(current_name(kind));
    warnings.push_back("legacy " + std::string(label) + " projection table name collision for " +
                       legacy + ": kinds [" + base::join(shared, ", ") + "] now map to [" +
                       base::join(current, ", ") + "]");
  }
  return warnings;
}

EngineResult<std::vector<std::string>> projection_table_collision_warnings(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(fts_kinds, property_schema_kinds(db));
  std::vector<std::string> warnings = legacy_projection_collision_warnings(
      fts_kinds, "FTS property", schema::legacy_fts_kind_table_name, schema::fts_kind_table_name);
  TARNEL_ASSIGN_OR_RETURN(vec_kinds, vec_profile_kinds(db));
  for (std::string& w : legacy_projection_collision_warnings(
           vec_kinds, "vector", schema::legacy_vec_kind_table_name, schema::vec_kind_table_name))
    warnings.push_back(std::move(w));
  return warnings;
}

}  // namespace admin

EngineResult<IntegrityReport> check_integrity_on(base::Db& db) {
  // One snapshot for the whole check: a registration that reshapes a kind's table between two of
  // its statements would otherwise pair one schema with another table.
  TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin(db, /*immediate=*/false));
  IntegrityReport r;
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("PRAGMA integrity_check"));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    r.physical_ok = row && st.column_text(0) == "ok";
  }
  TARNEL_ASSIGN_OR_RETURN(fk, db.query_count("SELECT count(*) FROM pragma_foreign_key_check"));
  r.foreign_keys_ok = fk == 0;
  TARNEL_ASSIGN_OR_RETURN(missing_fts, count_missing_chunk_fts_rows(db));
  r.missing_fts_rows = missing_fts;
  TARNEL_ASSIGN_OR_RETURN(duplicates, count_duplicate_active_logical_ids(db));
  r.duplicate_active_logical_ids = duplicates;
  TARNEL_ASSIGN_OR_RETURN(operational, count_operational_integrity_issues(db));
  r.operational_missing_collections = operational.missing_collections;
  r.operational_missing_last_mutations = operational.missing_last_mutations;
  TARNEL_ASSIGN_OR_RETURN(missing_property, count_missing_property_fts_rows(db));
  r.missing_property_fts_rows = missing_property;

  const std::pair<uint64_t, std::string_view> counted[] = {
      {r.missing_fts_rows, "missing FTS projections detected"},
      {r.missing_property_fts_rows, "missing property FTS projections detected"},
      {r.duplicate_active_logical_ids, "duplicate active logical_ids detected"},
      {r.operational_missing_collections, "operational rows reference missing collections"},
      {r.operational_missing_last_mutations,
       "operational current rows reference missing last mutations"},
  };
  for (const auto& [n, text] : counted)
    if (n > 0) r.warnings.emplace_back(text);
  TARNEL_ASSIGN_OR_RETURN(collisions, admin::projection_table_collision_warnings(db));
  for (std::string& w : collisions) r.warnings.push_back(std::move(w));
  TARNEL_ASSIGN_OR_RETURN(shapes, property_fts_shape_warnings(db));
  for (std::string& w : shapes) r.warnings.push_back(std::move(w));
  TARNEL_TRY(snapshot.commit());
  return r;
}

EngineResult<IntegrityReport> check_integrity(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return check_integrity_on(db);
}

}  // namespace tarnel::engine
