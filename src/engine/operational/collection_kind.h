// The two kinds of operational collection and their stored texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/runtime/error.h"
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

// InvalidWrite "operational collection '{}' is not registered".
inline EngineError operational_collection_not_registered(std::string_view name) {
  return EngineError::invalid_write("operational collection " + single_quoted(name) +
                                    " is not registered");
}

}  // namespace tarnel::engine
