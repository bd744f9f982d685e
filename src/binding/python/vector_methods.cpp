#include "binding/python/vector_methods.h"

#include "binding/python/engine_core.h"

namespace tarnel::binding::python {

std::span<PyMethodDef> vector_method_defs() {
  return {};
}

}  // namespace tarnel::binding::python
