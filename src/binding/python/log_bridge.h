// The bridge from the engine's structured log events to Python's `logging`: every event at debug
// level or above becomes a LogRecord of the logger named after the event's target ("::" turned
// into "."), handled by that logger as if Python code had logged it.
#pragma once

#include "binding/python/py.h"

namespace tarnel::binding::python {

// Imports `logging` and makes the bridge the process-wide receiver of log events. Fails (false,
// ImportError "Failed to initialize python logging..." set) when `logging` cannot be imported or
// when a receiver is already installed, which is what happens when the module body runs a second
// time in one process.
// REQUIRES: the interpreter lock is held.
bool install_logging_bridge();

// Stops handing events to Python for good, once the events already on their way have been
// handled; events logged later are dropped. The exit hook calls it after it has closed the open
// engines: from then on no thread takes the interpreter lock for logging, so none can be caught
// between seeing a live interpreter and asking a finalizing one for its lock.
// REQUIRES: the interpreter lock is held (it is released while waiting).
void stop_logging_for_exit();

}  // namespace tarnel::binding::python
