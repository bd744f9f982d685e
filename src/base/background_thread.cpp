#include "base/background_thread.h"

#include "base/log.h"
#include "base/thread_name.h"

namespace tarnel::base {

std::thread start_named_thread(std::string name, std::shared_ptr<ThreadOutcome> outcome,
                               std::function<void()> body) {
  return std::thread(
      [name = std::move(name), outcome = std::move(outcome), body = std::move(body)]() {
        set_current_thread_name(name);
        try {
          body();
        } catch (...) {
          outcome->failure = std::current_exception();
        }
        outcome->finished.store(true, std::memory_order_release);
      });
}

std::string exception_text(const std::exception_ptr& failure) {
  if (!failure) return std::string();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_thread_failure(const ThreadOutcome& outcome, std::string_view target,
                           std::string_view label) {
  if (!outcome.failure) return;
  try {
    std::string message(label);
    if (std::uncaught_exceptions() > 0) {
      message.append(" panicked during shutdown (suppressed: already panicking)");
      log::warn(target, message);
    } else {
      message.append(" panicked during shutdown");
      log::error(target, message, {{"error", exception_text(outcome.failure)}});
    }
  } catch (...) {
    // Reporting is best effort; a destructor calls this.
  }
}

}  // namespace tarnel::base
