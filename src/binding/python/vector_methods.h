// The EngineCore methods of vectors: vector profiles, embedding profiles, vector index kinds, drain
// and regeneration. REQUIRES: called by the interpreter with the interpreter lock held.
#pragma once

#include <span>

#include "binding/python/py.h"

namespace tarnel::binding::python {

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> vector_method_defs();

}  // namespace tarnel::binding::python
