/*
 * Converts between the Python-facing search records and the engine's query types. An incoming
 * PySearchFilter has a tag that picks the predicate and a variant that holds its fields.
 * predicate_of moves those fields into a query::Predicate, and to_query_step wraps that predicate
 * as a filter step. Outgoing engine::SearchRows become PySearchRows hit by hit: strings are moved
 * and each enum is mapped to its Py counterpart. Each conversion takes its input by rvalue, so the
 * source record is left moved-from.
 */
#include "binding/search_records.h"

#include <utility>

namespace tarnel::binding {
namespace {

using query::ComparisonOp;
using query::Predicate;
using query::ScalarValue;
using Tag = PySearchFilterTag;

// Maps the twelve comparison tags (integer, timestamp and fused timestamp, four each) to an
// operator. Any tag not listed here yields Lte, so this may only be called with those twelve; for
// example, FilterJsonTimestampLte reaches the default and gives Lte.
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
    default:
      return ComparisonOp::Lte;
  }
}

// The alternative of record type R held by `v`, whatever its position (several tags share one
// record type).
template <class R, class V>
R& held(V& v) {
  // Precondition: the variant's active alternative has type R; the visit sets `out` only when the
  // held alternative's decayed type equals R.
  R* out = nullptr;
  std::visit(
      [&](auto& alt) {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, R>) out = &alt;
      },
      v);
  return *out;
}

Predicate predicate_of(PySearchFilter&& filter) {
  auto& v = filter.value;
  // The tag is read once, before any field is moved; tags that share one record type, such as the
  // eight that use FfiPathInteger, are then told apart by comparison_of.
  const Tag tag = filter.tag();
  switch (tag) {
    case Tag::FilterKindEq:
      return Predicate::KindEq{std::move(held<FfiKindField>(v).kind)};
    case Tag::FilterLogicalIdEq:
      return Predicate::LogicalIdEq{std::move(held<FfiLogicalIdField>(v).logical_id)};
    case Tag::FilterSourceRefEq:
      return Predicate::SourceRefEq{std::move(held<FfiSourceRefField>(v).source_ref)};
    case Tag::FilterContentRefEq:
      return Predicate::ContentRefEq{std::move(held<FfiContentRefField>(v).content_ref)};
    case Tag::FilterContentRefNotNull:
      return Predicate::ContentRefNotNull{};
    case Tag::FilterJsonTextEq: {
      auto& f = held<FfiPathText>(v);
      // Plain text equality wraps the value in a ScalarValue, whereas the fused form below passes
      // the raw string.
      return Predicate::JsonPathEq{std::move(f.path), ScalarValue::text(std::move(f.value))};
    }
    case Tag::FilterJsonBoolEq: {
      auto& f = held<FfiPathBool>(v);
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
      auto& f = held<FfiPathInteger>(v);
      // For example, FilterJsonTimestampGte gives JsonPathCompare with Gte over an integer scalar;
      // timestamp and integer tags build the same predicate.
      return Predicate::JsonPathCompare{std::move(f.path), comparison_of(tag),
                                        ScalarValue::integer(f.value)};
    }
    case Tag::FilterJsonFusedTextEq: {
      auto& f = held<FfiPathText>(v);
      return Predicate::JsonPathFusedEq{std::move(f.path), std::move(f.value)};
    }
    case Tag::FilterJsonFusedTextIn: {
      auto& f = held<FfiPathTexts>(v);
      return Predicate::JsonPathFusedIn{std::move(f.path), std::move(f.values)};
    }
    case Tag::FilterJsonTextIn: {
      auto& f = held<FfiPathTexts>(v);
      // Each string is moved into its own text ScalarValue; reserving first avoids regrowth, and
      // an empty list gives an empty JsonPathIn.
      std::vector<ScalarValue> values;
      values.reserve(f.values.size());
      for (auto& s : f.values) values.push_back(ScalarValue::text(std::move(s)));
      return Predicate::JsonPathIn{std::move(f.path), std::move(values)};
    }
    case Tag::FilterJsonFusedTimestampGt:
    case Tag::FilterJsonFusedTimestampGte:
    case Tag::FilterJsonFusedTimestampLt:
    case Tag::FilterJsonFusedTimestampLte: {
      auto& f = held<FfiPathInteger>(v);
      // Fused timestamp comparisons keep the raw integer rather than a ScalarValue.
      return Predicate::JsonPathFusedTimestampCmp{std::move(f.path), comparison_of(tag), f.value};
    }
    case Tag::FilterJsonFusedBoolEq: {
      auto& f = held<FfiPathBool>(v);
      return Predicate::JsonPathFusedBoolEq{std::move(f.path), f.value};
    }
  }
  return Predicate::ContentRefNotNull{};  // unreachable: every tag is handled above
}

PyRetrievalModality to_py(query::RetrievalModality m) {
  // Any modality other than Vector maps to Text.
  return m == query::RetrievalModality::Vector ? PyRetrievalModality::Vector
                                               : PyRetrievalModality::Text;
}

PySearchHitSource to_py(query::SearchHitSource s) {
  switch (s) {
    case query::SearchHitSource::Chunk:
      return PySearchHitSource::Chunk;
    case query::SearchHitSource::Property:
      return PySearchHitSource::Property;
    case query::SearchHitSource::Vector:
      return PySearchHitSource::Vector;
  }
  // Reached only for a value outside the three listed enumerators; such a value falls back to
  // Chunk.
  return PySearchHitSource::Chunk;
}

PySearchHit to_py(query::SearchHit&& h) {
  PySearchHit out;
  // The brace list is positional, so its order must match the declaration order of the node type's
  // members.
  out.node = {std::move(h.node.row_id),     std::move(h.node.logical_id),  std::move(h.node.kind),
              std::move(h.node.properties), std::move(h.node.content_ref), h.node.last_accessed_at};
  out.score = h.score;
  out.modality = to_py(h.modality);
  out.source = to_py(h.source);
  // match_mode stays unset when the engine hit has none; any mode other than Relaxed becomes
  // Strict.
  if (h.match_mode)
    out.match_mode = *h.match_mode == query::SearchMatchMode::Relaxed ? PySearchMatchMode::Relaxed
                                                                      : PySearchMatchMode::Strict;
  out.snippet = std::move(h.snippet);
  out.written_at = h.written_at;
  out.projection_row_id = std::move(h.projection_row_id);
  out.vector_distance = h.vector_distance;
  // Attribution is set only when the hit has one, and it carries only the matched paths.
  if (h.attribution) out.attribution = PyHitAttribution{std::move(h.attribution->matched_paths)};
  return out;
}

}  // namespace

base::Result<PySearchRequest, json::Error> read_search_request(std::string_view text) {
  return json::read<PySearchRequest>(text);
}

query::QueryStep to_query_step(PySearchFilter&& filter) {
  return query::QueryStep::Filter{predicate_of(std::move(filter))};
}

// Hits keep the engine's order; the flags and the three hit counts are copied as they are.
PySearchRows to_py_rows(engine::SearchRows&& rows) {
  PySearchRows out;
  out.hits.reserve(rows.hits.size());
  for (auto& h : rows.hits) out.hits.push_back(to_py(std::move(h)));
  out.was_degraded = rows.was_degraded;
  out.fallback_used = rows.fallback_used;
  out.strict_hit_count = rows.strict_hit_count;
  out.relaxed_hit_count = rows.relaxed_hit_count;
  out.vector_hit_count = rows.vector_hit_count;
  return out;
}

}  // namespace tarnel::binding
