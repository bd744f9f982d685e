#include "binding/boundary.h"

namespace tarnel::binding {

base::Result<void, BoundaryError> check_json_size(uint64_t length, uint64_t limit,
                                                  std::string_view label) {
  if (length <= limit) return {};
  std::string message(label);
  message += " JSON exceeds maximum size of ";
  message += std::to_string(limit);
  message += " bytes";
  return base::err(BoundaryError{BoundaryErrorKind::ValueError, std::move(message)});
}

namespace {

BoundaryError with_prefix(BoundaryErrorKind kind, std::string_view prefix,
                          const json::Error& error) {
  std::string message(prefix);
  message += error.display();
  return BoundaryError{kind, std::move(message)};
}

}  // namespace

BoundaryError parse_failure(std::string_view prefix, const json::Error& error) {
  return with_prefix(BoundaryErrorKind::ValueError, prefix, error);
}

BoundaryError serialize_failure(const json::Error& error) {
  return with_prefix(BoundaryErrorKind::ValueError, "failed to serialize payload: ", error);
}

BoundaryError search_serialize_failure(const json::Error& error) {
  return with_prefix(BoundaryErrorKind::BridgeError, "search response serialize: ", error);
}

BoundaryError admin_serialize_failure(const json::Error& error) {
  return with_prefix(BoundaryErrorKind::BridgeError, "admin response serialize: ", error);
}

}  // namespace tarnel::binding
