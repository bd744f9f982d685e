// How the operational parsers and extractors look at JSON: payload objects, the integers a
// payload may hold in an integer slot, and the emptiness test of declared names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tarnel::engine {

// `payload_json` as a JSON value when it is valid JSON whose top level is an object (members
// sorted by key, the last of repeated keys kept); nullopt otherwise.
std::optional<json::Value> read_payload_object(std::string_view payload_json);

// The value when `v` is a JSON integer (written without fraction or exponent) within the signed
// 64-bit range; nullopt for anything else.
std::optional<int64_t> json_integer_i64(const json::Value& v);
std::optional<int64_t> json_integer_i64(const json::Number& n);

// True when a declared name is empty once leading and trailing Unicode White_Space is removed.
bool is_blank_name(std::string_view name);

// Compares two JSON numbers by their exact values (integers are never rounded through doubles):
// negative, zero or positive as a is below, equal to or above b.
int compare_json_numbers(const json::Number& a, const json::Number& b);

// A JSON number as a Number (kind kept); nullopt when `v` is not a number.
std::optional<json::Number> json_number(const json::Value& v);

}  // namespace tarnel::engine
