// The migrations done by code rather than by one SQL batch.
//
// Column repairs: each adds its columns only when the table lacks a column of exactly that name,
// then runs its always-run statements (backfills, tables and indexes created if missing). A
// file that already has a column while its migration is unrecorded (an interrupted upgrade, a
// file touched by hand) then gets the version recorded instead of failing on a duplicate column.
//
// Every function runs on the caller's open transaction and returns the first failing
// statement's error; none of them commits or rolls back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"

namespace tarnel::schema {

// The table's column names in column order ("PRAGMA table_info" with the name quoted). An
// unknown table gives an empty list.
base::SqlResult<std::vector<std::string>> column_names(base::Db& db, std::string_view table);

// Version 4: vector_embedding_contracts.applied_at and .snapshot_hash, then the backfill that
// gives old contracts applied_at = updated_at and snapshot_hash 'legacy'.
base::SqlStatus ensure_vector_regeneration_apply_metadata(base::Db& db);
// Version 5: vector_embedding_contracts.contract_format_version (0 becomes 1).
base::SqlStatus ensure_vector_contract_format_version(base::Db& db);
// Version 6: provenance_events.metadata_json.
base::SqlStatus ensure_provenance_metadata(base::Db& db);
// Version 8: operational_mutations.mutation_order, backfilled from rowid so that the old
// insertion order survives, and its index.
base::SqlStatus ensure_operational_mutation_order(base::Db& db);
// Version 10: operational_collections.filter_fields_json; operational_filter_values and indexes.
base::SqlStatus ensure_operational_filter_contract(base::Db& db);
// Version 11: operational_collections.validation_json.
base::SqlStatus ensure_operational_validation_contract(base::Db& db);
// Version 12: operational_collections.secondary_indexes_json; the secondary index entries
// table and its four indexes.
base::SqlStatus ensure_operational_secondary_indexes(base::Db& db);
// Version 14: nodes.content_ref, its partial index, then chunks.content_hash.
base::SqlStatus ensure_external_content_columns(base::Db& db);
// Version 22: fts_property_rebuild_staging.columns_json.
base::SqlStatus ensure_staging_columns_json(base::Db& db);

// Not a migration: run by every bootstrap after the migrations, outside any transaction, so that
// files made before these indexes existed get them too. Without them a collection's work slows
// down as it grows:
// - on mutation_order: the writer reads the highest mutation_order of the whole log once per
//   request with operational writes, which would scan every mutation;
// - on the secondary index entries' mutation_id and operational_current's last_mutation_id:
//   deleting a mutation finds the rows that name it (the cascade, the foreign key check), which
//   would scan both tables per deleted mutation.
base::SqlStatus ensure_operational_lookup_indexes(base::Db& db);

// Not a migration either, run the same way. The live-row indexes cannot find a retired version,
// so every lookup of a node or an edge by logical id across its versions (the writer's kind for a
// vector whose chunk came in an earlier write, the admin calls on a logical id or a source,
// restore's newest retired version of each edge it brings back) would otherwise scan every
// version of every node or edge.
base::SqlStatus ensure_logical_id_indexes(base::Db& db);

// Not a migration either, run the same way. The staging table's key starts with the kind, and a
// write drops a node's staged rows of every kind, which would otherwise read the whole table per
// node.
base::SqlStatus ensure_rebuild_staging_node_index(base::Db& db);

// Version 21: a single-layout property FTS table (default tokenizer) for every kind with a
// property schema, and a PENDING rebuild for each kind that has no rebuild state yet.
base::SqlStatus create_per_kind_fts_tables(base::Db& db);

// Version 24: projection_table_registry with the current and the older name of every kind that
// has a property schema or a vector profile at this moment, and every property-FTS rebuild
// queued again (a rebuild that is BUILDING or SWAPPING keeps its state). No table is renamed.
base::SqlStatus record_projection_table_names(base::Db& db);

// Version 26: fts_leaf_separator_rewrite, listing every property full-text table and the
// rebuild's staged rows. Their stored texts join leaves with the separator of earlier releases;
// the engine's open rewrites them in batches (engine/text/leaf_separator_rewrite.h), taking each
// table off the list when it is done, so that no one transaction holds the whole rewrite.
base::SqlStatus list_leaf_separator_rewrite(base::Db& db);

}  // namespace tarnel::schema
