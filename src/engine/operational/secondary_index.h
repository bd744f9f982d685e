// Secondary index definitions (a collection's secondary_indexes_json) and the index entries they
// derive: from each mutation of an append_only_log collection, from each current row of a
// latest_state collection. The writer, the index changes and the rebuilds all derive entries
// here. Pure functions: no database, no state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/operational/collection_kind.h"
#include "json/record.h"
#include "json/value.h"

namespace tarnel::engine {

enum class OperationalSecondaryIndexValueType : uint8_t { String, Integer, Timestamp };

constexpr auto json_enum(json::Tag<OperationalSecondaryIndexValueType>) {
  using T = OperationalSecondaryIndexValueType;
  return json::enum_values<T>(
      {{"string", T::String}, {"integer", T::Integer}, {"timestamp", T::Timestamp}});
}

// One key of a composite index.
struct OperationalSecondaryIndexField {
  std::string name;
  OperationalSecondaryIndexValueType value_type = OperationalSecondaryIndexValueType::String;

  static constexpr auto json_record() {
    using T = OperationalSecondaryIndexField;
    return json::record("OperationalSecondaryIndexField", json::required("name", &T::name),
                        json::required("value_type", &T::value_type));
  }
};

// append_only_log: slot 1 from `field`, the sort timestamp from the integer `time_field`.
struct AppendOnlyFieldTime {
  std::string name;
  std::string field;
  OperationalSecondaryIndexValueType value_type = OperationalSecondaryIndexValueType::String;
  std::string time_field;

  static constexpr auto json_record() {
    using T = AppendOnlyFieldTime;
    return json::record(
        "AppendOnlyFieldTime", json::required("name", &T::name), json::required("field", &T::field),
        json::required("value_type", &T::value_type), json::required("time_field", &T::time_field));
  }
};

// latest_state: slot 1 from `field`.
struct LatestStateField {
  std::string name;
  std::string field;
  OperationalSecondaryIndexValueType value_type = OperationalSecondaryIndexValueType::String;

  static constexpr auto json_record() {
    using T = LatestStateField;
    return json::record("LatestStateField", json::required("name", &T::name),
                        json::required("field", &T::field),
                        json::required("value_type", &T::value_type));
  }
};

// latest_state: slots 1 to 3 from one to three keys, in order.
struct LatestStateComposite {
  std::string name;
  std::vector<OperationalSecondaryIndexField> fields;

  static constexpr auto json_record() {
    using T = LatestStateComposite;
    return json::record("LatestStateComposite", json::required("name", &T::name),
                        json::required("fields", &T::fields));
  }
};

// One definition, tagged by "kind".
struct OperationalSecondaryIndexDefinition {
  std::variant<AppendOnlyFieldTime, LatestStateField, LatestStateComposite> value;

  static constexpr auto json_union() {
    return json::tagged_union(
        "OperationalSecondaryIndexDefinition", "kind", &OperationalSecondaryIndexDefinition::value,
        {"append_only_field_time", "latest_state_field", "latest_state_composite"});
  }
  const std::string& name() const;
};

// The value of one slot: a text ("string" keys) or an integer ("integer" and "timestamp" keys).
struct OperationalSecondaryIndexSlot {
  std::optional<std::string> text;
  std::optional<int64_t> integer;
};

// The values of one operational_secondary_index_entries row; unfilled slots stay empty.
struct OperationalSecondaryIndexEntry {
  std::string index_name;
  std::optional<int64_t> sort_timestamp;
  std::optional<std::string> slot1_text;
  std::optional<int64_t> slot1_integer;
  std::optional<std::string> slot2_text;
  std::optional<int64_t> slot2_integer;
  std::optional<std::string> slot3_text;
  std::optional<int64_t> slot3_integer;

  friend bool operator==(const OperationalSecondaryIndexEntry&,
                         const OperationalSecondaryIndexEntry&) = default;
};

// The definitions in the text's order (the empty text reads as "[]"), checked for a collection of
// `kind`, or the first failure's message: "invalid secondary_indexes_json: {reader message}",
// "secondary_indexes_json index names must not be empty", "secondary_indexes_json contains
// duplicate index '{}'", "secondary index '{}' only supports append_only_log collections" / "...
// latest_state collections", "secondary index '{}' field names must not be empty", "secondary
// index '{}' must declare between 1 and 3 fields", "secondary index '{}' contains duplicate field
// '{}'".
base::Result<std::vector<OperationalSecondaryIndexDefinition>, std::string>
parse_operational_secondary_indexes_json(std::string_view secondary_indexes_json,
                                         OperationalCollectionKind kind);

// The slot of `key` (a top-level member of `payload`): a JSON string for "string", a JSON
// integer within the signed 64-bit range for "integer" and "timestamp"; nullopt otherwise.
std::optional<OperationalSecondaryIndexSlot> extract_secondary_index_slot(
    const json::Value& payload, std::string_view key,
    OperationalSecondaryIndexValueType value_type);

// The entries of one mutation: one per append_only_field_time definition whose time key holds a
// signed 64-bit JSON integer (the sort timestamp) and whose field gives slot 1. A payload that is
// not a JSON object gives none. Never fails.
std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_mutation(
    const std::vector<OperationalSecondaryIndexDefinition>& definitions,
    std::string_view payload_json);

// The same for a payload object already read by read_payload_object (payload.h).
std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_mutation(
    const std::vector<OperationalSecondaryIndexDefinition>& definitions,
    const json::Value& payload);

// The entries of one current row, each with `sort_timestamp` (the row's updated_at): one per
// latest_state_field definition whose field gives slot 1, one per latest_state_composite whose
// every key gives its slot. A payload that is not a JSON object gives none. Never fails.
std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_current(
    const std::vector<OperationalSecondaryIndexDefinition>& definitions,
    std::string_view payload_json, int64_t sort_timestamp);

}  // namespace tarnel::engine
