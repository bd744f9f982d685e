// The query and search operations of EngineCore as plain C++: JSON text in, JSON text out, or the
// failure that the Python layer raises. The Python methods call these in two halves so that the
// interpreter lock and the engine lock are used as the methods need:
//   - prepare_* (size check, read, convert, compile) runs first, with the interpreter lock held
//     and no engine lock, so a malformed or uncompilable AST is reported even on a closed engine;
//   - run_* / explain_* / execute_search_json run on an open engine under its lock.
// The one-call forms (execute_ast, ...) chain both halves for callers that hold an engine anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "binding/boundary.h"
#include "binding/engine_handle.h"
#include "query/ast.h"
#include "query/compile.h"

namespace tarnel::binding {

// A failure of a query method: a boundary failure (ValueError for an oversized or malformed AST
// and for a result that cannot be written), a compile error (CompileError with its display text)
// or an engine error (mapped by kind).
using QueryFailure = std::variant<BoundaryError, query::CompileError, engine::EngineError>;

template <class T>
using QueryResult = base::Result<T, QueryFailure>;

// Checks the AST text's length against the 16 MiB limit ("AST JSON exceeds maximum size of
// 16777216 bytes"), reads it as an FfiQueryAst ("invalid query AST JSON: {}" with the reader's
// message) and converts it. Pure; never touches an engine.
base::Result<query::QueryAst, BoundaryError> parse_ast(std::string_view ast_json);

// parse_ast, then compile_query / compile_grouped_query.
QueryResult<query::CompiledQuery> prepare_flat_query(std::string_view ast_json);
QueryResult<query::CompiledGroupedQuery> prepare_grouped_query(std::string_view ast_json);

// compile_ast / compile_grouped_ast: the compiled query as FfiCompiledQuery /
// FfiCompiledGroupedQuery JSON. They need no engine and work the same whether one is open or not.
QueryResult<std::string> compile_ast(std::string_view ast_json);
QueryResult<std::string> compile_grouped_ast(std::string_view ast_json);

// The engine halves. Each runs on the calling thread and needs no interpreter lock.
// run_flat_query: QueryRows JSON of the read (the query's semantic or raw-vector search
// instead of its statement when it carries one).
QueryResult<std::string> run_flat_query(const Engine& engine, const query::CompiledQuery& compiled);
// run_grouped_query: FfiGroupedQueryRows JSON.
QueryResult<std::string> run_grouped_query(const Engine& engine,
                                           const query::CompiledGroupedQuery& compiled);
// explain_compiled: FfiQueryPlan JSON. Runs nothing and fails only when the plan cannot be
// written; it looks the shape hash up in the read side's shape cache, whose lock is never held
// while the read side logs, so it may run with the interpreter lock held.
QueryResult<std::string> explain_compiled(const Engine& engine,
                                          const query::CompiledQuery& compiled);

// Both halves in one call.
QueryResult<std::string> execute_ast(const Engine& engine, std::string_view ast_json);
QueryResult<std::string> execute_grouped_ast(const Engine& engine, std::string_view ast_json);
QueryResult<std::string> explain_ast(const Engine& engine, std::string_view ast_json);

// ---- Search ----

// The failure of execute_search_json, in the order in which the call can fail.
struct SearchFfiError {
  enum class Kind : uint8_t { Parse, Compile, Engine, Serialize };
  Kind kind = Kind::Parse;
  // Parse: "search request parse: {}" (ValueError); Compile: the compile error's diagnostic form,
  // e.g. "MissingSearchStep" (CompileError); Serialize: "search response serialize: {}"
  // (BridgeError). Empty for Engine.
  std::string message;
  std::optional<engine::EngineError> engine;  // Engine only, unchanged
};

// Reads a search request (no size limit) and runs the search on the engine, which turns its
// filters into query steps. Returns the search rows as JSON. Needs no interpreter lock.
base::Result<std::string, SearchFfiError> execute_search_json(const Engine& engine,
                                                              std::string_view request_json);

}  // namespace tarnel::binding
