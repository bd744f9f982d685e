// Operational collections: the registry of collections (operational_collections) with their
// validation contracts, filter fields and secondary index definitions, the mutation log
// (operational_mutations) and what is derived from it (operational_current,
// operational_filter_values, operational_secondary_index_entries), and the retention runs
// (operational_retention_runs). Every statement on an operational_* table lives in this folder:
// the write transaction's operational phase, the filtered reads, the traces, retention, the
// repairs of derived rows and the administration calls that register and change a collection.
// Other folders include this header only; it declares, or includes, what they may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/operational/collection_kind.h"
#include "engine/operational/contract.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/read.h"
#include "engine/operational/registry.h"
#include "engine/operational/repair.h"
#include "engine/operational/retention.h"
#include "engine/operational/trace.h"
#include "engine/operational/write_phase.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// ---- The registry's administration calls (registry.cpp, collection_changes.cpp). Each opens its
// own connection (AdminContext::connect); the mutating ones run in one immediate transaction with
// their audit event. Bad input and unknown names are InvalidWrite with the parsers' texts.

// Checks the request (name, texts, contract, indexes for its kind, format_version, filter fields)
// before any connection is opened, inserts the row with its "operational_collection_registered"
// event, commits and returns the record read back on a fresh connection. A name already
// registered fails with the constraint error (Sqlite); a record missing after the commit with
// Bridge "registered collection missing after commit".
EngineResult<OperationalCollectionRecord> register_operational_collection(
    const AdminContext& context, const OperationalRegisterRequest& request);
// The record of `name`, or nullopt. Reads only.
EngineResult<std::optional<OperationalCollectionRecord>> describe_operational_collection(
    const AdminContext& context, std::string_view name);
// Sets disabled_at the first time (a second call keeps it) and writes an
// "operational_collection_disabled" event either way; returns the record after the change.
EngineResult<OperationalCollectionRecord> disable_operational_collection(
    const AdminContext& context, std::string_view name);
// Refuses the empty text and parses it before any connection is opened, stores it and derives
// again the filter values of every stored mutation (event
// "operational_collection_filter_fields_updated").
EngineResult<OperationalCollectionRecord> update_operational_collection_filters(
    const AdminContext& context, std::string_view name, std::string_view filter_fields_json);
// Parses the contract first (the empty text removes it) and stores it; stored payloads are not
// checked again (event "operational_collection_validation_updated").
EngineResult<OperationalCollectionRecord> update_operational_collection_validation(
    const AdminContext& context, std::string_view name, std::string_view validation_json);
// Reads the record first (an unregistered name is reported whatever the text), parses the
// definitions for its kind, stores them and rebuilds every index entry of the collection
// (event "operational_collection_secondary_indexes_updated").
EngineResult<OperationalCollectionRecord> update_operational_collection_secondary_indexes(
    const AdminContext& context, std::string_view name, std::string_view secondary_indexes_json);

// ---- Checks (checks.cpp): counts of damaged or drifted operational rows, read on the caller's
// connection inside its read transaction (the whole check reads one snapshot).

struct OperationalIntegrityCounts {
  uint64_t missing_collections = 0;     // mutations and current rows of unregistered collections
  uint64_t missing_last_mutations = 0;  // current rows whose last mutation is gone
};
EngineResult<OperationalIntegrityCounts> count_operational_integrity_issues(base::Db& db);

struct OperationalSemanticCounts {
  uint64_t missing_current_rows = 0;  // latest_state keys whose last mutation is a put without row
  uint64_t stale_current_rows = 0;    // current rows that are not their key's last put
  uint64_t disabled_collection_mutations = 0;  // mutations written after their collection's disable
};
EngineResult<OperationalSemanticCounts> count_operational_semantic_issues(base::Db& db);

// ---- The mutations one source wrote (source_mutations.cpp), for the trace and the excision of
// a source, on the caller's connection and inside its transaction when it has one.

// The ids of the source's mutations in mutation order.
EngineResult<std::vector<std::string>> operational_mutation_ids_of_source(
    base::Db& db, std::string_view source_ref);
// The number of the source's mutations, as stored (never negative unless damaged).
EngineResult<int64_t> count_operational_mutations_of_source(base::Db& db,
                                                            std::string_view source_ref);
// The latest_state collections the source wrote to, in name order: those whose current rows an
// excision of the source replays.
EngineResult<std::vector<std::string>> latest_state_collections_of_source(
    base::Db& db, std::string_view source_ref);
// Deletes the source's mutations (their filter values and index entries go by cascade) after the
// current rows of `collections` (from latest_state_collections_of_source), which point at them.
EngineStatus delete_operational_mutations_of_source(base::Db& db, std::string_view source_ref,
                                                    const std::vector<std::string>& collections);
// Replays the current rows of `collections` from what is left of their mutation log and derives
// their 'current' secondary index entries again from the fresh rows. A stored index list that
// cannot be read fails with InvalidWrite, as it fails the writer.
EngineStatus replay_operational_current_rows(base::Db& db,
                                             const std::vector<std::string>& collections);

}  // namespace tarnel::engine
