/*
 * Compiles a query AST into full-text search plans. Each entry point picks its text query and has
 * fusion::partition_search_filters split the filter steps into fusable and residual lists. It
 * passes both lists to branch, which checks every filter's JSON path before building a
 * CompiledSearch. plan_with_relaxation can then add a relaxed branch: a copy of the strict one
 * with only its text query replaced.
 */
#include "query/search_plan.h"

#include "query/compile.h"
#include "query/filter_sql.h"
#include "query/fusion.h"
#include "query/relax.h"

namespace tarnel::query::compile {
namespace {

using base::err;
using K = CompileError::Kind;

// A text branch of `query`: its text is rendered, and counted, where the branch runs.
CompileResult<CompiledSearch> branch(const QueryAst& ast, const fusion::PartitionedFilters& filters,
                                     TextQuery query, uint64_t limit, bool attribution_requested) {
  // The filters' paths are bound into the branch's statements, where SQLite would refuse a bad
  // one only as a database error.
  for (const auto* list : {&filters.fusable, &filters.residual}) {
    for (const Predicate& p : *list) {
      // Predicates without a JSON path yield null and are skipped. A path that validate_json_path
      // refuses fails the whole branch.
      if (const std::string* path = filter_sql::json_path(p)) TARNEL_TRY(validate_json_path(*path));
    }
  }
  return CompiledSearch{std::move(query), ast.root_kind, filters.fusable,
                        filters.residual, limit,         attribution_requested};
}

// Strict branch plus the relaxed branch derived from its query, sharing everything else.
CompiledSearchPlan plan_with_relaxation(CompiledSearch strict) {
  relax::Relaxed relaxed = relax::derive_relaxed(strict.text_query);
  CompiledSearchPlan plan;
  if (relaxed.query) {
    // The copy must be taken before strict is moved below, so that both branches keep the same
    // root kind, filters and limit.
    CompiledSearch r = strict;
    r.text_query = std::move(*relaxed.query);
    plan.relaxed = std::move(r);
  }
  plan.strict = std::move(strict);
  plan.was_degraded_at_plan_time = relaxed.degraded;
  return plan;
}

}  // namespace

CompileResult<CompiledSearch> compile_search(const QueryAst& ast) {
  const QueryStep::TextSearch* last = nullptr;
  // When there are several TextSearch steps the last one wins, and the earlier ones are ignored.
  for (const QueryStep& step : ast.steps) {
    if (const auto* ts = step.get_if<QueryStep::TextSearch>()) last = ts;
  }
  if (!last) return err(CompileError::of(K::MissingTextSearchStep));
  return branch(ast, fusion::partition_search_filters(ast.steps), last->query, last->limit, false);
}

CompileResult<CompiledSearchPlan> compile_search_plan(const QueryAst& ast) {
  TARNEL_ASSIGN_OR_RETURN(strict, compile_search(ast));
  return plan_with_relaxation(std::move(strict));
}

CompileResult<CompiledSearchPlan> compile_search_plan_from_queries(const QueryAst& ast,
                                                                   TextQuery strict,
                                                                   std::optional<TextQuery> relaxed,
                                                                   uint64_t limit,
                                                                   bool attribution_requested) {
  // The filters are split once and shared, so a relaxed branch is validated against the same lists
  // as the strict one.
  const fusion::PartitionedFilters filters = fusion::partition_search_filters(ast.steps);
  CompiledSearchPlan plan;
  TARNEL_ASSIGN_OR_RETURN(strict_branch,
                          branch(ast, filters, std::move(strict), limit, attribution_requested));
  plan.strict = std::move(strict_branch);
  if (relaxed) {
    TARNEL_ASSIGN_OR_RETURN(
        relaxed_branch, branch(ast, filters, std::move(*relaxed), limit, attribution_requested));
    plan.relaxed = std::move(relaxed_branch);
  }
  // The caller's queries are used as they are, so no items were dropped that would need marking.
  plan.was_degraded_at_plan_time = false;
  return plan;
}

CompileResult<CompiledRetrievalPlan> compile_retrieval_plan(const QueryAst& ast) {
  const QueryStep::Search* search = nullptr;
  for (const QueryStep& step : ast.steps) {
    if (const auto* s = step.get_if<QueryStep::Search>()) {
      // The AST is refused as soon as a second Search step is met, before any filter path is
      // checked.
      if (search) return err(CompileError::of(K::MultipleSearchSteps));
      search = s;
    }
  }
  if (!search) return err(CompileError::of(K::MissingSearchStep));
  TARNEL_ASSIGN_OR_RETURN(strict, branch(ast, fusion::partition_search_filters(ast.steps),
                                         TextQuery::parse(search->query), search->limit, false));
  CompiledRetrievalPlan out;
  out.text = plan_with_relaxation(std::move(strict));
  out.was_degraded_at_plan_time = out.text.was_degraded_at_plan_time;
  return out;
}

}  // namespace tarnel::query::compile
