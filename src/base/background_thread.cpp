#include "base/background_thread.h"

#include <cxxabi.h>

#include "base/forced_unwind.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace tarnel::base {

namespace {
thread_local bool t_background = false;

// Marks the thread finished however its body ends, the forced unwind of a thread that the
// system ends (pthread_exit, cancellation) included.
struct FinishedMark {
  ThreadOutcome& outcome;
  ~FinishedMark() { outcome.finished.store(true, std::memory_order_release); }
};
}  // namespace

bool on_background_thread() {
  return t_background;
}

std::thread start_named_thread(std::string name, std::shared_ptr<ThreadOutcome> outcome,
                               std::function<void()> body) {
  return std::thread([name = std::move(name), outcome = std::move(outcome),
                      body = std::move(body)]() TARNEL_CATCHES_FORCED_UNWIND {
    t_background = true;
    set_current_thread_name(name);
    FinishedMark mark{*outcome};
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: the unwind must go on, or the process aborts
    } catch (...) {
      outcome->failure = std::current_exception();
    }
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
