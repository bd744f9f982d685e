// Audit rows of administration operations and the transaction every mutating operation runs in.
// Both run on the operation's own admin connection (AdminService::connect).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/error.h"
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

}  // namespace tarnel::engine
