/*
 * Turns the words Python passes to open into EngineOptions, opens the runtime behind an Engine
 * facade, forwards writes and touches to the runtime's writer, and implements the close and
 * release paths of EngineCell. open_options_from_python checks its words in a fixed order and
 * returns at the first bad one, so only one error is reported. close takes the exclusive hold, so
 * the engine is dropped only after every shared hold taken by with_engine has ended.
 */
#include "binding/engine.h"

namespace tarnel::binding {

base::Result<EngineOptions, std::string> open_options_from_python(
    std::string database_path, std::string_view provenance_mode,
    std::optional<uint64_t> vector_dimension, const std::optional<std::string>& telemetry_level,
    const std::optional<std::string>& embedder, bool auto_drain_vector) {
  EngineOptions options;
  options.database_path = std::move(database_path);

  // Checked first, so a bad provenance_mode is the one reported even when telemetry_level and
  // embedder are also bad.
  if (provenance_mode == "warn") {
    options.provenance_mode = engine::ProvenanceMode::Warn;
  } else if (provenance_mode == "require") {
    options.provenance_mode = engine::ProvenanceMode::Require;
  } else {
    return base::err("invalid provenance_mode: " + std::string(provenance_mode));
  }

  if (!telemetry_level || *telemetry_level == "counters") {
    options.telemetry_level = engine::TelemetryLevel::Counters;
  } else if (*telemetry_level == "statements") {
    options.telemetry_level = engine::TelemetryLevel::Statements;
  } else if (*telemetry_level == "profiling") {
    options.telemetry_level = engine::TelemetryLevel::Profiling;
  } else {
    return base::err("invalid telemetry_level: " + *telemetry_level +
                     " (expected counters, statements, or profiling)");
  }

  if (!embedder || *embedder == "none") {
    options.embedder = EmbedderChoice::none();
  } else if (*embedder == "builtin") {
    options.embedder = EmbedderChoice::builtin();
  } else {
    return base::err("invalid embedder: " + *embedder + " (expected none or builtin)");
  }

  options.vector_dimension = vector_dimension;
  options.auto_drain_vector = auto_drain_vector;
  return options;
}

engine::EngineResult<std::unique_ptr<Engine>> Engine::open(EngineOptions options) {
  auto runtime = engine::EngineRuntime::open(
      options.database_path, options.provenance_mode, options.vector_dimension,
      options.read_pool_size.value_or(kDefaultReadPoolSize), options.telemetry_level,
      options.embedder.query_embedder());
  if (!runtime.ok()) return base::err(std::move(runtime).error());
  // The constructor is private, so the Engine is made with new and wrapped at once.
  return std::unique_ptr<Engine>(new Engine(std::move(runtime).value(), options.auto_drain_vector));
}

engine::EngineResult<engine::WriteReceipt> Engine::submit_write(
    engine::WriteRequest request) const {
  return runtime_->writer()->submit(std::move(request));
}

engine::EngineResult<engine::LastAccessTouchReport> Engine::touch_last_accessed(
    engine::LastAccessTouchRequest request) const {
  return runtime_->writer()->touch_last_accessed(std::move(request));
}

std::string_view engine_access_message(EngineAccessError error) {
  switch (error) {
    case EngineAccessError::Poisoned:
      return "engine lock poisoned";
    case EngineAccessError::Closed:
      return "engine is closed";
  }
  // Reached only for a value outside the two enumerators, which is reported as closed.
  return "engine is closed";
}

base::Result<void, EngineAccessError> EngineCell::close() {
  base::WriteGuard guard(lock_);
  if (!guard.held()) return base::err(EngineAccessError::Poisoned);
  // Dropped while the exclusive hold is kept: a call arriving now waits, then finds no engine.
  // Should the drop throw, the guard is destroyed by that exception and poisons the lock.
  std::unique_ptr<Engine> engine = std::move(engine_);
  // The runtime shuts down here, while the exclusive hold is still kept.
  engine.reset();
  return {};
}

std::unique_ptr<Engine> EngineCell::take_for_release() {
  // No lock is taken because the caller is the last one able to reach the cell; a poisoned cell
  // keeps its engine and gives null.
  if (lock_.poisoned()) return nullptr;
  // Moving out leaves engine_ null, so the cell then reads as closed.
  return std::move(engine_);
}

}  // namespace tarnel::binding
