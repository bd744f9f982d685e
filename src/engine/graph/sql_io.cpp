#include "engine/graph/sql_io.h"

#include <string_view>
#include <utility>
#include <variant>

namespace tarnel::engine {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

base::SqliteError column_type_error(const base::Stmt& stmt, int col) {
  return base::SqliteError{SQLITE_MISMATCH, "invalid column type " +
                                                std::string(type_name(stmt.column_type(col))) +
                                                " at index: " + std::to_string(col) +
                                                ", name: " + stmt.column_name(col)};
}

base::SqlStatus bind_values(base::Stmt& stmt, const std::vector<query::BindValue>& values) {
  const int expected = sqlite3_bind_parameter_count(stmt.raw());
  if (static_cast<size_t>(expected) != values.size()) {
    return base::err(base::SqliteError{
        SQLITE_RANGE, "wrong number of parameters passed to query: got " +
                          std::to_string(values.size()) + ", needed " + std::to_string(expected)});
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const auto& v = values[i].value;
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

base::SqlResult<std::string> read_text_column(const base::Stmt& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_TEXT) return base::err(column_type_error(stmt, col));
  return stmt.column_text(col);
}

base::SqlResult<std::optional<std::string>> read_opt_text_column(const base::Stmt& stmt, int col) {
  const int type = stmt.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return base::err(column_type_error(stmt, col));
  return std::optional<std::string>(stmt.column_text(col));
}

base::SqlResult<std::optional<int64_t>> read_opt_int_column(const base::Stmt& stmt, int col) {
  const int type = stmt.column_type(col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) return base::err(column_type_error(stmt, col));
  return std::optional<int64_t>(stmt.column_int(col));
}

base::SqlResult<int64_t> read_int_column(const base::Stmt& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return base::err(column_type_error(stmt, col));
  return stmt.column_int(col);
}

base::SqlResult<NodeRow> read_node_row(const base::Stmt& stmt, int first) {
  NodeRow row;
  TARNEL_ASSIGN_OR_RETURN(row_id, read_text_column(stmt, first));
  TARNEL_ASSIGN_OR_RETURN(logical_id, read_text_column(stmt, first + 1));
  TARNEL_ASSIGN_OR_RETURN(kind, read_text_column(stmt, first + 2));
  TARNEL_ASSIGN_OR_RETURN(properties, read_text_column(stmt, first + 3));
  TARNEL_ASSIGN_OR_RETURN(content_ref, read_opt_text_column(stmt, first + 4));
  TARNEL_ASSIGN_OR_RETURN(last_accessed_at, read_opt_int_column(stmt, first + 5));
  row.row_id = std::move(row_id);
  row.logical_id = std::move(logical_id);
  row.kind = std::move(kind);
  row.properties = std::move(properties);
  row.content_ref = std::move(content_ref);
  row.last_accessed_at = last_accessed_at;
  return row;
}

}  // namespace tarnel::engine
