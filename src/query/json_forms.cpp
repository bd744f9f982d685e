#include "query/json_forms.h"

#include <optional>
#include <utility>

#include "base/numeric.h"
#include "query/text_query.h"

namespace tarnel::query {
namespace {

using Tag = QueryStepTag;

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
Predicate node_filter_predicate(QueryStepForm&& step) {
  auto& v = step.value;
  switch (step.tag()) {
    case Tag::FilterLogicalIdEq:
      return Predicate::LogicalIdEq{std::move(std::get<LogicalIdField>(v).logical_id)};
    case Tag::FilterKindEq:
      return Predicate::KindEq{std::move(std::get<KindField>(v).kind)};
    case Tag::FilterSourceRefEq:
      return Predicate::SourceRefEq{std::move(std::get<SourceRefField>(v).source_ref)};
    case Tag::FilterContentRefNotNull:
      return Predicate::ContentRefNotNull{};
    case Tag::FilterContentRefEq:
      return Predicate::ContentRefEq{std::move(std::get<ContentRefField>(v).content_ref)};
    case Tag::FilterJsonTextEq: {
      auto& f = std::get<PathText>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::text(std::move(f.value))};
    }
    case Tag::FilterJsonBoolEq: {
      auto& f = std::get<PathBool>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::boolean(f.value)};
    }
    default: {
      // The eight comparisons share one record type at different variant positions.
      auto& f = held<PathInteger>(v);
      return Predicate::JsonPathCompare{std::move(f.path), comparison_of(step.tag()),
                                        ScalarValue::integer(f.value)};
    }
  }
}

bool is_node_filter(Tag tag) {
  return tag >= Tag::FilterLogicalIdEq && tag <= Tag::FilterJsonTimestampLte;
}

std::optional<Predicate> edge_property_predicate(QueryStepForm&& step) {
  if (step.tag() == Tag::EdgePropertyEq) {
    auto& f = std::get<EdgePropertyEqForm>(step.value);
    auto scalar = scalar_of(f.value);
    if (!scalar) return std::nullopt;
    return Predicate::EdgePropertyEq{std::move(f.path), std::move(*scalar)};
  }
  auto& f = std::get<EdgePropertyCompareForm>(step.value);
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
Predicate top_level_edge_predicate(QueryStepForm&& step) {
  if (auto predicate = edge_property_predicate(QueryStepForm(step))) return std::move(*predicate);
  auto carried = [](const json::Value& v) {
    if (auto scalar = scalar_of(v)) return std::move(*scalar);
    auto text = json::write(v);
    return ScalarValue::text(text.ok() ? std::move(text).value() : std::string());
  };
  if (step.tag() == Tag::EdgePropertyEq) {
    auto& f = std::get<EdgePropertyEqForm>(step.value);
    return Predicate::EdgePropertyEq{std::move(f.path), carried(f.value)};
  }
  auto& f = std::get<EdgePropertyCompareForm>(step.value);
  if (auto op = operator_of(f.op))
    return Predicate::EdgePropertyCompare{std::move(f.path), *op, carried(f.value)};
  return Predicate::EdgePropertyEq{std::move(f.path), carried(f.value)};
}

}  // namespace

QueryStep QueryStep::from_json(QueryStepForm&& step) {
  auto& v = step.value;
  switch (step.tag()) {
    case Tag::VectorSearch: {
      auto& s = std::get<0>(v);
      return QueryStep::VectorSearch{std::move(s.query), s.limit};
    }
    case Tag::SemanticSearch: {
      auto& s = std::get<SemanticSearchForm>(v);
      return QueryStep::SemanticSearch{std::move(s.text), s.limit};
    }
    case Tag::RawVectorSearch: {
      auto& s = std::get<RawVectorSearchForm>(v);
      return QueryStep::RawVectorSearch{std::move(s.vector), s.limit};
    }
    case Tag::TextSearch: {
      auto& s = std::get<3>(v);
      // The compiler reads a text search without its repeats (compile_query), so they are left
      // out as the text is read: a text up to the request limit repeating a few words is cheap.
      return QueryStep::TextSearch{query::text_query::parse_without_repeats(s.query), s.limit,
                                   true};
    }
    case Tag::Traverse: {
      auto& s = std::get<TraverseForm>(v);
      return QueryStep::Traverse{std::move(s.label), s.direction, s.max_depth, std::nullopt};
    }
    case Tag::EdgePropertyEq:
    case Tag::EdgePropertyCompare:
      return QueryStep::Filter{top_level_edge_predicate(std::move(step))};
    default:
      return QueryStep::Filter{node_filter_predicate(std::move(step))};
  }
}

std::optional<Predicate> slot_filter_predicate(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Object && value.kind() != json::Value::Kind::Array)
    return std::nullopt;
  auto step = json::from_value<QueryStepForm>(value);
  if (!step.ok()) return std::nullopt;
  Tag tag = step.value().tag();
  if (is_node_filter(tag)) return node_filter_predicate(std::move(step).value());
  if (tag == Tag::EdgePropertyEq || tag == Tag::EdgePropertyCompare)
    return edge_property_predicate(std::move(step).value());
  return std::nullopt;  // search and traverse steps are no filters
}

ExpansionSlot ExpansionSlot::from_json(ExpansionSlotForm&& s) {
  return {std::move(s.slot),
          s.direction,
          std::move(s.label),
          s.max_depth,
          slot_filter_predicate(s.filter),
          slot_filter_predicate(s.edge_filter)};
}

ExpansionSlotForm ExpansionSlot::to_json() const {
  return {slot, direction, label, max_depth, json::Value(), json::Value()};
}

EdgeExpansionSlot EdgeExpansionSlot::from_json(EdgeExpansionSlotForm&& s) {
  return {std::move(s.slot),
          s.direction,
          std::move(s.label),
          s.max_depth,
          slot_filter_predicate(s.edge_filter),
          slot_filter_predicate(s.endpoint_filter)};
}

BindValueForm BindValue::to_json() const {
  switch (kind()) {
    case Kind::Text:
      return BindValueForm{TextBindForm{std::get<std::string>(value)}};
    case Kind::Integer:
      return BindValueForm{IntegerBindForm{std::get<int64_t>(value)}};
    case Kind::Bool:
      return BindValueForm{BoolBindForm{std::get<bool>(value)}};
  }
  return BindValueForm{TextBindForm{}};
}

CompiledGroupedQueryForm CompiledGroupedQuery::to_json() const {
  return {root, expansions, shape_hash, {max_depth, hard_limit}};
}

}  // namespace tarnel::query
