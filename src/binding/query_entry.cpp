#include "binding/query_entry.h"

#include <utility>
#include <vector>

#include "binding/query_records.h"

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
  auto rows = engine.execute_query(compiled);
  if (!rows.ok()) return base::err(QueryFailure(std::move(rows).error()));
  return encode(rows.value());
}

QueryResult<std::string> run_grouped_query(const Engine& engine,
                                           const query::CompiledGroupedQuery& compiled) {
  auto rows = engine.execute_grouped_query(compiled);
  if (!rows.ok()) return base::err(QueryFailure(std::move(rows).error()));
  return encode(to_ffi_grouped_rows(std::move(rows).value()));
}

QueryResult<std::string> explain_compiled(const Engine& engine,
                                          const query::CompiledQuery& compiled) {
  return encode(to_ffi_plan(engine.explain_query(compiled)));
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

SearchFfiError search_failure(engine::SearchFailure&& failure) {
  if (auto* e = std::get_if<query::CompileError>(&failure))
    return SearchFfiError{SearchFfiError::Kind::Compile, e->debug(), std::nullopt};
  return SearchFfiError{
      SearchFfiError::Kind::Engine, {}, std::move(std::get<engine::EngineError>(failure))};
}

}  // namespace

base::Result<std::string, SearchFfiError> execute_search_json(const Engine& engine,
                                                              std::string_view request_json) {
  auto read = json::read<engine::SearchRequest>(request_json);
  if (!read.ok()) {
    return base::err(SearchFfiError{SearchFfiError::Kind::Parse,
                                    parse_failure(kSearchRequestParse, read.error()).message,
                                    std::nullopt});
  }
  auto rows = engine.search(std::move(read).value());
  if (!rows.ok()) return base::err(search_failure(std::move(rows).error()));

  auto text = json::write(rows.value(), 128);
  if (!text.ok()) {
    return base::err(SearchFfiError{SearchFfiError::Kind::Serialize,
                                    search_serialize_failure(text.error()).message, std::nullopt});
  }
  return std::move(text).value();
}

}  // namespace tarnel::binding
