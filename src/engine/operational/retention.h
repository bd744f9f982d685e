// Retention of operational collections: the policy stored in a collection's retention_json, the
// mutations it selects at a given time, compaction (the policy applied now to one
// append_only_log collection), purge (everything before a caller's cutoff), and plans and runs
// over many collections. Every deleting call runs on its own connection (AdminContext::connect)
// and writes its audit event in its transaction; compaction and purge delete in one immediate
// transaction, a run deletes each collection's candidates in steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/db.h"
#include "base/turn_lock.h"
#include "engine/operational/registry.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct PurgeBeforeSeconds {
  int64_t max_age_seconds = 0;

  static constexpr auto json_record() {
    return json::record("struct variant OperationalRetentionPolicy::PurgeBeforeSeconds",
                        json::required("max_age_seconds", &PurgeBeforeSeconds::max_age_seconds));
  }
};

struct KeepLast {
  uint64_t max_rows = 0;

  static constexpr auto json_record() {
    return json::record("struct variant OperationalRetentionPolicy::KeepLast",
                        json::required("max_rows", &KeepLast::max_rows));
  }
};

// A collection's retention policy, tagged by "mode".
struct OperationalRetentionPolicy {
  std::variant<json::NoFields, PurgeBeforeSeconds, KeepLast> value;

  static constexpr auto json_union() {
    return json::tagged_union("OperationalRetentionPolicy", "mode",
                              &OperationalRetentionPolicy::value,
                              {"keep_all", "purge_before_seconds", "keep_last"});
  }
};

// The mutations a policy deletes at one time, in the order they are deleted.
struct OperationalCompactionCandidates {
  std::vector<std::string> mutation_ids;
  std::optional<int64_t> before_timestamp;  // purge_before_seconds only
};

// InvalidWrite "invalid retention_json: {}" when the text does not read, or when a bound is not
// above zero.
EngineResult<OperationalRetentionPolicy> parse_operational_retention_policy(
    std::string_view retention_json);

// The cut-off now - max_age_seconds; when that lies below the signed 64-bit range it is the
// smallest value, which keeps every mutation.
int64_t retention_cutoff(int64_t now, int64_t max_age_seconds);

// The candidates of `collection_name` under `retention_json` at `now` (Unix seconds).
EngineResult<OperationalCompactionCandidates> operational_compaction_candidates_at(
    base::Db& db, std::string_view retention_json, std::string_view collection_name, int64_t now);

struct OperationalCompactionReport {
  std::string collection_name;
  uint64_t deleted_mutations = 0;
  bool dry_run = false;
  std::optional<int64_t> before_timestamp;

  static constexpr auto json_record() {
    using T = OperationalCompactionReport;
    return json::record("OperationalCompactionReport",
                        json::required("collection_name", &T::collection_name),
                        json::required("deleted_mutations", &T::deleted_mutations),
                        json::required("dry_run", &T::dry_run),
                        json::nullable("before_timestamp", &T::before_timestamp));
  }
};

struct OperationalPurgeReport {
  std::string collection_name;
  uint64_t deleted_mutations = 0;
  int64_t before_timestamp = 0;

  static constexpr auto json_record() {
    using T = OperationalPurgeReport;
    return json::record("OperationalPurgeReport",
                        json::required("collection_name", &T::collection_name),
                        json::required("deleted_mutations", &T::deleted_mutations),
                        json::required("before_timestamp", &T::before_timestamp));
  }
};

// Applies the collection's policy at the wall-clock time; a dry run only counts.
EngineResult<OperationalCompactionReport> compact_operational_collection(
    const AdminContext& context, std::string_view name, bool dry_run);

// Deletes every mutation of the collection created before `before_timestamp`.
EngineResult<OperationalPurgeReport> purge_operational_collection(const AdminContext& context,
                                                                  std::string_view name,
                                                                  int64_t before_timestamp);

enum class OperationalRetentionActionKind : uint8_t { Noop, PurgeBeforeSeconds, KeepLast };

constexpr auto json_enum(json::Tag<OperationalRetentionActionKind>) {
  using T = OperationalRetentionActionKind;
  return json::enum_values<T>({{"noop", T::Noop},
                               {"purge_before_seconds", T::PurgeBeforeSeconds},
                               {"keep_last", T::KeepLast}});
}

