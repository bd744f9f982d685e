// The stored history of one operational collection, or of one record key in it: every mutation in
// write order and every current row. Runs on its own connection, changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/operational/mutation_row.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// One row of operational_current.
struct OperationalCurrentRow {
  std::string collection_name;
  std::string record_key;
  std::string payload_json;
  int64_t updated_at = 0;  // Unix seconds
  std::string last_mutation_id;

  static constexpr auto json_record() {
    using T = OperationalCurrentRow;
    return json::record("OperationalCurrentRow",
                        json::required("collection_name", &T::collection_name),
                        json::required("record_key", &T::record_key),
                        json::required("payload_json", &T::payload_json),
                        json::required("updated_at", &T::updated_at),
                        json::required("last_mutation_id", &T::last_mutation_id));
  }
  friend bool operator==(const OperationalCurrentRow&, const OperationalCurrentRow&) = default;
};

struct OperationalTraceReport {
  std::string collection_name;
  std::optional<std::string> record_key;
  uint64_t mutation_count = 0;
  uint64_t current_count = 0;
  std::vector<OperationalMutationRow> mutations;    // oldest first
  std::vector<OperationalCurrentRow> current_rows;  // by updated_at, then record_key

  static constexpr auto json_record() {
    using T = OperationalTraceReport;
    return json::record("OperationalTraceReport",
                        json::required("collection_name", &T::collection_name),
                        json::nullable("record_key", &T::record_key),
                        json::required("mutation_count", &T::mutation_count),
                        json::required("current_count", &T::current_count),
                        json::required("mutations", &T::mutations),
                        json::required("current_rows", &T::current_rows));
  }
};

// Reads the first five columns: collection_name, record_key, payload_json, updated_at,
// last_mutation_id.
base::SqlResult<OperationalCurrentRow> map_operational_current_row(const base::Stmt& stmt);

// The trace of `collection_name` (exact; InvalidWrite when not registered), of every record key
// or only of `record_key`. Kind and disabled state do not matter.
EngineResult<OperationalTraceReport> trace_operational_collection(
    const AdminContext& context, std::string_view collection_name,
    const std::optional<std::string>& record_key);

}  // namespace tarnel::engine
