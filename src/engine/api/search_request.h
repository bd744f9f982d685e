// A search request as the engine's search takes it: the mode, the strict query as typed, the
// relaxed one, the filters as query steps and the limit. Plain values; the mode has its JSON
// words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "query/ast.h"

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

struct SearchRequest {
  std::string root_kind;  // empty: no kind restriction
  std::string strict_query;
  std::optional<std::string> relaxed_query;  // read only by FallbackSearch
  SearchMode mode = SearchMode::Search;
  uint64_t limit = 0;
  std::vector<query::QueryStep> filters;  // each a filter step, applied in order
  bool attribution_requested = false;
};

}  // namespace tarnel::engine
