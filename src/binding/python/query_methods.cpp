#include "binding/python/query_methods.h"

#include <string>
#include <variant>

#include "binding/python/args.h"
#include "binding/python/exceptions.h"
#include "binding/query_entry.h"

namespace tarnel::binding::python {
namespace {

// Raises the exception a failure of a query method maps to.
PyObject* raise_query_failure(const QueryFailure& failure) {
  if (const auto* e = std::get_if<BoundaryError>(&failure)) {
    return e->kind == BoundaryErrorKind::ValueError ? raise_value_error(e->message) : raise(Exc::Bridge, e->message);
  }
  if (const auto* e = std::get_if<query::CompileError>(&failure)) return raise_compile_error(*e);
  return raise_engine_error(std::get<engine::EngineError>(failure));
}

// The JSON text of a successful call as a str, or the failure raised.
PyObject* to_python(const QueryResult<std::string>& result) {
  if (!result.ok()) return raise_query_failure(result.error());
  return str_from(result.value()).release();
}

}  // namespace

// The compile methods hold the interpreter lock throughout: compiling is pure computation on the
// argument and takes no lock that an engine thread could hold.
PyObject* engine_core_compile_ast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.compile_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  return to_python(compile_ast(ast_json));
}

PyObject* engine_core_compile_grouped_ast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.compile_grouped_ast()", {"ast_json"}, 1};
  std::string ast_json;
  if (!parse_args(kSig, args, nargs, kwnames, ast_json)) return nullptr;
  return to_python(compile_grouped_ast(ast_json));
}

}  // namespace tarnel::binding::python
