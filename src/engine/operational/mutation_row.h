// One row of the operational mutation log as the reads, the traces and the current-row replay see
// it, and its reader from a result row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/db.h"
#include "json/record.h"

namespace tarnel::engine {

struct OperationalMutationRow {
  std::string id;
  std::string collection_name;
  std::string record_key;
  std::string op_kind;  // "append", "put" or "delete"
  std::string payload_json;
  std::optional<std::string> source_ref;
  int64_t created_at = 0;  // Unix seconds

  static constexpr auto json_record() {
    using T = OperationalMutationRow;
    return json::record(
        "OperationalMutationRow", json::required("id", &T::id),
        json::required("collection_name", &T::collection_name),
        json::required("record_key", &T::record_key), json::required("op_kind", &T::op_kind),
        json::required("payload_json", &T::payload_json),
        json::nullable("source_ref", &T::source_ref), json::required("created_at", &T::created_at));
  }
  friend bool operator==(const OperationalMutationRow&, const OperationalMutationRow&) = default;
};

// The columns a statement selects for map_operational_mutation_row, in its order.
inline constexpr std::string_view kOperationalMutationColumns =
    "id, collection_name, record_key, op_kind, payload_json, source_ref, created_at";

// Reads the first seven columns of the current row: id, collection_name, record_key, op_kind,
// payload_json (text), source_ref (text or NULL), created_at (integer). Any other type, and a
// missing column, fails with SQLITE_MISMATCH naming the column. Reads nothing else.
base::SqlResult<OperationalMutationRow> map_operational_mutation_row(const base::Stmt& stmt);

}  // namespace tarnel::engine
