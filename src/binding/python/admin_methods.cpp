/*
 * Defines the administration methods of EngineCore and their entries in its method table. Each
 * fastcall method declares a static Signature, binds and converts its arguments with parse_args,
 * and returns null at once if that raises. It then hands a lambda to run_admin, which runs it on
 * the engine and encodes the report unchanged through as_is. The introspection methods instead
 * call entry points that already return JSON text, so finish_entry only raises the failure or
 * builds the str. Methods without parameters are declared METH_NOARGS and skip argument parsing.
 */
#include "binding/python/admin_methods.h"

#include <string>
#include <utility>

#include "binding/boundary.h"
#include "binding/introspection_entry.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"

namespace tarnel::binding::python {
namespace {

PyObject* engine_core_trace_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  // One required parameter, given by position or as source_ref=. An extra or unknown argument
  // raises TypeError before the engine is touched.
  static const Signature kSig{"EngineCore.trace_source()", {"source_ref"}, 1};
  std::string source_ref;
  if (!parse_args(kSig, args, nargs, kwnames, source_ref)) return nullptr;
  // The lambda takes source_ref by reference. run_admin calls it before this frame returns, while
  // the interpreter lock is released.
  return run_admin(self, [&](const Engine& a) { return a.trace_source(source_ref); }, as_is);
}

PyObject* engine_core_excise_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const Signature kSig{"EngineCore.excise_source()", {"source_ref"}, 1};
  std::string source_ref;
  if (!parse_args(kSig, args, nargs, kwnames, source_ref)) return nullptr;
  return run_admin(self, [&](const Engine& a) { return a.excise_source(source_ref); }, as_is);
}

PyObject* engine_core_purge_logical_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static const Signature kSig{"EngineCore.purge_logical_id()", {"logical_id"}, 1};
  std::string logical_id;
  if (!parse_args(kSig, args, nargs, kwnames, logical_id)) return nullptr;
  return run_admin(self, [&](const Engine& a) { return a.purge_logical_id(logical_id); }, as_is);
}

PyObject* engine_core_restore_logical_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static const Signature kSig{"EngineCore.restore_logical_id()", {"logical_id"}, 1};
  std::string logical_id;
  if (!parse_args(kSig, args, nargs, kwnames, logical_id)) return nullptr;
  return run_admin(self, [&](const Engine& a) { return a.restore_logical_id(logical_id); }, as_is);
}

// The options are checked and read before the engine is reached, so malformed options fail the
// same on a closed engine.
PyObject* engine_core_purge_provenance_events(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.purge_provenance_events()", {"before_timestamp", "options_json"}, 2};
  // Both parameters are required, so these initial values are overwritten whenever parsing
  // succeeds. A bool given for before_timestamp is refused as an int.
  int64_t before_timestamp = 0;
  std::string options_json;
  if (!parse_args(kSig, args, nargs, kwnames, before_timestamp, options_json)) return nullptr;
  auto options = read_json_argument<engine::ProvenancePurgeOptions>(
      options_json, kProvenancePurgeOptionsLimit, kInvalidOptionsJson);
  // A decoding failure is raised here with the interpreter lock still held, and the engine is
  // never called.
  if (!options.ok()) return raise_error(options.error());
  return run_admin(
      self,
      [&](const Engine& a) { return a.purge_provenance_events(before_timestamp, options.value()); },
      as_is);
}

// METH_NOARGS: the interpreter passes null as the second argument, which is ignored.
PyObject* engine_core_check_integrity(PyObject* self, PyObject*) {
  return run_admin(self, [](const Engine& a) { return a.check_integrity(); }, as_is);
}

PyObject* engine_core_check_semantics(PyObject* self, PyObject*) {
  return run_admin(self, [](const Engine& a) { return a.check_semantics(); }, as_is);
}

PyObject* engine_core_safe_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.safe_export()", {"destination_path", "force_checkpoint"}, 2};
  // PathArg rejects a destination with an embedded NUL with ValueError, and force_checkpoint
  // accepts only a real bool, not 0 or 1.
  PathArg destination_path;
  bool force_checkpoint = false;
  if (!parse_args(kSig, args, nargs, kwnames, destination_path, force_checkpoint)) return nullptr;
  return run_admin(
      self, [&](const Engine& a) { return a.safe_export(destination_path.text, force_checkpoint); },
      as_is);
}

// The introspection reports are written as JSON by their entry points, still without the
// interpreter lock.
PyObject* finish_entry(const BindingResult<std::string>& text) {
  if (!text.ok()) return raise_error(text.error());
  // The owned str is released so that the caller receives the new reference.
  return str_from(text.value()).release();
}

template <class Entry>
PyObject* run_entry(PyObject* self, Entry&& entry) {
  // Unlike run_admin, there is no encode_json step here, because the entry has already written the
  // JSON and reports its own serialize failure as a BindingError.
  return finish_entry(run_on_engine(self, std::forward<Entry>(entry)));
}

// Needs neither the engine nor its lock: the build's facts are the same on a closed engine.
PyObject* engine_core_capabilities(PyObject*, PyObject*) {
  return finish_entry(capabilities_json());
}

PyObject* engine_core_current_config(PyObject* self, PyObject*) {
  return run_entry(self, [](const Engine& e) { return current_config_json(e); });
}

PyObject* engine_core_describe_kind(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const Signature kSig{"EngineCore.describe_kind()", {"kind"}, 1};
  std::string kind;
  if (!parse_args(kSig, args, nargs, kwnames, kind)) return nullptr;
  // kind is copied into a std::string at parse time, so the string_view passed to
  // describe_kind_json stays valid for the call.
  return run_entry(self, [&](const Engine& e) { return describe_kind_json(e, kind); });
}

}  // namespace

// method_table looks these entries up by ml_name, so each name here has to appear in kMethodOrder;
// otherwise the type is not created.
std::span<PyMethodDef> admin_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"trace_source", fastcall(engine_core_trace_source), kFastKw,
       "trace_source($self, source_ref)\n--\n\n"},
      {"excise_source", fastcall(engine_core_excise_source), kFastKw,
       "excise_source($self, source_ref)\n--\n\n"},
      {"purge_logical_id", fastcall(engine_core_purge_logical_id), kFastKw,
       "purge_logical_id($self, logical_id)\n--\n\n"},
      {"restore_logical_id", fastcall(engine_core_restore_logical_id), kFastKw,
       "restore_logical_id($self, logical_id)\n--\n\n"},
      {"purge_provenance_events", fastcall(engine_core_purge_provenance_events), kFastKw,
       "purge_provenance_events($self, before_timestamp, options_json)\n--\n\n"},
      {"check_integrity", engine_core_check_integrity, METH_NOARGS,
       "check_integrity($self)\n--\n\n"},
      {"check_semantics", engine_core_check_semantics, METH_NOARGS,
       "check_semantics($self)\n--\n\n"},
      {"safe_export", fastcall(engine_core_safe_export), kFastKw,
       "safe_export($self, destination_path, force_checkpoint)\n--\n\n"},
      {"capabilities", engine_core_capabilities, METH_NOARGS, "capabilities($self)\n--\n\n"},
      {"current_config", engine_core_current_config, METH_NOARGS, "current_config($self)\n--\n\n"},
      {"describe_kind", fastcall(engine_core_describe_kind), kFastKw,
       "describe_kind($self, kind)\n--\n\n"},
  };
  return defs;
}

}  // namespace tarnel::binding::python
