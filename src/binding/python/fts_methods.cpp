/*
 * Binds the EngineCore methods for full-text projections, property FTS schemas and projection
 * rebuilds. Each method binds its Python arguments with parse_args and does any checks that need
 * no engine, such as reading the property path list or the projection target. It then makes one
 * engine call through run_fts, which goes through run_on_engine and turns the JSON text result
 * into a str or raises the failure. register_paths and one_text_method hold the shared binding for
 * methods with the same shape, and fts_method_defs gathers every method, with its stored text
 * signature, into this area's slice of the class method table.
 */
#include "binding/python/fts_methods.h"

#include <optional>
#include <string>
#include <vector>

#include "binding/fts_entry.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"

namespace tarnel::binding::python {
namespace {

// Runs the engine half with the interpreter lock released under the engine lock, and returns
// its JSON text as a str or raises its failure.
template <class F>
PyObject* run_fts(PyObject* self, F&& work) {
  // run_on_engine retakes the interpreter lock and replays deferred log events before returning,
  // so raise_error and str_from below run with the lock held, as they require.
  auto result = run_on_engine(self, std::forward<F>(work));
  // Covers both an engine that could not be reached and a failure of the call itself; raise_error
  // sets the Python error and returns nullptr, which the interpreter reads as a raised exception.
  if (!result.ok()) return raise_error(result.error());
  // release passes ownership of the new str to the interpreter as the method's result.
  return str_from(result.value()).release();
}

// register_fts_property_schema and its async form: the path list is read before the engine lock.
PyObject* register_paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const Signature& sig, bool async) {
  std::string kind, paths_json;
  std::optional<std::string> separator;
  // Only kind and property_paths_json must be given; separator stays nullopt when omitted,
  // matching the stored signature's separator=None.
  if (!parse_args(sig, args, nargs, kwnames, kind, paths_json, separator)) return nullptr;
  // Parsing here, before the engine lock, refuses a malformed path list without waiting on the
  // engine, even when the engine is closed.
  auto paths = read_property_paths(paths_json);
  if (!paths.ok()) return raise_error(paths.error());
  // The lambda captures by reference, which is sound because run_fts runs it before register_paths
  // returns; it runs once, so moving the parsed list out of paths is fine.
  return run_fts(self, [&](const Engine& e) {
    return register_fts_property_schema(e, kind, std::move(paths).value(), separator, async);
  });
}

PyObject* engine_core_register_fts_property_schema(PyObject* self, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  // Function-local static, so the Signature is built on the first call and reused by every later
  // one.
  static const Signature kSig{
      "EngineCore.register_fts_property_schema()", {"kind", "property_paths_json", "separator"}, 2};
  // The two register methods differ only in the async flag passed to register_fts_property_schema,
  // plus their names in error messages.
  return register_paths(self, args, nargs, kwnames, kSig, false);
}

PyObject* engine_core_register_fts_property_schema_async(PyObject* self, PyObject* const* args,
                                                         Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.register_fts_property_schema_async()",
                              {"kind", "property_paths_json", "separator"},
                              2};
  // Same binding as the synchronous form; true selects the async variant in the engine call.
  return register_paths(self, args, nargs, kwnames, kSig, true);
}

// The methods that take one text argument and pass it to the engine half unread.
template <auto Work>
PyObject* one_text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const Signature& sig) {
  // Work is a compile-time function taking (const Engine&, const std::string&), so every one-text
  // method shares this body and differs only in the function it names.
  std::string text;
  if (!parse_args(sig, args, nargs, kwnames, text)) return nullptr;
  // The text is not inspected here, so any fault in its content is reported by the engine call,
  // under the engine lock.
  return run_fts(self, [&](const Engine& e) { return Work(e, text); });
}

PyObject* engine_core_register_fts_property_schema_with_entries(PyObject* self,
                                                                PyObject* const* args,
                                                                Py_ssize_t nargs,
                                                                PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.register_fts_property_schema_with_entries()", {"request_json"}, 1};
  // request_json reaches the engine half as raw JSON text and is parsed only there.
  return one_text_method<register_fts_property_schema_with_entries_json>(self, args, nargs, kwnames,
                                                                         kSig);
}

PyObject* engine_core_describe_fts_property_schema(PyObject* self, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.describe_fts_property_schema()", {"kind"}, 1};
  return one_text_method<describe_fts_property_schema>(self, args, nargs, kwnames, kSig);
}

PyObject* engine_core_remove_fts_property_schema(PyObject* self, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.remove_fts_property_schema()", {"kind"}, 1};
  return one_text_method<remove_fts_property_schema>(self, args, nargs, kwnames, kSig);
}

PyObject* engine_core_get_property_fts_rebuild_progress(PyObject* self, PyObject* const* args,
                                                        Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.get_property_fts_rebuild_progress()", {"kind"}, 1};
  return one_text_method<get_property_fts_rebuild_progress>(self, args, nargs, kwnames, kSig);
}

PyObject* engine_core_get_fts_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature kSig{"EngineCore.get_fts_profile()", {"kind"}, 1};
  return one_text_method<get_fts_profile_json>(self, args, nargs, kwnames, kSig);
}

