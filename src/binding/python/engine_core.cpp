#include "binding/python/engine_core.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/python/admin_methods.h"
#include "binding/python/args.h"
#include "binding/python/exceptions.h"
#include "binding/python/fts_methods.h"
#include "binding/python/log_bridge.h"
#include "binding/python/operational_methods.h"
#include "binding/python/query_methods.h"
#include "binding/python/vector_methods.h"
#include "binding/python/write_methods.h"

namespace tarnel::binding::python {
namespace {

PyTypeObject* g_type = nullptr;  // kept for the life of the process

// Open engines, in the order they were opened. Guarded by the interpreter lock.
std::vector<EngineCoreObject*> g_open;

EngineCoreObject* as_core(PyObject* self) {
  return reinterpret_cast<EngineCoreObject*>(self);
}

// Closes the engine of `core` with the interpreter lock released: waits for running calls, then
// drops the engine (its threads are joined and the lock file released). Returns nullptr with the
// exception set on failure, else a new reference to None.
PyObject* close_engine(EngineCoreObject* core) {
  untrack_engine(core);
  std::optional<BindingError> refused;
  std::string panic;
  without_gil([&]() TARNEL_CATCHES_FORCED_UNWIND {
    try {
      auto r = core->cell->close();
      if (!r.ok()) refused = r.error();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended by the exiting interpreter
    } catch (...) {
      panic = "unknown failure";
    }
  });
  log::pass_on_held();  // what SQLite logged on this thread while the engine closed
  if (refused) return raise_error(*refused);
  if (!panic.empty()) {
    PyErr_Format(PyExc_RuntimeError, "engine shutdown failed: %s", panic.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

void engine_core_dealloc(PyObject* self) {
  EngineCoreObject* core = as_core(self);
  untrack_engine(core);
  if (core->cell != nullptr) {
    // Nothing else can reach the object any more, so the engine is taken without the lock.
    std::unique_ptr<Engine> engine = core->cell->take_for_release();
    if (engine) {
      without_gil([&]() TARNEL_CATCHES_FORCED_UNWIND {
        try {
          engine.reset();
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // The runtime logs its own shutdown failures; a destructor has nowhere to raise.
        }
      });
    }
    // A cell inherited through fork is left as it is: its lock may carry the state of parent
    // threads that this process does not have, and destroying a condition variable with
    // waiters waits for them.
    if (!core->cell->inherited()) delete core->cell;
    core->cell = nullptr;
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* engine_core_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.open()",
                              {"database_path", "provenance_mode", "vector_dimension",
                               "telemetry_level", "embedder", "auto_drain_vector"},
                              2};
  PathArg database_path;
  std::string provenance_mode;
  std::optional<uint64_t> vector_dimension;
  std::optional<std::string> telemetry_level;
  std::optional<std::string> embedder;
  bool auto_drain_vector = false;
  if (!parse_args(kSig, args, nargs, kwnames, database_path, provenance_mode, vector_dimension,
                  telemetry_level, embedder, auto_drain_vector)) {
    return nullptr;
  }
  auto options =
      open_options_from_python(std::move(database_path.text), provenance_mode, vector_dimension,
                               telemetry_level, embedder, auto_drain_vector);
  if (!options.ok()) return raise_error(options.error());

  PyTypeObject* type = engine_core_type();
  if (type == nullptr) return nullptr;
  auto opened = without_gil([&] { return Engine::open(std::move(options).value()); });
  log::pass_on_held();  // what SQLite logged on this thread while the engine opened
  if (!opened.ok()) return raise_error(opened.error());
  std::unique_ptr<Engine> engine = std::move(opened).value();

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    without_gil([&] { engine.reset(); });
    return nullptr;
  }
  as_core(self)->cell = new EngineCell(std::move(engine));
  track_open_engine(as_core(self));
  return self;
}

PyObject* engine_core_close(PyObject* self, PyObject*) {
  return close_engine(as_core(self));
}

PyObject* engine_core_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* engine_core_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature kSig{"EngineCore.__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
  PyObject* ignored[3] = {nullptr, nullptr, nullptr};
  if (!parse_args(kSig, args, nargs, kwnames, ignored[0], ignored[1], ignored[2])) return nullptr;
  Ref closed = Ref::steal(close_engine(as_core(self)));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* engine_core_telemetry_snapshot(PyObject* self, PyObject*) {
  auto snapshot = run_on_engine(self, [](const Engine& e) { return e.telemetry_snapshot(); });
  if (!snapshot.ok()) return raise_error(snapshot.error());
  const engine::TelemetrySnapshot& s = snapshot.value();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put_unsigned = [&](const char* key, uint64_t v) {
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(v));
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  auto put_signed = [&](const char* key, int64_t v) {
    Ref value = Ref::steal(PyLong_FromLongLong(v));
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  if (!put_unsigned("queries_total", s.queries_total) ||
      !put_unsigned("writes_total", s.writes_total) ||
      !put_unsigned("write_rows_total", s.write_rows_total) ||
      !put_unsigned("errors_total", s.errors_total) ||
      !put_unsigned("admin_ops_total", s.admin_ops_total) ||
      !put_signed("cache_hits", s.cache_hits) || !put_signed("cache_misses", s.cache_misses) ||
      !put_signed("cache_writes", s.cache_writes) || !put_signed("cache_spills", s.cache_spills)) {
    return nullptr;
  }
  return dict.release();
}

// The class's own methods (lifecycle and telemetry); each area adds its table in
// method_table() below.
std::span<PyMethodDef> core_method_defs() {
  static PyMethodDef defs[] = {
      {"open", fastcall(engine_core_open), kFastKw | METH_STATIC,
       "open(database_path, provenance_mode, vector_dimension=None, telemetry_level=None, "
       "embedder=None, "
       "auto_drain_vector=False)\n--\n\n"},
      {"close", engine_core_close, METH_NOARGS,
       "close($self)\n--\n\nClose the engine, flushing pending writes and releasing all "
       "resources.\n\n"
       "Idempotent \xe2\x80\x94 calling on an already-closed engine is a no-op."},
      {"telemetry_snapshot", engine_core_telemetry_snapshot, METH_NOARGS,
       "telemetry_snapshot($self)\n--\n\nRead all telemetry counters and aggregated `SQLite` cache "
       "statistics.\n\n"
       "Returns a dict with keys: `queries_total`, `writes_total`,\n`write_rows_total`, "
       "`errors_total`, "
       "`admin_ops_total`, `cache_hits`,\n`cache_misses`, `cache_writes`, `cache_spills`."},
      {"__enter__", engine_core_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
      {"__exit__", fastcall(engine_core_exit), kFastKw,
       "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
  };
  return defs;
}

// The order of the class's methods (what `vars(EngineCore)` shows); each area's table holds its
// own methods, and method_table() below joins them in this order.
constexpr std::string_view kMethodOrder[] = {
    "open",
    "close",
    "telemetry_snapshot",
    "__enter__",
    "__exit__",
    "compile_ast",
    "compile_grouped_ast",
    "explain_ast",
    "execute_ast",
    "execute_search",
    "execute_grouped_ast",
    "submit_write",
    "touch_last_accessed",
    "check_integrity",
    "check_semantics",
    "rebuild_projections",
    "rebuild_missing_projections",
    "restore_vector_profiles",
    "regenerate_vector_embeddings",
    "trace_source",
    "excise_source",
    "restore_logical_id",
    "purge_logical_id",
    "safe_export",
    "register_fts_property_schema",
    "register_fts_property_schema_with_entries",
    "register_fts_property_schema_async",
    "get_property_fts_rebuild_progress",
    "describe_fts_property_schema",
    "list_fts_property_schemas",
    "remove_fts_property_schema",
    "register_operational_collection",
    "describe_operational_collection",
    "update_operational_collection_filters",
    "update_operational_collection_validation",
    "update_operational_collection_secondary_indexes",
    "trace_operational_collection",
    "read_operational_collection",
    "rebuild_operational_current",
    "validate_operational_collection_history",
    "rebuild_operational_secondary_indexes",
    "plan_operational_retention",
    "run_operational_retention",
    "disable_operational_collection",
    "compact_operational_collection",
    "purge_operational_collection",
    "purge_provenance_events",
    "set_fts_profile",
    "get_fts_profile",
    "set_vec_profile",
    "configure_embedding",
    "get_vec_profile",
    "preview_projection_impact",
    "configure_vec_kind",
    "get_vec_index_status",
    "drain_vector_projection",
    "capabilities",
    "current_config",
    "describe_kind",
    "configure_vec_kinds",
};

// The full table, built on first use (when the type is made, never during static
// initialisation, whose order across files is unspecified): every area's methods, in
// kMethodOrder. Null when an area's tables and the order disagree (a method missing from one or
// the other), which the caller reports.
PyMethodDef* method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> areas;
    for (auto defs :
         {core_method_defs(), query_method_defs(), write_method_defs(), admin_method_defs(),
          operational_method_defs(), fts_method_defs(), vector_method_defs()})
      areas.insert(areas.end(), defs.begin(), defs.end());
    std::vector<PyMethodDef> t;
    if (areas.size() != std::size(kMethodOrder)) return t;
    for (std::string_view name : kMethodOrder) {
      auto def = std::find_if(areas.begin(), areas.end(),
                              [&](const PyMethodDef& d) { return d.ml_name == name; });
      if (def == areas.end()) return std::vector<PyMethodDef>();
      t.push_back(*def);
    }
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.empty() ? nullptr : table.data();
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_core_dealloc)},
    {Py_tp_methods, nullptr},  // set in engine_core_type()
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

PyObject* close_open_engines(PyObject*, PyObject*) {
  // Closing lets the interpreter lock go, and another thread may then free or close other
  // engines; taking each entry out of the registry before closing it keeps the walk valid.
  while (!g_open.empty()) {
    EngineCoreObject* core = g_open.back();
    g_open.pop_back();
    Py_INCREF(core);
    Ref closed = Ref::steal(close_engine(core));
    if (!closed) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(core));
    Py_DECREF(core);
  }
  stop_logging_for_exit();
  Py_RETURN_NONE;
}

PyMethodDef kExitHook = {"_close_open_engines", close_open_engines, METH_NOARGS, nullptr};

}  // namespace

PyTypeObject* engine_core_type() {
  if (g_type == nullptr) {
    PyMethodDef* methods = method_table();
    if (methods == nullptr) {
      PyErr_SetString(PyExc_SystemError, "EngineCore's method tables disagree with its order");
      return nullptr;
    }
    for (PyType_Slot& slot : kSlots) {
      if (slot.slot == Py_tp_methods) slot.pfunc = methods;
    }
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

void track_open_engine(EngineCoreObject* core) {
  g_open.push_back(core);
}

void untrack_engine(EngineCoreObject* core) {
  g_open.erase(std::remove(g_open.begin(), g_open.end(), core), g_open.end());
}

}  // namespace tarnel::binding::python
