// The EngineCore methods of operational collections: registration, changes, reads, traces, repairs
// and retention. REQUIRES: called by the interpreter with the interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> operational_method_defs();

}  // namespace tarnel::binding::python
