// The audit log: the table provenance_events. Every statement that writes it lives here: each
// mutating operation of every subsystem records its rows through the functions below, inside the
// operation's own transaction (none of them begins or commits one), and the log's purge
// (audit_purge.h) deletes old rows on a connection of its own. Reads of the log go through here
// too (a logical id's restore looks up the id's last "node_retire" row), except one statement
// driven by the edges table that stays with the graph: the restore's search for the edges retired
// together with the node. Trace and excision read no audit row; an excision writes one
// "excise_source" row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/audit/audit_purge.h"
#include "engine/runtime/runtime.h"
#include "json/value.h"

namespace tarnel::engine {

// Appends one row to provenance_events inside the caller's transaction (it neither begins nor
// commits one): a new ULID, the event type and subject, and the metadata as compact JSON with its
// object keys in byte order; absent metadata is stored as the empty text. `source_ref` stays NULL
// and `created_at` takes the column default.
EngineStatus persist_simple_provenance_event(base::Db& db, std::string_view event_type,
                                             std::string_view subject,
                                             const std::optional<json::Value>& metadata);

// The same, returning the new row's id, for an operation that brings its event up to date later.
EngineResult<std::string> persist_provenance_event_with_id(
    base::Db& db, std::string_view event_type, std::string_view subject,
    const std::optional<json::Value>& metadata);

// The same with metadata the caller has already written out: `metadata_json` is stored as given.
EngineResult<std::string> persist_provenance_event_text(base::Db& db, std::string_view event_type,
                                                        std::string_view subject,
                                                        std::string_view metadata_json);

// The metadata text persist_simple_provenance_event stores (exposed for tests and reports).
std::string audit_metadata_text(const std::optional<json::Value>& metadata);

// The audit rows of the graph's writes, each inside the caller's transaction: a new id, the
// event type, the node's or edge's logical id as subject and the request's source_ref;
// `created_at` takes the column default. A retire of a node ("node_retire") or an edge
// ("edge_retire"), and one node's last-access touch ("node_last_accessed_touched") with its
// metadata text.
EngineStatus record_node_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref);
EngineStatus record_edge_retire(base::Db& db, const std::string& logical_id,
                                const std::optional<std::string>& source_ref);
EngineStatus record_last_access_touch(base::Db& db, const std::string& logical_id,
                                      const std::optional<std::string>& source_ref,
                                      const std::string& metadata_json);

// One audit row of a vector regeneration run, inside the caller's transaction when one is open:
// a new id, the event type, the profile as subject and `metadata_json` stored as given (its keys
// in the run's own order). `source_ref` stays NULL and `created_at` takes the column default.
EngineStatus record_vector_regeneration_event(base::Db& db, std::string_view event_type,
                                              std::string_view subject,
                                              std::string_view metadata_json);

// Replaces the metadata of the row `event_id` (an id persist_provenance_event_with_id returned)
// with `metadata`, written as persist_simple_provenance_event writes it.
EngineStatus update_provenance_event_metadata(base::Db& db, std::string_view event_id,
                                              const std::optional<json::Value>& metadata);

// The "excise_source" row of an excision: the source is both its subject and its source_ref.
EngineStatus record_source_excision(base::Db& db, std::string_view source_ref);

// The newest "node_retire" row of `logical_id` (newest created_at, then highest rowid).
struct RetireEvent {
  int64_t rowid = 0;
  std::optional<std::string> source_ref;
  int64_t created_at = 0;
};
base::SqlResult<std::optional<RetireEvent>> last_node_retire(base::Db& db,
                                                             std::string_view logical_id);

// Deletes (or counts, in a dry run, which is rolled back) the audit rows older than `before`
// whose type is not preserved, on a connection of its own in one immediate transaction.
EngineResult<ProvenancePurgeReport> purge_provenance_events(const AdminContext& context,
                                                            int64_t before,
                                                            const ProvenancePurgeOptions& options);

}  // namespace tarnel::engine
