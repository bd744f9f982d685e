// Repairs of an operational collection's derived rows (current rows, secondary index entries)
// from its mutation log, and the check of its stored payloads against its validation contract.
// Each runs on its own connection (AdminContext::connect); the two rebuilds in one immediate
// transaction with their audit event, the check without a transaction and writing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct OperationalRepairReport {
  uint64_t collections_rebuilt = 0;
  uint64_t current_rows_rebuilt = 0;

  static constexpr auto json_record() {
    using T = OperationalRepairReport;
    return json::record("OperationalRepairReport",
                        json::required("collections_rebuilt", &T::collections_rebuilt),
                        json::required("current_rows_rebuilt", &T::current_rows_rebuilt));
  }
};

struct OperationalSecondaryIndexRebuildReport {
  std::string collection_name;
  uint64_t mutation_entries_rebuilt = 0;
  uint64_t current_entries_rebuilt = 0;

  static constexpr auto json_record() {
    using T = OperationalSecondaryIndexRebuildReport;
    return json::record("OperationalSecondaryIndexRebuildReport",
                        json::required("collection_name", &T::collection_name),
                        json::required("mutation_entries_rebuilt", &T::mutation_entries_rebuilt),
                        json::required("current_entries_rebuilt", &T::current_entries_rebuilt));
  }
};

struct OperationalHistoryValidationIssue {
  std::string mutation_id;
  std::string record_key;
  std::string op_kind;
  std::string message;

  static constexpr auto json_record() {
    using T = OperationalHistoryValidationIssue;
    return json::record(
        "OperationalHistoryValidationIssue", json::required("mutation_id", &T::mutation_id),
        json::required("record_key", &T::record_key), json::required("op_kind", &T::op_kind),
        json::required("message", &T::message));
  }
};

struct OperationalHistoryValidationReport {
  std::string collection_name;
  uint64_t checked_rows = 0;
  uint64_t invalid_row_count = 0;
  std::vector<OperationalHistoryValidationIssue> issues;  // in mutation order

  static constexpr auto json_record() {
    using T = OperationalHistoryValidationReport;
    return json::record("OperationalHistoryValidationReport",
                        json::required("collection_name", &T::collection_name),
                        json::required("checked_rows", &T::checked_rows),
                        json::required("invalid_row_count", &T::invalid_row_count),
                        json::required("issues", &T::issues));
  }
};

// Replays the current rows (and their index entries) of the named latest_state collection, or of
// every latest_state collection when `collection_name` is none; audit
// "operational_current_rebuilt".
EngineResult<OperationalRepairReport> rebuild_operational_current(
    const AdminContext& context, const std::optional<std::string>& collection_name);

// Derives all index entries of one collection again from its stored definitions; audit
// "operational_secondary_indexes_rebuilt".
EngineResult<OperationalSecondaryIndexRebuildReport> rebuild_operational_secondary_indexes(
    const AdminContext& context, std::string_view collection_name);

// Checks every stored Append and Put payload against the collection's contract, whatever its
// mode; a violation is an issue, not a failure.
EngineResult<OperationalHistoryValidationReport> validate_operational_collection_history(
    const AdminContext& context, std::string_view collection_name);

}  // namespace tarnel::engine
