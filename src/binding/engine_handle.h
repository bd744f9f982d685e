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

#include "base/background_thread.h"
#include "base/fork.h"
#include "base/result.h"
#include "base/rw_lock.h"
#include "engine/api/write.h"
#include "engine/engine_runtime.h"
#include "engine/runtime/embedder.h"
#include "engine/runtime/error.h"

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
  // Regenerates the request kind's vectors with the runtime's query embedder on a copy of the
  // admin handle; EmbedderNotConfigured at once when the runtime has none.
  engine::EngineResult<engine::VectorRegenerationReport> regenerate_vector_embeddings(
      const engine::VectorRegenerationConfig& config) const;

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
  // The rest are raised as TarnelError too; their texts are in engine_access_message.
  Inherited,        // the engine was opened by the process this one was forked from
  EngineThread,     // called on one of the engine's own threads (a log handler calling back)
  CloseInsideCall,  // close() on a thread that is inside a call on the same engine
};

std::string_view engine_access_message(EngineAccessError error);

// The engine lock over the optional engine. Any number of calls use the engine at once; `close`
// waits for them, and calls that arrive while it waits queue behind it and then find the engine
// closed. A close whose drop of the engine throws leaves the lock poisoned for good.
//
// No call ever waits for the lock where the wait could last for ever:
//   - a call made on a thread that is already inside a call on the same engine (a log handler
//     that calls back while the outer call runs) goes ahead under the outer call's hold, since
//     waiting behind a waiting close would wait for itself; close() there fails instead;
//   - a call made on one of the engine's own threads fails: close joins those threads while it
//     holds the lock;
//   - a cell inherited through fork refuses every call without touching the lock, whose state
//     other threads of the parent may have left behind, and close() on it forgets the engine.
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
    if (inherited()) return base::err(EngineAccessError::Inherited);
    if (base::on_background_thread()) return base::err(EngineAccessError::EngineThread);
    if (held_by_this_thread()) {
      // The outer call's hold keeps the engine in place until this one returns.
      if (!engine_) return base::err(EngineAccessError::Closed);
      return std::forward<F>(work)(static_cast<const Engine&>(*engine_));
    }
    base::ReadGuard guard(lock_);
    if (!guard.held()) return base::err(EngineAccessError::Poisoned);
    if (!engine_) return base::err(EngineAccessError::Closed);
    HoldMark mark(this);
    return std::forward<F>(work)(static_cast<const Engine&>(*engine_));
  }

  // Takes the engine out under the exclusive hold and drops it there, so no call can reach a
  // half-dropped engine. Closing a closed engine does nothing. Fails with Poisoned,
  // EngineThread or CloseInsideCall; an inherited engine is forgotten (left undropped) instead.
  base::Result<void, EngineAccessError> close();

  // For the release of the owning object, when nothing else can reach the cell any more: takes
  // the engine out without the lock. Returns null when the cell is closed, poisoned or inherited
  // (an inherited engine is forgotten: its threads are not this process's to join).
  std::unique_ptr<Engine> take_for_release();

  bool poisoned() const { return lock_.poisoned(); }
  // Whether a close waits for the calls in flight.
  bool close_waiting_for_testing() const { return lock_.writer_waiting(); }
  // Whether the cell was made in the process this one was forked from.
  bool inherited() const { return generation_ != base::fork_generation(); }

 private:
  // Marks, for the life of one call, that the calling thread holds this cell.
  class HoldMark {
   public:
    explicit HoldMark(const EngineCell* cell);
    ~HoldMark();
    HoldMark(const HoldMark&) = delete;
    HoldMark& operator=(const HoldMark&) = delete;
    const EngineCell* cell;
    const HoldMark* outer;
  };
  bool held_by_this_thread() const;

  base::RwLock lock_;
  std::unique_ptr<Engine> engine_;
  uint64_t generation_ = base::fork_generation();
};

}  // namespace tarnel::binding
