/*
 * Implements the query and search operations that the Python methods call. A query follows this
 * path: parse_ast for the size check and read, then compile, then an optional engine check of its
 * search text, then execution, then encode_json. At each step a failure is passed on, or mapped
 * through compile_failure or search_failure. A flat query that will be executed is compiled with
 * its MATCH text left out, and run_read_query writes that text only after the term check passes. A
 * search takes its own path: it reads its request inside the engine half and writes its rows with
 * json::write.
 */
#include "binding/query_entry.h"

#include <utility>
#include <variant>
#include <vector>

#include "query/json_forms.h"

namespace tarnel::binding {

namespace {

// A search text can be refused by the compiler or by the engine's count of its tokens (too many
// terms), so the refusal reads as it does for the query methods, with the limit named.
BindingError search_failure(const engine::SearchFailure& failure) {
  // A CompileError alternative goes through compile_failure, so it reads as the query methods'
  // compile errors; otherwise the EngineError alternative is returned as is.
  if (const auto* e = std::get_if<query::CompileError>(&failure)) return compile_failure(*e);
  return std::get<engine::EngineError>(failure);
}

}  // namespace

BindingResult<query::QueryAst> parse_ast(std::string_view ast_json) {
  return read_json_argument<query::QueryAst>(ast_json, kAstLimit, kInvalidQueryAstJson);
}

BindingResult<query::CompiledQuery> prepare_flat_query(std::string_view ast_json,
                                                       query::compile::MatchText match) {
  auto ast = parse_ast(ast_json);
  // Moving the error out avoids copying it; every failure below is passed on the same way.
  if (!ast.ok()) return base::err(std::move(ast).error());
  // The AST is moved into the compiler; `match` decides whether the MATCH text is written now (the
  // default kRendered) or left for run_read_query.
  auto compiled = query::compile::compile_query(std::move(ast).value(), match);
  if (!compiled.ok()) return base::err(compile_failure(compiled.error()));
  return std::move(compiled).value();
}

BindingResult<query::CompiledGroupedQuery> prepare_grouped_query(std::string_view ast_json) {
  auto ast = parse_ast(ast_json);
  if (!ast.ok()) return base::err(std::move(ast).error());
  // The grouped compiler takes no MatchText choice, and it receives the AST without a move.
  auto compiled = query::compile::compile_grouped_query(ast.value());
  if (!compiled.ok()) return base::err(compile_failure(compiled.error()));
  return std::move(compiled).value();
}

BindingResult<std::string> compile_ast(std::string_view ast_json) {
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  // compile_ast uses the default kRendered, so its JSON carries the written MATCH text.
  return encode_json(compiled.value());
}

BindingResult<std::string> compile_grouped_ast(std::string_view ast_json) {
  auto compiled = prepare_grouped_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return encode_json(compiled.value());
}

BindingResult<std::string> run_flat_query(const Engine& engine,
                                          const query::CompiledQuery& compiled) {
  // A refused search text is returned through search_failure before execute_query runs anything.
  if (auto checked = engine.check_search_text(compiled); !checked.ok())
    return base::err(search_failure(checked.error()));
  auto rows = engine.execute_query(compiled);
  if (!rows.ok()) return base::err(std::move(rows).error());
  return encode_json(rows.value());
}

BindingResult<std::string> run_grouped_query(const Engine& engine,
                                             const query::CompiledGroupedQuery& compiled) {
  // For a grouped query, only the root's search text is checked.
  if (auto checked = engine.check_search_text(compiled.root); !checked.ok())
    return base::err(search_failure(checked.error()));
  auto rows = engine.execute_grouped_query(compiled);
  if (!rows.ok()) return base::err(std::move(rows).error());
  return encode_json(rows.value());
}

BindingResult<std::string> explain_compiled(const Engine& engine,
                                            const query::CompiledQuery& compiled) {
  // The engine's explain result cannot fail here; only encoding it can.
  return encode_json(engine.explain_query(compiled));
}

BindingResult<std::string> run_read_query(const Engine& engine, query::CompiledQuery& compiled) {
  // The order is needed: the terms are checked first, then render_match writes the MATCH text into
  // `compiled` in place (hence the non-const reference), then run_flat_query checks the rendered
  // text again and executes.
  if (auto checked = engine.check_search_terms(compiled); !checked.ok())
    return base::err(search_failure(checked.error()));
  query::compile::render_match(compiled);
  return run_flat_query(engine, compiled);
}

BindingResult<std::string> execute_ast(const Engine& engine, std::string_view ast_json) {
  // kLeftOut pairs with run_read_query, which writes the MATCH text itself after its term check.
  auto compiled = prepare_flat_query(ast_json, query::compile::MatchText::kLeftOut);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return run_read_query(engine, compiled.value());
}

BindingResult<std::string> execute_grouped_ast(const Engine& engine, std::string_view ast_json) {
  auto compiled = prepare_grouped_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return run_grouped_query(engine, compiled.value());
}

BindingResult<std::string> explain_ast(const Engine& engine, std::string_view ast_json) {
  // Explaining uses the default kRendered and skips the term check that execution makes.
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return base::err(std::move(compiled).error());
  return explain_compiled(engine, compiled.value());
}

// ---- Search ----

BindingResult<std::string> execute_search_json(const Engine& engine,
                                               std::string_view request_json) {
  // The size is checked against kSearchRequestLimit before any parsing; on a read failure,
  // kSearchRequestParse prefixes the reader's message.
  auto read = read_json_argument<engine::SearchRequest>(request_json, kSearchRequestLimit,
                                                        kSearchRequestParse);
  if (!read.ok()) return base::err(std::move(read).error());
  auto rows = engine.search(std::move(read).value());
  // Search failures use the query methods' mapping, so a text with too many terms raises as a
  // compile error does.
  if (!rows.ok()) return base::err(search_failure(rows.error()));

  auto text = json::write(rows.value(), 128);
  // A write failure is mapped by search_serialize_failure, which gives it its own message, unlike
  // encode_json.
  if (!text.ok()) return base::err(search_serialize_failure(text.error()));
  return std::move(text).value();
}

}  // namespace tarnel::binding
