#include "binding/python/query_methods.h"

#include <string>

#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "binding/query_entry.h"

namespace tarnel::binding::python {
namespace {

// The JSON text of a successful call as a str, or the failure raised.
PyObject* to_python(const BindingResult<std::string>& result) {
  if (!result.ok()) return raise_error(result.error());
  return str_from(result.value()).release();
}

// Runs the engine half of a query method with the interpreter lock released under the engine
// lock, and returns its JSON text as a str or raises its failure.
template <class F>
PyObject* run_query(PyObject* self, F&& work) {
  return to_python(run_on_engine(self, std::forward<F>(work)));
}

}  // namespace

// The compile methods hold the interpreter lock throughout: compiling is pure computation on the
// argument and takes no lock that an engine thread could hold.
PyObject* engine_core_compile_ast(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature kSig{"EngineCore.compile_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  return to_python(compile_ast(ast_json));
}

PyObject* engine_core_compile_grouped_ast(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Signature kSig{"EngineCore.compile_grouped_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  return to_python(compile_grouped_ast(ast_json));
}

// The read methods compile first, with the interpreter lock held and no engine lock, so an AST
// that cannot compile is reported the same on an open and on a closed engine; then they run the
// compiled query under the engine lock with the interpreter lock released.
PyObject* engine_core_execute_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature kSig{"EngineCore.execute_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  auto compiled = prepare_flat_query(ast_json, query::compile::MatchText::kLeftOut);
  if (!compiled.ok()) return raise_error(compiled.error());
  return run_query(self, [&](const Engine& e) { return run_read_query(e, compiled.value()); });
}

PyObject* engine_core_execute_grouped_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Signature kSig{"EngineCore.execute_grouped_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  auto compiled = prepare_grouped_query(ast_json);
  if (!compiled.ok()) return raise_error(compiled.error());
  return run_query(self, [&](const Engine& e) { return run_grouped_query(e, compiled.value()); });
}

// explain only looks the shape hash up; it runs with the interpreter lock released like every
// other engine call, so that no thread ever waits for the engine lock while holding it.
PyObject* engine_core_explain_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature kSig{"EngineCore.explain_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  auto compiled = prepare_flat_query(ast_json);
  if (!compiled.ok()) return raise_error(compiled.error());
  return run_query(self, [&](const Engine& e) { return explain_compiled(e, compiled.value()); });
}

// The search request is read inside the engine work: a malformed request sent to a closed engine
// reports the closed engine.
PyObject* engine_core_execute_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static const Signature kSig{"EngineCore.execute_search()", {"request_json"}, 1};
  std::string request_json;
  if (!parse_args(kSig, args, nargs, kwnames, request_json)) return nullptr;
  return run_query(self, [&](const Engine& e) { return execute_search_json(e, request_json); });
}

std::span<PyMethodDef> query_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"compile_ast", fastcall(engine_core_compile_ast), kFastKw,
       "compile_ast($self, ast_json)\n--\n\n"},
      {"compile_grouped_ast", fastcall(engine_core_compile_grouped_ast), kFastKw,
       "compile_grouped_ast($self, ast_json)\n--\n\n"},
      {"explain_ast", fastcall(engine_core_explain_ast), kFastKw,
       "explain_ast($self, ast_json)\n--\n\n"},
      {"execute_ast", fastcall(engine_core_execute_ast), kFastKw,
       "execute_ast($self, ast_json)\n--\n\n"},
      {"execute_search", fastcall(engine_core_execute_search), kFastKw,
       "execute_search($self, request_json)\n--\n\nExecute an adaptive or fallback text search and "
       "return the serialized\n"
       "[`search_ffi::PySearchRows`] as a JSON string. The `request_json`\nenvelope is a "
       "[`search_ffi::PySearchRequest`] (mode, strict\n"
       "query, optional relaxed query, filters, limit, attribution flag)."},
      {"execute_grouped_ast", fastcall(engine_core_execute_grouped_ast), kFastKw,
       "execute_grouped_ast($self, ast_json)\n--\n\n"},
  };
  return defs;
}

}  // namespace tarnel::binding::python
