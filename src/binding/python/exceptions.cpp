#include "binding/python/exceptions.h"

#include <string>

namespace tarnel::binding::python {
namespace {

// Process-wide: the classes outlive every module object and are never freed, so an exception
// raised late (from a closing engine) always finds a live class.
PyObject* g_classes[kModuleErrorClassCount] = {};

}  // namespace

PyObject* exception_class(BindingErrorKind which) {
  const size_t index = static_cast<size_t>(which);
  if (g_classes[index] != nullptr) return g_classes[index];

  PyObject* base = PyExc_Exception;
  if (which != BindingErrorKind::TarnelError) {
    base = exception_class(BindingErrorKind::TarnelError);
    if (base == nullptr) return nullptr;
  }
  const std::string qualified = "_tarneldb." + std::string(error_class_name(which));
  PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (cls == nullptr) {
    _PyErr_FormatFromCause(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  g_classes[index] = cls;
  return cls;
}

PyObject* raise_error(const BindingError& error) {
  PyObject* cls =
      error.kind == BindingErrorKind::ValueError ? PyExc_ValueError : exception_class(error.kind);
  if (cls == nullptr) return nullptr;
  Ref text = str_from_lossy(error.message);
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

}  // namespace tarnel::binding::python
