#include "binding/python/fts_methods.h"

#include "binding/python/engine_core.h"

namespace tarnel::binding::python {

std::span<PyMethodDef> fts_method_defs() {
  return {};
}

}  // namespace tarnel::binding::python
