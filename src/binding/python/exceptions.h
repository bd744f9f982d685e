// The module's exception classes and the helpers that raise them. Every failure that reaches Python
// goes through here, so the choice of class and text for each engine error lives in one place.
//
// All raise_* functions set the Python error and return nullptr, so a method can end with
// `return raise_engine_error(result.error());`.
// REQUIRES: the interpreter lock is held.
#pragma once

#include "binding/python/py.h"

#include <cstdint>
#include <string_view>

#include "binding/admin_entry.h"
#include "binding/boundary.h"
#include "engine/engine.h"
#include "query/ast.h"

namespace tarnel::binding::python {

// The module's own exception classes, in the order the module adds them. `Tarnel` derives from
// Exception, every other one directly from `Tarnel`.
enum class Exc : uint8_t {
  Tarnel,
  Sqlite,
  Schema,
  InvalidWrite,
  CapabilityMissing,
  WriterRejected,
  WriterTimedOut,
  Bridge,
  DatabaseLocked,
  Io,
  Compile,
};
inline constexpr size_t kExceptionCount = 11;

// The class's bare name, e.g. "BridgeError".
const char* exception_name(Exc which);

// The class object (borrowed), created on first need and kept for the life of the process, so
// every module object and every later raise share it. Returns nullptr with RuntimeError
// "Failed to initialize new exception type." (chained to the cause) when it cannot be created.
PyObject* exception_class(Exc which);

// Raises `which` with `message` as its only argument. Bytes that are not UTF-8 are replaced
// rather than turned into a second error, so an odd engine text never hides the real failure.
PyObject* raise(Exc which, std::string_view message);

// Raises the interpreter's ValueError with `message` (malformed or oversized arguments).
PyObject* raise_value_error(std::string_view message);

// Raises the exception an engine error maps to: Sqlite, Schema and Io errors raise the class of
// that name with the inner error's own text; the text kinds up to DatabaseLocked raise their class
// with the bare payload; InvalidConfig and the four embedding/vector kinds raise TarnelError.
PyObject* raise_engine_error(const engine::EngineError& error);

// Raises the class a boundary failure names (ValueError or BridgeError) with its message.
PyObject* raise_boundary(const BoundaryError& error);
// Raises the exception of an administration entry point's failure: ValueError for a parse
// failure, the engine error's mapping, BridgeError for a serialize failure.
PyObject* raise_admin_ffi_error(const AdminFfiError& error);

// Raises CompileError with the compile error's display text.
PyObject* raise_compile_error(const query::CompileError& error);

}  // namespace tarnel::binding::python
