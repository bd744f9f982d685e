// The write methods of EngineCore: submit_write and touch_last_accessed. Each takes one JSON text
// (`request_json`), checks its size and reads it before looking at the engine, then hands the
// request to the writer thread with the interpreter lock released and returns the answer as
// compact JSON.
// REQUIRES: called by the interpreter with the interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> write_method_defs();

PyObject* engine_core_submit_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* engine_core_touch_last_accessed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

}  // namespace tarnel::binding::python
