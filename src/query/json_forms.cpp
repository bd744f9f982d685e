#include "binding/query_records.h"

#include <optional>
#include <utility>

#include "base/numeric.h"
#include "query/text_query.h"

namespace tarnel::binding {
namespace {

using query::ComparisonOp;
using query::Predicate;
using query::QueryStep;
using query::ScalarValue;
using Tag = FfiQueryStepTag;

query::TraverseDirection to_query(FfiTraverseDirection d) {
  return d == FfiTraverseDirection::In ? query::TraverseDirection::In
                                       : query::TraverseDirection::Out;
}

FfiTraverseDirection to_ffi(query::TraverseDirection d) {
  return d == query::TraverseDirection::In ? FfiTraverseDirection::In : FfiTraverseDirection::Out;
}

// The operator named by a comparison tag's suffix; the tag must be one of the eight comparisons.
ComparisonOp comparison_of(Tag tag) {
  switch (tag) {
    case Tag::FilterJsonIntegerGt:
    case Tag::FilterJsonTimestampGt:
      return ComparisonOp::Gt;
    case Tag::FilterJsonIntegerGte:
    case Tag::FilterJsonTimestampGte:
      return ComparisonOp::Gte;
    case Tag::FilterJsonIntegerLt:
    case Tag::FilterJsonTimestampLt:
      return ComparisonOp::Lt;
    default:
      return ComparisonOp::Lte;
  }
}

// The scalar of an edge-property value: text, an integer that fits 64 signed bits, or a boolean.
// Floats (anything written with a fraction or exponent), null, arrays and objects have none.
std::optional<ScalarValue> scalar_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::String:
      return ScalarValue::text(v.as_string());
    case json::Value::Kind::Bool:
      return ScalarValue::boolean(v.as_bool());
    case json::Value::Kind::I64:
      return ScalarValue::integer(v.as_i64());
    case json::Value::Kind::U64: {
      const std::optional<int64_t> n = base::checked_i64(v.as_u64());
      if (!n) return std::nullopt;
      return ScalarValue::integer(*n);
    }
    default:
      return std::nullopt;
  }
}

std::optional<ComparisonOp> operator_of(std::string_view op) {
  if (op == "gt") return ComparisonOp::Gt;
  if (op == "gte") return ComparisonOp::Gte;
  if (op == "lt") return ComparisonOp::Lt;
  if (op == "lte") return ComparisonOp::Lte;
  return std::nullopt;
}

// The predicate of one of the fifteen node filters (tags
// FilterLogicalIdEq..FilterJsonTimestampLte).
Predicate node_filter_predicate(FfiQueryStep&& step) {
  auto& v = step.value;
  switch (step.tag()) {
    case Tag::FilterLogicalIdEq:
      return Predicate::LogicalIdEq{std::move(std::get<engine::LogicalIdField>(v).logical_id)};
    case Tag::FilterKindEq:
      return Predicate::KindEq{std::move(std::get<engine::KindField>(v).kind)};
    case Tag::FilterSourceRefEq:
      return Predicate::SourceRefEq{std::move(std::get<engine::SourceRefField>(v).source_ref)};
    case Tag::FilterContentRefNotNull:
      return Predicate::ContentRefNotNull{};
    case Tag::FilterContentRefEq:
      return Predicate::ContentRefEq{std::move(std::get<engine::ContentRefField>(v).content_ref)};
    case Tag::FilterJsonTextEq: {
      auto& f = std::get<engine::PathText>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::text(std::move(f.value))};
    }
    case Tag::FilterJsonBoolEq: {
      auto& f = std::get<engine::PathBool>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::boolean(f.value)};
    }
    default: {
      // The eight comparisons share one record type at different variant positions.
      engine::PathInteger* f = nullptr;
      std::visit(
          [&](auto& alt) {
            if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, engine::PathInteger>)
              f = &alt;
          },
          v);
      return Predicate::JsonPathCompare{std::move(f->path), comparison_of(step.tag()),
                                        ScalarValue::integer(f->value)};
    }
  }
}

bool is_node_filter(Tag tag) {
  return tag >= Tag::FilterLogicalIdEq && tag <= Tag::FilterJsonTimestampLte;
}

