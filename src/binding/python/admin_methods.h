// The EngineCore methods of administration: provenance (trace, excision, purge, restore, audit
// purge), checks, export and introspection. REQUIRES: called by the interpreter with the
// interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> admin_method_defs();

}  // namespace tarnel::binding::python
