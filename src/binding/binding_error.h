// The binding's one failure: the Python exception class a call raises and the text it raises it
// with. Every entry point, every argument check and the engine lock return it, and the module
// only raises it (python/exceptions.h). Engine and compile errors become one here, so the class
// and the text of every failure a Python caller can see are decided in plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnel::engine {
class EngineError;
}
namespace tarnel::query {
struct CompileError;
}

namespace tarnel::binding {

// The class to raise: the module's own classes first, in the order the module adds them
// (TarnelError derives from Exception, every other one from TarnelError), then the interpreter's
// ValueError.
enum class BindingErrorKind : uint8_t {
  TarnelError,
  SqliteError,
  SchemaError,
  InvalidWriteError,
  CapabilityMissingError,
  WriterRejectedError,
  WriterTimedOutError,
  BridgeError,
  DatabaseLockedError,
  IoError,
  CompileError,
  ValueError,
};
inline constexpr size_t kModuleErrorClassCount = 11;

// The class's bare name, e.g. "BridgeError" or "ValueError".
std::string_view error_class_name(BindingErrorKind kind);

struct BindingError {
  BindingErrorKind kind = BindingErrorKind::ValueError;
  std::string message;

  BindingError(BindingErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  // An engine error as Python sees it: Sqlite, Schema and Io errors raise the class of that name
  // with the inner error's own text; the text kinds up to DatabaseLocked raise their class with
  // the bare payload; InvalidConfig and the four embedding/vector kinds raise TarnelError.
  // Implicit, so that TARNEL_TRY passes an engine failure on as it is.
  BindingError(const engine::EngineError& error);

  bool operator==(const BindingError&) const = default;
};

template <class T>
using BindingResult = base::Result<T, BindingError>;

// CompileError with the compile error's display text.
BindingError compile_failure(const query::CompileError& error);

}  // namespace tarnel::binding
