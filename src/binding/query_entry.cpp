#include "binding/query_entry.h"

#include <utility>
#include <vector>

#include "binding/query_records.h"
#include "binding/search_records.h"
#include "engine/runtime/read_pool.h"
#include "engine/search.h"
#include "query/search.h"
#include "query/text_query.h"

namespace tarnel::binding {
namespace {

template <class T>
QueryResult<std::string> encode(T&& record) {
  auto text = encode_json(record);
  if (!text.ok()) return base::err(QueryFailure(std::move(text).error()));
  return std::move(text).value();
}

}  // namespace

base::Result<query::QueryAst, BoundaryError> parse_ast(std::string_view ast_json) {
  auto ast = read_json_argument<FfiQueryAst>(ast_json, kAstLimit, kInvalidQueryAstJson);
  if (!ast.ok()) return base::err(std::move(ast).error());
  return to_query_ast(std::move(ast).value());
}

QueryResult<query::CompiledQuery> prepare_flat_query(std::string_view ast_json) {
  auto ast = parse_ast(ast_json);
  if (!ast.ok()) return base::err(QueryFailure(std::move(ast).error()));
  auto compiled = query::compile::compile_query(ast.value());
  if (!compiled.ok()) return base::err(QueryFailure(std::move(compiled).error()));
  return std::move(compiled).value();
}

QueryResult<query::CompiledGroupedQuery> prepare_grouped_query(std::string_view ast_json) {
  auto ast = parse_ast(ast_json);
  if (!ast.ok()) return base::err(QueryFailure(std::move(ast).error()));
  auto compiled = query::compile::compile_grouped_query(ast.value());
  if (!compiled.ok()) return base::err(QueryFailure(std::move(compiled).error()));
  return std::move(compiled).value();
}

QueryResult<std::string> compile_ast(std::string_view ast_json) {
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return encode(to_ffi_compiled(std::move(compiled).value()));
}

QueryResult<std::string> compile_grouped_ast(std::string_view ast_json) {
  auto compiled = prepare_grouped_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return encode(to_ffi_compiled_grouped(std::move(compiled).value()));
}

QueryResult<std::string> run_flat_query(const Engine& engine,
                                        const query::CompiledQuery& compiled) {
  engine::ExecutionCoordinator& coordinator = engine.runtime().coordinator();
  auto rows = coordinator.execute_compiled_read(compiled);
  if (!rows.ok()) return base::err(QueryFailure(std::move(rows).error()));
  return encode(to_ffi_rows(std::move(rows).value()));
}

QueryResult<std::string> run_grouped_query(const Engine& engine,
                                           const query::CompiledGroupedQuery& compiled) {
  engine::ExecutionCoordinator& coordinator = engine.runtime().coordinator();
  auto rows = coordinator.execute_compiled_grouped_read(compiled);
  if (!rows.ok()) return base::err(QueryFailure(std::move(rows).error()));
  return encode(to_ffi_grouped_rows(std::move(rows).value()));
}

QueryResult<std::string> explain_compiled(const Engine& engine,
                                          const query::CompiledQuery& compiled) {
  const engine::ExecutionCoordinator& coordinator = engine.runtime().coordinator();
  return encode(to_ffi_plan(coordinator.explain_compiled_read(compiled)));
}

QueryResult<std::string> execute_ast(const Engine& engine, std::string_view ast_json) {
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return run_flat_query(engine, compiled.value());
}

QueryResult<std::string> execute_grouped_ast(const Engine& engine, std::string_view ast_json) {
  auto compiled = prepare_grouped_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return run_grouped_query(engine, compiled.value());
}

QueryResult<std::string> explain_ast(const Engine& engine, std::string_view ast_json) {
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return explain_compiled(engine, compiled.value());
}

// ---- Search ----

namespace {

SearchFfiError search_compile_failure(const query::CompileError& e) {
  return SearchFfiError{SearchFfiError::Kind::Compile, e.debug(), std::nullopt};
}

SearchFfiError search_engine_failure(engine::EngineError e) {
  return SearchFfiError{SearchFfiError::Kind::Engine, {}, std::move(e)};
}

void request_attribution(query::CompiledSearchPlan& plan, bool requested) {
  plan.strict.attribution_requested = requested;
  if (plan.relaxed) plan.relaxed->attribution_requested = requested;
}

}  // namespace

base::Result<std::string, SearchFfiError> execute_search_json(const Engine& engine,
                                                              std::string_view request_json) {
  auto read = read_search_request(request_json);
  if (!read.ok()) {
    return base::err(SearchFfiError{SearchFfiError::Kind::Parse,
                                    parse_failure(kSearchRequestParse, read.error()).message,
                                    std::nullopt});
  }
  PySearchRequest request = std::move(read).value();

  // The search step goes first: the compilers take filters only from the steps after it.
  query::QueryAst ast;
  ast.root_kind = std::move(request.root_kind);
  ast.steps.reserve(request.filters.size() + 1);
  switch (request.mode) {
    case PySearchMode::Search:
      ast.steps.push_back(query::QueryStep::Search{request.strict_query, request.limit});
      break;
    case PySearchMode::TextSearch:
      ast.steps.push_back(query::QueryStep::TextSearch{
          query::TextQuery::parse(request.strict_query), request.limit});
      break;
    case PySearchMode::FallbackSearch:
      // Only a marker for where the filters start: the queries go to the compiler separately.
      ast.steps.push_back(query::QueryStep::TextSearch{query::TextQuery::empty(), request.limit});
      break;
  }
  for (auto& f : request.filters) ast.steps.push_back(to_query_step(std::move(f)));

  engine::ExecutionCoordinator& coordinator = engine.runtime().coordinator();
  engine::EngineResult<engine::SearchRows> rows = engine::SearchRows{};
  switch (request.mode) {
    case PySearchMode::Search: {
      auto plan = query::compile::compile_retrieval_plan(ast);
      if (!plan.ok()) return base::err(search_compile_failure(plan.error()));
      request_attribution(plan.value().text, request.attribution_requested);
      rows = engine::execute_retrieval_plan(coordinator, plan.value(), request.strict_query);
      break;
    }
    case PySearchMode::TextSearch: {
      auto plan = query::compile::compile_search_plan(ast);
      if (!plan.ok()) return base::err(search_compile_failure(plan.error()));
      request_attribution(plan.value(), request.attribution_requested);
      rows = engine::execute_compiled_search_plan(coordinator, plan.value());
      break;
    }
    case PySearchMode::FallbackSearch: {
      std::optional<query::TextQuery> relaxed;
      if (request.relaxed_query) relaxed = query::TextQuery::parse(*request.relaxed_query);
      query::CompiledSearchPlan plan = query::compile::compile_search_plan_from_queries(
          ast, query::TextQuery::parse(request.strict_query), std::move(relaxed), request.limit,
          request.attribution_requested);
      rows = engine::execute_compiled_search_plan(coordinator, plan);
      break;
    }
  }
  if (!rows.ok()) return base::err(search_engine_failure(std::move(rows).error()));

  auto text = json::write(to_py_rows(std::move(rows).value()), 128);
  if (!text.ok()) {
    return base::err(SearchFfiError{SearchFfiError::Kind::Serialize,
                                    search_serialize_failure(text.error()).message, std::nullopt});
  }
  return std::move(text).value();
}

}  // namespace tarnel::binding
