// The operational phase of the write transaction: checks the named collections again as stored
// now, appends each operational write to the mutation log with the next mutation_order, stores its
// declared filter values and secondary index entries, and keeps the current rows of latest_state
// collections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/error.h"
#include "engine/writer/types.h"

namespace tarnel::engine::writer {

// One extracted filter value of a mutation; exactly one of the two values is present.
struct OperationalFilterValueRow {
  std::string field_name;
  std::optional<std::string> string_value;
  std::optional<int64_t> integer_value;

  friend bool operator==(const OperationalFilterValueRow&,
                         const OperationalFilterValueRow&) = default;
};

// The declared filter values of one payload, in declaration order: a "string" field takes a
// top-level JSON string member of the same name, an "integer" or "timestamp" field a top-level
// JSON integer that fits a signed 64-bit value; anything else (missing, other type, floats,
// nested members) gives nothing. A payload that is not a JSON object gives nothing. Never fails.
std::vector<OperationalFilterValueRow> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& fields, std::string_view payload);

// Runs the phase for `prepared` and replaces prepared.operational_warnings with the report-only
// violations found. A request without operational writes touches nothing: it only clears the
// warnings (reading the highest mutation_order would scan the whole log for nothing).
// REQUIRES: inside the write transaction, on the writer thread. Fails with InvalidWrite for a
// collection that is no longer registered or is disabled, a stored contract or index list that
// cannot be read, or an enforced contract violation; with Sqlite for a database failure.
EngineStatus apply_operational_writes(base::Db& db, PreparedWrite& prepared);

}  // namespace tarnel::engine::writer
