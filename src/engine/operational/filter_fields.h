// A collection's declared filter fields (its filter_fields_json) and the filter values they take
// from a payload: one operational_filter_values row per value. The writer extracts them for each
// mutation it stores, the administration calls when they register a collection or replace its
// filter fields. Pure functions: no database, no state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/api/collections.h"
#include "json/record.h"
#include "json/value.h"

namespace tarnel::engine {

// One filter value of a payload; exactly one of the two values is present.
struct ExtractedOperationalFilterValue {
  std::string field_name;
  std::optional<std::string> string_value;
  std::optional<int64_t> integer_value;

  friend bool operator==(const ExtractedOperationalFilterValue&,
                         const ExtractedOperationalFilterValue&) = default;
};

// "[]": the filter fields of a collection that declares none.
std::string_view default_filter_fields_json();

// The declared fields in the text's order, or the first failure's message:
// "invalid filter_fields_json: {reader message}", "filter_fields_json field names must not be
// empty", "filter_fields_json contains duplicate field '{}'", "filter_fields_json field '{}' must
// declare at least one mode", "filter field '{}' only supports prefix for string types".
base::Result<std::vector<OperationalFilterField>, std::string> parse_operational_filter_fields(
    std::string_view filter_fields_json);

// The values of one payload in declaration order: a "string" field takes a top-level JSON string
// member of its exact name, an "integer" or "timestamp" field a top-level JSON integer (no
// fraction or exponent) within the signed 64-bit range. Anything else gives nothing; a payload
// that is not a JSON object gives nothing at all. Never fails.
std::vector<ExtractedOperationalFilterValue> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& filter_fields, std::string_view payload_json);

// The same for a payload object already read by read_payload_object (payload.h), so that one
// reading serves every extraction of a write.
std::vector<ExtractedOperationalFilterValue> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& filter_fields, const json::Value& payload);

}  // namespace tarnel::engine
