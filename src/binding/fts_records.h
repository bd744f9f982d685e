// The JSON records of the full-text projection methods: the property schema request with its
// path entries, the FTS profile request, and the projection repair report; plus the writers of
// the rebuild progress. Conversions move values and check nothing: the admin service checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/api/rows.h"
#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

enum class PyPropertyPathMode : uint8_t { Scalar, Recursive };
constexpr auto json_enum(json::Tag<PyPropertyPathMode>) {
  return json::enum_values<PyPropertyPathMode>(
      {{"scalar", PyPropertyPathMode::Scalar}, {"recursive", PyPropertyPathMode::Recursive}});
}

struct PyPropertyPathSpec {
  std::string path;
  PyPropertyPathMode mode = PyPropertyPathMode::Scalar;
  std::optional<float> weight;

  static constexpr auto json_record() {
    using T = PyPropertyPathSpec;
    return json::record("PyPropertyPathSpec", json::required("path", &T::path),
                        json::required("mode", &T::mode), json::nullable("weight", &T::weight));
  }
};

struct PyRegisterFtsPropertySchemaRequest {
  std::string kind;
  std::vector<PyPropertyPathSpec> entries;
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

// The request's entries as the service's path specs, in order.
std::vector<engine::FtsPropertyPathSpec> to_engine_entries(
    std::vector<PyPropertyPathSpec>&& entries);

}  // namespace tarnel::binding