std::optional<Predicate> edge_property_predicate(FfiQueryStep&& step) {
  if (step.tag() == Tag::EdgePropertyEq) {
    auto& f = std::get<FfiEdgePropertyEqStep>(step.value);
    auto scalar = scalar_of(f.value);
    if (!scalar) return std::nullopt;
    return Predicate::EdgePropertyEq{std::move(f.path), std::move(*scalar)};
  }
  auto& f = std::get<FfiEdgePropertyCompareStep>(step.value);
  auto scalar = scalar_of(f.value);
  if (!scalar) return std::nullopt;
  auto op = operator_of(f.op);
  if (!op) return std::nullopt;
  return Predicate::EdgePropertyCompare{std::move(f.path), *op, std::move(*scalar)};
}

// A top-level edge-property step. The flat compiler gives it a shape ("edge_eq" with the path,
// "edge_cmp" with the path and operator) but no SQL condition, so it never narrows a flat query;
// what it becomes only decides the shape. A usable step converts as a slot filter would. The
// conversion has no failure path and keeps one step per step, so an unusable one still becomes an
// edge-property filter with its path: a value without scalar is carried as its JSON text, and a
// comparison whose operator is unknown is carried as an equality (there is no operator to name).
Predicate top_level_edge_predicate(FfiQueryStep&& step) {
  if (auto predicate = edge_property_predicate(FfiQueryStep(step))) return std::move(*predicate);
  auto carried = [](const json::Value& v) {
    if (auto scalar = scalar_of(v)) return std::move(*scalar);
    auto text = json::write(v);
    return ScalarValue::text(text.ok() ? std::move(text).value() : std::string());
  };
  if (step.tag() == Tag::EdgePropertyEq) {
    auto& f = std::get<FfiEdgePropertyEqStep>(step.value);
    return Predicate::EdgePropertyEq{std::move(f.path), carried(f.value)};
  }
  auto& f = std::get<FfiEdgePropertyCompareStep>(step.value);
  if (auto op = operator_of(f.op))
    return Predicate::EdgePropertyCompare{std::move(f.path), *op, carried(f.value)};
  return Predicate::EdgePropertyEq{std::move(f.path), carried(f.value)};
}

QueryStep to_query_step(FfiQueryStep&& step) {
  auto& v = step.value;
  switch (step.tag()) {
    case Tag::VectorSearch: {
      auto& s = std::get<0>(v);
      return QueryStep::VectorSearch{std::move(s.query), s.limit};
    }
    case Tag::SemanticSearch: {
      auto& s = std::get<FfiSemanticSearchStep>(v);
      return QueryStep::SemanticSearch{std::move(s.text), s.limit};
    }
    case Tag::RawVectorSearch: {
      auto& s = std::get<FfiRawVectorSearchStep>(v);
      return QueryStep::RawVectorSearch{std::move(s.vector), s.limit};
    }
    case Tag::TextSearch: {
      auto& s = std::get<3>(v);
      return QueryStep::TextSearch{query::TextQuery::parse(s.query), s.limit};
    }
    case Tag::Traverse: {
      auto& s = std::get<FfiTraverseStep>(v);
      return QueryStep::Traverse{std::move(s.label), to_query(s.direction), s.max_depth,
                                 std::nullopt};
    }
    case Tag::EdgePropertyEq:
    case Tag::EdgePropertyCompare:
      return QueryStep::Filter{top_level_edge_predicate(std::move(step))};
    default:
      return QueryStep::Filter{node_filter_predicate(std::move(step))};
  }
}

query::ExpansionSlot to_query_slot(FfiExpansionSlot&& s) {
  return {std::move(s.slot),
          to_query(s.direction),
          std::move(s.label),
          s.max_depth,
          ffi_filter_value_to_predicate(s.filter),
          ffi_filter_value_to_predicate(s.edge_filter)};
}

query::EdgeExpansionSlot to_query_edge_slot(FfiEdgeExpansionSlot&& s) {
  return {std::move(s.slot),
          to_query(s.direction),
          std::move(s.label),
          s.max_depth,
          ffi_filter_value_to_predicate(s.edge_filter),
          ffi_filter_value_to_predicate(s.endpoint_filter)};
}

