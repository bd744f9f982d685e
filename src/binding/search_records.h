// The JSON records of the search entry point: the request with its mode and filters, and the
// response with its hits. The filter union has tags of its own, many of them named like query
// steps; its fused variants ask the search to apply the filter inside each text branch's
// candidate selection instead of on the branch's hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "binding/query_records.h"
#include "engine/api/search_request.h"
#include "engine/engine.h"  // SearchRows
#include "json/json_error.h"
#include "json/record.h"
#include "query/ast.h"
#include "query/search_plan.h"

namespace tarnel::binding {

struct FfiPathTexts {
  std::string path;
  std::vector<std::string> values;
  static constexpr auto json_record() {
    return json::record("FfiPathTexts", json::required("path", &FfiPathTexts::path),
                        json::required("values", &FfiPathTexts::values));
  }
};

// Position of each tag in PySearchFilter's variant (the order of its tag list).
enum class PySearchFilterTag : uint8_t {
  FilterKindEq,
  FilterLogicalIdEq,
  FilterSourceRefEq,
  FilterContentRefEq,
  FilterContentRefNotNull,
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
  FilterJsonFusedTextEq,
  FilterJsonFusedTextIn,
  FilterJsonTextIn,
  FilterJsonFusedTimestampGt,
  FilterJsonFusedTimestampGte,
  FilterJsonFusedTimestampLt,
  FilterJsonFusedTimestampLte,
  FilterJsonFusedBoolEq,
};

struct PySearchFilter {
  std::variant<FfiKindField, FfiLogicalIdField, FfiSourceRefField, FfiContentRefField,
               json::NoFields, FfiPathText, FfiPathBool, FfiPathInteger, FfiPathInteger,
               FfiPathInteger, FfiPathInteger, FfiPathInteger, FfiPathInteger, FfiPathInteger,
               FfiPathInteger, FfiPathText, FfiPathTexts, FfiPathTexts, FfiPathInteger,
               FfiPathInteger, FfiPathInteger, FfiPathInteger, FfiPathBool>
      value;

  PySearchFilterTag tag() const { return static_cast<PySearchFilterTag>(value.index()); }

  static constexpr auto json_union() {
    return json::tagged_union("PySearchFilter", "type", &PySearchFilter::value,
                              {"filter_kind_eq",
                               "filter_logical_id_eq",
                               "filter_source_ref_eq",
                               "filter_content_ref_eq",
                               "filter_content_ref_not_null",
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
                               "filter_json_fused_text_eq",
                               "filter_json_fused_text_in",
                               "filter_json_text_in",
                               "filter_json_fused_timestamp_gt",
                               "filter_json_fused_timestamp_gte",
                               "filter_json_fused_timestamp_lt",
                               "filter_json_fused_timestamp_lte",
                               "filter_json_fused_bool_eq"});
  }
};

struct PySearchRequest {
  std::string root_kind;  // empty: no kind restriction
  std::string strict_query;
  std::optional<std::string> relaxed_query;  // read only by "fallback_search"
  engine::SearchMode mode = engine::SearchMode::Search;
  uint64_t limit = 0;
  std::vector<PySearchFilter> filters;
  bool attribution_requested = false;

  static constexpr auto json_record() {
    using T = PySearchRequest;
    return json::record("PySearchRequest", json::required("root_kind", &T::root_kind),
                        json::required("strict_query", &T::strict_query),
                        json::nullable("relaxed_query", &T::relaxed_query),
                        json::required("mode", &T::mode), json::required("limit", &T::limit),
                        json::defaulted("filters", &T::filters),
                        json::defaulted("attribution_requested", &T::attribution_requested));
  }
};

// ---- The response ----

enum class PyRetrievalModality : uint8_t { Text, Vector };
constexpr auto json_enum(json::Tag<PyRetrievalModality>) {
  return json::enum_values<PyRetrievalModality>(
      {{"text", PyRetrievalModality::Text}, {"vector", PyRetrievalModality::Vector}});
}

enum class PySearchHitSource : uint8_t { Chunk, Property, Vector };
constexpr auto json_enum(json::Tag<PySearchHitSource>) {
  return json::enum_values<PySearchHitSource>({{"chunk", PySearchHitSource::Chunk},
                                               {"property", PySearchHitSource::Property},
                                               {"vector", PySearchHitSource::Vector}});
}

enum class PySearchMatchMode : uint8_t { Strict, Relaxed };
constexpr auto json_enum(json::Tag<PySearchMatchMode>) {
  return json::enum_values<PySearchMatchMode>(
      {{"strict", PySearchMatchMode::Strict}, {"relaxed", PySearchMatchMode::Relaxed}});
}

// A hit's node is written exactly like a query's node row.
using PySearchNodeRow = engine::NodeRow;

struct PyHitAttribution {
  std::vector<std::string> matched_paths;
  static constexpr auto json_record() {
    return json::record("PyHitAttribution",
                        json::required("matched_paths", &PyHitAttribution::matched_paths));
  }
};

struct PySearchHit {
  PySearchNodeRow node;
  double score = 0.0;  // written as null when not finite
  PyRetrievalModality modality = PyRetrievalModality::Text;
  PySearchHitSource source = PySearchHitSource::Chunk;
  std::optional<PySearchMatchMode> match_mode;
  std::optional<std::string> snippet;
  int64_t written_at = 0;
  std::optional<std::string> projection_row_id;
  std::optional<double> vector_distance;
  std::optional<PyHitAttribution> attribution;  // null unless attribution was requested

  static constexpr auto json_record() {
    using T = PySearchHit;
    return json::record(
        "PySearchHit", json::required("node", &T::node), json::required("score", &T::score),
        json::required("modality", &T::modality), json::required("source", &T::source),
        json::nullable("match_mode", &T::match_mode), json::nullable("snippet", &T::snippet),
        json::required("written_at", &T::written_at),
        json::nullable("projection_row_id", &T::projection_row_id),
        json::nullable("vector_distance", &T::vector_distance),
        json::nullable("attribution", &T::attribution));
  }
};

struct PySearchRows {
  std::vector<PySearchHit> hits;
  bool was_degraded = false;
  bool fallback_used = false;
  uint64_t strict_hit_count = 0;
  uint64_t relaxed_hit_count = 0;
  uint64_t vector_hit_count = 0;

  static constexpr auto json_record() {
    using T = PySearchRows;
    return json::record("PySearchRows", json::required("hits", &T::hits),
                        json::required("was_degraded", &T::was_degraded),
                        json::required("fallback_used", &T::fallback_used),
                        json::required("strict_hit_count", &T::strict_hit_count),
                        json::required("relaxed_hit_count", &T::relaxed_hit_count),
                        json::required("vector_hit_count", &T::vector_hit_count));
  }
};

// ---- Reading and conversions ----

// The whole text as one request, or the reader's first error.
base::Result<PySearchRequest, json::Error> read_search_request(std::string_view text);

// One filter step: identity filters become the equality of their column, text and boolean
// equality JsonPathEq, integer and timestamp comparisons the same JsonPathCompare, the fused
// variants the fused predicates, "filter_json_text_in" JsonPathIn of text values. Never fails.
query::QueryStep to_query_step(PySearchFilter&& filter);

// Field for field, every hit in the engine's order.
PySearchRows to_py_rows(engine::SearchRows&& rows);

}  // namespace tarnel::binding
