// What every administration JSON entry point shares: its failure (AdminFfiError), reading the
// request record ("admin request parse: {}") and writing the result ("admin response
// serialize: {}"). The entry points themselves live with their area (vector_entry.h, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "binding/boundary.h"
#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

// The failure of an administration entry point.
struct AdminFfiError {
  enum class Kind : uint8_t {
    Parse,      // the request did not read as its record: "admin request parse: {}" (ValueError)
    Engine,     // an EngineError, the entry point's own checks included, unchanged
    Serialize,  // the result did not write: "admin response serialize: {}" (BridgeError)
  };
  Kind kind = Kind::Parse;
  std::string message;                        // empty for Engine
  std::optional<engine::EngineError> engine;  // Engine only

  static AdminFfiError from_engine(engine::EngineError e) {
    return {Kind::Engine, {}, std::move(e)};
  }
};

template <typename T>
using AdminFfiResult = base::Result<T, AdminFfiError>;

// Reads `text` as the request record T (no size limit).
template <class T>
AdminFfiResult<T> read_admin_request(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r.ok()) {
    return base::err(AdminFfiError{AdminFfiError::Kind::Parse,
                                   parse_failure(kAdminRequestParse, r.error()).message,
                                   std::nullopt});
  }
  return std::move(r).value();
}

// Writes the result record as compact JSON (first buffer 128 bytes).
template <class T>
AdminFfiResult<std::string> write_admin_response(const T& record) {
  auto r = json::write(record, 128);
  if (!r.ok()) {
    return base::err(AdminFfiError{AdminFfiError::Kind::Serialize,
                                   admin_serialize_failure(r.error()).message, std::nullopt});
  }
  return std::move(r).value();
}

}  // namespace tarnel::binding
