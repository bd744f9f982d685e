#include "binding/python/admin_methods.h"

#include "binding/python/engine_core.h"

namespace tarnel::binding::python {

std::span<PyMethodDef> admin_method_defs() {
  return {};
}

}  // namespace tarnel::binding::python
