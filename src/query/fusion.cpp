/*
 * Splits a query's filter predicates between those a search may apply inside its candidate query
 * and those left for the outer result; partition_search_filters walks the steps once and routes
 * each filter found after the first search step through is_fusable.
 */
#include "query/fusion.h"

namespace tarnel::query::fusion {

bool is_fusable(const Predicate& p) {
  using P = Predicate;
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Only the alternative's type decides, never its values; any alternative not listed here,
        // such as JsonPathEq or the edge-property kinds, is residual.
        return std::is_same_v<T, P::LogicalIdEq> || std::is_same_v<T, P::KindEq> ||
               std::is_same_v<T, P::SourceRefEq> || std::is_same_v<T, P::ContentRefNotNull> ||
               std::is_same_v<T, P::ContentRefEq> || std::is_same_v<T, P::JsonPathFusedEq> ||
               std::is_same_v<T, P::JsonPathFusedTimestampCmp> ||
               std::is_same_v<T, P::JsonPathFusedBoolEq> || std::is_same_v<T, P::JsonPathFusedIn>;
      },
      p.v);
}

PartitionedFilters partition_search_filters(const std::vector<QueryStep>& steps) {
  PartitionedFilters out;
  bool seen_search = false;
  for (const QueryStep& step : steps) {
    if (step.is_search()) {
      seen_search = true;
      continue;
    }
    const auto* filter = step.get_if<QueryStep::Filter>();
    // seen_search never resets, so filters after a later search still count; with no search step
    // both lists stay empty.
    if (!filter || !seen_search) continue;
    (is_fusable(filter->predicate) ? out.fusable : out.residual).push_back(filter->predicate);
  }
  return out;
}

}  // namespace tarnel::query::fusion
