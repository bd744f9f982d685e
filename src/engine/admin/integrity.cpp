#include "engine/admin/integrity.h"

#include <algorithm>
#include <map>
#include <optional>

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

namespace {

// How many lines of SQLite's integrity check a damaged file's report carries: the first lines
// name the damage, and a file torn across many pages would give hundreds.
constexpr size_t kDamageLinesReported = 10;

// The checks of a file that may be damaged. SQLite meets the damage only where a statement reads
// a damaged page, so each check either runs or stops on the damage; a check that stops leaves its
// count at 0, and the report says which were not run and SQLite's reason, instead of the whole
// call failing and hiding what the integrity check found.
class DamageTolerantChecks {
 public:
  explicit DamageTolerantChecks(IntegrityReport& report) : report_(report) {}

  // `check`'s value, or nullopt when the damage stopped it ("<what>: <SQLite's text>", `what`
  // saying what was left undone, e.g. "missing_fts_rows not run").
  // Any other failure is the call's own and is returned.
  template <typename T, typename F>
  EngineResult<std::optional<T>> run(std::string_view what, F&& check) {
    auto result = check();  // an EngineResult<T> or a base::SqlResult<T>
    if (result.ok()) return std::optional<T>(std::move(result).value());
    EngineError error(std::move(result).error());
    if (!is_damaged_file_error(error)) return base::err(std::move(error));
    stopped(what, error);
    return std::optional<T>();
  }

  // Records that `damage` (a damaged file error) left `what` undone.
  void stopped(std::string_view what, const EngineError& damage) {
    report_.physical_ok = false;  // SQLite itself found the file malformed
    not_run_.push_back(std::string(what) + ": " + sqlite_error_text(*database_error_of(damage)));
  }

  // SQLite's integrity check: physical_ok, and on a damaged file its first lines (or, when the
  // damage keeps it from running, its error text) as the report's first warnings.
  EngineStatus physical(base::Db& db) {
    std::vector<std::string> lines;
    auto integrity_check = [&]() -> EngineResult<bool> {
      TARNEL_ASSIGN_OR_RETURN(st, db.prepare("PRAGMA integrity_check"));
      while (lines.size() < kDamageLinesReported) {
        TARNEL_ASSIGN_OR_RETURN(row, st.step());
        if (!row) break;
        std::string line(st.column_text(0));
        if (lines.empty() && line == "ok") return true;
        lines.push_back(std::move(line));
      }
      return false;
    };
    TARNEL_ASSIGN_OR_RETURN(ok, run<bool>("integrity check stopped", integrity_check));
    report_.physical_ok = ok.value_or(false);
    for (std::string& line : lines) report_.warnings.push_back(std::move(line));
    return {};
  }

  // The "not run" warnings: after SQLite's own lines, before the counts' warnings.
  void add_not_run_warnings() {
    for (std::string& w : not_run_) report_.warnings.push_back(std::move(w));
    not_run_.clear();
  }

 private:
  IntegrityReport& report_;
  std::vector<std::string> not_run_;
};

}  // namespace

EngineResult<IntegrityReport> check_integrity_on(base::Db& db,
                                                 const std::optional<EngineError>& set_up_damage) {
  // One snapshot for the whole check: a registration that reshapes a kind's table between two of
  // its statements would otherwise pair one schema with another table.
  TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin(db, /*immediate=*/false));
  IntegrityReport r;
  DamageTolerantChecks checks(r);
  TARNEL_TRY(checks.physical(db));
  // Met before the integrity check ran, but told after it: SQLite's own lines on the damage come
  // first in the report.
  if (set_up_damage) checks.stopped("schema version check not run", *set_up_damage);

  TARNEL_ASSIGN_OR_RETURN(fk, checks.run<uint64_t>("foreign key check not run", [&] {
    return db.query_count("SELECT count(*) FROM pragma_foreign_key_check");
  }));
  r.foreign_keys_ok = fk == std::optional<uint64_t>(0);  // not run is not "ok"
  TARNEL_ASSIGN_OR_RETURN(missing_fts, checks.run<uint64_t>("missing_fts_rows not run", [&] {
    return count_missing_chunk_fts_rows(db);
  }));
  r.missing_fts_rows = missing_fts.value_or(0);
  TARNEL_ASSIGN_OR_RETURN(
      duplicates, checks.run<uint64_t>("duplicate_active_logical_ids not run",
                                       [&] { return count_duplicate_active_logical_ids(db); }));
  r.duplicate_active_logical_ids = duplicates.value_or(0);
  TARNEL_ASSIGN_OR_RETURN(operational,
                          checks.run<OperationalIntegrityCounts>("operational counts not run", [&] {
                            return count_operational_integrity_issues(db);
                          }));
  if (operational) {
    r.operational_missing_collections = operational->missing_collections;
    r.operational_missing_last_mutations = operational->missing_last_mutations;
  }
  TARNEL_ASSIGN_OR_RETURN(
      missing_property, checks.run<uint64_t>("missing_property_fts_rows not run",
                                             [&] { return count_missing_property_fts_rows(db); }));
  r.missing_property_fts_rows = missing_property.value_or(0);
  TARNEL_ASSIGN_OR_RETURN(
      collisions, checks.run<std::vector<std::string>>("projection table name check not run", [&] {
        return admin::projection_table_collision_warnings(db);
      }));
  TARNEL_ASSIGN_OR_RETURN(
      shapes, checks.run<std::vector<std::string>>("property FTS table shape check not run", [&] {
        return property_fts_shape_warnings(db);
      }));
  // The check only reads: ending its snapshot with a rollback cannot lose anything, and unlike a
  // commit it cannot fail on a damaged file whose error already ended the transaction.
  snapshot.rollback();

  checks.add_not_run_warnings();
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
  for (auto* found : {&collisions, &shapes}) {
    if (!*found) continue;
    for (std::string& w : **found) r.warnings.push_back(std::move(w));
  }
  return r;
}

EngineResult<IntegrityReport> check_integrity(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.open_connection());
  // The set-up reads the schema and the engine's version table, so a file damaged there fails
  // it; the connection can still run SQLite's own checks, which say what the damage is. Any
  // other failure of the set-up is the call's own.
  std::optional<EngineError> set_up_damage;
  if (auto set_up = context.set_up_connection(db); !set_up.ok()) {
    if (!is_damaged_file_error(set_up.error())) return base::err(std::move(set_up).error());
    set_up_damage = std::move(set_up).error();
  }
  return check_integrity_on(db, set_up_damage);
}

}  // namespace tarnel::engine
