// Small builders that keep the query tests' tables readable.
#pragma once

#include <string>
#include <vector>

#include "query/ast.h"
#include "query/compile.h"
#include "query/text_query.h"

namespace tarnel::query::testing {

using P = Predicate;

// Keeps the query as raw text, unlike text_search, which parses it into a TextQuery when the step
// is built; tests therefore build expected values with TextQuery::parse on the same text.
inline QueryStep search(std::string q, uint64_t limit) {
  return QueryStep::Search{std::move(q), limit};
}
inline QueryStep text_search(std::string_view q, uint64_t limit) {
  return QueryStep::TextSearch{TextQuery::parse(q), limit};
}
inline QueryStep vector_search(std::string q, uint64_t limit) {
  return QueryStep::VectorSearch{std::move(q), limit};
}
inline QueryStep semantic_search(std::string t, uint64_t limit) {
  return QueryStep::SemanticSearch{std::move(t), limit};
}
inline QueryStep raw_vector_search(std::vector<float> v, uint64_t limit) {
  return QueryStep::RawVectorSearch{std::move(v), limit};
}
// Builds a traversal with no filter.
inline QueryStep traverse(TraverseDirection d, std::string label, uint64_t depth) {
  return QueryStep::Traverse{std::move(label), d, depth, std::nullopt};
}

// One-letter builders keep tables of expected binds short.
inline BindValue T(std::string s) {
  return BindValue::text(std::move(s));
}
inline BindValue I(int64_t i) {
  return BindValue::integer(i);
}
inline BindValue B(bool b) {
  return BindValue::boolean(b);
}

// Renders one bind value for failure messages; a kind outside the three cases yields an empty
// string.
inline std::string bind_debug(const BindValue& b) {
  switch (b.kind()) {
    case BindValue::Kind::Text:
      return "Text(" + std::get<std::string>(b.value) + ")";
    case BindValue::Kind::Integer:
      return "Integer(" + std::to_string(std::get<int64_t>(b.value)) + ")";
    case BindValue::Kind::Bool:
      return std::get<bool>(b.value) ? "Bool(true)" : "Bool(false)";
  }
  return {};
}

// Appends a space after every value, the last one included; an empty list gives an empty string.
inline std::string binds_debug(const std::vector<BindValue>& binds) {
  std::string out;
  for (const auto& b : binds) out += bind_debug(b) + " ";
  return out;
}

}  // namespace tarnel::query::testing
