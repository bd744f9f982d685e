// The JSON records of the query side as Python sends and receives them: the query AST with its
// step union and expansion slots, and what the query methods return (compiled queries, plans,
// flat and grouped rows). Each record lists its fields in order, which is also the element order
// of its array form; keys are the field names, unknown keys are skipped.
//
// The conversions cannot fail. The one place where input is dropped rather than refused is an
// expansion slot's filter: it is kept as raw JSON while reading and turned into a predicate only
// at conversion, and a value that does not describe a usable filter leaves the slot without that
// filter (the grouped query then runs unfiltered on that side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/api/rows.h"
#include "engine/api/search_request.h"
#include "json/json_error.h"
#include "json/record.h"
#include "json/value.h"
#include "query/ast.h"
#include "query/compile.h"

namespace tarnel::binding {

// ---- The query AST ----

enum class FfiTraverseDirection : uint8_t { In, Out };
constexpr auto json_enum(json::Tag<FfiTraverseDirection>) {
  return json::enum_values<FfiTraverseDirection>(
      {{"in", FfiTraverseDirection::In}, {"out", FfiTraverseDirection::Out}});
}

// "vector_search" (the query is a vector as JSON array text, bound unread) and "text_search".
struct FfiQueryLimit {
  std::string query;
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiQueryLimit", json::required("query", &FfiQueryLimit::query),
                        json::required("limit", &FfiQueryLimit::limit));
  }
};

struct FfiSemanticSearchStep {
  std::string text;
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiSemanticSearchStep",
                        json::required("text", &FfiSemanticSearchStep::text),
                        json::required("limit", &FfiSemanticSearchStep::limit));
  }
};

struct FfiRawVectorSearchStep {
  std::vector<float> vector;  // any JSON numbers, each narrowed to the nearest 32-bit float
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiRawVectorSearchStep",
                        json::required("vector", &FfiRawVectorSearchStep::vector),
                        json::required("limit", &FfiRawVectorSearchStep::limit));
  }
};

struct FfiTraverseStep {
  FfiTraverseDirection direction = FfiTraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  static constexpr auto json_record() {
    return json::record("FfiTraverseStep", json::required("direction", &FfiTraverseStep::direction),
                        json::required("label", &FfiTraverseStep::label),
                        json::required("max_depth", &FfiTraverseStep::max_depth));
  }
};

// `value` is any JSON value and `op` any text: both are judged only by the conversion.
struct FfiEdgePropertyEqStep {
  std::string path;
  json::Value value;
  static constexpr auto json_record() {
    return json::record("FfiEdgePropertyEqStep",
                        json::required("path", &FfiEdgePropertyEqStep::path),
                        json::required("value", &FfiEdgePropertyEqStep::value));
  }
};

struct FfiEdgePropertyCompareStep {
  std::string path;
  std::string op;
  json::Value value;
  static constexpr auto json_record() {
    return json::record("FfiEdgePropertyCompareStep",
                        json::required("path", &FfiEdgePropertyCompareStep::path),
                        json::required("op", &FfiEdgePropertyCompareStep::op),
                        json::required("value", &FfiEdgePropertyCompareStep::value));
  }
};

// Position of each tag in FfiQueryStep's variant (the order of its tag list).
enum class FfiQueryStepTag : uint8_t {
  VectorSearch,
  SemanticSearch,
  RawVectorSearch,
  TextSearch,
  Traverse,
  FilterLogicalIdEq,
  FilterKindEq,
  FilterSourceRefEq,
  FilterContentRefNotNull,
  FilterContentRefEq,
  FilterJsonTextEq,
  FilterJsonBoolEq,
  FilterJsonIntegerGt,
  FilterJsonIntegerGte,
  FilterJsonIntegerLt,
  FilterJsonIntegerLte,
  FilterJsonTimestampGt,
  FilterJsonTimestampGte,
  FilterJsonTimestampLt,
  FilterJsonTimestampLte,
  EdgePropertyEq,
  EdgePropertyCompare,
};

