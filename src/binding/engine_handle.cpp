#include "binding/engine_handle.h"

namespace tarnel::binding {

base::Result<EngineOptions, std::string> open_options_from_python(
    std::string database_path, std::string_view provenance_mode,
    std::optional<uint64_t> vector_dimension, const std::optional<std::string>& telemetry_level,
    const std::optional<std::string>& embedder, bool auto_drain_vector) {
  EngineOptions options;
  options.database_path = std::move(database_path);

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

std::string_view engine_access_message(EngineAccessError error) {
  switch (error) {
    case EngineAccessError::Poisoned:
      return "engine lock poisoned";
    case EngineAccessError::Closed:
      return "engine is closed";
    case EngineAccessError::Inherited:
      return "engine was opened by the parent of this forked process and cannot be used here; "
             "open a new engine in this process";
    case EngineAccessError::EngineThread:
      return "engine methods cannot be called on the engine's own threads (from a log handler, "
             "for example)";
    case EngineAccessError::CloseInsideCall:
      return "close() cannot run inside another call on the same engine on this thread (from a "
             "log handler, for example)";
  }
  return "engine is closed";
}

namespace {
// The calls the current thread is inside, innermost first (one entry per engine call in flight
// on this thread; nested only when a log handler calls back).
thread_local const void* t_innermost_hold = nullptr;
}  // namespace

EngineCell::HoldMark::HoldMark(const EngineCell* held)
    : cell(held), outer(static_cast<const HoldMark*>(t_innermost_hold)) {
  t_innermost_hold = this;
}

EngineCell::HoldMark::~HoldMark() {
  t_innermost_hold = outer;
}

bool EngineCell::held_by_this_thread() const {
  for (auto* m = static_cast<const HoldMark*>(t_innermost_hold); m != nullptr; m = m->outer)
    if (m->cell == this) return true;
  return false;
}

base::Result<void, EngineAccessError> EngineCell::close() {
  if (inherited()) {
    (void)engine_.release();  // forgotten: the parent still owns what it points to
    return {};
  }
  if (base::on_background_thread()) return base::err(EngineAccessError::EngineThread);
  if (held_by_this_thread()) return base::err(EngineAccessError::CloseInsideCall);
  base::WriteGuard guard(lock_);
  if (!guard.held()) return base::err(EngineAccessError::Poisoned);
  // Dropped while the exclusive hold is kept: a call arriving now waits, then finds no engine.
  // Should the drop throw, the guard is destroyed by that exception and poisons the lock.
  std::unique_ptr<Engine> engine = std::move(engine_);
  engine.reset();
  return {};
}

std::unique_ptr<Engine> EngineCell::take_for_release() {
  if (inherited()) {
    (void)engine_.release();
    return nullptr;
  }
  if (lock_.poisoned()) return nullptr;
  return std::move(engine_);
}

}  // namespace tarnel::binding
