// Runs a compiled search from start to finish: the strict text branch, the relaxed branch only
// when the strict one found nothing, and for retrieval plans a vector branch only when both found
// nothing; then merges the branches, attaches match attribution when asked and counts the hits.
// These are the entry points the Python module's search calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/runtime/runtime.h"
#include "engine/vector/vector.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// Runs a text search plan ("text_search" and "fallback_search" modes). The relaxed branch runs
// only when the plan has one, the limit is above 0 and the strict branch returned nothing;
// `fallback_used` tells that it ran, and `was_degraded` is the plan's flag when it ran, else
// false. `vector_hit_count` is always 0. Any branch or attribution failure is returned as it is,
// with no partial result. The whole plan reads under one lending of a pooled connection (one
// snapshot), the caller's when its thread holds one (see RequestLending).
EngineResult<SearchRows> execute_compiled_search_plan(ExecutionCoordinator& coordinator,
                                                      const query::CompiledSearchPlan& plan);

// Runs a retrieval plan ("search" mode). Like execute_compiled_search_plan; in addition, when
// both text branches found nothing and the engine has a query embedder, `query_text` (the
// caller's strict query as typed) is embedded, with no connection held, and a vector branch runs
// with the strict search's kind, filters, limit and attribution flag. A failing embedder only
// logs a warning and marks the result degraded; a missing vector table degrades it too. The plan
// reads under `lending` (a lending of the coordinator's pool, which the caller may have taken
// already): taken here if it is not, given back while the embedder runs and taken again after.
EngineResult<SearchRows> execute_retrieval_plan(ExecutionCoordinator& coordinator,
                                                const query::CompiledRetrievalPlan& plan,
                                                std::string_view query_text,
                                                RequestLending& lending);
// The same under a lending of its own.
EngineResult<SearchRows> execute_retrieval_plan(ExecutionCoordinator& coordinator,
                                                const query::CompiledRetrievalPlan& plan,
                                                std::string_view query_text);

// Keeps each node's best hit: sorts stably by score descending, then logical_id ascending (byte
// order), then source (Chunk, Property, Vector), and keeps the first hit of each logical_id. A
// score that is not a number sorts after every number, so the order stays well defined.
std::vector<query::SearchHit> dedup_branch_hits(std::vector<query::SearchHit> hits);

// De-duplicates each list, then takes every strict hit, the relaxed hits of nodes not seen yet
// and the vector hits of nodes not seen yet, in that order, cut to `limit`. Not re-sorted.
std::vector<query::SearchHit> merge_search_branches_three(std::vector<query::SearchHit> strict,
                                                          std::vector<query::SearchHit> relaxed,
                                                          std::vector<query::SearchHit> vector,
                                                          uint64_t limit);

}  // namespace tarnel::engine
