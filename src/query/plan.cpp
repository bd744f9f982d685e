/*
 * Renders a query AST as canonical shape text and hashes it. shape_signature writes the root kind,
 * then each step in AST order through append_step, which hands filter steps to append_filter. It
 * then writes the node expansion slots, the edge expansion slots and the final limit, and
 * shape_hash feeds that text to FNV-1a 64. Compared values are never written, only tags, paths,
 * operators, labels, depths, limits and list sizes, so queries that differ only in their values
 * share one text and one hash.
 */
#include "query/plan.h"

#include "base/fnv1a.h"

namespace tarnel::query::plan {
namespace {

using P = Predicate;

// Writes one "-Filter(...)" token per predicate. Predicates on fixed columns write only their tag.
// JSON-path and edge predicates add the path, comparisons also add the operator's shape, and In
// predicates add the list length, so an In over 3 values and one over 4 values have different
// shapes.
void append_filter(std::string& out, const Predicate& p) {
  auto with_path = [&](std::string_view tag, const std::string& path) {
    out += "-Filter(";
    out += tag;
    out += ':';
    out += path;
    out += ')';
  };
  auto with_op = [&](std::string_view tag, const std::string& path, ComparisonOp op) {
    out += "-Filter(";
    out += tag;
    out += ':';
    out += path;
    out += ':';
    out += comparison_op_shape(op);
    out += ')';
  };
  auto with_count = [&](std::string_view tag, const std::string& path, size_t n) {
    out += "-Filter(";
    out += tag;
    out += ':';
    out += path;
    out += ":n=" + std::to_string(n) + ")";
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::LogicalIdEq>)
          out += "-Filter(logical_id_eq)";
        else if constexpr (std::is_same_v<T, P::KindEq>)
          out += "-Filter(kind_eq)";
        else if constexpr (std::is_same_v<T, P::JsonPathEq>)
          with_path("json_eq", x.path);
        else if constexpr (std::is_same_v<T, P::JsonPathCompare>)
          with_op("json_cmp", x.path, x.op);
        else if constexpr (std::is_same_v<T, P::SourceRefEq>)
          out += "-Filter(source_ref_eq)";
        else if constexpr (std::is_same_v<T, P::ContentRefNotNull>)
          out += "-Filter(content_ref_not_null)";
        else if constexpr (std::is_same_v<T, P::ContentRefEq>)
          out += "-Filter(content_ref_eq)";
        else if constexpr (std::is_same_v<T, P::JsonPathFusedEq>)
          with_path("json_fused_eq", x.path);
        else if constexpr (std::is_same_v<T, P::JsonPathFusedTimestampCmp>)
          with_op("json_fused_ts_cmp", x.path, x.op);
        else if constexpr (std::is_same_v<T, P::JsonPathFusedBoolEq>)
          with_path("json_fused_bool_eq", x.path);
        else if constexpr (std::is_same_v<T, P::EdgePropertyEq>)
          with_path("edge_eq", x.path);
        else if constexpr (std::is_same_v<T, P::EdgePropertyCompare>)
          with_op("edge_cmp", x.path, x.op);
        else if constexpr (std::is_same_v<T, P::JsonPathFusedIn>)
          with_count("json_fused_in", x.path, x.values.size());
        else if constexpr (std::is_same_v<T, P::JsonPathIn>)
          with_count("json_in", x.path, x.values.size());
      },
      p.v);
}

// Search-like steps write their limit, so limit=10 and limit=20 are different shapes. A raw vector
// step writes its dimension but never its numbers.
void append_step(std::string& out, const QueryStep& step) {
  using S = QueryStep;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, S::Search>) {
          out += "-Search(limit=" + std::to_string(x.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::VectorSearch>) {
          out += "-Vector(limit=" + std::to_string(x.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::SemanticSearch>) {
          out += "-Semantic(limit=" + std::to_string(x.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::RawVectorSearch>) {
          out += "-RawVec(dim=" + std::to_string(x.vec.size()) +
                 ",limit=" + std::to_string(x.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::TextSearch>) {
          out += "-Text(limit=" + std::to_string(x.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::Traverse>) {
          out += "-Traverse(direction=";
          out += traverse_direction_shape(x.direction);
          out += ",label=" + x.label + ",depth=" + std::to_string(x.max_depth) + ")";
        } else {
          // Every step kind not matched above carries a predicate and is written as a filter
          // token.
          append_filter(out, x.predicate);
        }
      },
      step.v);
}

// ",edge_eq:{path}" or ",edge_cmp:{path}:{op}"; empty without an edge-property filter.
std::string edge_filter_suffix(const std::optional<Predicate>& f) {
  // No edge filter, or a filter of any other predicate type, adds nothing to the slot's token.
  if (!f) return {};
  if (const auto* eq = f->get_if<P::EdgePropertyEq>()) return ",edge_eq:" + eq->path;
  if (const auto* cmp = f->get_if<P::EdgePropertyCompare>()) {
    return ",edge_cmp:" + cmp->path + ":" + std::string(comparison_op_shape(cmp->op));
  }
  return {};
}

}  // namespace

std::string shape_signature(const QueryAst& ast) {
  std::string out = "Root(" + ast.root_kind + ")";
  for (const QueryStep& step : ast.steps) append_step(out, step);
  // Node slots are written after all steps and in slot order, so reordering slots changes the
  // signature and the hash.
  for (const ExpansionSlot& s : ast.expansions) {
    out += "-Expand(slot=" + s.slot + ",direction=";
    out += traverse_direction_shape(s.direction);
    out += ",label=" + s.label + ",depth=" + std::to_string(s.max_depth) +
           edge_filter_suffix(s.edge_filter) + ")";
  }
  for (const EdgeExpansionSlot& s : ast.edge_expansions) {
    out += "-EdgeExpand(slot=" + s.slot + ",direction=";
    out += traverse_direction_shape(s.direction);
    out += ",label=" + s.label + ",depth=" + std::to_string(s.max_depth);
    // Edge slots record only whether each filter is present, not its path or operator.
    out += std::string(",edge_filter=") + (s.edge_filter ? "true" : "false");
    out += std::string(",endpoint_filter=") + (s.endpoint_filter ? "true" : "false") + ")";
  }
  // Without a final limit no Limit token is written, e.g. Root(Doc)-Text(limit=10) versus
  // Root(Doc)-Text(limit=10)-Limit(5).
  if (ast.final_limit) out += "-Limit(" + std::to_string(*ast.final_limit) + ")";
  return out;
}

ShapeHash shape_hash(const QueryAst& ast) {
  // Equal signatures give equal hashes, so a cache keyed on this shares one entry across queries
  // that differ only in compared values.
  return ShapeHash{base::fnv1a64(shape_signature(ast))};
}

}  // namespace tarnel::query::plan
