/*
 * Runs a compiled text search or a retrieval plan and shapes its hits into SearchRows. The strict
 * branch always runs; the relaxed branch runs only when strict found nothing, and in a retrieval
 * plan a vector branch runs only when both text branches came back empty. Each branch's hits are
 * deduplicated by logical_id, keeping its best-ranked hit. The branches are then joined in branch
 * order (strict, relaxed, vector), dropping ids an earlier branch already gave, and cut to the
 * strict limit before attribution and counting.
 */
#include "engine/search.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"

namespace tarnel::engine {

namespace {

using query::SearchHit;

// True when score `a` ranks strictly before score `b`: higher first, and a score that is not a
// number after every number. Two NaNs, and two equal numbers, rank together, so this is a strict
// weak order and the sort below is well defined whatever the scores hold.
bool ranks_before(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // Example: a=1.0 with b=NaN gives true, a=NaN with b=1.0 gives false, and two NaNs give false
  // both ways.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a > b;
}

bool hit_before(const SearchHit& a, const SearchHit& b) {
  if (ranks_before(a.score, b.score)) return true;
  if (ranks_before(b.score, a.score)) return false;
  // Equal scores fall back to logical_id, then to the source's enum value, so the order of tied
  // hits does not depend on their input order.
  if (a.node.logical_id != b.node.logical_id) return a.node.logical_id < b.node.logical_id;
  return static_cast<int>(a.source) < static_cast<int>(b.source);
}

// A hit is counted by its match mode and, separately, by its modality, so one hit can add to two
// counters.
SearchRows finish(std::vector<SearchHit> hits, bool fallback_used, bool was_degraded) {
  SearchRows rows;
  for (const SearchHit& h : hits) {
    if (h.match_mode == query::SearchMatchMode::Strict) ++rows.strict_hit_count;
    if (h.match_mode == query::SearchMatchMode::Relaxed) ++rows.relaxed_hit_count;
    if (h.modality == query::RetrievalModality::Vector) ++rows.vector_hit_count;
  }
  rows.hits = std::move(hits);
  rows.fallback_used = fallback_used;
  rows.was_degraded = was_degraded;
  return rows;
}

// The relaxed branch's hits when it should run (a relaxed search, a limit above 0, and nothing
// from the strict branch); `ran` tells whether it did.
EngineResult<std::vector<SearchHit>> maybe_run_relaxed(ExecutionCoordinator& coordinator,
                                                       const query::CompiledSearchPlan& plan,
                                                       const std::vector<SearchHit>& strict_hits,
                                                       bool& ran) {
  ran = false;
  // A limit of 0 skips the relaxed branch, since merging would cut its hits to nothing anyway.
  if (!plan.relaxed || plan.strict.limit == 0 || !strict_hits.empty())
    return std::vector<SearchHit>{};
  ran = true;
  return run_search_branch(coordinator, *plan.relaxed, query::SearchMatchMode::Relaxed);
}

}  // namespace

std::vector<SearchHit> dedup_branch_hits(std::vector<SearchHit> hits) {
  // Sorting first makes the kept hit per logical_id the best-ranked one: hits for "n1" scored 0.9
  // and 0.4 keep the 0.9.
  std::stable_sort(hits.begin(), hits.end(), hit_before);
  std::unordered_set<std::string> seen;
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (SearchHit& h : hits) {
    if (seen.insert(h.node.logical_id).second) out.push_back(std::move(h));
  }
  return out;
}

std::vector<SearchHit> merge_search_branches_three(std::vector<SearchHit> strict,
                                                   std::vector<SearchHit> relaxed,
                                                   std::vector<SearchHit> vector, uint64_t limit) {
  // The result is ordered by branch, not by score: a relaxed hit scored 0.99 still follows a
  // strict hit scored 0.1.
  std::vector<SearchHit> merged = dedup_branch_hits(std::move(strict));
  std::unordered_set<std::string> seen;
  for (const SearchHit& h : merged) seen.insert(h.node.logical_id);
  for (auto* list : {&relaxed, &vector}) {
    for (SearchHit& h : dedup_branch_hits(std::move(*list))) {
      if (seen.insert(h.node.logical_id).second) merged.push_back(std::move(h));
    }
  }
  // A limit of 0 empties the result.
  if (merged.size() > limit) merged.resize(static_cast<size_t>(limit));
  return merged;
}

EngineResult<SearchRows> execute_compiled_search_plan(ExecutionCoordinator& coordinator,
                                                      const query::CompiledSearchPlan& plan) {
  RequestLending lending(coordinator.pool());
  // A connection is taken before any branch runs; failing to get one returns the error with no
  // search done.
  TARNEL_TRY(coordinator.take_counting_failure(lending));
  TARNEL_ASSIGN_OR_RETURN(
      strict_hits, run_search_branch(coordinator, plan.strict, query::SearchMatchMode::Strict));
  bool relaxed_ran = false;
  TARNEL_ASSIGN_OR_RETURN(relaxed_hits,
                          maybe_run_relaxed(coordinator, plan, strict_hits, relaxed_ran));
  // Degradation is reported only when the relaxed branch actually ran.
  const bool was_degraded = relaxed_ran && plan.was_degraded_at_plan_time;

  std::vector<SearchHit> hits = merge_search_branches_three(
      std::move(strict_hits), std::move(relaxed_hits), {}, plan.strict.limit);
  if (plan.strict.attribution_requested) {
    TARNEL_TRY(populate_attribution_for_hits(coordinator, hits, plan.strict,
                                             plan.relaxed ? &*plan.relaxed : nullptr));
  }
  return finish(std::move(hits), relaxed_ran, was_degraded);
}

EngineResult<SearchRows> execute_retrieval_plan(ExecutionCoordinator& coordinator,
                                                const query::CompiledRetrievalPlan& given,
                                                std::string_view query_text,
                                                RequestLending& lending) {
  query::CompiledRetrievalPlan plan = given;  // the vector part may be replaced below
  // This reference points into the local copy and stays valid, because only plan.vector is
  // reassigned below.
  const query::CompiledSearch& strict = plan.text.strict;
  TARNEL_TRY(coordinator.take_counting_failure(lending));

  TARNEL_ASSIGN_OR_RETURN(strict_hits,
                          run_search_branch(coordinator, strict, query::SearchMatchMode::Strict));
  std::vector<SearchHit> relaxed_hits;
  std::vector<SearchHit> vector_hits;
  bool fallback_used = false;
  bool was_degraded = false;

  if (strict_hits.empty()) {
    TARNEL_ASSIGN_OR_RETURN(relaxed,
                            maybe_run_relaxed(coordinator, plan.text, strict_hits, fallback_used));
    relaxed_hits = std::move(relaxed);
    const bool base_degraded = fallback_used && plan.was_degraded_at_plan_time;

    bool embedding_failed = false;
    // An embedder is asked only when relaxed found nothing too; without an embedder, a vector part
    // already in the given plan is used as it is.
    if (relaxed_hits.empty() && coordinator.query_embedder()) {
      // No pooled connection is held meanwhile: an embedder may take its time.
      lending.release();
      auto embedded = coordinator.query_embedder()->embed_query(query_text);
      TARNEL_TRY(coordinator.take_counting_failure(lending));
      if (!embedded.ok()) {
        log::warn(log_target::kCoordinator, "query embedder unavailable, skipping vector branch",
                  {{"error", embedded.error().message()}});
        embedding_failed = true;
      } else {
        // The vector search takes its kind, filters, limit and attribution flag from the strict
        // branch, so all three branches filter and cut alike.
        query::CompiledVectorSearch vector;
        vector.root_kind = strict.root_kind;
        vector.query_text = embedding_to_json(embedded.value());
        vector.fusable_filters = strict.fusable_filters;
        vector.residual_filters = strict.residual_filters;
        vector.limit = strict.limit;
        vector.attribution_requested = strict.attribution_requested;
        plan.vector = std::move(vector);
      }
    }

    // This runs either the embedded query or a vector part already in the given plan; in the
    // latter case a failed embedding does not add to was_degraded.
    if (plan.vector && relaxed_hits.empty()) {
      TARNEL_ASSIGN_OR_RETURN(found, execute_compiled_vector_search(coordinator, *plan.vector));
      vector_hits = std::move(found.hits);
      was_degraded = base_degraded || found.was_degraded;
    } else {
      was_degraded = embedding_failed || base_degraded;
    }
  }

  std::vector<SearchHit> hits = merge_search_branches_three(
      std::move(strict_hits), std::move(relaxed_hits), std::move(vector_hits), strict.limit);
  if (strict.attribution_requested) {
    const query::CompiledSearch* relaxed = plan.text.relaxed ? &*plan.text.relaxed : nullptr;
    TARNEL_TRY(populate_attribution_for_hits(coordinator, hits, strict, relaxed));
  }
  // fallback_used reports only the relaxed branch; a vector-only result leaves it false.
  return finish(std::move(hits), fallback_used, was_degraded);
}

EngineResult<SearchRows> execute_retrieval_plan(ExecutionCoordinator& coordinator,
                                                const query::CompiledRetrievalPlan& plan,
                                                std::string_view query_text) {
  // The connection lent here stays with this call across all branches, apart from the release
  // during embedding.
  RequestLending lending(coordinator.pool());
  return execute_retrieval_plan(coordinator, plan, query_text, lending);
}

}  // namespace tarnel::engine
