/*
 * Starts and stops the vector projection thread, whose body only waits on its signal queue.
 * start() creates a shared queue and an outcome record; the thread's lambda holds its own
 * reference to the queue, so the queue outlives whichever side finishes first. The destructor
 * offers Shutdown, closes the queue, joins the thread and only then reads the outcome.
 */
#include "engine/vector/vector_projection_actor.h"

#include <optional>
#include <system_error>

#include "base/log.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

EngineResult<std::unique_ptr<VectorProjectionActor>> VectorProjectionActor::start() {
  auto queue = std::make_shared<VectorSignalQueue>(kVectorSignalQueueCapacity);
  auto outcome = std::make_shared<base::ThreadOutcome>();
  std::thread thread;
  try {
    thread = base::start_named_thread("tarneldb-vector-projection", outcome,
                                      [queue]() { vector_projection_loop(*queue); });
  } catch (const std::system_error& e) {
    // A thread that cannot be created surfaces as std::system_error, whose error code and text
    // become the Io error.
    return base::err(EngineError::io(IoError{e.code().value(), e.what()}));
  }
  return std::make_unique<VectorProjectionActor>(std::move(queue), std::move(outcome),
                                                 std::move(thread));
}

VectorProjectionActor::~VectorProjectionActor() {
  (void)queue_->try_push(VectorWorkSignal::Shutdown);
  queue_->close();
  if (thread_.joinable()) thread_.join();
  base::report_thread_failure(*outcome_, log_target::kVectorProjectionActor,
                              "vector projection thread");
}

void vector_projection_loop(VectorSignalQueue& queue) {
  log::info(log_target::kVectorProjectionActor, "vector projection thread started");
  // pop() yields nullopt once the queue is closed, which ends the loop even when Shutdown could
  // not be queued.
  while (std::optional<VectorWorkSignal> signal = queue.pop()) {
    if (*signal == VectorWorkSignal::Shutdown) break;
  }
  log::info(log_target::kVectorProjectionActor, "vector projection thread exiting");
}

}  // namespace tarnel::engine