PyObject* engine_core_set_fts_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature kSig{"EngineCore.set_fts_profile()", {"request_json"}, 1};
  return one_text_method<set_fts_profile_json>(self, args, nargs, kwnames, kSig);
}

// METH_NOARGS methods get a second argument that is always null, and it goes unused; the lambda
// captures nothing, as there is nothing to bind.
PyObject* engine_core_list_fts_property_schemas(PyObject* self, PyObject*) {
  return run_fts(self, [](const Engine& e) { return list_fts_property_schemas(e); });
}

PyObject* engine_core_preview_projection_impact(PyObject* self, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.preview_projection_impact()", {"kind", "facet"}, 2};
  std::string kind, facet;
  // Both kind and facet are required, so a call missing either fails in parse_args before the
  // engine is touched.
  if (!parse_args(kSig, args, nargs, kwnames, kind, facet)) return nullptr;
  return run_fts(self,
                 [&](const Engine& e) { return preview_projection_impact_json(e, kind, facet); });
}

// The target is checked before the engine lock, so a bad one is refused on a closed engine too.
PyObject* engine_core_rebuild_projections(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Signature kSig{"EngineCore.rebuild_projections()", {"target"}, 1};
  std::string text;
  if (!parse_args(kSig, args, nargs, kwnames, text)) return nullptr;
  // The same early parsing as register_paths: a bad target raises without the engine lock being
  // taken.
  auto target = read_projection_target(text);
  if (!target.ok()) return raise_error(target.error());
  // target.value() is read inside the lambda; target lives on this frame until run_fts returns.
  return run_fts(self, [&](const Engine& e) { return rebuild_projections(e, target.value()); });
}

// Takes no arguments, so there is nothing to check before the engine lock.
PyObject* engine_core_rebuild_missing_projections(PyObject* self, PyObject*) {
  return run_fts(self, [](const Engine& e) { return rebuild_missing_projections(e); });
}

// Like the other no-argument methods, all its work happens inside run_fts under the engine lock.
PyObject* engine_core_restore_vector_profiles(PyObject* self, PyObject*) {
  return run_fts(self, [](const Engine& e) { return restore_vector_profiles(e); });
}

}  // namespace

std::span<PyMethodDef> fts_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"register_fts_property_schema", fastcall(engine_core_register_fts_property_schema), kFastKw,
       "register_fts_property_schema($self, kind, property_paths_json, separator=None)\n--\n\n"},
      {"register_fts_property_schema_async",
       fastcall(engine_core_register_fts_property_schema_async), kFastKw,
       "register_fts_property_schema_async($self, kind, property_paths_json, "
       "separator=None)\n--\n\n"},
      {"register_fts_property_schema_with_entries",
       fastcall(engine_core_register_fts_property_schema_with_entries), kFastKw,
       "register_fts_property_schema_with_entries($self, request_json)\n--\n\n"
       "Register (or update) an FTS property projection schema with\n"
       "per-path modes (scalar vs recursive) and optional exclude paths.\n"
       "The `request_json` envelope is a\n"
       "[`admin_ffi::PyRegisterFtsPropertySchemaRequest`]."},
      {"describe_fts_property_schema", fastcall(engine_core_describe_fts_property_schema), kFastKw,
       "describe_fts_property_schema($self, kind)\n--\n\n"},
      {"list_fts_property_schemas", engine_core_list_fts_property_schemas, METH_NOARGS,
       "list_fts_property_schemas($self)\n--\n\n"},
      {"remove_fts_property_schema", fastcall(engine_core_remove_fts_property_schema), kFastKw,
       "remove_fts_property_schema($self, kind)\n--\n\n"},
      {"get_property_fts_rebuild_progress", fastcall(engine_core_get_property_fts_rebuild_progress),
       kFastKw, "get_property_fts_rebuild_progress($self, kind)\n--\n\n"},
      {"get_fts_profile", fastcall(engine_core_get_fts_profile), kFastKw,
       "get_fts_profile($self, kind)\n--\n\n"},
      {"set_fts_profile", fastcall(engine_core_set_fts_profile), kFastKw,
       "set_fts_profile($self, request_json)\n--\n\n"},
      {"preview_projection_impact", fastcall(engine_core_preview_projection_impact), kFastKw,
       "preview_projection_impact($self, kind, facet)\n--\n\n"},
      {"rebuild_projections", fastcall(engine_core_rebuild_projections), kFastKw,
       "rebuild_projections($self, target)\n--\n\n"},
      {"rebuild_missing_projections", engine_core_rebuild_missing_projections, METH_NOARGS,
       "rebuild_missing_projections($self)\n--\n\n"},
      {"restore_vector_profiles", engine_core_restore_vector_profiles, METH_NOARGS,
       "restore_vector_profiles($self)\n--\n\n"},
  };
  // The static array converts to a span over every entry; it stays valid for the process because
  // defs is never destroyed before exit.
  return defs;
}

}  // namespace tarnel::binding::python
