// The rows derived from a collection's mutations: filter values and secondary index entries.
// One home for their insert statements, shared by the writer (which prepares them through its
// statement cache) and the administration calls that backfill or rebuild them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/operational/collection_kind.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/secondary_index.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

inline constexpr std::string_view kInsertOperationalFilterValueSql =
    "INSERT INTO operational_filter_values (mutation_id, collection_name, field_name, "
    "string_value, integer_value) VALUES (?1, ?2, ?3, ?4, ?5)";

inline constexpr std::string_view kInsertOperationalSecondaryIndexEntrySql =
    "INSERT INTO operational_secondary_index_entries (collection_name, index_name, subject_kind, "
    "mutation_id, record_key, sort_timestamp, slot1_text, slot1_integer, slot2_text, "
    "slot2_integer, slot3_text, slot3_integer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12)";

// Binds and runs `insert` (kInsertOperationalFilterValueSql) for one value of a mutation.
base::SqlStatus insert_operational_filter_value(base::Stmt& insert, std::string_view mutation_id,
                                                std::string_view collection_name,
                                                const ExtractedOperationalFilterValue& value);

// Binds and runs `insert` (kInsertOperationalSecondaryIndexEntrySql) for one entry;
// `subject_kind` is "mutation" or "current".
base::SqlStatus insert_operational_secondary_index_entry(
    base::Stmt& insert, std::string_view collection_name, std::string_view subject_kind,
    std::string_view mutation_id, std::string_view record_key,
    const OperationalSecondaryIndexEntry& entry);

// Recomputes every secondary index entry of one collection from its stored history: deletes all
// of them, then derives "mutation" entries from each mutation (append_only_log, in
// mutation_order) or "current" entries from each current row (latest_state, sorted by updated_at
// descending, then record key). Returns (mutation entries, current entries) written.
// REQUIRES: inside the caller's transaction, which commits or rolls back; it neither begins nor
// ends one. Fails with Sqlite at the first database failure.
EngineResult<std::pair<uint64_t, uint64_t>> rebuild_operational_secondary_index_entries(
    base::Db& db, std::string_view collection_name, OperationalCollectionKind kind,
    const std::vector<OperationalSecondaryIndexDefinition>& definitions);

}  // namespace tarnel::engine
