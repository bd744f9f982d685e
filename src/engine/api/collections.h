// The words of operational collections that requests and replies carry: a collection's kind, and
// the filter fields it declares with the modes each accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace tarnel::engine {

// An append_only_log takes only Append writes; a latest_state takes only Put and Delete and keeps
// one current row per live record key.
enum class OperationalCollectionKind : uint8_t { AppendOnlyLog, LatestState };

constexpr auto json_enum(json::Tag<OperationalCollectionKind>) {
  return json::enum_values<OperationalCollectionKind>(
      {{"append_only_log", OperationalCollectionKind::AppendOnlyLog},
       {"latest_state", OperationalCollectionKind::LatestState}});
}

// "append_only_log" / "latest_state", as stored in operational_collections.kind.
constexpr std::string_view operational_collection_kind_text(OperationalCollectionKind kind) {
  return kind == OperationalCollectionKind::LatestState ? "latest_state" : "append_only_log";
}

// The kind for exactly one of the two stored texts; nullopt for any other text.
constexpr std::optional<OperationalCollectionKind> operational_collection_kind_from_text(
    std::string_view text) {
  if (text == "append_only_log") return OperationalCollectionKind::AppendOnlyLog;
  if (text == "latest_state") return OperationalCollectionKind::LatestState;
  return std::nullopt;
}

enum class OperationalFilterFieldType : uint8_t { String, Integer, Timestamp };
enum class OperationalFilterMode : uint8_t { Exact, Prefix, Range };

constexpr auto json_enum(json::Tag<OperationalFilterFieldType>) {
  return json::enum_values<OperationalFilterFieldType>(
      {{"string", OperationalFilterFieldType::String},
       {"integer", OperationalFilterFieldType::Integer},
       {"timestamp", OperationalFilterFieldType::Timestamp}});
}
constexpr auto json_enum(json::Tag<OperationalFilterMode>) {
  return json::enum_values<OperationalFilterMode>({{"exact", OperationalFilterMode::Exact},
                                                   {"prefix", OperationalFilterMode::Prefix},
                                                   {"range", OperationalFilterMode::Range}});
}

// One declared filter field. `name` is the top-level payload key, kept exactly as written;
// `modes` say which read filters the field accepts (a mode may repeat).
struct OperationalFilterField {
  std::string name;
  OperationalFilterFieldType type = OperationalFilterFieldType::String;
  std::vector<OperationalFilterMode> modes;

  static constexpr auto json_record() {
    using T = OperationalFilterField;
    return json::record("OperationalFilterField", json::required("name", &T::name),
                        json::required("type", &T::type), json::required("modes", &T::modes));
  }
  friend bool operator==(const OperationalFilterField&, const OperationalFilterField&) = default;
};

}  // namespace tarnel::engine
