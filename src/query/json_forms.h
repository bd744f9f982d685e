// The JSON forms of the query types whose JSON is laid out unlike the types themselves: the query
// AST's step union and expansion slots as callers send them, and the compiled query's bind values
// and grouped query as the compile methods return them. Each query type names its form as
// JsonForm and reads (from_json) or writes (to_json) through it; the names in messages are the
// ones callers have always been shown.
//
// Reading a step cannot fail past the form. The one place where input is dropped rather than
// refused is an expansion slot's filter: it is kept as raw JSON while reading and turned into a
// predicate only afterwards, and a value that does not describe a usable filter leaves the slot
// without that filter (the grouped query then runs unfiltered on that side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "query/ast.h"
#include "query/compile.h"
#include "query/plan.h"

namespace tarnel::query {

// ---- Field records shared by the query steps and the search filters ----
// A variant's name in messages comes from its union and tag, so one record can serve variants of
// both unions that have the same fields.

struct LogicalIdField {
  std::string logical_id;
  static constexpr auto json_record() {
    return json::record("LogicalIdField",
                        json::required("logical_id", &LogicalIdField::logical_id));
  }
};

struct KindField {
  std::string kind;
  static constexpr auto json_record() {
    return json::record("KindField", json::required("kind", &KindField::kind));
  }
};

struct SourceRefField {
  std::string source_ref;
  static constexpr auto json_record() {
    return json::record("SourceRefField",
                        json::required("source_ref", &SourceRefField::source_ref));
  }
};

struct ContentRefField {
  std::string content_ref;
  static constexpr auto json_record() {
    return json::record("ContentRefField",
                        json::required("content_ref", &ContentRefField::content_ref));
  }
};

struct PathText {
  std::string path;
  std::string value;
  static constexpr auto json_record() {
    return json::record("PathText", json::required("path", &PathText::path),
                        json::required("value", &PathText::value));
  }
};

struct PathBool {
  std::string path;
  bool value = false;
  static constexpr auto json_record() {
    return json::record("PathBool", json::required("path", &PathBool::path),
                        json::required("value", &PathBool::value));
  }
};

// Integer and timestamp comparisons alike: a timestamp is a plain signed number of seconds.
struct PathInteger {
  std::string path;
  int64_t value = 0;
  static constexpr auto json_record() {
    return json::record("PathInteger", json::required("path", &PathInteger::path),
                        json::required("value", &PathInteger::value));
  }
};

struct PathTexts {
  std::string path;
  std::vector<std::string> values;
  static constexpr auto json_record() {
    return json::record("PathTexts", json::required("path", &PathTexts::path),
                        json::required("values", &PathTexts::values));
  }
};

// The alternative of record type R held by `v`, whatever its position (several tags of one union
// share a record type). REQUIRES: `v` holds an R.
template <class R, class V>
R& held(V& v) {
  R* out = nullptr;
  std::visit(
      [&](auto& alt) {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, R>) out = &alt;
      },
      v);
  return *out;
}

// ---- The query AST's steps and slots ----

// "vector_search" (the query is a vector as JSON array text, bound unread) and "text_search".
struct QueryLimitForm {
  std::string query;
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiQueryLimit", json::required("query", &QueryLimitForm::query),
                        json::required("limit", &QueryLimitForm::limit));
  }
};

struct SemanticSearchForm {
  std::string text;
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiSemanticSearchStep", json::required("text", &SemanticSearchForm::text),
                        json::required("limit", &SemanticSearchForm::limit));
  }
};

struct RawVectorSearchForm {
  std::vector<float> vector;  // any JSON numbers, each narrowed to the nearest 32-bit float
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return json::record("FfiRawVectorSearchStep",
                        json::required("vector", &RawVectorSearchForm::vector),
                        json::required("limit", &RawVectorSearchForm::limit));
  }
};

struct TraverseForm {
  TraverseDirection direction = TraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  static constexpr auto json_record() {
    return json::record("FfiTraverseStep", json::required("direction", &TraverseForm::direction),
                        json::required("label", &TraverseForm::label),
                        json::required("max_depth", &TraverseForm::max_depth));
  }
};

// `value` is any JSON value and `op` any text: both are judged only by the conversion.
struct EdgePropertyEqForm {
  std::string path;
  json::Value value;
  static constexpr auto json_record() {
    return json::record("FfiEdgePropertyEqStep", json::required("path", &EdgePropertyEqForm::path),
                        json::required("value", &EdgePropertyEqForm::value));
  }
};

