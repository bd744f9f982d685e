// The module's one class, `EngineCore`. Instances come only from its static `open` (the class
// itself cannot be called), and each owns at most one open engine.
//
// Adding a method: write it as a METH_FASTCALL | METH_KEYWORDS function (METH_NOARGS for a method
// without parameters), bind its arguments with parse_args (args.h), do the argument checks that
// need no engine, then run the engine work inside without_gil (py.h): the engine lock is taken
// there, never while the interpreter lock is held, because engine threads need the interpreter
// lock to log while close() waits for them. Back with the interpreter lock, turn a failure into
// its exception with raise_engine_error (exceptions.h) and the result into a str. Finally add the
// PyMethodDef, with its stored text signature ("name($self, ...)\n--\n\n"), to the method table
// in engine_core.cpp.
#pragma once

#include "binding/python/py.h"

namespace tarnel::binding::python {

struct EngineCoreObject {
  PyObject_HEAD
  // The engine lock over the optional engine arrives with the lifecycle methods.
};

// The type object "_tarneldb.EngineCore", created on first call and kept for the life of the
// process. Returns nullptr with a Python error set when it cannot be created.
PyTypeObject* engine_core_type();

// Interpreter exit with an engine still open: engine threads would outlive the interpreter they
// log into. The hook registered here (with Python's `atexit`, once per process) closes every
// engine still open before finalization starts.
// REQUIRES: the interpreter lock is held. Returns false with a Python error set on failure.
bool register_exit_hook();

// The registry the exit hook walks. An EngineCore is tracked from a successful `open` until it is
// closed or freed; the registry holds no reference of its own.
// REQUIRES: the interpreter lock is held (it is the registry's only lock).
void track_open_engine(EngineCoreObject* core);
void untrack_engine(EngineCoreObject* core);

}  // namespace tarnel::binding::python
