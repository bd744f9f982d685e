// Named background threads that never let an exception escape. A failure that ends such a thread
// is kept and reported by whoever joins it, as a log event: an exception thrown out of a
// destructor (where joins happen) would end the host process.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tarnel::base {

// What a background thread leaves behind: the failure that ended it (if any) and whether it has
// ended. Written by the thread, read by others; `failure` only after the thread was joined.
struct ThreadOutcome {
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
};

// Starts a thread that names itself `name` for the OS (its first 15 bytes), runs `body`, keeps
// anything `body` throws in outcome->failure and finally sets outcome->finished.
// Throws std::system_error when the OS cannot start a thread (the caller turns it into an error).
std::thread start_named_thread(std::string name, std::shared_ptr<ThreadOutcome> outcome,
                               std::function<void()> body);

// Whether the calling thread was started by start_named_thread (an engine's own thread).
bool on_background_thread();

// After the thread was joined: logs the kept failure, if any, under `target`. When the joining
// thread is itself unwinding from an exception the event is the warning
// "{label} panicked during shutdown (suppressed: already panicking)"; otherwise the error
// "{label} panicked during shutdown" with field `error` (the exception's text). Never throws.
void report_thread_failure(const ThreadOutcome& outcome, std::string_view target,
                           std::string_view label);

// The text of an exception kept in a std::exception_ptr ("unknown exception" for a non-standard
// one).
std::string exception_text(const std::exception_ptr& failure);

}  // namespace tarnel::base
