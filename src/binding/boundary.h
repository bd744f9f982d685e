// What every JSON argument and result goes through at the Python boundary: the size limits of
// JSON arguments, reading an argument into its record with the method's own failure text, and
// encoding a result. Pure C++: failures are BindingError values naming the Python exception class
// to raise, which the module turns into the exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "binding/binding_error.h"
#include "json/json_error.h"
#include "json/record.h"

namespace tarnel::binding {

// ---- Size limits of JSON arguments (bytes of UTF-8; longer fails, equal passes) ----

struct JsonSizeLimit {
  std::string_view label;
  uint64_t max_bytes;
};

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr JsonSizeLimit kWriteRequestLimit{"write request", 64 * kMiB};
inline constexpr JsonSizeLimit kAstLimit{"AST", 16 * kMiB};
// A search's text is looked up token by token and may hold no more than 128 tokens per index,
// so a request far past a mebibyte is refused unread instead of parsed and counted.
inline constexpr JsonSizeLimit kSearchRequestLimit{"search request", kMiB};
inline constexpr JsonSizeLimit kTouchRequestLimit{"last_access touch request", kMiB};
inline constexpr JsonSizeLimit kProvenancePurgeOptionsLimit{"provenance purge options", kMiB};
inline constexpr JsonSizeLimit kOperationalReadLimit{"operational read", kMiB};
inline constexpr JsonSizeLimit kVectorRegenerationConfigLimit{"vector regeneration config", kMiB};
inline constexpr JsonSizeLimit kOperationalCollectionLimit{"operational collection", kMiB};
inline constexpr JsonSizeLimit kFilterFieldsLimit{"filter fields", kMiB};
inline constexpr JsonSizeLimit kValidationLimit{"validation", kMiB};
inline constexpr JsonSizeLimit kSecondaryIndexesLimit{"secondary indexes", kMiB};

// Fails with ValueError "{label} JSON exceeds maximum size of {limit} bytes" when `length` is
// greater than `limit`. Looks at nothing but the length, so it runs before any reading.
BindingResult<void> check_json_size(uint64_t length, uint64_t limit, std::string_view label);

inline BindingResult<void> check_json_size(std::string_view text, const JsonSizeLimit& limit) {
  return check_json_size(text.size(), limit.max_bytes, limit.label);
}

// ---- Reading a JSON argument ----

// The texts that precede the reader's message when an argument does not read, one per method
// family; the reader's message follows (it ends with " at line {} column {}").
inline constexpr std::string_view kInvalidWriteRequestJson = "invalid write request JSON: ";
inline constexpr std::string_view kInvalidQueryAstJson = "invalid query AST JSON: ";
inline constexpr std::string_view kInvalidTouchRequestJson =
    "invalid last_access touch request JSON: ";
inline constexpr std::string_view kInvalidOptionsJson = "invalid options JSON: ";
inline constexpr std::string_view kInvalidOperationalReadJson = "invalid operational read JSON: ";
inline constexpr std::string_view kInvalidVectorRegenerationConfigJson =
    "invalid vector regeneration config JSON: ";
inline constexpr std::string_view kInvalidOperationalCollectionJson =
    "invalid operational collection JSON: ";
inline constexpr std::string_view kInvalidPropertyPathsJson = "invalid property paths JSON: ";
inline constexpr std::string_view kSearchRequestParse = "search request parse: ";
inline constexpr std::string_view kAdminRequestParse = "admin request parse: ";

// ValueError: `prefix` followed by the reader's message with its place.
BindingError parse_failure(std::string_view prefix, const json::Error& error);

// Reads `text` as T; a failure becomes parse_failure(prefix, ...).
template <class T>
BindingResult<T> read_json_argument(std::string_view text, std::string_view prefix) {
  auto r = json::read<T>(text);
  if (!r.ok()) return base::err(parse_failure(prefix, r.error()));
  return std::move(r).value();
}

// Checks the size limit first, then reads: an oversized text is refused unread.
template <class T>
BindingResult<T> read_json_argument(std::string_view text, const JsonSizeLimit& limit,
                                    std::string_view prefix) {
  auto size = check_json_size(text, limit);
  if (!size.ok()) return base::err(std::move(size).error());
  return read_json_argument<T>(text, prefix);
}

// ---- Encoding a result ----

// ValueError "failed to serialize payload: {}" (results returned by the methods themselves).
BindingError serialize_failure(const json::Error& error);
// BridgeError "search response serialize: {}" (the search entry point).
BindingError search_serialize_failure(const json::Error& error);
// BridgeError "admin response serialize: {}" (the administration entry points).
BindingError admin_serialize_failure(const json::Error& error);

// Writes a result record as compact JSON into one buffer first sized 128 bytes. Fails only when
// the record holds text that is not UTF-8, with serialize_failure.
template <class T>
BindingResult<std::string> encode_json(const T& record) {
  auto r = json::write(record, 128);
  if (!r.ok()) return base::err(serialize_failure(r.error()));
  return std::move(r).value();
}

// The text returned for an optional result that holds nothing.
inline constexpr std::string_view kNullResult = "null";

}  // namespace tarnel::binding
