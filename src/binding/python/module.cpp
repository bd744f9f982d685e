// The `_tarneldb` extension module: its one entry point, the module body that installs the logging
// bridge and adds the class, the exception classes, the three functions and the version, and the
// location of the sqlite-vec library shipped with the module.
#include <dlfcn.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "binding/python/log_bridge.h"
#include "binding/python/py.h"
#include "engine/engine.h"
#include "schema/tokenizer_presets.h"

PyMODINIT_FUNC PyInit__tarneldb(void);

namespace tarnel::binding::python {
namespace {

// The build's version (pyproject.toml, read by CMakeLists.txt), as pip's metadata has it.
constexpr const char* kVersion = TARNEL_VERSION;
constexpr std::string_view kLogTarget = "tarneldb_binding::python";

// The module keeps its own copy of the tokenizer presets so that listing them needs no engine;
// the check below keeps the copy from drifting away from the table the engine resolves.
constexpr std::pair<std::string_view, std::string_view> kTokenizerPresets[] = {
    {"recall-optimized-english", "porter unicode61 remove_diacritics 2"},
    {"precision-optimized", "unicode61 remove_diacritics 2"},
    {"global-cjk", "icu"},
    {"substring-trigram", "trigram"},
    {"source-code", "unicode61 tokenchars '._-$@'"},
};

constexpr bool presets_match_engine() {
  if (std::size(kTokenizerPresets) != schema::TOKENIZER_PRESETS.size()) return false;
  for (size_t i = 0; i < schema::TOKENIZER_PRESETS.size(); ++i) {
    if (kTokenizerPresets[i].first != schema::TOKENIZER_PRESETS[i].name ||
        kTokenizerPresets[i].second != schema::TOKENIZER_PRESETS[i].tokenizer) {
      return false;
    }
  }
  return true;
}
static_assert(presets_match_engine(), "the module's tokenizer presets differ from the engine's");

PyObject* new_id(PyObject*, PyObject*) {
  return str_from(engine::new_id()).release();
}

PyObject* new_row_id(PyObject*, PyObject*) {
  return str_from(engine::new_row_id()).release();
}

// A new dict on every call, so a caller may change it freely.
PyObject* list_tokenizer_presets(PyObject*, PyObject*) {
  Ref presets = Ref::steal(PyDict_New());
  if (!presets) return nullptr;
  for (const auto& [name, tokenizer] : kTokenizerPresets) {
    Ref key = str_from(name);
    Ref value = str_from(tokenizer);
    if (!key || !value || PyDict_SetItem(presets.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return presets.release();
}

// The stored documentation is the text signature, "--", an empty line and the docstring.
PyMethodDef kFunctions[] = {
    {"new_id", new_id, METH_NOARGS, "new_id()\n--\n\n"},
    {"new_row_id", new_row_id, METH_NOARGS, "new_row_id()\n--\n\n"},
    {"list_tokenizer_presets", list_tokenizer_presets, METH_NOARGS,
     "list_tokenizer_presets()\n--\n\n"
     "Return the well-known tokenizer presets mapped to their FTS5 tokenizer\n"
     "strings. This is the single source of truth for the Python SDK \xe2\x80\x94\n"
     "`tarneldb._admin.TOKENIZER_PRESETS` is computed from this function at\n"
     "module load time."},
};

// vec0.so is installed in _tarneldb.libs/ beside the module, wherever the module itself was
// installed; the module finds its own file through the loader, since Python only knows it by its
// import name.
void locate_vec_extension() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PyInit__tarneldb), &info) == 0 || info.dli_fname == nullptr) {
    log::warn(kLogTarget,
              "cannot locate the module's own file; sqlite-vec stays at its default path",
              {{"path", engine::Engine::vec_extension_path()}});
    return;
  }
  std::filesystem::path module_file(info.dli_fname);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(module_file, ec);
  if (!ec) module_file = std::move(absolute);
  const std::string vec_path = (module_file.parent_path() / "_tarneldb.libs" / "vec0.so").string();
  engine::Engine::set_vec_extension_path(vec_path);
  log::debug(kLogTarget, "sqlite-vec extension located", {{"path", vec_path}});
}

bool add_function(PyObject* module, PyObject* module_name, PyMethodDef& def) {
  Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name));
  return function && add_export(module, def.ml_name, function.get());
}

// The module body. Every step that fails ends the body, and the import raises its error.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_tarneldb: module body given an object that is not a module");
    return -1;
  }
  // First, so that everything after it, and every engine opened later, logs into Python.
  if (!install_logging_bridge()) return -1;
  locate_vec_extension();
  if (!register_exit_hook()) return -1;

  PyTypeObject* engine_core = engine_core_type();
  if (engine_core == nullptr ||
      !add_export(module, "EngineCore", reinterpret_cast<PyObject*>(engine_core))) {
    return -1;
  }
  for (size_t i = 0; i < kModuleErrorClassCount; ++i) {
    const auto which = static_cast<BindingErrorKind>(i);
    PyObject* cls = exception_class(which);
    if (cls == nullptr || !add_export(module, std::string(error_class_name(which)).c_str(), cls))
      return -1;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : kFunctions) {
    if (!add_function(module, module_name.get(), def)) return -1;
  }
  Ref version = Ref::steal(PyUnicode_FromString(kVersion));
  if (!version || !add_export(module, "__version__", version.get())) return -1;
  return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_tarneldb",
    "",       // the module's __doc__ is the empty text
    0,        // no per-module state: everything the module keeps is process-wide
    nullptr,  // functions are added by the body, so that each lands in __all__ in order
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnel::binding::python

PyMODINIT_FUNC PyInit__tarneldb(void) {
  return PyModuleDef_Init(&tarnel::binding::python::kModuleDef);
}
