// The EngineCore methods of full-text projections: FTS profiles, property FTS schemas and
// projection rebuilds. REQUIRES: called by the interpreter with the interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> fts_method_defs();

}  // namespace tarnel::binding::python
