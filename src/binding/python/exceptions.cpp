#include "binding/python/exceptions.h"

#include <string>

namespace tarnel::binding::python {
namespace {

constexpr const char* kNames[kExceptionCount] = {
    "TarnelError",
    "SqliteError",
    "SchemaError",
    "InvalidWriteError",
    "CapabilityMissingError",
    "WriterRejectedError",
    "WriterTimedOutError",
    "BridgeError",
    "DatabaseLockedError",
    "IoError",
    "CompileError",
};

// Process-wide: the classes outlive every module object and are never freed, so an exception
// raised late (from a closing engine) always finds a live class.
PyObject* g_classes[kExceptionCount] = {};

// The texts of these two kinds tell a Python caller what to do in Python terms, which is why
// they differ from the engine's own display texts.
constexpr const char* kEmbedderNotConfigured =
    "embedder not configured: open the Engine with a non-None EmbedderChoice to regenerate vector "
    "embeddings";

std::string embedding_change_text(uint64_t enabled_kinds) {
  return "changing the database-wide embedding identity would invalidate " +
         std::to_string(enabled_kinds) +
         " enabled vector index kinds; re-invoke with acknowledge_rebuild_impact=True";
}

}  // namespace

const char* exception_name(Exc which) {
  return kNames[static_cast<size_t>(which)];
}

PyObject* exception_class(Exc which) {
  const size_t index = static_cast<size_t>(which);
  if (g_classes[index] != nullptr) return g_classes[index];

  PyObject* base = PyExc_Exception;
  if (which != Exc::Tarnel) {
    base = exception_class(Exc::Tarnel);
    if (base == nullptr) return nullptr;
  }
  const std::string qualified = std::string("_tarneldb.") + kNames[index];
  PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (cls == nullptr) {
    _PyErr_FormatFromCause(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  g_classes[index] = cls;
  return cls;
}

PyObject* raise(Exc which, std::string_view message) {
  PyObject* cls = exception_class(which);
  if (cls == nullptr) return nullptr;
  Ref text = str_from_lossy(message);
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

PyObject* raise_value_error(std::string_view message) {
  Ref text = str_from_lossy(message);
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

PyObject* raise_engine_error(const engine::EngineError& error) {
  using Kind = engine::EngineErrorKind;
  switch (error.kind()) {
    case Kind::Sqlite:
      return raise(Exc::Sqlite, error.detail());
    case Kind::Schema:
      return raise(Exc::Schema, error.detail());
    case Kind::Io:
      return raise(Exc::Io, error.detail());
    case Kind::WriterRejected:
      return raise(Exc::WriterRejected, error.detail());
    case Kind::WriterTimedOut:
      return raise(Exc::WriterTimedOut, error.detail());
    case Kind::InvalidWrite:
      return raise(Exc::InvalidWrite, error.detail());
    case Kind::Bridge:
      return raise(Exc::Bridge, error.detail());
    case Kind::CapabilityMissing:
      return raise(Exc::CapabilityMissing, error.detail());
    case Kind::DatabaseLocked:
      return raise(Exc::DatabaseLocked, error.detail());
    case Kind::InvalidConfig:
      return raise(Exc::Tarnel, error.detail());
    case Kind::EmbedderNotConfigured:
      return raise(Exc::Tarnel, kEmbedderNotConfigured);
    case Kind::EmbeddingChangeRequiresAck:
      return raise(Exc::Tarnel, embedding_change_text(error.count()));
    case Kind::KindNotVectorIndexed:
    case Kind::DimensionMismatch:
      return raise(Exc::Tarnel, error.message());
  }
  return raise(Exc::Tarnel, error.message());
}

PyObject* raise_admin_ffi_error(const AdminFfiError& error) {
  switch (error.kind) {
    case AdminFfiError::Kind::Parse:
      return raise_value_error(error.message);
    case AdminFfiError::Kind::Engine:
      return raise_engine_error(*error.engine);
    case AdminFfiError::Kind::Serialize:
      return raise(Exc::Bridge, error.message);
  }
  return raise(Exc::Bridge, error.message);
}

PyObject* raise_compile_error(const query::CompileError& error) {
  return raise(Exc::Compile, error.message());
}

PyObject* raise_boundary(const BoundaryError& error) {
  return error.kind == BoundaryErrorKind::ValueError ? raise_value_error(error.message)
                                                     : raise(Exc::Bridge, error.message);
}

}  // namespace tarnel::binding::python
