// The error of a write or call that names an operational collection never registered (the kinds
// themselves are plain words of the api: engine/api/collections.h).
#pragma once

#include <string_view>

#include "engine/api/collections.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// InvalidWrite "operational collection '{}' is not registered".
inline EngineError operational_collection_not_registered(std::string_view name) {
  return EngineError::invalid_write("operational collection " + single_quoted(name) +
                                    " is not registered");
}

}  // namespace tarnel::engine
