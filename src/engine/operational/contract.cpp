/*
 * Parses validation contracts and checks payloads against them, with no state of its own. Parsing
 * reads the JSON into the contract record, requires format_version 1 and unique non-blank field
 * names, then applies check_declared_field to each field. Checking a payload first tests its keys
 * when additional_properties is false, then visits the declared fields in order and hands each
 * present, non-null value to check_value, which ends with validate_enum_membership. The small type
 * helpers serve both paths: value_fits checks enum values at parse time, and scalar_fits checks
 * payload values.
 */
#include "engine/operational/contract.h"

#include <charconv>
#include <cmath>
#include <set>

#include "engine/operational/payload.h"
#include "engine/runtime/runtime.h"
#include "json/writer.h"

namespace tarnel::engine {

namespace {

using Type = OperationalValidationFieldType;
using Kind = json::Value::Kind;

bool is_array_type(Type t) {
  return t == Type::ArrayString || t == Type::ArrayInteger || t == Type::ArrayFloat ||
         t == Type::ArrayBoolean;
}
bool is_integral_type(Type t) {
  return t == Type::Integer || t == Type::Timestamp;
}
bool takes_bounds(Type t) {
  return is_integral_type(t) || t == Type::Float;
}

// Only a parsed float can carry a fraction: 5.0 counts as integral, 5.5 does not.
bool has_fraction(const json::Number& n) {
  return n.kind == json::Number::Kind::F64 && std::trunc(n.d) != n.d;
}

// The element type of an array type, or the type itself.
Type element_type(Type t) {
  switch (t) {
    case Type::ArrayString:
      return Type::String;
    case Type::ArrayInteger:
      return Type::Integer;
    case Type::ArrayFloat:
      return Type::Float;
    case Type::ArrayBoolean:
      return Type::Boolean;
    default:
      return t;
  }
}

// Whether a scalar value has the kind of a scalar type.
bool scalar_fits(Type t, const json::Value& v) {
  switch (t) {
    case Type::String:
      return v.kind() == Kind::String;
    case Type::Integer:
    case Type::Timestamp:
      return json_integer_i64(v).has_value();
    // An integer value also has a json_number, so an integer such as 3 passes a float field.
    case Type::Float:
      return json_number(v).has_value();
    case Type::Boolean:
      return v.kind() == Kind::Bool;
    case Type::Object:
      return v.kind() == Kind::Object;
    default:
      return false;
  }
}

bool value_fits(Type t, const json::Value& v) {
  if (!is_array_type(t)) return scalar_fits(t, v);
  // Any array, an empty one included, fits an array type when every element fits the element type.
  if (v.kind() != Kind::Array) return false;
  for (const json::Value& item : v.items())
    if (!scalar_fits(element_type(t), item)) return false;
  return true;
}

std::string element_name(Type t) {
  return std::string(validation_field_type_name(element_type(t)));
}

// A bound in a message: an integer's digits, or a float's shortest round-trip digits in plain
// notation (no exponent; no fraction when integral).
std::string bound_text(const json::Number& n) {
  if (n.kind == json::Number::Kind::U64) return std::to_string(n.u);
  if (n.kind == json::Number::Kind::I64) return std::to_string(n.i);
  // With no precision, to_chars gives the shortest round-trip digits in fixed form, e.g. 1e21
  // prints as 1000000000000000000000; 400 chars exceed the longest such text, about 330 for the
  // smallest subnormal.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, n.d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string field_message(const std::string& name, std::string_view rest) {
  return "field " + single_quoted(name) + " " + std::string(rest);
}

base::Result<void, std::string> fail(std::string message) {
  return base::err(std::move(message));
}

// The checks of one declared field whose value is present and not null.
base::Result<void, std::string> check_value(const OperationalValidationField& f,
                                            const json::Value& v) {
  const std::string& name = f.name;
  switch (f.type) {
    case Type::String:
      if (v.kind() != Kind::String) return fail(field_message(name, "must be a string"));
      if (f.max_length && v.as_string().size() > *f.max_length)
        return fail(field_message(name, "must have length <= " + std::to_string(*f.max_length)));
      break;
    case Type::Integer:
    case Type::Float:
    case Type::Timestamp: {
      if (!scalar_fits(f.type, v)) {
        return fail(field_message(name, f.type == Type::Integer ? "must be an integer"
                                        : f.type == Type::Float ? "must be a float"
                                                                : "must be a timestamp integer"));
      }
      // Example: minimum 10 and value 9 make compare_json_numbers(10, 9) greater than 0, so the
      // message is "field 'n' must be >= 10".
      const json::Number n = *json_number(v);
      if (f.minimum && compare_json_numbers(*f.minimum, n) > 0)
        return fail(field_message(name, "must be >= " + bound_text(*f.minimum)));
      if (f.maximum && compare_json_numbers(n, *f.maximum) > 0)
        return fail(field_message(name, "must be <= " + bound_text(*f.maximum)));
      break;
    }
    case Type::Boolean:
      if (v.kind() != Kind::Bool) return fail(field_message(name, "must be a boolean"));
      break;
    case Type::Object:
      if (v.kind() != Kind::Object) return fail(field_message(name, "must be an object"));
      break;
    default:
      if (v.kind() != Kind::Array) return fail(field_message(name, "must be an array"));
      // The item count is checked before the items' types, so an over-long array with wrong items
      // reports its count.
      if (f.max_items && v.items().size() > *f.max_items)
        return fail(
            field_message(name, "must have at most " + std::to_string(*f.max_items) + " items"));
      for (const json::Value& item : v.items()) {
        if (!scalar_fits(element_type(f.type), item))
          return fail(field_message(name, "must contain only " + element_name(f.type) + " values"));
      }
      break;
  }
  // Enum membership is checked only after the type, length, count and bound checks pass.
  return validate_enum_membership(f, v);
}

// The checks of one declared field of a contract, in their order.
base::Result<void, std::string> check_declared_field(const OperationalValidationField& f) {
  const std::string name = single_quoted(f.name);
  // Checks run in a fixed order and the first failure wins: a string field with minimum 5 and
  // maximum 1 reports the ordering, not the unsupported bounds.
  if (f.minimum && f.maximum && compare_json_numbers(*f.minimum, *f.maximum) > 0)
    return fail("validation field " + name + " minimum must be less than or equal to maximum");
  if ((f.minimum || f.maximum) && !takes_bounds(f.type))
    return fail("validation field " + name +
                " only supports minimum/maximum for integer, float, and timestamp types");
  if (f.max_length && f.type != Type::String)
    return fail("validation field " + name + " only supports max_length for string types");
  if (f.max_items && !is_array_type(f.type))
    return fail("validation field " + name + " only supports max_items for array types");
  const std::string type_name(validation_field_type_name(f.type));
  // A float bound such as 1.5 on an integer or timestamp field is refused; 2.0 is accepted as
  // integral.
  if (is_integral_type(f.type)) {
    if (f.minimum && has_fraction(*f.minimum))
      return fail("validation field " + name + " minimum must be an integer for " + type_name);
    if (f.maximum && has_fraction(*f.maximum))
      return fail("validation field " + name + " maximum must be an integer for " + type_name);
  }
  // Each enum value must fit the field's type as a whole; for an array type each enum value must
  // itself be an array of fitting elements.
  for (const json::Value& v : f.enum_values) {
    if (!value_fits(f.type, v))
      return fail("validation field " + name + " has an enum value incompatible with type " +
                  type_name);
  }
  return {};
}

}  // namespace

std::string_view validation_field_type_name(OperationalValidationFieldType type) {
  // Linear scan of the name table; a value with no entry yields an empty view.
  static constexpr auto table = json_enum(json::Tag<OperationalValidationFieldType>{});
  for (const auto& entry : table)
    if (entry.value == type) return entry.name;
  return {};
}

base::Result<std::optional<OperationalValidationContract>, std::string>
parse_operational_validation_contract(std::string_view validation_json) {
  // The empty text means no contract: an ok result holding nullopt, not an error.
  if (validation_json.empty()) return std::optional<OperationalValidationContract>{};
  auto read = json::read<OperationalValidationContract>(validation_json);
  if (!read.ok()) return base::err("invalid validation_json: " + read.error().display());
  OperationalValidationContract contract = std::move(read).value();
  if (contract.format_version != 1)
    return base::err(std::string("validation_json format_version must be 1"));
  // The views point into contract.fields, which is not changed while the set is in use.
  std::set<std::string_view> seen;
  for (const OperationalValidationField& f : contract.fields) {
    if (is_blank_name(f.name))
      return base::err(std::string("validation_json field names must not be empty"));
    if (!seen.insert(f.name).second)
      return base::err("validation_json contains duplicate field " + single_quoted(f.name));
    auto checked = check_declared_field(f);
    if (!checked.ok()) return base::err(std::move(checked).error());
  }
  return std::optional<OperationalValidationContract>(std::move(contract));
}

base::Result<void, std::string> validate_operational_payload_against_contract(
    const OperationalValidationContract& contract, std::string_view payload_json) {
  auto read = json::read<json::Value>(payload_json);
  if (!read.ok()) return fail("payload_json is not valid JSON: " + read.error().display());
  const json::Value& payload = read.value();
  if (payload.kind() != Kind::Object) return fail("payload must be a JSON object");
  // Each key is compared with every declared name, so the cost is keys times fields.
  if (!contract.additional_properties) {
    // Members are sorted by key, so the first undeclared one is the least in byte order.
    for (const auto& [key, value] : payload.members()) {
      bool declared = false;
      for (const OperationalValidationField& f : contract.fields) declared |= f.name == key;
      if (!declared) return fail(field_message(key, "is not allowed"));
    }
  }
  for (const OperationalValidationField& f : contract.fields) {
    // An absent field is an error only when required; an absent field that is not nullable is
    // still accepted.
    const json::Value* v = payload.find(f.name);
    if (!v) {
      if (f.required) return fail(field_message(f.name, "is required"));
      continue;
    }
    // Example: a non-nullable field 'age' sent as null gives "field 'age' must not be null"; a
    // null in a nullable field skips every other check, enum included.
    if (v->is_null()) {
      if (f.nullable) continue;
      return fail(field_message(f.name, "must not be null"));
    }
    auto checked = check_value(f, *v);
    if (!checked.ok()) return checked;
  }
  return {};
}

base::Result<void, std::string> validate_enum_membership(const OperationalValidationField& field,
                                                         const json::Value& value) {
  // A field with no enum accepts every value that reaches this call.
  if (field.enum_values.empty()) return {};
  for (const json::Value& allowed : field.enum_values)
    if (allowed == value) return {};
  // Example: enum ["a","b"] and value "c" on field 'x' give: field 'x' must be one of ["a","b"].
  std::string list;
  json::Writer w(list);
  w.value(json::Value::array(field.enum_values));
  return fail(field_message(field.name, "must be one of " + list));
}

}  // namespace tarnel::engine
