// Binding a compiled statement's values onto a prepared statement: the one place that decides how
// each kind of BindValue is stored as an SQLite parameter.
#pragma once

#include <vector>

#include "base/db.h"
#include "query/compile.h"

namespace tarnel::query {

// Binds `values` as parameters 1..n: text as text, integers as integers, booleans as 1 or 0.
// Fails (SQLITE_RANGE) when the statement does not have exactly n parameters.
base::SqlStatus bind_values(base::Stmt& stmt, const std::vector<BindValue>& values);

}  // namespace tarnel::query
