/*
 * Parses and checks a collection's declared filter fields, and takes the filter values those
 * fields pick out of a mutation payload. Parsing reads the whole list through the JSON reader,
 * then checks each field in text order and stops at the first failure. Extraction from text reads
 * the payload once into an object and hands it to the object overload, which walks the declared
 * fields in order, so the values keep declaration order.
 */
#include "engine/operational/filter_fields.h"

#include <algorithm>
#include <set>

#include "engine/operational/payload.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

std::string_view default_filter_fields_json() {
  return "[]";
}

base::Result<std::vector<OperationalFilterField>, std::string> parse_operational_filter_fields(
    std::string_view filter_fields_json) {
  auto read = json::read<std::vector<OperationalFilterField>>(filter_fields_json);
  if (!read.ok()) return base::err("invalid filter_fields_json: " + read.error().display());
  std::vector<OperationalFilterField> fields = std::move(read).value();
  // The set holds views into the names in `fields`, which is not changed during the loop.
  // Duplicates are found by exact bytes, so "a" and "a " count as two fields.
  std::set<std::string_view> seen;
  for (const OperationalFilterField& f : fields) {
    if (is_blank_name(f.name))
      return base::err(std::string("filter_fields_json field names must not be empty"));
    if (!seen.insert(f.name).second)
      return base::err("filter_fields_json contains duplicate field " + single_quoted(f.name));
    if (f.modes.empty())
      return base::err("filter_fields_json field " + single_quoted(f.name) +
                       " must declare at least one mode");
    // Only a string field may list Prefix; an integer or timestamp field that lists it is refused,
    // whatever its other modes.
    const bool prefix =
        std::find(f.modes.begin(), f.modes.end(), OperationalFilterMode::Prefix) != f.modes.end();
    if (prefix && f.type != OperationalFilterFieldType::String)
      return base::err("filter field " + single_quoted(f.name) +
                       " only supports prefix for string types");
  }
  return fields;
}

std::vector<ExtractedOperationalFilterValue> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& filter_fields, std::string_view payload_json) {
  // With no declared fields the payload is not even read. A payload that is not a JSON object also
  // gives no values rather than an error.
  if (filter_fields.empty()) return {};
  std::optional<json::Value> payload = read_payload_object(payload_json);
  if (!payload) return {};
  return extract_operational_filter_values(filter_fields, *payload);
}

std::vector<ExtractedOperationalFilterValue> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& filter_fields, const json::Value& payload) {
  std::vector<ExtractedOperationalFilterValue> values;
  for (const OperationalFilterField& field : filter_fields) {
    const json::Value* member = payload.find(field.name);
    // A field the payload lacks gives no value; the lookup matches top-level members only.
    if (!member) continue;
    if (field.type == OperationalFilterFieldType::String) {
      // No conversion between types: {"code": 5} for a string field "code" gives nothing.
      if (member->kind() == json::Value::Kind::String)
        values.push_back({field.name, member->as_string(), std::nullopt});
    } else if (std::optional<int64_t> i = json_integer_i64(*member)) {
      values.push_back({field.name, std::nullopt, *i});
    }
  }
  return values;
}

}  // namespace tarnel::engine
