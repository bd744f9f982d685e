// Text edits of a compiled full-text statement for one kind's property table. They work on the
// exact texts the flat compiler writes, so those texts and their indentation are a contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::query::sql_adapt {

// Removes the property arm of the full-text union: from the first line "UNION" followed by
// "SELECT fp.node_logical_id" up to (not including) the following line ") u". A text without
// that start marker, or without the end marker after it, comes back unchanged.
std::string strip_prop_fts_union_arm(std::string_view sql);

// Renumbers every "?N" placeholder to N minus the number of `removed` positions below N. A "?"
// not followed by a digit, or whose digits overflow 64 bits, is copied unchanged. `removed` holds
// 1-based positions in any order.
std::string renumber_sql_params(std::string_view sql, const std::vector<uint64_t>& removed);

// The nearest-neighbour subquery of a vector-driven statement: the `candidate_limit` nearest rows
// of "vec_nodes_active" (the kind's vec0 table, named by the executor), three lines indented by
// 24 blanks, no newline at either end.
std::string vec_nearest_rows(uint64_t candidate_limit);

}  // namespace tarnel::query::sql_adapt
