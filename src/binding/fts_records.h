// The JSON requests of the full-text projection methods: the property schema request, whose path
// entries read as the engine's own path specs, and the FTS profile request. Their fields become
// the engine's call arguments unchecked: the engine checks them.
#pragma once

#include <string>
#include <vector>

#include "engine/api/rows.h"
#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

struct PyRegisterFtsPropertySchemaRequest {
  std::string kind;
  std::vector<engine::FtsPropertyPathSpec> entries;
  std::string separator = " ";
  std::vector<std::string> exclude_paths;

  static constexpr auto json_record() {
    using T = PyRegisterFtsPropertySchemaRequest;
    return json::record("PyRegisterFtsPropertySchemaRequest", json::required("kind", &T::kind),
                        json::required("entries", &T::entries),
                        json::defaulted("separator", &T::separator),
                        json::defaulted("exclude_paths", &T::exclude_paths));
  }
};

struct SetFtsProfileRequest {
  std::string kind;
  std::string tokenizer;

  static constexpr auto json_record() {
    using T = SetFtsProfileRequest;
    return json::record("SetFtsProfileRequest", json::required("kind", &T::kind),
                        json::required("tokenizer", &T::tokenizer));
  }
};

}  // namespace tarnel::binding
