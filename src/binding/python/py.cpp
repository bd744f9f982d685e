/*
 * Sets module attributes and keeps the module's __all__ list in step with them.
 */
#include "binding/python/py.h"

namespace tarnel::binding::python {

bool add_export(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Errors other than a missing attribute are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  // The attribute is set before its name is appended, so a failed append leaves the export set but
  // missing from __all__.
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  Ref py_name = Ref::steal(PyUnicode_FromString(name));
  return py_name && PyList_Append(all.get(), py_name.get()) == 0;
}

}  // namespace tarnel::binding::python
