// Pruning the audit log: provenance_events rows older than a time, except rows of preserved event
// types, deleted in batches inside one immediate transaction (or only counted in a dry run). The
// purge records no audit row of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct ProvenancePurgeOptions {
  bool dry_run = false;
  // Event types never deleted; an empty list means kDefaultPreservedEventTypes.
  std::vector<std::string> preserve_event_types;

  static constexpr auto json_record() {
    return json::record(
        "ProvenancePurgeOptions", json::required("dry_run", &ProvenancePurgeOptions::dry_run),
        json::defaulted("preserve_event_types", &ProvenancePurgeOptions::preserve_event_types));
  }
};

// Kept when the caller preserves nothing in particular. "excise" is not the excision's event type
// ("excise_source"), so excision rows are purged unless the caller lists them.
inline constexpr std::string_view kDefaultPreservedEventTypes[] = {"excise", "purge_logical_id"};

struct ProvenancePurgeReport {
  uint64_t events_deleted = 0;              // in a dry run, the rows that would be deleted
  uint64_t events_preserved = 0;            // rows left in the table, of every age and type
  std::optional<int64_t> oldest_remaining;  // smallest created_at left (before, in a dry run)

  static constexpr auto json_record() {
    return json::record(
        "ProvenancePurgeReport",
        json::required("events_deleted", &ProvenancePurgeReport::events_deleted),
        json::required("events_preserved", &ProvenancePurgeReport::events_preserved),
        json::nullable("oldest_remaining", &ProvenancePurgeReport::oldest_remaining));
  }
};

// Rows deleted by one statement of the purge at most.
inline constexpr int kProvenancePurgeBatch = 10000;

// The purge's work inside the caller's immediate transaction: deletes (or, in a dry run, counts)
// the rows older than `before` whose type is not preserved, in batches of kProvenancePurgeBatch,
// and reads what is left. The caller commits, or rolls back a dry run.
EngineResult<ProvenancePurgeReport> purge_provenance_events_in_tx(
    base::Db& db, int64_t before, const ProvenancePurgeOptions& options);

}  // namespace tarnel::engine
