// What every administration JSON entry point shares: reading the request record ("admin request
// parse: {}", ValueError) and writing the result ("admin response serialize: {}", BridgeError).
// The entry points themselves live with their area (vector_entry.h, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "binding/boundary.h"
#include "engine/engine.h"
#include "json/record.h"

namespace tarnel::binding {

// Reads `text` as the request record T (no size limit).
template <class T>
BindingResult<T> read_admin_request(std::string_view text) {
  return read_json_argument<T>(text, kAdminRequestParse);
}

// Writes the result record as compact JSON (first buffer 128 bytes).
template <class T>
BindingResult<std::string> write_admin_response(const T& record) {
  auto r = json::write(record, 128);
  if (!r.ok()) return base::err(admin_serialize_failure(r.error()));
  return std::move(r).value();
}

// The result of one engine call written with write_admin_response, or its failure passed on.
template <class T>
BindingResult<std::string> respond(engine::EngineResult<T>&& result) {
  if (!result.ok()) return base::err(std::move(result).error());
  return write_admin_response(result.value());
}

// The same for a result that may hold nothing, written as "null" then.
template <class T>
BindingResult<std::string> respond_optional(engine::EngineResult<std::optional<T>>&& result) {
  if (!result.ok()) return base::err(std::move(result).error());
  if (!result.value()) return std::string(kNullResult);
  return write_admin_response(*result.value());
}

}  // namespace tarnel::binding
