/*
 * Builds the vector EngineCore methods for Python and their method table. Seven of them come from
 * one macro. Each binds a single text argument and hands it, inside run_on_engine, to its matching
 * `<name>_json` entry point, then returns that entry point's JSON text as a str or raises its
 * failure. regenerate_vector_embeddings differs: it reads its configuration before taking the
 * engine, runs the regeneration and encodes the report itself. vector_method_defs gathers all
 * eight methods into one static table whose docstrings carry their text signatures.
 */
#include "binding/python/vector_methods.h"

#include <string>

#include "binding/boundary.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "binding/vector_entry.h"

namespace tarnel::binding::python {
namespace {

using EntryPoint = BindingResult<std::string> (*)(const Engine&, std::string_view);

// The entry-point methods: bind the one text argument, then read, check and call inside the
// engine work (so a closed engine is reported before a malformed request).
PyObject* call_entry(const Signature& sig, EntryPoint entry, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  // `text` is captured by reference below; it lives until call_entry returns, which is after
  // run_on_engine has handed back the outcome.
  std::string text;
  if (!parse_args(sig, args, nargs, kwnames, text)) return nullptr;
  auto outcome = run_on_engine(self, [&](const Engine& e) { return entry(e, text); });
  // A malformed request and an engine-side failure both arrive as the error of `outcome` and are
  // raised as their mapped Python exception.
  if (!outcome.ok()) return raise_error(outcome.error());
  return str_from(outcome.value()).release();
}

// Each use defines engine_core_<name> with a one-parameter Signature and binds it to the free
// function <name>_json, so that function must exist with the EntryPoint type. For example,
// TARNEL_ENTRY_METHOD(get_vec_profile, "kind") defines engine_core_get_vec_profile, whose
// signature text is "EngineCore.get_vec_profile()", and which calls get_vec_profile_json.
#define TARNEL_ENTRY_METHOD(name, param)                                                \
  PyObject* engine_core_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                               PyObject* kwnames) {                                     \
    static const Signature kSig{"EngineCore." #name "()", {param}, 1};                  \
    return call_entry(kSig, &name##_json, self, args, nargs, kwnames);                  \
  }

// The parameter name only shapes the Python signature and its argument errors; all seven methods
// pass the text unchanged to their entry point.
TARNEL_ENTRY_METHOD(get_vec_profile, "kind")
TARNEL_ENTRY_METHOD(set_vec_profile, "request_json")
TARNEL_ENTRY_METHOD(configure_embedding, "request_json")
TARNEL_ENTRY_METHOD(configure_vec_kind, "request_json")
TARNEL_ENTRY_METHOD(configure_vec_kinds, "request_json")
TARNEL_ENTRY_METHOD(get_vec_index_status, "kind")
TARNEL_ENTRY_METHOD(drain_vector_projection, "request_json")

#undef TARNEL_ENTRY_METHOD

// The configuration is checked and read before the engine lock, so an oversized or malformed one
// is refused even on a closed engine.
PyObject* engine_core_regenerate_vector_embeddings(PyObject* self, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.regenerate_vector_embeddings()", {"config_json"}, 1};
  std::string config_json;
  if (!parse_args(kSig, args, nargs, kwnames, config_json)) return nullptr;
  auto config = read_json_argument<engine::VectorRegenerationConfig>(
      config_json, kVectorRegenerationConfigLimit, kInvalidVectorRegenerationConfigJson);
  if (!config.ok()) return raise_error(config.error());
  // The checked config is captured by reference into the engine work, which returns either a
  // report or the engine's failure.
  auto report = run_on_engine(
      self, [&](const Engine& e) { return e.regenerate_vector_embeddings(config.value()); });
  if (!report.ok()) return raise_error(report.error());
  // Encoding the report can fail on its own; that failure is raised like the others instead of
  // returning a partial str.
  auto text = encode_json(report.value());
  if (!text.ok()) return raise_error(text.error());
  return str_from(text.value()).release();
}

}  // namespace

// Eight entries, one per method defined above, each with kFastKw; a docstring head of the form
// `name($self, arg)\n--\n\n` is what Python reads as the method's text signature.
std::span<PyMethodDef> vector_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"get_vec_profile", fastcall(engine_core_get_vec_profile), kFastKw,
       "get_vec_profile($self, kind)\n--\n\n"},
      {"set_vec_profile", fastcall(engine_core_set_vec_profile), kFastKw,
       "set_vec_profile($self, request_json)\n--\n\n"},
      {"configure_embedding", fastcall(engine_core_configure_embedding), kFastKw,
       "configure_embedding($self, request_json)\n--\n\n"},
      {"configure_vec_kind", fastcall(engine_core_configure_vec_kind), kFastKw,
       "configure_vec_kind($self, request_json)\n--\n\n"},
      {"configure_vec_kinds", fastcall(engine_core_configure_vec_kinds), kFastKw,
       "configure_vec_kinds($self, request_json)\n--\n\n"},
      {"get_vec_index_status", fastcall(engine_core_get_vec_index_status), kFastKw,
       "get_vec_index_status($self, kind)\n--\n\n"},
      {"drain_vector_projection", fastcall(engine_core_drain_vector_projection), kFastKw,
       "drain_vector_projection($self, request_json)\n--\n\n"},
      {"regenerate_vector_embeddings", fastcall(engine_core_regenerate_vector_embeddings), kFastKw,
       "regenerate_vector_embeddings($self, config_json)\n--\n\n"},
  };
  // The span views the function-local static array, so it stays valid after return and every call
  // sees the same table.
  return defs;
}

}  // namespace tarnel::binding::python
