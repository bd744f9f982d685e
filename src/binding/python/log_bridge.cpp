#include "binding/python/log_bridge.h"

#include <pthread.h>

#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace tarnel::binding::python {
namespace {

// What the bridge remembers of one target: the logger that serves it, its dotted name, and the
// most detailed Python level the logger had enabled when the target first logged. Events more
// detailed than that are dropped without taking the interpreter lock, which keeps debug chatter
// of busy engine threads from contending with Python for it.
struct LoggerEntry {
  PyObject* logger;   // strong, kept for the life of the process
  PyObject* name;     // strong, the logger's name as a str
  int most_detailed;  // Python level; INT_MAX when the logger had nothing enabled
};

constexpr int kThreshold = 10;  // debug: trace events never reach Python

PyObject* g_logging = nullptr;  // the `logging` module, kept for the life of the process

// Guards only the map itself; never held while calling into Python or taking the interpreter
// lock, so a thread holding the interpreter lock can never wait on a thread that waits for it.
base::Mutex g_cache_mutex;
std::map<std::string, LoggerEntry, std::less<>> g_cache TARNEL_GUARDED_BY(g_cache_mutex);

// Events on their way into Python, and whether the exit hook has stopped the bridge. An event
// counts itself in before it looks at the interpreter and out when it is done, so the hook, which
// waits for the count to reach 0 after setting `g_exiting`, knows that no thread will take the
// interpreter lock for logging after it returns.
base::Mutex g_exit_mutex;
base::CondVar g_exit_cv;
bool g_exiting TARNEL_GUARDED_BY(g_exit_mutex) = false;
int g_in_flight TARNEL_GUARDED_BY(g_exit_mutex) = 0;

class InFlight {
 public:
  InFlight() {
    base::MutexLock lock(g_exit_mutex);
    admitted_ = !g_exiting;
    if (admitted_) ++g_in_flight;
  }
  // Also runs when the thread is ended by a forced unwind inside the interpreter.
  ~InFlight() {
    if (!admitted_) return;
    base::MutexLock lock(g_exit_mutex);
    if (--g_in_flight == 0) g_exit_cv.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// A thread that logs without a Python thread state of its own (an engine thread) makes one at its
// first event and keeps it until it ends. CPython makes a thread state under its lock of the
// interpreter's thread states, which os.fork() does not hold across the fork, and a child's
// start takes that lock before it makes it anew: a child forked while another thread was making
// its thread state waits for ever. So the state is made under this mutex, which the forking
// thread takes before it forks, and made once: PyGILState_Ensure would make a new one, and
// delete it, at every event. The mutex is held only while the state is made.
base::Mutex g_thread_state_mutex;

// This thread's Python thread state, when the bridge made it. Deleted when the thread ends,
// holding the interpreter lock, which no fork meets (os.fork() holds it); left to the
// interpreter, which deletes every thread state as it finalizes, once the bridge has stopped.
class OwnThreadState {
 public:
  OwnThreadState() = default;
  OwnThreadState(const OwnThreadState&) = delete;
  OwnThreadState& operator=(const OwnThreadState&) = delete;
  ~OwnThreadState() {
    if (state_ == nullptr) return;
    InFlight in_flight;
    if (!in_flight.admitted() || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }

  // False when the state could not be made (no memory).
  bool make() {
    base::MutexLock lock(g_thread_state_mutex);
    state_ = PyThreadState_New(PyInterpreterState_Main());
    return state_ != nullptr;
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local OwnThreadState t_own_thread_state;

// Whether this thread has a Python thread state, made now if it had none.
// REQUIRES: the interpreter is not finalizing (an event admitted in flight).
bool has_thread_state() {
  return PyGILState_GetThisThreadState() != nullptr || t_own_thread_state.make();
}

// A fork may catch another thread inside any of these mutexes; the forking thread holds them
// across it so that the child, which has only that thread, finds them free. Events in flight in
// the parent are not the child's. (The holds span the handlers, which the lock checker cannot
// follow.)
//
// The forking thread waits for a thread making its thread state, but not for ever: where
// allocations are traced (tracemalloc), making a thread state waits for the interpreter lock,
// which the forking thread holds, and it waits there outside the interpreter's lock of its thread
// states, so the fork may go on without the mutex. The child then makes the mutex anew.
constexpr auto kThreadStateWaitForFork = std::chrono::seconds(2);
bool g_thread_state_mutex_forking = false;  // whether the forking thread holds it

void before_fork() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + kThreadStateWaitForFork;
  while (!(g_thread_state_mutex_forking = g_thread_state_mutex.try_lock()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  g_exit_mutex.lock();
  g_cache_mutex.lock();
}
void after_fork_in_parent() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  g_cache_mutex.unlock();
  g_exit_mutex.unlock();
  if (g_thread_state_mutex_forking) g_thread_state_mutex.unlock();
}
void after_fork_in_child() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  g_in_flight = 0;
  g_cache_mutex.unlock();
  g_exit_mutex.unlock();
  // Held by this thread, or, when the fork did not wait, by a thread the child does not have.
  new (&g_thread_state_mutex) base::Mutex;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return 40;
    case log::Level::Warn:
      return 30;
    case log::Level::Info:
      return 20;
    case log::Level::Debug:
      return 10;
    case log::Level::Trace:
      return 5;
  }
  return 5;
}

std::optional<LoggerEntry> cached_entry(std::string_view target) {
  base::MutexLock lock(g_cache_mutex);
  auto it = g_cache.find(target);
  if (it == g_cache.end()) return std::nullopt;
  return it->second;
}

// Calls logger.isEnabledFor(level); -1 with a Python error set on failure.
int is_enabled_for(PyObject* logger, int level) {
  Ref answer = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Looks up the target's logger through logging.getLogger and records it with the most detailed
// level it has enabled right now. Returns nullopt with a Python error set on failure.
// REQUIRES: the interpreter lock is held.
std::optional<LoggerEntry> create_entry(std::string_view target) {
  std::string dotted;
  dotted.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      dotted += '.';
      ++i;
    } else {
      dotted += target[i];
    }
  }
  Ref name = str_from_lossy(dotted);
  if (!name) return std::nullopt;
  Ref logger = Ref::steal(PyObject_CallMethod(g_logging, "getLogger", "O", name.get()));
  if (!logger) return std::nullopt;

  int most_detailed = INT_MAX;
  for (int level : {10, 20, 30, 40}) {
    int enabled = is_enabled_for(logger.get(), level);
    if (enabled < 0) return std::nullopt;
    if (enabled) {
      most_detailed = level;
      break;
    }
  }

  base::MutexLock lock(g_cache_mutex);
  // Another thread may have added the target while the calls above let the interpreter lock go;
  // the first entry stays, so every thread sees one cached level per target.
  auto [it, inserted] = g_cache.try_emplace(std::string(target),
                                            LoggerEntry{logger.get(), name.get(), most_detailed});
  if (inserted) {
    logger.release();
    name.release();
  }
  return it->second;
}

// Builds the record with logger.makeRecord and hands it to logger.handle.
// REQUIRES: the interpreter lock is held. Returns false with a Python error set on failure.
bool deliver(const LoggerEntry& entry, int level, const log::Event& event) {
  int enabled = is_enabled_for(entry.logger, level);
  if (enabled <= 0) return enabled == 0;

  Ref pathname = str_from_lossy(event.file ? std::string_view(event.file) : std::string_view());
  Ref message = str_from_lossy(log::render(event));
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!pathname || !message || !no_args) return false;
  Ref record = Ref::steal(PyObject_CallMethod(entry.logger, "makeRecord", "OiOIOOO", entry.name,
                                              level, pathname.get(), event.line, message.get(),
                                              no_args.get(), Py_None));
  if (!record) return false;
  Ref handled = Ref::steal(PyObject_CallMethod(entry.logger, "handle", "O", record.get()));
  return static_cast<bool>(handled);
}

// Runs on whatever thread logs, with or without the interpreter lock.
void forward_event(const log::Event& event) {
  const int level = python_level(event.level);
  if (level < kThreshold) return;

  std::optional<LoggerEntry> entry = cached_entry(event.target);
  if (entry && level < entry->most_detailed) return;

  // Once the interpreter is finalizing, taking its lock from a foreign thread blocks forever or
  // ends the thread, so late events are dropped instead. The check alone could pass just before
  // finalization starts; the exit hook closes that gap (stop_logging_for_exit), and the check
  // remains for interpreters that finalize without running exit hooks.
  InFlight in_flight;
  if (!in_flight.admitted()) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  if (!has_thread_state()) return;

  GilGuard gil;
  PendingErrorStash caller_error;
  if (!entry) {
    entry = create_entry(event.target);
    if (!entry) {
      PyErr_WriteUnraisable(g_logging);
      return;
    }
    if (level < entry->most_detailed) return;
  }
  // Logging must never raise into the code that logged; a broken handler or filter is reported
  // the way Python reports errors it cannot raise.
  if (!deliver(*entry, level, event)) PyErr_WriteUnraisable(entry->logger);
}

// The process-wide sink. A sink must not throw into the code that logged; the only C++ exception
// possible here is running out of memory, and losing one log event is the right answer to it.
// (Not catch-all and not noexcept: a thread the interpreter ends by unwinding must keep unwinding.)
void on_event(const log::Event& event) {
  try {
    forward_event(event);
  } catch (const std::exception&) {
  }
}

}  // namespace

bool install_logging_bridge() {
  static bool fork_handlers = [] {
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return true;
  }();
  (void)fork_handlers;
  if (g_logging == nullptr) {
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) {
      _PyErr_FormatFromCause(PyExc_ImportError, "Failed to initialize python logging");
      return false;
    }
    g_logging = logging;
  }
  if (!log::install_sink(&on_event)) {
    PyErr_SetString(PyExc_ImportError,
                    "Failed to initialize python logging: a logging bridge is already installed in "
                    "this process (the module cannot be initialised twice)");
    return false;
  }
  return true;
}

void stop_logging_for_exit() {
  without_gil([] {
    base::MutexLock lock(g_exit_mutex);
    g_exiting = true;
    while (g_in_flight != 0) g_exit_cv.wait(lock);
  });
}

}  // namespace tarnel::binding::python