struct FfiQueryStep {
  std::variant<FfiQueryLimit, FfiSemanticSearchStep, FfiRawVectorSearchStep, FfiQueryLimit,
               FfiTraverseStep, engine::LogicalIdField, engine::KindField, engine::SourceRefField,
               json::NoFields, engine::ContentRefField, engine::PathText, engine::PathBool,
               engine::PathInteger, engine::PathInteger, engine::PathInteger, engine::PathInteger,
               engine::PathInteger, engine::PathInteger, engine::PathInteger, engine::PathInteger,
               FfiEdgePropertyEqStep, FfiEdgePropertyCompareStep>
      value;

  FfiQueryStepTag tag() const { return static_cast<FfiQueryStepTag>(value.index()); }

  static constexpr auto json_union() {
    return json::tagged_union("FfiQueryStep", "type", &FfiQueryStep::value,
                              {"vector_search",
                               "semantic_search",
                               "raw_vector_search",
                               "text_search",
                               "traverse",
                               "filter_logical_id_eq",
                               "filter_kind_eq",
                               "filter_source_ref_eq",
                               "filter_content_ref_not_null",
                               "filter_content_ref_eq",
                               "filter_json_text_eq",
                               "filter_json_bool_eq",
                               "filter_json_integer_gt",
                               "filter_json_integer_gte",
                               "filter_json_integer_lt",
                               "filter_json_integer_lte",
                               "filter_json_timestamp_gt",
                               "filter_json_timestamp_gte",
                               "filter_json_timestamp_lt",
                               "filter_json_timestamp_lte",
                               "edge_property_eq",
                               "edge_property_compare"});
  }
};

// A node expansion of a grouped query. The filters hold raw JSON (a step object, read again at
// conversion); null, like an absent key, means no filter. They are defaulted rather than
// nullable so that the array form may leave them off. Written back with both filters null.
struct FfiExpansionSlot {
  std::string slot;
  FfiTraverseDirection direction = FfiTraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  json::Value filter;
  json::Value edge_filter;

  static constexpr auto json_record() {
    using T = FfiExpansionSlot;
    return json::record(
        "FfiExpansionSlot", json::required("slot", &T::slot),
        json::required("direction", &T::direction), json::required("label", &T::label),
        json::required("max_depth", &T::max_depth), json::defaulted("filter", &T::filter),
        json::defaulted("edge_filter", &T::edge_filter));
  }
};

struct FfiEdgeExpansionSlot {
  std::string slot;
  FfiTraverseDirection direction = FfiTraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  json::Value edge_filter;
  json::Value endpoint_filter;

  static constexpr auto json_record() {
    using T = FfiEdgeExpansionSlot;
    return json::record(
        "FfiEdgeExpansionSlot", json::required("slot", &T::slot),
        json::required("direction", &T::direction), json::required("label", &T::label),
        json::required("max_depth", &T::max_depth), json::defaulted("edge_filter", &T::edge_filter),
        json::defaulted("endpoint_filter", &T::endpoint_filter));
  }
};

struct FfiQueryAst {
  std::string root_kind;
  std::vector<FfiQueryStep> steps;
  std::vector<FfiExpansionSlot> expansions;
  std::vector<FfiEdgeExpansionSlot> edge_expansions;
  std::optional<uint64_t> final_limit;

  static constexpr auto json_record() {
    using T = FfiQueryAst;
    return json::record("FfiQueryAst", json::required("root_kind", &T::root_kind),
                        json::defaulted("steps", &T::steps),
                        json::defaulted("expansions", &T::expansions),
                        json::defaulted("edge_expansions", &T::edge_expansions),
                        json::nullable("final_limit", &T::final_limit));
  }
};

// ---- Results of the query methods ----

enum class FfiDrivingTable : uint8_t { Nodes, FtsNodes, VecNodes };
constexpr auto json_enum(json::Tag<FfiDrivingTable>) {
  return json::enum_values<FfiDrivingTable>({{"nodes", FfiDrivingTable::Nodes},
                                             {"fts_nodes", FfiDrivingTable::FtsNodes},
                                             {"vec_nodes", FfiDrivingTable::VecNodes}});
}

struct FfiTextBind {
  std::string value;
  static constexpr auto json_record() {
    return json::record("FfiTextBind", json::required("value", &FfiTextBind::value));
  }
};
struct FfiIntegerBind {
  int64_t value = 0;
  static constexpr auto json_record() {
    return json::record("FfiIntegerBind", json::required("value", &FfiIntegerBind::value));
  }
};
struct FfiBoolBind {
  bool value = false;
  static constexpr auto json_record() {
    return json::record("FfiBoolBind", json::required("value", &FfiBoolBind::value));
  }
};