struct EdgePropertyCompareForm {
  std::string path;
  std::string op;
  json::Value value;
  static constexpr auto json_record() {
    return json::record("FfiEdgePropertyCompareStep",
                        json::required("path", &EdgePropertyCompareForm::path),
                        json::required("op", &EdgePropertyCompareForm::op),
                        json::required("value", &EdgePropertyCompareForm::value));
  }
};

// Position of each tag in QueryStepForm's variant (the order of its tag list).
enum class QueryStepTag : uint8_t {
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

// The form of QueryStep: one tag per step kind and per filter, read into QueryStep::from_json.
struct QueryStepForm {
  std::variant<QueryLimitForm, SemanticSearchForm, RawVectorSearchForm, QueryLimitForm,
               TraverseForm, LogicalIdField, KindField, SourceRefField, json::NoFields,
               ContentRefField, PathText, PathBool, PathInteger, PathInteger, PathInteger,
               PathInteger, PathInteger, PathInteger, PathInteger, PathInteger, EdgePropertyEqForm,
               EdgePropertyCompareForm>
      value;

  QueryStepTag tag() const { return static_cast<QueryStepTag>(value.index()); }

  static constexpr auto json_union() {
    return json::tagged_union("FfiQueryStep", "type", &QueryStepForm::value,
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

// The form of ExpansionSlot. The filters hold raw JSON (a step object, read again by
// slot_filter_predicate); null, like an absent key, means no filter. They are defaulted rather
// than nullable so that the array form may leave them off. A predicate has no JSON form, so a
// slot is written with both filters null.
struct ExpansionSlotForm {
  std::string slot;
  TraverseDirection direction = TraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  json::Value filter;
  json::Value edge_filter;

  static constexpr auto json_record() {
    using T = ExpansionSlotForm;
    return json::record(
        "FfiExpansionSlot", json::required("slot", &T::slot),
        json::required("direction", &T::direction), json::required("label", &T::label),
        json::required("max_depth", &T::max_depth), json::defaulted("filter", &T::filter),
        json::defaulted("edge_filter", &T::edge_filter));
  }
};

// The form of EdgeExpansionSlot; its filters are read like ExpansionSlotForm's.
struct EdgeExpansionSlotForm {
  std::string slot;
  TraverseDirection direction = TraverseDirection::Out;
  std::string label;
  uint64_t max_depth = 0;
  json::Value edge_filter;
  json::Value endpoint_filter;

  static constexpr auto json_record() {
    using T = EdgeExpansionSlotForm;
    return json::record(
        "FfiEdgeExpansionSlot", json::required("slot", &T::slot),
        json::required("direction", &T::direction), json::required("label", &T::label),
        json::required("max_depth", &T::max_depth), json::defaulted("edge_filter", &T::edge_filter),
        json::defaulted("endpoint_filter", &T::endpoint_filter));
  }
};

// ---- What the compile methods return ----

struct TextBindForm {
  std::string value;
  static constexpr auto json_record() {
    return json::record("FfiTextBind", json::required("value", &TextBindForm::value));
  }
};
struct IntegerBindForm {
  int64_t value = 0;
  static constexpr auto json_record() {
    return json::record("FfiIntegerBind", json::required("value", &IntegerBindForm::value));
  }
};
struct BoolBindForm {
  bool value = false;
  static constexpr auto json_record() {
    return json::record("FfiBoolBind", json::required("value", &BoolBindForm::value));
  }
};

// The form of BindValue: {"type":"text"|"integer"|"bool","value":...}.
struct BindValueForm {
  std::variant<TextBindForm, IntegerBindForm, BoolBindForm> value;
  static constexpr auto json_union() {
    return json::tagged_union("FfiBindValue", "type", &BindValueForm::value,
                              {"text", "integer", "bool"});
  }
};

// The form of CompiledGroupedQuery: its depth and hard limit written as hints like a flat
// query's, its edge expansion slots left out (they only enter shape_hash).
struct CompiledGroupedQueryForm {
  CompiledQuery root;
  std::vector<ExpansionSlot> expansions;
  ShapeHash shape_hash;
  ExecutionHints hints;

  static constexpr auto json_record() {
    using T = CompiledGroupedQueryForm;
    return json::record("FfiCompiledGroupedQuery", json::required("root", &T::root),
                        json::required("expansions", &T::expansions),
                        json::required("shape_hash", &T::shape_hash),
                        json::required("hints", &T::hints));
  }
};

}  // namespace tarnel::query
