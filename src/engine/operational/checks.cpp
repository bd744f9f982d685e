// The operational tables' part of the integrity and semantic checks: counts of rows that point at
// what is not there, or that disagree with the mutation log. Read-only, on the caller's
// connection inside its read transaction.

#include "engine/operational/operational.h"

namespace tarnel::engine {
namespace {

// Each entry names the field that receives the count its SQL returns. missing_collections adds the
// mutations and the current rows whose collection name matches no registered collection.
// missing_last_mutations counts current rows whose last_mutation_id matches no mutation.
constexpr base::CountInto<OperationalIntegrityCounts> kIntegrityCounts[] = {
    {&OperationalIntegrityCounts::missing_collections,
     "SELECT (SELECT count(*) FROM operational_mutations m LEFT JOIN operational_collections c ON "
     "c.name = m.collection_name WHERE c.name IS NULL) + (SELECT count(*) FROM operational_current "
     "oc LEFT JOIN operational_collections c ON c.name = oc.collection_name WHERE c.name IS NULL)"},
    {&OperationalIntegrityCounts::missing_last_mutations,
     "SELECT count(*) FROM operational_current oc LEFT JOIN operational_mutations m ON m.id = "
     "oc.last_mutation_id WHERE m.id IS NULL"},
};

// Only latest_state collections are checked. missing_current_rows counts put mutations that have
// no newer mutation for their key (highest mutation_order) and no current row. stale_current_rows
// counts current rows whose last mutation is gone, belongs to another key, is not a put, carries a
// different payload, or has a newer mutation for the key. Example: key k has puts at orders 1 and
// 2, and its current row points at order 1, so the row is stale. disabled_collection_mutations
// counts mutations created after their collection was disabled.
constexpr base::CountInto<OperationalSemanticCounts> kSemanticCounts[] = {
    {&OperationalSemanticCounts::missing_current_rows,
     "SELECT count(*) FROM operational_mutations m JOIN operational_collections c ON c.name = "
     "m.collection_name AND c.kind = 'latest_state' WHERE m.op_kind = 'put' AND NOT EXISTS (SELECT "
     "1 FROM operational_mutations newer WHERE newer.collection_name = m.collection_name AND "
     "newer.record_key = m.record_key AND newer.mutation_order > m.mutation_order) AND NOT EXISTS "
     "(SELECT 1 FROM operational_current oc WHERE oc.collection_name = m.collection_name AND "
     "oc.record_key = m.record_key)"},
    {&OperationalSemanticCounts::stale_current_rows,
     "SELECT count(*) FROM operational_current oc JOIN operational_collections c ON c.name = "
     "oc.collection_name AND c.kind = 'latest_state' LEFT JOIN operational_mutations m ON m.id = "
     "oc.last_mutation_id WHERE m.id IS NULL OR m.collection_name != oc.collection_name OR "
     "m.record_key != oc.record_key OR m.op_kind != 'put' OR m.payload_json != oc.payload_json OR "
     "EXISTS (SELECT 1 FROM operational_mutations newer WHERE newer.collection_name = "
     "oc.collection_name AND newer.record_key = oc.record_key AND newer.mutation_order > "
     "m.mutation_order)"},
    {&OperationalSemanticCounts::disabled_collection_mutations,
     "SELECT count(*) FROM operational_mutations m JOIN operational_collections c ON c.name = "
     "m.collection_name WHERE c.disabled_at IS NOT NULL AND m.created_at > c.disabled_at"},
};

}  // namespace

EngineResult<OperationalIntegrityCounts> count_operational_integrity_issues(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(counts, base::query_counts(db, kIntegrityCounts));
  return counts;
}

EngineResult<OperationalSemanticCounts> count_operational_semantic_issues(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(counts, base::query_counts(db, kSemanticCounts));
  return counts;
}

}  // namespace tarnel::engine