struct OperationalRetentionPlanItem {
  std::string collection_name;
  OperationalRetentionActionKind action_kind = OperationalRetentionActionKind::Noop;
  uint64_t candidate_deletions = 0;
  std::optional<int64_t> before_timestamp;
  std::optional<uint64_t> max_rows;
  std::optional<int64_t> last_run_at;

  static constexpr auto json_record() {
    using T = OperationalRetentionPlanItem;
    return json::record(
        "OperationalRetentionPlanItem", json::required("collection_name", &T::collection_name),
        json::required("action_kind", &T::action_kind),
        json::required("candidate_deletions", &T::candidate_deletions),
        json::nullable("before_timestamp", &T::before_timestamp),
        json::nullable("max_rows", &T::max_rows), json::nullable("last_run_at", &T::last_run_at));
  }
};

struct OperationalRetentionPlanReport {
  int64_t planned_at = 0;
  uint64_t collections_examined = 0;
  std::vector<OperationalRetentionPlanItem> items;

  static constexpr auto json_record() {
    using T = OperationalRetentionPlanReport;
    return json::record("OperationalRetentionPlanReport",
                        json::required("planned_at", &T::planned_at),
                        json::required("collections_examined", &T::collections_examined),
                        json::required("items", &T::items));
  }
};

struct OperationalRetentionRunItem {
  std::string collection_name;
  OperationalRetentionActionKind action_kind = OperationalRetentionActionKind::Noop;
  uint64_t deleted_mutations = 0;
  std::optional<int64_t> before_timestamp;
  std::optional<uint64_t> max_rows;
  uint64_t rows_remaining = 0;

  static constexpr auto json_record() {
    using T = OperationalRetentionRunItem;
    return json::record("OperationalRetentionRunItem",
                        json::required("collection_name", &T::collection_name),
                        json::required("action_kind", &T::action_kind),
                        json::required("deleted_mutations", &T::deleted_mutations),
                        json::nullable("before_timestamp", &T::before_timestamp),
                        json::nullable("max_rows", &T::max_rows),
                        json::required("rows_remaining", &T::rows_remaining));
  }
};

struct OperationalRetentionRunReport {
  int64_t executed_at = 0;
  uint64_t collections_examined = 0;
  uint64_t collections_acted_on = 0;
  bool dry_run = false;
  std::vector<OperationalRetentionRunItem> items;

  static constexpr auto json_record() {
    using T = OperationalRetentionRunReport;
    return json::record("OperationalRetentionRunReport",
                        json::required("executed_at", &T::executed_at),
                        json::required("collections_examined", &T::collections_examined),
                        json::required("collections_acted_on", &T::collections_acted_on),
                        json::required("dry_run", &T::dry_run), json::required("items", &T::items));
  }
};

// The collections to examine: the named ones in the given order, or all in name order; at most
// `max_collections` (0 fails). An unregistered name fails.
EngineResult<std::vector<OperationalCollectionRecord>> load_operational_retention_records(
    base::Db& db, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections);

// What the collection's policy would do at `now`; a latest_state collection is always a noop.
EngineResult<OperationalRetentionPlanItem> plan_operational_retention_item(
    base::Db& db, const OperationalCollectionRecord& record, int64_t now);

// Plans every chosen collection; changes nothing.
EngineResult<OperationalRetentionPlanReport> plan_operational_retention(
    const AdminContext& context, int64_t now, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections);

// How many mutations one step of a retention run deletes before it commits and lets others
// write: a few hundredths of a second of work.
inline constexpr size_t kRetentionStepDeletions = 5000;

// Runs one collection. A dry run or a noop reads in one immediate transaction and rolls it back.
// An acting policy deletes its candidates in steps of kRetentionStepDeletions, each an immediate
// transaction taken in its turn (`turns`, runtime/write_turn.h; none: no turns) that commits
// with the audit event and the run row showing the deletions so far; the first step writes them.
// A failure keeps the steps already committed.
EngineResult<OperationalRetentionRunItem> run_operational_retention_collection(
    base::Db& db, base::TurnLock* turns, const OperationalCollectionRecord& record, int64_t now,
    bool dry_run);

// Runs every chosen collection in turn; a failure keeps what earlier collections (and earlier
// steps of the failing one) committed and ends the run.
EngineResult<OperationalRetentionRunReport> run_operational_retention(
    const AdminContext& context, int64_t now, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections, bool dry_run);

}  // namespace tarnel::engine
