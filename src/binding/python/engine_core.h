// The module's one class, `EngineCore`. Instances come only from its static `open` (the class
// itself cannot be called), and each owns at most one open engine behind the engine lock.
//
// Adding a method: write it as a METH_FASTCALL | METH_KEYWORDS function (METH_NOARGS for a method
// without parameters), bind its arguments with parse_args (args.h), do the argument checks that
// need no engine, then run the engine work through run_on_engine below: it releases the
// interpreter lock before it takes the engine lock, because engine threads need the interpreter
// lock to log while close() waits for them. Back with the interpreter lock, raise a failure with
// raise_error (exceptions.h) and turn the result into a str. Finally add the PyMethodDef, with its
// stored text signature ("name($self, ...)\n--\n\n"), to its area's table (query_methods.cpp,
// admin_methods.cpp, ...), which engine_core.cpp joins into the class's method table.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "binding/engine_handle.h"
#include "binding/python/py.h"

namespace tarnel::binding::python {

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a PyMethodDef holds.
template <typename F>
PyCFunction fastcall(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

struct EngineCoreObject {
  PyObject_HEAD
      // The engine lock over the optional engine; made by `open`, freed with the object. Never null
      // for an object that `open` returned.
      EngineCell* cell;
};

// The type object "_tarneldb.EngineCore", created on first call and kept for the life of the
// process. Returns nullptr with a Python error set when it cannot be created.
PyTypeObject* engine_core_type();

// Runs `work(const Engine&)` with the interpreter lock released, under a shared hold of the
// engine lock. Returns work's result as a BindingResult (EngineCell::with_engine), or why the
// engine could not be reached.
// The events that engine threads logged on the call's behalf (the writer's "write committed")
// come back with their answers; they, and this thread's own events from then on, are handed to
// `logging` once the interpreter lock is back, before the call returns. So the writer never waits
// for the interpreter lock while callers wait for the writer, and the caller takes it only once.
// REQUIRES: the interpreter lock is held; `self` is an EngineCore.
template <typename F>
auto run_on_engine(PyObject* self, F&& work) {
  EngineCell* cell = reinterpret_cast<EngineCoreObject*>(self)->cell;
  log::KeptEvents deferred;
  auto result = [&] {
    log::ReplayDeferral deferral(deferred);
    auto r = without_gil([&] { return cell->with_engine(std::forward<F>(work)); });
    log::pass_on_held();  // what SQLite logged on this thread, held until it returned
    return r;
  }();
  log::replay(std::move(deferred));  // the sink takes the interpreter lock again: re-entrant
  return result;
}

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
