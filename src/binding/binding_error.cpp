#include "binding/binding_error.h"

#include "engine/engine.h"
#include "query/ast.h"

namespace tarnel::binding {
namespace {

// The texts of these kinds tell a Python caller what to do in Python terms, which is why
// they differ from the engine's own display texts.
constexpr const char* kEmbedderNotConfigured =
    "embedder not configured: open the Engine with a non-None EmbedderChoice to regenerate vector "
    "embeddings";

std::string embedding_change_text(uint64_t enabled_kinds) {
  return "changing the database-wide embedding identity would invalidate " +
         std::to_string(enabled_kinds) +
         " enabled vector index kinds; re-invoke with acknowledge_rebuild_impact=True";
}

// A vector search reads the vector table of its one root kind. The engine's text names the call
// that indexes a kind in the engine's own terms; a Python caller indexes it with a JSON request.
// An empty root kind names no kind at all, so advice to index a kind called "" would mislead.
std::string not_vector_indexed_text(const std::string& kind) {
  if (kind.empty()) {
    return "a vector search needs a root_kind: semantic_search and raw_vector_search read the "
           "vector table of that one kind, and root_kind \"\" names none; search each "
           "vector-indexed kind with its own call";
  }
  const std::string q = engine::quoted_escaped(kind);
  return "kind " + q +
         " is not vector-indexed; call configure_vec_kind(json.dumps({\"kind\": " + q +
         ", \"source\": \"chunks\"})) before running semantic_search/raw_vector_search";
}

BindingError raised_as(BindingErrorKind kind, const engine::EngineError& error) {
  return {kind, error.detail()};
}

BindingError from_engine(const engine::EngineError& error) {
  using Kind = engine::EngineErrorKind;
  using K = BindingErrorKind;
  switch (error.kind()) {
    case Kind::Sqlite:
      return raised_as(K::SqliteError, error);
    case Kind::Schema:
      return raised_as(K::SchemaError, error);
    case Kind::Io:
      return raised_as(K::IoError, error);
    case Kind::WriterRejected:
      return raised_as(K::WriterRejectedError, error);
    case Kind::WriterTimedOut:
      return raised_as(K::WriterTimedOutError, error);
    case Kind::InvalidWrite:
      return raised_as(K::InvalidWriteError, error);
    case Kind::Bridge:
      return raised_as(K::BridgeError, error);
    case Kind::CapabilityMissing:
      return raised_as(K::CapabilityMissingError, error);
    case Kind::DatabaseLocked:
      return raised_as(K::DatabaseLockedError, error);
    case Kind::InvalidConfig:
      return raised_as(K::TarnelError, error);
    case Kind::EmbedderNotConfigured:
      return {K::TarnelError, kEmbedderNotConfigured};
    case Kind::EmbeddingChangeRequiresAck:
      return {K::TarnelError, embedding_change_text(error.count())};
    case Kind::KindNotVectorIndexed:
      return {K::TarnelError, not_vector_indexed_text(*error.text())};
    case Kind::DimensionMismatch:
      return {K::TarnelError, error.message()};
  }
  return {K::TarnelError, error.message()};
}

}  // namespace

std::string_view error_class_name(BindingErrorKind kind) {
  using K = BindingErrorKind;
  switch (kind) {
    case K::TarnelError:
      return "TarnelError";
    case K::SqliteError:
      return "SqliteError";
    case K::SchemaError:
      return "SchemaError";
    case K::InvalidWriteError:
      return "InvalidWriteError";
    case K::CapabilityMissingError:
      return "CapabilityMissingError";
    case K::WriterRejectedError:
      return "WriterRejectedError";
    case K::WriterTimedOutError:
      return "WriterTimedOutError";
    case K::BridgeError:
      return "BridgeError";
    case K::DatabaseLockedError:
      return "DatabaseLockedError";
    case K::IoError:
      return "IoError";
    case K::CompileError:
      return "CompileError";
    case K::ValueError:
      return "ValueError";
  }
  return "TarnelError";
}

BindingError::BindingError(const engine::EngineError& error) : BindingError(from_engine(error)) {}

BindingError compile_failure(const query::CompileError& error) {
  return {BindingErrorKind::CompileError, error.message()};
}

}  // namespace tarnel::binding
