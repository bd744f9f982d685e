#include "binding/python/operational_methods.h"

#include "binding/python/engine_core.h"

namespace tarnel::binding::python {

std::span<PyMethodDef> operational_method_defs() {
  return {};
}

}  // namespace tarnel::binding::python
