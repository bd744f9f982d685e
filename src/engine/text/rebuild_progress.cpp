#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "engine/text/text.h"
#include "schema/names.h"

namespace tarnel::engine {

base::SqlResult<bool> first_property_build_awaits_rows(base::Db& db, const std::string& kind) {
  // The rebuild state first: it is one row per kind, while whether the table holds a row is asked
  // only during a first build, and then of its first row alone (counting the rows of a property
  // table reads it whole, on every full-text read of the kind).
  TARNEL_ASSIGN_OR_RETURN(
      pending,
      db.prepare(
          "SELECT 1 FROM fts_property_rebuild_state WHERE kind = ?1 AND "
          "is_first_registration = 1 AND state IN ('PENDING','BUILDING','SWAPPING') LIMIT 1"));
  TARNEL_TRY(pending.bind(kind));
  TARNEL_ASSIGN_OR_RETURN(awaits, pending.step());
  if (!awaits) return false;
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (!exists) return true;
  TARNEL_ASSIGN_OR_RETURN(
      any, db.query_int("SELECT EXISTS (SELECT 1 FROM " + base::quote_ident(table) + ")"));
  return any.value_or(0) == 0;
}

EngineResult<std::optional<RebuildProgress>> get_property_fts_rebuild_progress(
    ExecutionCoordinator& coordinator, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.pool().acquire());
  TARNEL_ASSIGN_OR_RETURN(
      stmt, conn.db().prepare(
                "SELECT state, rows_total, rows_done, started_at, last_progress_at, error_message "
                "FROM fts_property_rebuild_state WHERE kind = ?1"));
  TARNEL_TRY(stmt.bind(kind));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return std::optional<RebuildProgress>();
  RebuildProgress p;
  std::optional<int64_t> rows_done;
  std::optional<int64_t> started_at;
  TARNEL_TRY(stmt.read_columns(0, p.state, p.rows_total, rows_done, started_at, p.last_progress_at,
                               p.error_message));
  if (!rows_done || !started_at)
    return base::err(EngineError(stmt.column_type_error(rows_done ? 3 : 2)));
  p.rows_done = *rows_done;
  p.started_at = *started_at;
  return std::optional<RebuildProgress>(std::move(p));
}

}  // namespace tarnel::engine
