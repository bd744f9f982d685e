// Binding a statement's parameters and reading its node rows: the one home for both, shared by
// flat reads, expansions, text and vector searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/api/rows.h"
#include "query/compile.h"

namespace tarnel::engine {

// Binds `values` as parameters 1..n: text as text, integers as integers, booleans as 1 or 0.
// Fails (SQLITE_RANGE) when the statement does not have exactly n parameters.
base::SqlStatus bind_values(base::Stmt& stmt, const std::vector<query::BindValue>& values);

// The six node columns starting at `first`: row_id, logical_id, kind, properties (all text),
// content_ref (text or NULL), last_accessed_at (integer or NULL). Any other type fails
// (Stmt::column_type_error).
base::SqlResult<NodeRow> read_node_row(const base::Stmt& stmt, int first);

}  // namespace tarnel::engine
