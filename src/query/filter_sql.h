// The SQL text of filter conditions, written in one place for every statement that filters
// nodes or edges by a predicate: flat queries, search branches, vector searches and expansion
// slots. A condition reads one table alias and binds every value it compares with; only the
// parameter numbers are written into the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/compile.h"

namespace tarnel::query::filter_sql {

// The parameters of a statement being written: the value pushed next takes the number
// `first + values.size()` (so `first` is 1 when `values` is the statement's whole bind list).
struct Params {
  std::vector<BindValue>& values;
  size_t first = 1;

  // Appends `v` and returns its placeholder, "?" and its number.
  std::string push(BindValue v);
};

// Appends `lead` and the condition of `p` on `alias` to `sql`, pushing its values:
//   LogicalIdEq "AND {a}.logical_id = ?n"        KindEq "AND {a}.kind = ?n"
//   SourceRefEq "AND {a}.source_ref = ?n"        ContentRefEq "AND {a}.content_ref = ?n"
//   ContentRefNotNull "AND {a}.content_ref IS NOT NULL"
//   the JSON-path and edge-property kinds "AND json_extract({a}.properties, ?p) {op} ?v", or
//   "... IN (?v1, ?v2, ...)" for a list (an empty list writes "IN ()", which matches nothing).
// Values: scalars as they are, fused values as text, a fused timestamp as an integer, a fused
// bool as a boolean. Which predicates belong in which statement is the caller's choice.
void append_condition(std::string& sql, Params& params, std::string_view lead,
                      std::string_view alias, const Predicate& p);

// "AND json_extract({alias}.properties, ?p) {op} ?v" after `lead`, with the path and the value.
void append_json_compare(std::string& sql, Params& params, std::string_view lead,
                         std::string_view alias, const std::string& path, std::string_view op,
                         BindValue value);

// "AND json_extract({alias}.properties, ?p) IN (?a, ?b, ...)" after `lead`.
void append_json_in(std::string& sql, Params& params, std::string_view lead, std::string_view alias,
                    const std::string& path, std::vector<BindValue> values);

// The JSON path `p` reads, or nullptr for the kinds that read none.
const std::string* json_path(const Predicate& p);

// JsonPathEq, JsonPathCompare and JsonPathIn: the filters applied after a search's limit.
bool is_residual(const Predicate& p);

// EdgePropertyEq and EdgePropertyCompare: conditions on an edge, never on a node.
bool is_edge(const Predicate& p);

}  // namespace tarnel::query::filter_sql
