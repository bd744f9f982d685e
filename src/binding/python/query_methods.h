// The query methods of EngineCore: compile_ast and compile_grouped_ast, which compile a query AST
// and return the compiled form without touching any engine, so they work the same on an open, a
// closed and a never-opened EngineCore.
//
// Each is a METH_FASTCALL | METH_KEYWORDS function with one `str` parameter, `ast_json`; it returns
// a `str` of compact JSON or raises: ValueError for an oversized or malformed AST (and for a
// result that cannot be written), CompileError for an AST the compiler refuses.
// REQUIRES: called by the interpreter with the interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> query_method_defs();

PyObject* engine_core_compile_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* engine_core_compile_grouped_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

// The engine-backed query methods: execute_ast, execute_grouped_ast, explain_ast (one `ast_json`
// parameter) and execute_search (one `request_json` parameter).
PyObject* engine_core_execute_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* engine_core_execute_grouped_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* engine_core_explain_ast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* engine_core_execute_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace tarnel::binding::python
