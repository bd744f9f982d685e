// The reading of the open options as Python passes them, and the engine lock that the Python
// class holds: a reader-writer lock over an optional engine, through which every call reaches
// the engine and `close` removes it.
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
#include "binding/binding_error.h"
#include "engine/engine.h"

namespace tarnel::binding {

using engine::EmbedderChoice;
using engine::Engine;
using engine::EngineOptions;

// Builds the options from the words Python passes to `open`, checking provenance_mode, then
// telemetry_level, then embedder; words match exactly (case-sensitive) and an absent
// telemetry_level or embedder takes the default. Fails with ValueError:
//   "invalid provenance_mode: {}" (anything but "warn" or "require"),
//   "invalid telemetry_level: {} (expected counters, statements, or profiling)",
//   "invalid embedder: {} (expected none or builtin)".
// The read pool size stays absent, so the engine gets kDefaultReadPoolSize.
BindingResult<EngineOptions> open_options_from_python(
    std::string database_path, std::string_view provenance_mode,
    std::optional<uint64_t> vector_dimension, const std::optional<std::string>& telemetry_level,
    const std::optional<std::string>& embedder, bool auto_drain_vector);

// Why a call could not reach the engine.
enum class EngineAccess : uint8_t {
  Poisoned,  // "engine lock poisoned": a close failed half way; raised as BridgeError
  Closed,    // "engine is closed": raised as TarnelError
  // The rest are raised as TarnelError too; their texts are in engine_access_failure.
  Inherited,        // the engine was opened by the process this one was forked from
  EngineThread,     // called on one of the engine's own threads (a log handler calling back)
  CloseInsideCall,  // close() on a thread that is inside a call on the same engine
};

// The failure a refused call raises.
BindingError engine_access_failure(EngineAccess refused);

namespace detail {
// What with_engine returns for work that returns R: a Result's value with its error as a
// BindingError, or R itself when the work cannot fail.
template <class R>
struct Flat {
  using type = BindingResult<R>;
  static type of(R&& r) { return std::move(r); }
};
template <class T, class E>
struct Flat<base::Result<T, E>> {
  using type = BindingResult<T>;
  static type of(base::Result<T, E>&& r) {
    if (!r.ok()) return base::err(BindingError(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
};
template <class F>
using FlatOf = Flat<std::invoke_result_t<F, const Engine&>>;
}  // namespace detail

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

  // Runs `work(const Engine&)` under a shared hold and returns its result (a Result's value, its
  // error as a BindingError), or the reason the engine could not be reached (work does not run
  // then).
  template <typename F>
  auto with_engine(F&& work) -> typename detail::FlatOf<F>::type {
    using Flat = detail::FlatOf<F>;
    if (inherited()) return base::err(engine_access_failure(EngineAccess::Inherited));
    if (base::on_background_thread())
      return base::err(engine_access_failure(EngineAccess::EngineThread));
    if (held_by_this_thread()) {
      // The outer call's hold keeps the engine in place until this one returns.
      if (!engine_) return base::err(engine_access_failure(EngineAccess::Closed));
      return Flat::of(std::forward<F>(work)(static_cast<const Engine&>(*engine_)));
    }
    base::ReadGuard guard(lock_);
    if (!guard.held()) return base::err(engine_access_failure(EngineAccess::Poisoned));
    if (!engine_) return base::err(engine_access_failure(EngineAccess::Closed));
    HoldMark mark(this);
    return Flat::of(std::forward<F>(work)(static_cast<const Engine&>(*engine_)));
  }

  // Takes the engine out under the exclusive hold and drops it there, so no call can reach a
  // half-dropped engine. Closing a closed engine does nothing. Fails with Poisoned,
  // EngineThread or CloseInsideCall; an inherited engine is forgotten (left undropped) instead.
  BindingResult<void> close();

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
