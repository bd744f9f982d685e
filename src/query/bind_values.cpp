/*
 * Binds a compiled statement's values onto a prepared SQLite statement, refusing any statement
 * whose parameter count differs from the number of values.
 */
#include "query/bind_values.h"

#include <string>
#include <variant>

namespace tarnel::query {

base::SqlStatus bind_values(base::Stmt& stmt, const std::vector<BindValue>& values) {
  const int expected = sqlite3_bind_parameter_count(stmt.raw());
  // A mismatch fails before anything is bound: for example, 3 values for a statement with 4
  // parameters.
  if (static_cast<size_t>(expected) != values.size()) {
    return base::err(base::SqliteError{
        SQLITE_RANGE, "wrong number of parameters passed to query: got " +
                          std::to_string(values.size()) + ", needed " + std::to_string(expected)});
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so value 0 binds to ?1.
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

}  // namespace tarnel::query
