// The vector projection thread ("tarneldb-vector-projection"). Vector work is drained on the
// caller's thread through the writer (an admin operation); this thread does no projection work
// and only waits for its shutdown signal. It exists so that a background drain has a home
// without changing the engine's thread layout.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "base/background_thread.h"
#include "base/bounded_queue.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// A one-byte signal; only Shutdown is ever sent, and the thread ignores any other value.
enum class VectorWorkSignal : uint8_t { Shutdown = 1 };

inline constexpr size_t kVectorSignalQueueCapacity = 16;

using VectorSignalQueue = base::BoundedQueue<VectorWorkSignal>;

class VectorProjectionActor {
 public:
  // Creates the signal queue (16) and starts the thread. Fails with Io when it cannot be started.
  static EngineResult<std::unique_ptr<VectorProjectionActor>> start();

  // Offers Shutdown without waiting (a full queue is ignored), closes the queue and joins the
  // thread. A failure that ended the thread is logged, never rethrown.
  ~VectorProjectionActor();

  VectorProjectionActor(const VectorProjectionActor&) = delete;
  VectorProjectionActor& operator=(const VectorProjectionActor&) = delete;

  bool thread_finished() const { return outcome_->finished.load(std::memory_order_acquire); }

  // Private: use start().
  VectorProjectionActor(std::shared_ptr<VectorSignalQueue> queue,
                        std::shared_ptr<base::ThreadOutcome> outcome, std::thread thread)
      : queue_(std::move(queue)), outcome_(std::move(outcome)), thread_(std::move(thread)) {}

 private:
  std::shared_ptr<VectorSignalQueue> queue_;
  std::shared_ptr<base::ThreadOutcome> outcome_;
  std::thread thread_;
};

// The thread's body: sleeps until Shutdown arrives or the queue is closed (an idle engine wakes
// no thread).
void vector_projection_loop(VectorSignalQueue& queue);

}  // namespace tarnel::engine
