// Validation contracts (a collection's validation_json) and the check of one payload against a
// contract. The writer checks every Append and Put payload of a collection with a contract; the
// administration calls read a contract before they store it. Pure functions: no database, no
// state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tarnel::engine {

// What a violation does; the payload check itself ignores the mode. "disabled": no check;
// "report_only": a warning of the write; "enforce": the write fails.
enum class OperationalValidationMode : uint8_t { Disabled, ReportOnly, Enforce };

enum class OperationalValidationFieldType : uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  Timestamp,
  Object,
  ArrayString,
  ArrayInteger,
  ArrayFloat,
  ArrayBoolean,
};

constexpr auto json_enum(json::Tag<OperationalValidationMode>) {
  return json::enum_values<OperationalValidationMode>(
      {{"disabled", OperationalValidationMode::Disabled},
       {"report_only", OperationalValidationMode::ReportOnly},
       {"enforce", OperationalValidationMode::Enforce}});
}
constexpr auto json_enum(json::Tag<OperationalValidationFieldType>) {
  using T = OperationalValidationFieldType;
  return json::enum_values<T>({{"string", T::String},
                               {"integer", T::Integer},
                               {"float", T::Float},
                               {"boolean", T::Boolean},
                               {"timestamp", T::Timestamp},
                               {"object", T::Object},
                               {"array[string]", T::ArrayString},
                               {"array[integer]", T::ArrayInteger},
                               {"array[float]", T::ArrayFloat},
                               {"array[boolean]", T::ArrayBoolean}});
}

// The type's name as written in a contract: "string", ..., "array[boolean]".
std::string_view validation_field_type_name(OperationalValidationFieldType type);

// One declared top-level payload key. The bounds keep the number as written, so that integer
// bounds are compared as integers, never rounded through a double.
struct OperationalValidationField {
  std::string name;
  OperationalValidationFieldType type = OperationalValidationFieldType::String;
  bool required = false;
  bool nullable = false;
  std::vector<json::Value> enum_values;  // JSON key "enum"
  std::optional<json::Number> minimum;
  std::optional<json::Number> maximum;
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> max_items;

  static constexpr auto json_record() {
    using T = OperationalValidationField;
    return json::record(
        "OperationalValidationField", json::required("name", &T::name),
        json::required("type", &T::type), json::defaulted("required", &T::required),
        json::defaulted("nullable", &T::nullable), json::defaulted("enum", &T::enum_values),
        json::nullable("minimum", &T::minimum), json::nullable("maximum", &T::maximum),
        json::nullable("max_length", &T::max_length), json::nullable("max_items", &T::max_items));
  }
};

struct OperationalValidationContract {
  int64_t format_version = 0;
  OperationalValidationMode mode = OperationalValidationMode::Disabled;
  bool additional_properties = true;
  std::vector<OperationalValidationField> fields;

  static constexpr auto json_record() {
    using T = OperationalValidationContract;
    return json::record("OperationalValidationContract",
                        json::required("format_version", &T::format_version),
                        json::required("mode", &T::mode),
                        json::defaulted("additional_properties", &T::additional_properties),
                        json::defaulted("fields", &T::fields));
  }
};

// No contract for the empty text (white space is not trimmed); otherwise the checked contract or
// the first failure's message: "invalid validation_json: {reader message}", "validation_json
// format_version must be 1", then per field in order the name, duplicate, minimum/maximum,
// bound-type, max_length, max_items, integral-bound and enum-compatibility messages.
base::Result<std::optional<OperationalValidationContract>, std::string>
parse_operational_validation_contract(std::string_view validation_json);

// Success, or the message of the payload's first violation: "payload_json is not valid JSON:
// {}", "payload must be a JSON object", "field '{}' is not allowed" (undeclared keys visited in
// byte order), then each declared field in order (presence, null, type, bounds, enum).
base::Result<void, std::string> validate_operational_payload_against_contract(
    const OperationalValidationContract& contract, std::string_view payload_json);

// Success when the field declares no enum or `value` equals one of its values (JSON equality: 2
// and 2.0 differ, object member order does not matter); else "field '{}' must be one of {}" with
// the list as compact JSON.
base::Result<void, std::string> validate_enum_membership(const OperationalValidationField& field,
                                                         const json::Value& value);

}  // namespace tarnel::engine
