// The query and search operations of EngineCore as plain C++: JSON text in, JSON text out, or the
// failure that the Python layer raises. The Python methods call these in two halves so that the
// interpreter lock and the engine lock are used as the methods need:
//   - prepare_* (size check, read, convert, compile) runs first, with the interpreter lock held
//     and no engine lock, so a malformed or uncompilable AST is reported even on a closed engine;
//   - run_* / explain_* / execute_search_json run on an open engine under its lock.
// The one-call forms (execute_ast, ...) chain both halves for callers that hold an engine anyway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "binding/boundary.h"
#include "binding/engine_handle.h"
#include "query/ast.h"
#include "query/compile.h"

namespace tarnel::binding {

// A query method fails with ValueError for an oversized or malformed AST and for a result that
// cannot be written, CompileError (with the compiler's display text) for an AST the compiler
// refuses, or the class an engine error maps to.

// Checks the AST text's length against the 16 MiB limit ("AST JSON exceeds maximum size of
// 16777216 bytes") and reads it as the query AST ("invalid query AST JSON: {}" with the reader's
// message). Pure; never touches an engine.
BindingResult<query::QueryAst> parse_ast(std::string_view ast_json);

// parse_ast, then compile_query / compile_grouped_query. A flat query's MATCH text is written
// or left for run_read_query (query::compile::MatchText).
BindingResult<query::CompiledQuery> prepare_flat_query(
    std::string_view ast_json,
    query::compile::MatchText match = query::compile::MatchText::kRendered);
BindingResult<query::CompiledGroupedQuery> prepare_grouped_query(std::string_view ast_json);

// compile_ast / compile_grouped_ast: the compiled query as JSON (its searches and a grouped
// query's edge expansion slots left out). They need no engine and work the same whether one is
// open or not.
BindingResult<std::string> compile_ast(std::string_view ast_json);
BindingResult<std::string> compile_grouped_ast(std::string_view ast_json);

// The engine halves. Each runs on the calling thread and needs no interpreter lock.
// run_flat_query: QueryRows JSON of the read (the query's semantic or raw-vector search
// instead of its statement when it carries one), after Engine::check_search_text, whose refusal
// raises CompileError.
BindingResult<std::string> run_flat_query(const Engine& engine,
                                          const query::CompiledQuery& compiled);
// run_read_query: run_flat_query of a query prepared with MatchText::kLeftOut, which it writes
// after Engine::check_search_terms: a text refused for what its query holds is refused before its
// MATCH text, megabytes for a text near the request limit, is written.
BindingResult<std::string> run_read_query(const Engine& engine, query::CompiledQuery& compiled);
// run_grouped_query: the grouped rows as JSON, after the same check of the root.
BindingResult<std::string> run_grouped_query(const Engine& engine,
                                             const query::CompiledGroupedQuery& compiled);
// explain_compiled: the plan as JSON. Runs nothing and fails only when the plan cannot be
// written; it looks the shape hash up in the read side's shape cache, whose lock is never held
// while the read side logs, so it may run with the interpreter lock held.
BindingResult<std::string> explain_compiled(const Engine& engine,
                                            const query::CompiledQuery& compiled);

// Both halves in one call.
BindingResult<std::string> execute_ast(const Engine& engine, std::string_view ast_json);
BindingResult<std::string> execute_grouped_ast(const Engine& engine, std::string_view ast_json);
BindingResult<std::string> explain_ast(const Engine& engine, std::string_view ast_json);

// ---- Search ----

// Reads a search request (at most kSearchRequestLimit bytes, checked first) and runs the search
// on the engine, which turns its filters into query steps. Returns the search rows as JSON. Needs
// no interpreter lock. Fails, in this order, with ValueError "search request JSON exceeds
// maximum size of 1048576 bytes", ValueError "search request parse: {}", CompileError with the
// compile error's display text, as the query methods raise it (a search text with too many terms:
// "too many search terms: max 128, got 300"), the class an engine error maps to, or BridgeError
// "search response serialize: {}".
BindingResult<std::string> execute_search_json(const Engine& engine, std::string_view request_json);

}  // namespace tarnel::binding