FfiDrivingTable to_ffi(query::DrivingTable t) {
  switch (t) {
    case query::DrivingTable::Nodes:
      return FfiDrivingTable::Nodes;
    case query::DrivingTable::FtsNodes:
      return FfiDrivingTable::FtsNodes;
    case query::DrivingTable::VecNodes:
      return FfiDrivingTable::VecNodes;
  }
  return FfiDrivingTable::Nodes;
}

FfiBindValue to_ffi(query::BindValue&& b) {
  switch (b.kind()) {
    case query::BindValue::Kind::Text:
      return FfiBindValue{FfiTextBind{std::move(std::get<std::string>(b.value))}};
    case query::BindValue::Kind::Integer:
      return FfiBindValue{FfiIntegerBind{std::get<int64_t>(b.value)}};
    case query::BindValue::Kind::Bool:
      return FfiBindValue{FfiBoolBind{std::get<bool>(b.value)}};
  }
  return FfiBindValue{FfiTextBind{}};
}

}  // namespace

base::Result<FfiQueryAst, json::Error> read_query_ast(std::string_view text) {
  return json::read<FfiQueryAst>(text);
}

std::optional<query::Predicate> ffi_filter_value_to_predicate(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Object && value.kind() != json::Value::Kind::Array)
    return std::nullopt;
  auto step = json::from_value<FfiQueryStep>(value);
  if (!step.ok()) return std::nullopt;
  Tag tag = step.value().tag();
  if (is_node_filter(tag)) return node_filter_predicate(std::move(step).value());
  if (tag == Tag::EdgePropertyEq || tag == Tag::EdgePropertyCompare)
    return edge_property_predicate(std::move(step).value());
  return std::nullopt;  // search and traverse steps are no filters
}

query::QueryAst to_query_ast(FfiQueryAst&& ast) {
  query::QueryAst out;
  out.root_kind = std::move(ast.root_kind);
  out.steps.reserve(ast.steps.size());
  for (auto& s : ast.steps) out.steps.push_back(to_query_step(std::move(s)));
  out.expansions.reserve(ast.expansions.size());
  for (auto& s : ast.expansions) out.expansions.push_back(to_query_slot(std::move(s)));
  out.edge_expansions.reserve(ast.edge_expansions.size());
  for (auto& s : ast.edge_expansions)
    out.edge_expansions.push_back(to_query_edge_slot(std::move(s)));
  out.final_limit = ast.final_limit;
  return out;
}

FfiCompiledQuery to_ffi_compiled(query::CompiledQuery&& compiled) {
  FfiCompiledQuery out;
  out.sql = std::move(compiled.sql);
  out.binds.reserve(compiled.binds.size());
  for (auto& b : compiled.binds) out.binds.push_back(to_ffi(std::move(b)));
  out.shape_hash = compiled.shape_hash.value;
  out.driving_table = to_ffi(compiled.driving_table);
  out.hints = {compiled.hints.recursion_limit, compiled.hints.hard_limit};
  return out;
}

FfiCompiledGroupedQuery to_ffi_compiled_grouped(query::CompiledGroupedQuery&& compiled) {
  FfiCompiledGroupedQuery out;
  out.root = to_ffi_compiled(std::move(compiled.root));
  out.expansions.reserve(compiled.expansions.size());
  for (auto& s : compiled.expansions) {
    FfiExpansionSlot slot;
    slot.slot = std::move(s.slot);
    slot.direction = to_ffi(s.direction);
    slot.label = std::move(s.label);
    slot.max_depth = s.max_depth;
    out.expansions.push_back(std::move(slot));
  }
  out.shape_hash = compiled.shape_hash.value;
  out.hints = {compiled.max_depth, compiled.hard_limit};
  return out;
}

FfiQueryPlan to_ffi_plan(engine::QueryPlan&& plan) {
  return {std::move(plan.sql), plan.bind_count, to_ffi(plan.driving_table), plan.shape_hash.value,
          plan.cache_hit};
}

}  // namespace tarnel::binding
