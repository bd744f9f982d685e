// Shape signatures: a canonical text of a query's structure (kinds, steps, limits, labels, JSON
// paths, slot names) without its compared values, and the hash the shape cache is keyed on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "query/ast.h"

namespace tarnel::query {

// FNV-1a 64 of a shape signature. Queries that differ only in compared values share one.
struct ShapeHash {
  uint64_t value = 0;
  bool operator==(const ShapeHash&) const = default;

  // A bare number in JSON.
  using JsonForm = uint64_t;
  static ShapeHash from_json(uint64_t v) { return {v}; }
  uint64_t to_json() const { return value; }
};

namespace plan {

// The canonical signature text, e.g.
// "Root(Doc)-Text(limit=10)-Filter(json_cmp:$.year:gte)-Traverse(direction=out,label=cites,depth=2)-Limit(5)".
// Kinds, labels, paths and slot names are written unescaped. A node slot whose edge filter is not
// an edge-property predicate contributes no edge-filter suffix (the grouped compiler refuses such
// slots before hashing).
std::string shape_signature(const QueryAst& ast);

// The ShapeHash of an AST: base::fnv1a64(shape_signature(ast)).
ShapeHash shape_hash(const QueryAst& ast);

}  // namespace plan
}  // namespace tarnel::query

template <>
struct std::hash<tarnel::query::ShapeHash> {
  size_t operator()(const tarnel::query::ShapeHash& h) const noexcept {
    return std::hash<uint64_t>{}(h.value);
  }
};
