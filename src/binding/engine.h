// The engine facade that the Python class holds, the choice of query embedder made at open, the
// reading of the open options as Python passes them, and the engine lock: a reader-writer lock
// over an optional engine, through which every call reaches the engine and `close` removes it.
//
// Pure C++: the Python layer decides when the interpreter lock is released; the rule it follows
// is that no thread waits on the engine lock while holding the interpreter lock, because engine
// threads take the interpreter lock to log, also while `close` holds the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/rw_lock.h"
#include "engine/core/embedder.h"
#include "engine/error.h"
#include "engine/runtime.h"
#include "engine/writer/types.h"

namespace tarnel::binding {

// Which query embedder the runtime gets. Only `InProcess` hands one over; `None` and `Builtin`
// both leave the runtime without one.
class EmbedderChoice {
 public:
  enum class Kind : uint8_t { None, Builtin, InProcess };

  static EmbedderChoice none() { return EmbedderChoice(Kind::None, nullptr); }
  static EmbedderChoice builtin() { return EmbedderChoice(Kind::Builtin, nullptr); }
  static EmbedderChoice in_process(std::shared_ptr<const engine::QueryEmbedder> embedder) {
    return EmbedderChoice(Kind::InProcess, std::move(embedder));
  }

  Kind kind() const { return kind_; }
  // The embedder the runtime is opened with; null unless the choice is InProcess.
  std::shared_ptr<const engine::QueryEmbedder> query_embedder() const {
    return kind_ == Kind::InProcess ? embedder_ : nullptr;
  }

 private:
  EmbedderChoice(Kind kind, std::shared_ptr<const engine::QueryEmbedder> embedder)
      : kind_(kind), embedder_(std::move(embedder)) {}
  Kind kind_;
  std::shared_ptr<const engine::QueryEmbedder> embedder_;
};

// The read pool size an engine gets when the options leave it open.
inline constexpr size_t kDefaultReadPoolSize = 4;

struct EngineOptions {
  std::string database_path;
  engine::ProvenanceMode provenance_mode = engine::ProvenanceMode::Warn;
  std::optional<uint64_t> vector_dimension;
  std::optional<size_t> read_pool_size;  // kDefaultReadPoolSize when absent
  engine::TelemetryLevel telemetry_level = engine::TelemetryLevel::Counters;
  EmbedderChoice embedder = EmbedderChoice::none();
  bool auto_drain_vector = false;  // kept with the engine; no operation consults it
};

// Builds the options from the words Python passes to `open`, checking provenance_mode, then
// telemetry_level, then embedder; words match exactly (case-sensitive) and an absent
// telemetry_level or embedder takes the default. Fails with the text of the ValueError to raise:
//   "invalid provenance_mode: {}" (anything but "warn" or "require"),
//   "invalid telemetry_level: {} (expected counters, statements, or profiling)",
//   "invalid embedder: {} (expected none or builtin)".
// The read pool size stays absent, so the engine gets kDefaultReadPoolSize.
base::Result<EngineOptions, std::string> open_options_from_python(
    std::string database_path, std::string_view provenance_mode,
    std::optional<uint64_t> vector_dimension, const std::optional<std::string>& telemetry_level,
    const std::optional<std::string>& embedder, bool auto_drain_vector);

// The facade over one open runtime: writes and touches go to its writer, telemetry to the
// runtime; the other families reach the runtime's parts through runtime().
class Engine {
 public:
  // Opens the runtime with the options (read pool size 4 when absent, the embedder only for
  // InProcess). Fails with the runtime's error; nothing is left open then. Runs on the calling
  // thread and may take long: call it without the interpreter lock.
  static engine::EngineResult<std::unique_ptr<Engine>> open(EngineOptions options);

  // Dropping the engine shuts the runtime down (threads joined, lock file released last).
  ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  engine::EngineRuntime& runtime() const { return *runtime_; }
  bool auto_drain_vector() const { return auto_drain_vector_; }

  // Validates, queues and waits for the writer (at most 30 seconds); errors as WriterActor::submit.
  engine::EngineResult<engine::WriteReceipt> submit_write(engine::WriteRequest request) const;
  // Errors as WriterActor::touch_last_accessed.
  engine::EngineResult<engine::LastAccessTouchReport> touch_last_accessed(
      engine::LastAccessTouchRequest request) const;
  // Never fails, never waits.
  engine::TelemetrySnapshot telemetry_snapshot() const { return runtime_->telemetry_snapshot(); }

 private:
  Engine(std::unique_ptr<engine::EngineRuntime> runtime, bool auto_drain_vector)
      : runtime_(std::move(runtime)), auto_drain_vector_(auto_drain_vector) {}
  std::unique_ptr<engine::EngineRuntime> runtime_;
  bool auto_drain_vector_;
};

// Why a call could not reach the engine.
enum class EngineAccessError : uint8_t {
  Poisoned,  // "engine lock poisoned": a close failed half way; raised as BridgeError
  Closed,    // "engine is closed": raised as TarnelError
};

std::string_view engine_access_message(EngineAccessError error);

// The engine lock over the optional engine. Any number of calls use the engine at once; `close`
// waits for them, and calls that arrive while it waits queue behind it and then find the engine
// closed. A close whose drop of the engine throws leaves the lock poisoned for good.
//
// REQUIRES for every member that takes the lock (with_engine, close): the caller does not hold
// the Python interpreter lock.
class EngineCell {
 public:
  EngineCell() = default;
  explicit EngineCell(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
  EngineCell(const EngineCell&) = delete;
  EngineCell& operator=(const EngineCell&) = delete;

  // Runs `work(const Engine&)` under a shared hold and returns its result, or the reason the
  // engine could not be reached (work does not run then).
  template <typename F>
  auto with_engine(F&& work)
      -> base::Result<std::invoke_result_t<F, const Engine&>, EngineAccessError> {
    base::ReadGuard guard(lock_);
    if (!guard.held()) return base::err(EngineAccessError::Poisoned);
    if (!engine_) return base::err(EngineAccessError::Closed);
    return std::forward<F>(work)(static_cast<const Engine&>(*engine_));
  }

  // Takes the engine out under the exclusive hold and drops it there, so no call can reach a
  // half-dropped engine. Closing a closed engine does nothing. Fails only with Poisoned.
  base::Result<void, EngineAccessError> close();

  // For the release of the owning object, when nothing else can reach the cell any more: takes
  // the engine out without the lock. Returns null when the cell is closed or poisoned.
  std::unique_ptr<Engine> take_for_release();

  bool poisoned() const { return lock_.poisoned(); }

 private:
  base::RwLock lock_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace tarnel::binding
