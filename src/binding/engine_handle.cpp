/*
 * Implements the refusals, close and release of the engine lock, and reads Python's open words
 * into options whose failures are ValueError BindingErrors. A thread_local chain of HoldMark
 * objects records which cells the current thread is inside, so held_by_this_thread can detect a
 * nested call such as a log handler calling back. close refuses inherited cells, engine threads
 * and nested calls before it takes the exclusive hold, because in each of those cases waiting for
 * the lock could last for ever.
 */
#include "binding/engine_handle.h"

namespace tarnel::binding {

namespace {
BindingError invalid_option(std::string message) {
  return {BindingErrorKind::ValueError, std::move(message)};
}
}  // namespace

BindingResult<EngineOptions> open_options_from_python(
    std::string database_path, std::string_view provenance_mode,
    std::optional<uint64_t> vector_dimension, const std::optional<std::string>& telemetry_level,
    const std::optional<std::string>& embedder, bool auto_drain_vector) {
  EngineOptions options;
  options.database_path = std::move(database_path);

  // Checked first, so a bad provenance_mode is the one reported even when the later words are also
  // bad.
  if (provenance_mode == "warn") {
    options.provenance_mode = engine::ProvenanceMode::Warn;
  } else if (provenance_mode == "require") {
    options.provenance_mode = engine::ProvenanceMode::Require;
  } else {
    return base::err(invalid_option("invalid provenance_mode: " + std::string(provenance_mode)));
  }

  if (!telemetry_level || *telemetry_level == "counters") {
    options.telemetry_level = engine::TelemetryLevel::Counters;
  } else if (*telemetry_level == "statements") {
    options.telemetry_level = engine::TelemetryLevel::Statements;
  } else if (*telemetry_level == "profiling") {
    options.telemetry_level = engine::TelemetryLevel::Profiling;
  } else {
    return base::err(invalid_option("invalid telemetry_level: " + *telemetry_level +
                                    " (expected counters, statements, or profiling)"));
  }

  if (!embedder || *embedder == "none") {
    options.embedder = EmbedderChoice::none();
  } else if (*embedder == "builtin") {
    options.embedder = EmbedderChoice::builtin();
  } else {
    return base::err(
        invalid_option("invalid embedder: " + *embedder + " (expected none or builtin)"));
  }

  options.vector_dimension = vector_dimension;
  options.auto_drain_vector = auto_drain_vector;
  return options;
}

namespace {

std::string_view engine_access_message(EngineAccess refused) {
  switch (refused) {
    case EngineAccess::Poisoned:
      return "engine lock poisoned";
    case EngineAccess::Closed:
      return "engine is closed";
    case EngineAccess::Inherited:
      return "engine was opened by the parent of this forked process and cannot be used here; "
             "open a new engine in this process";
    case EngineAccess::EngineThread:
      return "engine methods cannot be called on the engine's own threads (from a log handler, "
             "for example)";
    case EngineAccess::CloseInsideCall:
      return "close() cannot run inside another call on the same engine on this thread (from a "
             "log handler, for example)";
  }
  return "engine is closed";
}

}  // namespace

BindingError engine_access_failure(EngineAccess refused) {
  // Only Poisoned becomes BridgeError; the four other reasons raise TarnelError.
  return {refused == EngineAccess::Poisoned ? BindingErrorKind::BridgeError
                                            : BindingErrorKind::TarnelError,
          std::string(engine_access_message(refused))};
}

namespace {
// The calls the current thread is inside, innermost first (one entry per engine call in flight
// on this thread; nested only when a log handler calls back).
thread_local const void* t_innermost_hold = nullptr;
}  // namespace

// Pushes this mark onto the thread's chain, and outer keeps the previous innermost mark so the
// destructor can restore it.
EngineCell::HoldMark::HoldMark(const EngineCell* held)
    : cell(held), outer(static_cast<const HoldMark*>(t_innermost_hold)) {
  t_innermost_hold = this;
}

EngineCell::HoldMark::~HoldMark() {
  // Marks live as locals inside with_engine and end in reverse order of creation, so restoring
  // outer pops exactly this mark.
  t_innermost_hold = outer;
}

bool EngineCell::held_by_this_thread() const {
  // Walks from the innermost call outward, so with a call on cell A nesting a call on cell B, both
  // A and B report true and any other cell reports false.
  for (auto* m = static_cast<const HoldMark*>(t_innermost_hold); m != nullptr; m = m->outer)
    if (m->cell == this) return true;
  return false;
}

BindingResult<void> EngineCell::close() {
  // Checked before lock_ is touched, since the lock's state was copied from the parent at fork.
  if (inherited()) {
    (void)engine_.release();  // forgotten: the parent still owns what it points to
    return {};
  }
  // Dropping the engine joins its threads, so a close made on one of them would wait for itself.
  if (base::on_background_thread())
    return base::err(engine_access_failure(EngineAccess::EngineThread));
  // This thread's own shared hold would keep the exclusive hold from ever being granted.
  if (held_by_this_thread()) return base::err(engine_access_failure(EngineAccess::CloseInsideCall));
  base::WriteGuard guard(lock_);
  if (!guard.held()) return base::err(engine_access_failure(EngineAccess::Poisoned));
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
  // A poisoned cell keeps its engine and gives null, as after a failed close.
  if (lock_.poisoned()) return nullptr;
  return std::move(engine_);
}

}  // namespace tarnel::binding
