// A search request as the engine's search takes it: the mode, the strict query as typed, the
// relaxed one, the filters and the limit. Plain values that read straight from the caller's JSON
// (keys are the field names, unknown keys are skipped; the names in messages are the ones callers
// have always been shown).
//
// The filter union has tags of its own, many of them named like query steps; its fused variants
// ask the search to apply the filter inside each text branch's candidate selection instead of on
// the branch's hits. The engine turns each filter into a query step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "query/ast.h"
#include "query/json_forms.h"

namespace tarnel::engine {

// "search" runs a retrieval plan over the raw strict query (with a vector branch when the text
// branches find nothing), "text_search" a text search with a relaxed branch derived from the
// strict query, "fallback_search" a text search over the strict and the given relaxed query.
enum class SearchMode : uint8_t { Search, TextSearch, FallbackSearch };
constexpr auto json_enum(json::Tag<SearchMode>) {
  return json::enum_values<SearchMode>({{"search", SearchMode::Search},
                                        {"text_search", SearchMode::TextSearch},
                                        {"fallback_search", SearchMode::FallbackSearch}});
}

// The field records the search filters share with the query steps.
using query::ContentRefField;
using query::KindField;
using query::LogicalIdField;
using query::PathBool;
using query::PathInteger;
using query::PathText;
using query::PathTexts;
using query::SourceRefField;

// ---- Search filters ----

// Position of each tag in SearchFilter's variant (the order of its tag list).
enum class SearchFilterTag : uint8_t {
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

struct SearchFilter {
  std::variant<KindField, LogicalIdField, SourceRefField, ContentRefField, json::NoFields, PathText,
               PathBool, PathInteger, PathInteger, PathInteger, PathInteger, PathInteger,
               PathInteger, PathInteger, PathInteger, PathText, PathTexts, PathTexts, PathInteger,
               PathInteger, PathInteger, PathInteger, PathBool>
      value;

  SearchFilterTag tag() const { return static_cast<SearchFilterTag>(value.index()); }

  static constexpr auto json_union() {
    return json::tagged_union("PySearchFilter", "type", &SearchFilter::value,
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

// One filter step: identity filters become the equality of their column, text and boolean
// equality JsonPathEq, integer and timestamp comparisons the same JsonPathCompare, the fused
// variants the fused predicates, "filter_json_text_in" JsonPathIn of text values. Never fails.
query::QueryStep to_query_step(SearchFilter&& filter);

struct SearchRequest {
  std::string root_kind;  // empty: no kind restriction
  std::string strict_query;
  std::optional<std::string> relaxed_query;  // read only by FallbackSearch
  SearchMode mode = SearchMode::Search;
  uint64_t limit = 0;
  std::vector<SearchFilter> filters;  // each becomes a filter step, applied in order
  bool attribution_requested = false;

  static constexpr auto json_record() {
    using T = SearchRequest;
    return json::record("PySearchRequest", json::required("root_kind", &T::root_kind),
                        json::required("strict_query", &T::strict_query),
                        json::nullable("relaxed_query", &T::relaxed_query),
                        json::required("mode", &T::mode), json::required("limit", &T::limit),
                        json::defaulted("filters", &T::filters),
                        json::defaulted("attribution_requested", &T::attribution_requested));
  }
};

}  // namespace tarnel::engine
