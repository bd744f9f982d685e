// The module's exception classes and the raising of a BindingError. Every failure that reaches
// Python goes through here; which class and text each failure gets is decided by the binding
// (binding_error.h), so this file only turns that choice into a Python exception.
//
// raise_error sets the Python error and returns nullptr, so a method can end with
// `return raise_error(result.error());`.
// REQUIRES: the interpreter lock is held.
#pragma once

#include "binding/python/py.h"

#include "binding/binding_error.h"

namespace tarnel::binding::python {

// The class object (borrowed) of one of the module's own classes (any kind but ValueError),
// created on first need and kept for the life of the process, so every module object and every
// later raise share it. Returns nullptr with RuntimeError "Failed to initialize new exception
// type." (chained to the cause) when it cannot be created.
PyObject* exception_class(BindingErrorKind which);

// Raises the failure's class (the interpreter's ValueError or one of the module's classes) with
// its message as the only argument. Bytes that are not UTF-8 are replaced rather than turned into
// a second error, so an odd engine text never hides the real failure.
PyObject* raise_error(const BindingError& error);

}  // namespace tarnel::binding::python
