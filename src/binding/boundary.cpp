/*
 * Builds the BindingError values used at the JSON boundary: the size-limit refusal, and the read
 * and encode failures, each being a fixed prefix followed by the JSON error's displayed message.
 */
#include "binding/boundary.h"

namespace tarnel::binding {

BindingResult<void> check_json_size(uint64_t length, uint64_t limit, std::string_view label) {
  // A length equal to the limit passes, so 1048576 bytes against kMiB is accepted and 1048577 is
  // refused.
  if (length <= limit) return {};
  std::string message(label);
  message += " JSON exceeds maximum size of ";
  message += std::to_string(limit);
  message += " bytes";
  // For label "AST" and limit 16777216, the text reads "AST JSON exceeds maximum size of 16777216
  // bytes".
  return base::err(BindingError{BindingErrorKind::ValueError, std::move(message)});
}

namespace {

// Shared by the four failure builders, which differ only in the kind and the prefix placed before
// the displayed message.
BindingError with_prefix(BindingErrorKind kind, std::string_view prefix, const json::Error& error) {
  std::string message(prefix);
  message += error.display();
  return BindingError{kind, std::move(message)};
}

}  // namespace

BindingError parse_failure(std::string_view prefix, const json::Error& error) {
  return with_prefix(BindingErrorKind::ValueError, prefix, error);
}

BindingError serialize_failure(const json::Error& error) {
  return with_prefix(BindingErrorKind::ValueError, "failed to serialize payload: ", error);
}

BindingError search_serialize_failure(const json::Error& error) {
  return with_prefix(BindingErrorKind::BridgeError, "search response serialize: ", error);
}

BindingError admin_serialize_failure(const json::Error& error) {
  return with_prefix(BindingErrorKind::BridgeError, "admin response serialize: ", error);
}

}  // namespace tarnel::binding
