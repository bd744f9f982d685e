/*
 * Turns each search filter into one filter query step. The variant's index gives the tag, and the
 * tag picks both the field record to read and the predicate to build; the record's paths and texts
 * are moved into that predicate. Comparison tags get their operator from comparison_of, so the
 * integer, timestamp and fused timestamp filters with the same suffix share one operator.
 */
#include "engine/api/search_request.h"

#include <utility>

namespace tarnel::engine {
namespace {

using query::ComparisonOp;
using query::held;
using query::Predicate;
using query::ScalarValue;
using Tag = SearchFilterTag;

ComparisonOp comparison_of(Tag tag) {
  switch (tag) {
    case Tag::FilterJsonIntegerGt:
    case Tag::FilterJsonTimestampGt:
    case Tag::FilterJsonFusedTimestampGt:
      return ComparisonOp::Gt;
    case Tag::FilterJsonIntegerGte:
    case Tag::FilterJsonTimestampGte:
    case Tag::FilterJsonFusedTimestampGte:
      return ComparisonOp::Gte;
    case Tag::FilterJsonIntegerLt:
    case Tag::FilterJsonTimestampLt:
    case Tag::FilterJsonFusedTimestampLt:
      return ComparisonOp::Lt;
    // Only the Lte tags reach here, since predicate_of calls this just for the three comparison
    // families.
    default:
      return ComparisonOp::Lte;
  }
}

// The filter is taken by rvalue so each case can move its strings out instead of copying them.
Predicate predicate_of(SearchFilter&& filter) {
  auto& v = filter.value;
  const Tag tag = filter.tag();
  switch (tag) {
    case Tag::FilterKindEq:
      // The tag is the variant's index, so each case reads the alternative the variant actually
      // holds.
      return Predicate::KindEq{std::move(held<KindField>(v).kind)};
    case Tag::FilterLogicalIdEq:
      return Predicate::LogicalIdEq{std::move(held<LogicalIdField>(v).logical_id)};
    case Tag::FilterSourceRefEq:
      return Predicate::SourceRefEq{std::move(held<SourceRefField>(v).source_ref)};
    case Tag::FilterContentRefEq:
      return Predicate::ContentRefEq{std::move(held<ContentRefField>(v).content_ref)};
    case Tag::FilterContentRefNotNull:
      return Predicate::ContentRefNotNull{};
    case Tag::FilterJsonTextEq: {
      auto& f = held<PathText>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::text(std::move(f.value))};
    }
    case Tag::FilterJsonBoolEq: {
      auto& f = held<PathBool>(v);
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::boolean(f.value)};
    }
    case Tag::FilterJsonIntegerGt:
    case Tag::FilterJsonIntegerGte:
    case Tag::FilterJsonIntegerLt:
    case Tag::FilterJsonIntegerLte:
    case Tag::FilterJsonTimestampGt:
    case Tag::FilterJsonTimestampGte:
    case Tag::FilterJsonTimestampLt:
    case Tag::FilterJsonTimestampLte: {
      auto& f = held<PathInteger>(v);
      // Example: filter_json_timestamp_gte on path $.t with 1700 gives JsonPathCompare($.t, Gte,
      // integer 1700), the same as the integer variant.
      return Predicate::JsonPathCompare{std::move(f.path), comparison_of(tag),
                                        ScalarValue::integer(f.value)};
    }
    case Tag::FilterJsonFusedTextEq: {
      auto& f = held<PathText>(v);
      // Unlike the plain equality, the fused predicate takes the raw text rather than a
      // ScalarValue.
      return Predicate::JsonPathFusedEq{std::move(f.path), std::move(f.value)};
    }
    case Tag::FilterJsonFusedTextIn: {
      auto& f = held<PathTexts>(v);
      return Predicate::JsonPathFusedIn{std::move(f.path), std::move(f.values)};
    }
    case Tag::FilterJsonTextIn: {
      auto& f = held<PathTexts>(v);
      std::vector<ScalarValue> values;
      values.reserve(f.values.size());
      // Each text becomes a text ScalarValue, in the caller's order.
      for (auto& s : f.values) values.push_back(ScalarValue::text(std::move(s)));
      return Predicate::JsonPathIn{std::move(f.path), std::move(values)};
    }
    case Tag::FilterJsonFusedTimestampGt:
    case Tag::FilterJsonFusedTimestampGte:
    case Tag::FilterJsonFusedTimestampLt:
    case Tag::FilterJsonFusedTimestampLte: {
      auto& f = held<PathInteger>(v);
      // The fused comparison takes the raw integer, not a ScalarValue.
      return Predicate::JsonPathFusedTimestampCmp{std::move(f.path), comparison_of(tag), f.value};
    }
    case Tag::FilterJsonFusedBoolEq: {
      auto& f = held<PathBool>(v);
      return Predicate::JsonPathFusedBoolEq{std::move(f.path), f.value};
    }
  }
  return Predicate::ContentRefNotNull{};  // unreachable: every tag is handled above
}

}  // namespace

// Consumes the filter; its strings are moved out, so callers should not read it afterwards.
query::QueryStep to_query_step(SearchFilter&& filter) {
  return query::QueryStep::Filter{predicate_of(std::move(filter))};
}

}  // namespace tarnel::engine
