// A small RAII layer over the CPython C API: owned references, the interpreter lock, a pending
// exception set aside, text conversions and module exports. It exists so that the module's code
// reads as plain C++ instead of reference-count and lock bookkeeping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/forced_unwind.h"

namespace tarnel::binding::python {

// An owned (strong) reference. Null means "no object", usually because a Python error is set.
// REQUIRES: the interpreter lock is held whenever a non-null Ref is destroyed or reassigned.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (the result of most C API calls); nullptr is allowed.
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Runs `work()` with the interpreter lock released and returns its result, which must not be a
// Python object. The lock is taken back in this function's body, not in a destructor: at
// interpreter exit, a daemon thread that asks for the lock back is
// ended by the interpreter with a forced unwind of its stack, and an unwind that starts inside a
// destructor (implicitly noexcept) ends the whole process instead.
// REQUIRES: the interpreter lock is held on entry; `work` touches no Python object.
template <typename F>
TARNEL_CATCHES_FORCED_UNWIND auto without_gil(F&& work) {
  using R = std::invoke_result_t<F>;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(work)();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: asking for the lock again would end it twice
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(work)());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    return std::move(*result);
  }
}

// Takes the interpreter lock from any thread, including threads Python has never seen.
// REQUIRES: the interpreter is initialised and not finalizing (see log_bridge.cpp).
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Sets aside the exception pending on this thread and restores it on destruction, discarding any
// exception raised in between. Used where Python is called on a thread's behalf (logging) and the
// caller's own error state must come out unchanged.
// REQUIRES: the interpreter lock is held for the guard's whole life.
class PendingErrorStash {
 public:
  PendingErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingErrorStash() {
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  PendingErrorStash(const PendingErrorStash&) = delete;
  PendingErrorStash& operator=(const PendingErrorStash&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// A new `str` from UTF-8 text; raises UnicodeDecodeError (returns null) when it is not UTF-8.
inline Ref str_from(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// A new `str` from text that may not be UTF-8: invalid bytes become U+FFFD. Used for texts that
// come from outside our control (SQLite messages, file paths) where failing would hide the text.
inline Ref str_from_lossy(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Sets `name` on the module and appends it to the module's `__all__` (created on first use).
// Returns false with a Python error set on failure. Takes no ownership of `value`.
bool add_export(PyObject* module, const char* name, PyObject* value);

}  // namespace tarnel::binding::python
