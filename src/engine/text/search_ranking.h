// How text search branches rank their matches: by default inside each FTS5 table first (the best
// K matches, K growing while too few survive the joins and filters), with the full statement as
// the fallback; a branch with a root kind or fusable filters samples its matches first and ranks
// inside FTS5 or scans the matches joined and filtered, whichever costs less. Tests change it to
// run the full statement alone, to break ties the wrong way, or to force a filtered branch's way.
// The options of one engine are kept among its read memos.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/runtime.h"
#include "query/fts_statement.h"

namespace tarnel::engine {

// How a filtered branch goes on after its sample: the cheaper way, or (tests) always one of them.
enum class FilteredWay { ByCost, Ranked, Scan };

struct SearchRankingOptions {
  bool ranked = true;                // false: every branch runs the full statement
  uint64_t max_ranked_limit = 1000;  // larger limits run the full statement, or a filtered scan
  int max_rounds = 4;                // then the full statement, or a filtered scan
  bool reverse_rowid_ties = false;   // wrong on purpose: equal scores ranked by rowid descending
  uint64_t sample_rows = 0;          // matches a filtered branch samples per arm; 0: from the limit
  FilteredWay filtered_way = FilteredWay::ByCost;
  // What looking a chunk's snippet up by its rowid costs, in matches stepped over: hits fewer
  // than the chunk matches known to a branch over this are looked up one by one.
  uint64_t lookup_cost = 250;
  // The most arms one statement holds (at most query::fts_statement::kMaxArmsPerStatement): a
  // branch over more runs each of its statements in batches of arms and merges their rows, and
  // scans in place of the full statement. Tests lower it to do so over a few kinds.
  size_t arms_per_statement = query::fts_statement::kMaxArmsPerStatement;
};

// The ranking options of the engine's searches: the defaults until a test sets others.
inline const SearchRankingOptions& search_ranking(ExecutionCoordinator& coordinator) {
  return coordinator.memo<SearchRankingOptions>();
}
// For tests; not safe while searches run.
inline void set_search_ranking_for_testing(ExecutionCoordinator& coordinator,
                                           SearchRankingOptions options) {
  coordinator.memo<SearchRankingOptions>() = options;
}

}  // namespace tarnel::engine
