// The split of a query's filters into those a search may apply inside its candidate query
// (fusable) and those applied on the outer result (residual).
#pragma once

#include <vector>

#include "query/ast.h"

namespace tarnel::query::fusion {

struct PartitionedFilters {
  std::vector<Predicate> fusable;
  std::vector<Predicate> residual;
};

// True for predicates that may be applied inside a candidate query: LogicalIdEq, KindEq,
// SourceRefEq, ContentRefNotNull, ContentRefEq and the four JsonPathFused kinds.
bool is_fusable(const Predicate& p);

// Walks the steps in order; from the first search step on (Search, VectorSearch,
// SemanticSearch, RawVectorSearch, TextSearch) each Filter step's predicate is copied into the
// fusable or the residual list, keeping step order. Filters before the first search step are in
// neither list; Traverse steps are passed over.
PartitionedFilters partition_search_filters(const std::vector<QueryStep>& steps);

}  // namespace tarnel::query::fusion
