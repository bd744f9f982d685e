#include "engine/graph/sql_io.h"

#include <utility>
#include <variant>

namespace tarnel::engine {

base::SqlStatus bind_values(base::Stmt& stmt, const std::vector<query::BindValue>& values) {
  // SQLite reports the largest parameter index, so ?1 used twice counts as one. A count mismatch
  // fails before anything is bound.
  const int expected = sqlite3_bind_parameter_count(stmt.raw());
  if (static_cast<size_t>(expected) != values.size()) {
    return base::err(base::SqliteError{
        SQLITE_RANGE, "wrong number of parameters passed to query: got " +
                          std::to_string(values.size()) + ", needed " + std::to_string(expected)});
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const auto& v = values[i].value;
    // A value that is neither a string nor an int64_t is taken as a bool, so true binds 1 and
    // false binds 0.
    if (const auto* s = std::get_if<std::string>(&v)) {
      TARNEL_TRY(stmt.bind_text(idx, *s));
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      TARNEL_TRY(stmt.bind_int(idx, *n));
    } else {
      TARNEL_TRY(stmt.bind_int(idx, std::get<bool>(v) ? 1 : 0));
    }
  }
  return {};
}

// All six reads complete before any field is moved into the row, so a type error at any column
// returns without a partly filled row.
base::SqlResult<NodeRow> read_node_row(const base::Stmt& stmt, int first) {
  NodeRow row;
  TARNEL_ASSIGN_OR_RETURN(row_id, stmt.read_text(first));
  TARNEL_ASSIGN_OR_RETURN(logical_id, stmt.read_text(first + 1));
  TARNEL_ASSIGN_OR_RETURN(kind, stmt.read_text(first + 2));
  TARNEL_ASSIGN_OR_RETURN(properties, stmt.read_text(first + 3));
  // content_ref and last_accessed_at may be NULL; they are read into optionals.
  TARNEL_ASSIGN_OR_RETURN(content_ref, stmt.read_opt_text(first + 4));
  TARNEL_ASSIGN_OR_RETURN(last_accessed_at, stmt.read_opt_int(first + 5));
  row.row_id = std::move(row_id);
  row.logical_id = std::move(logical_id);
  row.kind = std::move(kind);
  row.properties = std::move(properties);
  row.content_ref = std::move(content_ref);
  row.last_accessed_at = last_accessed_at;
  return row;
}

}  // namespace tarnel::engine
