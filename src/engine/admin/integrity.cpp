#include "engine/admin/integrity.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "engine/admin/admin.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

// Chunks of live nodes without their chunk FTS row at the chunk's key: one rowid lookup per
// chunk. A row that exists but sits elsewhere counts as missing too, since nothing that looks it
// up by its key (a retire, a replacing upsert) would find it.
constexpr std::string_view kMissingFtsRows =
    "SELECT count(*) FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id AND "
    "n.superseded_at IS NULL WHERE NOT EXISTS (SELECT 1 FROM fts_nodes f WHERE f.rowid = c.rowid "
    "AND f.chunk_id = c.id)";

}  // namespace

EngineResult<uint64_t> count_rows(base::Db& db, std::string_view sql) {
  TARNEL_ASSIGN_OR_RETURN(v, db.query_int(sql));
  return static_cast<uint64_t>(std::max<int64_t>(v.value_or(0), 0));
}

EngineResult<uint64_t> count_missing_property_fts_rows(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  uint64_t missing = 0;
  for (const auto& [kind, schema] : schemas) {
    const std::string table = schema::fts_kind_table_name(kind);
    // A failed probe counts as an absent table: every node of the kind is then measured.
    const auto probe = db.has_table(table);
    const bool present = probe.ok() && probe.value();
    // The row is looked up at the keys of the node's versions (the one its write keyed it by may
    // be a version that is live beside this one), so the count costs a few lookups per node.
    const std::string sql =
        present ? "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                  "n.superseded_at IS NULL AND NOT EXISTS (SELECT 1 FROM " +
                      base::quote_ident(table) +
                      " fp WHERE fp.rowid IN (SELECT v.rowid FROM nodes v WHERE v.logical_id = "
                      "n.logical_id) AND fp.node_logical_id = n.logical_id)"
                : "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                  "n.superseded_at IS NULL";
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
    TARNEL_TRY(st.bind_text(1, kind));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      const json::Value properties = fts_extract::parse_properties(st.column_text(1));
      if (fts_extract::extract_property_fts(properties, schema).text) ++missing;
    }
  }
  return missing;
}

namespace {

// What a table's text columns are compared by: the sorted list.
std::vector<std::string> sorted(std::vector<std::string> columns) {
  std::sort(columns.begin(), columns.end());
  return columns;
}

std::vector<std::string> wanted_columns(const std::vector<fts_extract::PropertyPathEntry>& paths) {
  return projection::desired_fts_shape(paths, "").columns;
}

}  // namespace

EngineResult<bool> property_fts_table_fits(
    base::Db& db, const std::string& table,
    const std::vector<fts_extract::PropertyPathEntry>& paths) {
  TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
  return sorted(std::move(columns)) == wanted_columns(paths);
}

EngineResult<std::vector<std::string>> property_fts_shape_warnings(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& [kind, schema] : schemas)
    wanted[schema::fts_kind_table_name(kind)] = wanted_columns(schema.paths);
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  std::vector<std::string> warnings;
  for (const std::string& table : tables) {
    auto it = wanted.find(table);
    const std::vector<std::string> want = it != wanted.end() ? it->second : wanted_columns({});
    TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
    const std::vector<std::string> have = sorted(std::move(columns));
    if (have != want) {
      warnings.push_back("property FTS table " + table + " has columns [" + base::join(have, ", ") +
                         "] instead of [" + base::join(want, ", ") + "]");
    }
  }
  return warnings;
}

EngineResult<std::vector<std::string>> projection_kinds(base::Db& db, std::string_view sql) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  std::vector<std::string> kinds;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    kinds.push_back(st.column_text(0));
  }
  return kinds;
}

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
  TARNEL_ASSIGN_OR_RETURN(fts_kinds, projection_kinds(db, "SELECT kind FROM fts_property_schemas"));
  std::vector<std::string> warnings = legacy_projection_collision_warnings(
      fts_kinds, "FTS property", schema::legacy_fts_kind_table_name, schema::fts_kind_table_name);
  TARNEL_ASSIGN_OR_RETURN(
      vec_kinds, projection_kinds(db, "SELECT kind FROM projection_profiles WHERE facet = 'vec'"));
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
  TARNEL_ASSIGN_OR_RETURN(fk, count_rows(db, "SELECT count(*) FROM pragma_foreign_key_check"));
  r.foreign_keys_ok = fk == 0;
  TARNEL_ASSIGN_OR_RETURN(missing_fts, count_rows(db, kMissingFtsRows));
  r.missing_fts_rows = missing_fts;
  TARNEL_ASSIGN_OR_RETURN(
      duplicates,
      count_rows(db,
                 "SELECT count(*) FROM (SELECT logical_id FROM nodes WHERE superseded_at "
                 "IS NULL GROUP BY logical_id HAVING count(*) > 1)"));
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