// A bind value: {"type":"text"|"integer"|"bool","value":...}.
struct FfiBindValue {
  std::variant<FfiTextBind, FfiIntegerBind, FfiBoolBind> value;
  static constexpr auto json_union() {
    return json::tagged_union("FfiBindValue", "type", &FfiBindValue::value,
                              {"text", "integer", "bool"});
  }
};

struct FfiExecutionHints {
  uint64_t recursion_limit = 0;
  uint64_t hard_limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiExecutionHints",
                        json::required("recursion_limit", &FfiExecutionHints::recursion_limit),
                        json::required("hard_limit", &FfiExecutionHints::hard_limit));
  }
};

// A compiled flat query. A semantic or raw-vector search the query carries is not written.
struct FfiCompiledQuery {
  std::string sql;
  std::vector<FfiBindValue> binds;
  uint64_t shape_hash = 0;
  FfiDrivingTable driving_table = FfiDrivingTable::Nodes;
  FfiExecutionHints hints;

  static constexpr auto json_record() {
    using T = FfiCompiledQuery;
    return json::record(
        "FfiCompiledQuery", json::required("sql", &T::sql), json::required("binds", &T::binds),
        json::required("shape_hash", &T::shape_hash),
        json::required("driving_table", &T::driving_table), json::required("hints", &T::hints));
  }
};

// A compiled grouped query. Edge expansion slots have no key here; they only enter shape_hash.
struct FfiCompiledGroupedQuery {
  FfiCompiledQuery root;
  std::vector<FfiExpansionSlot> expansions;
  uint64_t shape_hash = 0;
  FfiExecutionHints hints;

  static constexpr auto json_record() {
    using T = FfiCompiledGroupedQuery;
    return json::record("FfiCompiledGroupedQuery", json::required("root", &T::root),
                        json::required("expansions", &T::expansions),
                        json::required("shape_hash", &T::shape_hash),
                        json::required("hints", &T::hints));
  }
};

// What explain reports; driving_table stands before shape_hash here, unlike FfiCompiledQuery.
struct FfiQueryPlan {
  std::string sql;
  uint64_t bind_count = 0;
  FfiDrivingTable driving_table = FfiDrivingTable::Nodes;
  uint64_t shape_hash = 0;
  bool cache_hit = false;

  static constexpr auto json_record() {
    using T = FfiQueryPlan;
    return json::record("FfiQueryPlan", json::required("sql", &T::sql),
                        json::required("bind_count", &T::bind_count),
                        json::required("driving_table", &T::driving_table),
                        json::required("shape_hash", &T::shape_hash),
                        json::required("cache_hit", &T::cache_hit));
  }
};

// ---- Reading and conversions ----

// The whole text as one AST, or the reader's first error.
base::Result<FfiQueryAst, json::Error> read_query_ast(std::string_view text);

// The engine's AST: root kind and final limit unchanged, each step converted in order (a text
// search's query parsed with TextQuery::parse, which accepts every text; a top-level edge-property
// step into an edge-property filter step, which only shapes the hash), each slot's filters turned
// into predicates by ffi_filter_value_to_predicate. Never fails.
query::QueryAst to_query_ast(FfiQueryAst&& ast);

// The predicate a slot filter value describes, or none: a value that is not an object or array,
// that does not read as a step, that names a search or traverse step, or an edge-property step
// whose value is no scalar (text, integer within 64 signed bits, boolean) or whose operator is not
// exactly "gt", "gte", "lt" or "lte". Reports nothing: a dropped filter is not an error.
std::optional<query::Predicate> ffi_filter_value_to_predicate(const json::Value& value);

// The searches a compiled query carries are dropped: nothing of them is written.
FfiCompiledQuery to_ffi_compiled(query::CompiledQuery&& compiled);
// The slots keep name, direction, label and depth, their filters written as null; the edge
// slots are dropped; the hints are the grouped query's depth and hard limit.
FfiCompiledGroupedQuery to_ffi_compiled_grouped(query::CompiledGroupedQuery&& compiled);
FfiQueryPlan to_ffi_plan(engine::QueryPlan&& plan);

}  // namespace tarnel::binding
