#include "binding/python/engine_core.h"

#include <algorithm>
#include <vector>

#include "binding/python/query_methods.h"

namespace tarnel::binding::python {
namespace {

PyTypeObject* g_type = nullptr;  // kept for the life of the process

// Open engines, in the order they were opened. Guarded by the interpreter lock.
std::vector<EngineCoreObject*> g_open;

void engine_core_dealloc(PyObject* self) {
  untrack_engine(reinterpret_cast<EngineCoreObject*>(self));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// The method table, in the order Python lists the methods.
PyMethodDef kMethods[] = {
    {"compile_ast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_core_compile_ast)),
     METH_FASTCALL | METH_KEYWORDS, "compile_ast($self, ast_json)\n--\n\n"},
    {"compile_grouped_ast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_core_compile_grouped_ast)),
     METH_FASTCALL | METH_KEYWORDS, "compile_grouped_ast($self, ast_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_core_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_tarneldb.EngineCore",
    sizeof(EngineCoreObject),
    0,
    // Not callable from Python: instances come only from EngineCore.open.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

// Closes one engine on behalf of the exit hook, with the interpreter lock released while the
// engine's threads are joined. There is nothing to close until the engine lifecycle lands.
void close_for_exit(EngineCoreObject* core) { (void)core; }

PyObject* close_open_engines(PyObject*, PyObject*) {
  // Closing lets the interpreter lock go, and another thread may then free or close other
  // engines; taking each entry out of the registry before closing it keeps the walk valid.
  while (!g_open.empty()) {
    EngineCoreObject* core = g_open.back();
    g_open.pop_back();
    Py_INCREF(core);
    close_for_exit(core);
    Py_DECREF(core);
  }
  Py_RETURN_NONE;
}

PyMethodDef kExitHook = {"_close_open_engines", close_open_engines, METH_NOARGS, nullptr};

}  // namespace

PyTypeObject* engine_core_type() {
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
  }
  return g_type;
}

bool register_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&kExitHook, nullptr));
  if (!hook) return false;
  Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!result) return false;
  registered = true;
  return true;
}

void track_open_engine(EngineCoreObject* core) { g_open.push_back(core); }

void untrack_engine(EngineCoreObject* core) {
  g_open.erase(std::remove(g_open.begin(), g_open.end(), core), g_open.end());
}

}  // namespace tarnel::binding::python
