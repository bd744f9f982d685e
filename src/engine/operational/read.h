// Reads of an append_only_log collection by its declared filter fields: the newest mutations that
// match every clause, through a covering append_only_field_time index when there is one, else
// through the filter values. Runs on a connection lent by the engine's read pool, so a read pays
// for no connection set-up and finds its statements and pages cached; changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/db.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/mutation_row.h"
#include "engine/operational/secondary_index.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// An exact clause's value: a text, or an integer within the signed 64-bit range (tried in this
// order); anything else fails to read with
// "data did not match any variant of untagged enum OperationalFilterValue".
struct OperationalFilterValue {
  std::variant<std::string, int64_t> value;

  static constexpr auto json_untagged() {
    return json::untagged("OperationalFilterValue", &OperationalFilterValue::value);
  }
};

struct OperationalExactClause {
  std::string field;
  OperationalFilterValue value;

  static constexpr auto json_record() {
    using T = OperationalExactClause;
    return json::record("struct variant OperationalFilterClause::Exact",
                        json::required("field", &T::field), json::required("value", &T::value));
  }
};

struct OperationalPrefixClause {
  std::string field;
  std::string value;

  static constexpr auto json_record() {
    using T = OperationalPrefixClause;
    return json::record("struct variant OperationalFilterClause::Prefix",
                        json::required("field", &T::field), json::required("value", &T::value));
  }
};

struct OperationalRangeClause {
  std::string field;
  std::optional<int64_t> lower;
  std::optional<int64_t> upper;

  static constexpr auto json_record() {
    using T = OperationalRangeClause;
    return json::record("struct variant OperationalFilterClause::Range",
                        json::required("field", &T::field), json::nullable("lower", &T::lower),
                        json::nullable("upper", &T::upper));
  }
};

// One filter clause, tagged by "mode".
struct OperationalFilterClause {
  std::variant<OperationalExactClause, OperationalPrefixClause, OperationalRangeClause> value;

  static constexpr auto json_union() {
    return json::tagged_union("OperationalFilterClause", "mode", &OperationalFilterClause::value,
                              {"exact", "prefix", "range"});
  }
};

struct OperationalReadRequest {
  std::string collection_name;
  std::vector<OperationalFilterClause> filters;
  std::optional<uint64_t> limit;

  static constexpr auto json_record() {
    using T = OperationalReadRequest;
    return json::record("OperationalReadRequest",
                        json::required("collection_name", &T::collection_name),
                        json::required("filters", &T::filters), json::nullable("limit", &T::limit));
  }
};

// One clause checked against the declared fields.
struct OperationalReadCondition {
  enum class Kind : uint8_t { ExactText, ExactInteger, Prefix, Range };
  Kind kind = Kind::ExactText;
  std::string field;
  std::string text;     // ExactText value, Prefix prefix
  int64_t integer = 0;  // ExactInteger value
  std::optional<int64_t> lower;
  std::optional<int64_t> upper;
};

struct OperationalReadReport {
  std::string collection_name;
  uint64_t row_count = 0;
  uint64_t applied_limit = 0;
  bool was_limited = false;
  std::vector<OperationalMutationRow> rows;

  static constexpr auto json_record() {
    using T = OperationalReadReport;
    return json::record(
        "OperationalReadReport", json::required("collection_name", &T::collection_name),
        json::required("row_count", &T::row_count),
        json::required("applied_limit", &T::applied_limit),
        json::required("was_limited", &T::was_limited), json::required("rows", &T::rows));
  }
};

// None gives 100; 0 fails with InvalidWrite; n gives min(n, 1000).
EngineResult<uint64_t> operational_read_limit(std::optional<uint64_t> limit);

// The conditions in clause order, or InvalidWrite naming the first failing clause's field.
EngineResult<std::vector<OperationalReadCondition>> compile_operational_read_filters(
    const std::vector<OperationalFilterClause>& filters,
    const std::vector<OperationalFilterField>& fields);

// The GLOB pattern matching exactly the texts that begin with `prefix`.
std::string glob_prefix_pattern(std::string_view prefix);

// The read through the first append_only_field_time definition covering `conditions`, or
// nullopt when none covers them. Mutations that match but carry no entry of that index (their
// time field is missing) follow the indexed ones, newest first, so the rows are those of the
// filtered read.
EngineResult<std::optional<OperationalReadReport>> execute_operational_secondary_index_read(
    base::Db& db, std::string_view collection_name,
    const std::vector<OperationalReadCondition>& conditions,
    const std::vector<OperationalSecondaryIndexDefinition>& definitions, uint64_t limit);

// The read over the filter values, newest mutation first.
EngineResult<OperationalReadReport> execute_operational_filtered_read(
    base::Db& db, std::string_view collection_name,
    const std::vector<OperationalReadCondition>& conditions, uint64_t limit);

// The whole read: request checks, then on a pooled connection of `reads` the collection's
// configuration and one of the two paths. The connection is held for the call only.
EngineResult<OperationalReadReport> read_operational_collection(
    ExecutionCoordinator& reads, const OperationalReadRequest& request);

}  // namespace tarnel::engine
