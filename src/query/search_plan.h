// Search plans: a strict full-text branch, a relaxed branch tried only when the strict one finds
// nothing, and (for retrieval plans) a vector branch the executor adds; plus the hit rows that
// the branches return, which write themselves as JSON. Compiling a plan touches no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "query/ast.h"
#include "query/compile.h"
#include "query/text_query.h"

namespace tarnel::query {

// One text branch.
struct CompiledSearch {
  TextQuery text_query;
  std::string root_kind;
  std::vector<Predicate> fusable_filters;   // applied inside the candidate query
  std::vector<Predicate> residual_filters;  // applied on the outer result
  uint64_t limit = 0;
  bool attribution_requested = false;
  bool operator==(const CompiledSearch&) const = default;
};

struct CompiledSearchPlan {
  CompiledSearch strict;
  std::optional<CompiledSearch> relaxed;
  // The relaxed query dropped terms beyond the fourth.
  bool was_degraded_at_plan_time = false;
  bool operator==(const CompiledSearchPlan&) const = default;
};

// A vector branch; built by the executor, never by the compiler.
struct CompiledVectorSearch {
  std::string root_kind;
  std::string query_text;  // the query vector as a JSON array
  std::vector<Predicate> fusable_filters;
  std::vector<Predicate> residual_filters;
  uint64_t limit = 0;
  bool attribution_requested = false;
  bool operator==(const CompiledVectorSearch&) const = default;
};

struct CompiledRetrievalPlan {
  CompiledSearchPlan text;
  std::optional<CompiledVectorSearch> vector;  // always absent from the compiler
  bool was_degraded_at_plan_time = false;      // its own copy of text.was_degraded_at_plan_time
  bool operator==(const CompiledRetrievalPlan&) const = default;
};

enum class RetrievalModality { Text, Vector };
constexpr auto json_enum(json::Tag<RetrievalModality>) {
  return json::enum_values<RetrievalModality>(
      {{"text", RetrievalModality::Text}, {"vector", RetrievalModality::Vector}});
}

enum class SearchHitSource { Chunk, Property, Vector };
constexpr auto json_enum(json::Tag<SearchHitSource>) {
  return json::enum_values<SearchHitSource>({{"chunk", SearchHitSource::Chunk},
                                             {"property", SearchHitSource::Property},
                                             {"vector", SearchHitSource::Vector}});
}

enum class SearchMatchMode { Strict, Relaxed };
constexpr auto json_enum(json::Tag<SearchMatchMode>) {
  return json::enum_values<SearchMatchMode>(
      {{"strict", SearchMatchMode::Strict}, {"relaxed", SearchMatchMode::Relaxed}});
}

// Written exactly like a query's node row.
struct NodeRowLite {
  std::string row_id;
  std::string logical_id;
  std::string kind;
  std::string properties;  // JSON text
  std::optional<std::string> content_ref;
  std::optional<int64_t> last_accessed_at;
  bool operator==(const NodeRowLite&) const = default;

  static constexpr auto json_record() {
    using T = NodeRowLite;
    return json::record("NodeRowLite", json::required("row_id", &T::row_id),
                        json::required("logical_id", &T::logical_id),
                        json::required("kind", &T::kind),
                        json::required("properties", &T::properties),
                        json::nullable("content_ref", &T::content_ref),
                        json::nullable("last_accessed_at", &T::last_accessed_at));
  }
};

struct HitAttribution {
  std::vector<std::string> matched_paths;
  bool operator==(const HitAttribution&) const = default;

  static constexpr auto json_record() {
    return json::record("HitAttribution",
                        json::required("matched_paths", &HitAttribution::matched_paths));
  }
};

// One hit of any branch; a higher score is a better match (negated bm25 or vector distance).
struct SearchHit {
  NodeRowLite node;
  double score = 0.0;  // written as null when not finite
  RetrievalModality modality = RetrievalModality::Text;
  SearchHitSource source = SearchHitSource::Chunk;
  std::optional<SearchMatchMode> match_mode;  // absent for vector hits
  std::optional<std::string> snippet;
  int64_t written_at = 0;  // the node's creation time, Unix seconds
  std::optional<std::string> projection_row_id;
  std::optional<double> vector_distance;
  std::optional<HitAttribution> attribution;  // null unless attribution was requested

  static constexpr auto json_record() {
    using T = SearchHit;
    return json::record(
        "SearchHit", json::required("node", &T::node), json::required("score", &T::score),
        json::required("modality", &T::modality), json::required("source", &T::source),
        json::nullable("match_mode", &T::match_mode), json::nullable("snippet", &T::snippet),
        json::required("written_at", &T::written_at),
        json::nullable("projection_row_id", &T::projection_row_id),
        json::nullable("vector_distance", &T::vector_distance),
        json::nullable("attribution", &T::attribution));
  }
};

namespace compile {

// A text branch is not refused for the number of its terms here: what each index a search reaches
// looks up of a text is counted by the engine before the search runs. A relaxed branch derived by
// relaxation holds at most four of the strict query's items. The JSON path of each of the
// branch's filters is checked with validate_json_path (InvalidJsonPath).

// The strict branch from the last TextSearch step, with the split filters and attribution off.
// Fails with MissingTextSearchStep when the AST has none, or InvalidJsonPath.
CompileResult<CompiledSearch> compile_search(const QueryAst& ast);

// compile_search plus a relaxed branch derived from its query (see relax::derive_relaxed).
// Fails as compile_search.
CompileResult<CompiledSearchPlan> compile_search_plan(const QueryAst& ast);

// A plan from queries given by the caller; only the AST's root kind and filter steps are read,
// no relaxation is derived and the plan is never marked degraded. Fails only with
// InvalidJsonPath.
CompileResult<CompiledSearchPlan> compile_search_plan_from_queries(const QueryAst& ast,
                                                                   TextQuery strict,
                                                                   std::optional<TextQuery> relaxed,
                                                                   uint64_t limit,
                                                                   bool attribution_requested);

// The text part of a retrieval plan from the one Search step, whose raw text is parsed here.
// Fails with MissingSearchStep, or MultipleSearchSteps at the second Search step, or
// InvalidJsonPath.
CompileResult<CompiledRetrievalPlan> compile_retrieval_plan(const QueryAst& ast);

}  // namespace compile
}  // namespace tarnel::query
