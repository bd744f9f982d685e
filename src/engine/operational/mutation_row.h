// One row of the operational mutation log as the reads, the traces and the current-row replay see
// it, and its reader from a result row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/db.h"

namespace tarnel::engine {

struct OperationalMutationRow {
  std::string id;
  std::string collection_name;
  std::string record_key;
  std::string op_kind;  // "append", "put" or "delete"
  std::string payload_json;
  std::optional<std::string> source_ref;
  int64_t created_at = 0;  // Unix seconds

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
