#include "schema/repairs.h"

#include <algorithm>
#include <initializer_list>

#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::schema {

namespace {

using base::SqlResult;
using base::SqlStatus;

// Column `col` of every row of `sql` (no parameters). Callers read everything before they
// change the schema, so no statement is open across DDL.
SqlResult<std::vector<std::string>> read_texts(base::Db& db, std::string_view sql, int col) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  std::vector<std::string> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    if (!has_row) break;
    out.push_back(st.column_text(col));
  }
  return out;
}

// Runs `alter_sql` when `table` has no column named exactly `column` (case-sensitive).
SqlStatus add_column_if_missing(base::Db& db, std::string_view table, std::string_view column,
                                std::string_view alter_sql) {
  // A table that does not exist gives an empty list here, so the ALTER below runs and fails with
  // SQLite's own error.
  TARNEL_ASSIGN_OR_RETURN(cols, column_names(db, table));
  // An empty status is success; the ALTER is skipped and the caller goes on to its backfills.
  if (std::find(cols.begin(), cols.end(), column) != cols.end()) return {};
  return db.exec(alter_sql);
}

// Runs `sql` once with `binds` bound as texts to ?1, ?2, ...
SqlStatus run_with(base::Db& db, std::string_view sql,
                   std::initializer_list<std::string_view> binds) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  // Parameters are numbered from 1 in list order. kQueueRebuild uses ?1 twice, and a single bind
  // fills both places.
  int idx = 1;
  for (std::string_view b : binds) TARNEL_TRY(st.bind_text(idx++, b));
  return st.run();
}

// Queues a PENDING rebuild of the kind bound to ?1, started now (Unix milliseconds); follows
// "INSERT" or "INSERT OR IGNORE".
constexpr std::string_view kQueueRebuild =
    " INTO fts_property_rebuild_state "
    "(kind, schema_id, state, rows_done, started_at, is_first_registration) "
    "SELECT ?1, rowid, 'PENDING', 0, CAST(strftime('%s','now') AS INTEGER) * 1000, 0 "
    "FROM fts_property_schemas WHERE kind = ?1";

// Used when a rebuild state row for the kind already exists. It points the row at the current
// schema's rowid and resets the progress and error fields. The state becomes PENDING unless a
// rebuild is already BUILDING or SWAPPING. For example, a FAILED row becomes PENDING, while a
// BUILDING row stays BUILDING with rows_done back at 0.
constexpr std::string_view kRequeueRebuildConflict =
    " ON CONFLICT(kind) DO UPDATE SET schema_id = excluded.schema_id, "
    "state = CASE WHEN fts_property_rebuild_state.state IN ('BUILDING', 'SWAPPING') "
    "THEN fts_property_rebuild_state.state ELSE 'PENDING' END, "
    "rows_total = NULL, rows_done = 0, started_at = excluded.started_at, "
    "last_progress_at = NULL, error_message = NULL";

// There is one row per (kind, facet), and table_name is unique across both facets. created_at here
// is in Unix seconds, whereas the rebuild queue stores milliseconds.
constexpr std::string_view kRegistryTable = R"sql(
CREATE TABLE IF NOT EXISTS projection_table_registry (
    kind TEXT NOT NULL,
    facet TEXT NOT NULL CHECK (facet IN ('fts', 'vec')),
    table_name TEXT NOT NULL UNIQUE,
    naming_version INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
    migrated_from TEXT,
    PRIMARY KEY (kind, facet)
);
)sql";

// The facet is written into the statement; the kind and both names are bound.
std::string registry_upsert(std::string_view facet) {
  // naming_version is always 2 and migrated_from holds the legacy name. An existing row for the
  // same kind and facet has its names overwritten rather than causing a failure. The only facets
  // passed in are "fts" and "vec", which the CHECK on the facet column also allows.
  return "INSERT INTO projection_table_registry "
         "(kind, facet, table_name, naming_version, migrated_from) VALUES (?1, '" +
         std::string(facet) +
         "', ?2, 2, ?3) ON CONFLICT(kind, facet) DO UPDATE SET table_name = excluded.table_name, "
         "naming_version = excluded.naming_version, migrated_from = excluded.migrated_from";
}

}  // namespace

SqlResult<std::vector<std::string>> column_names(base::Db& db, std::string_view table) {
  return read_texts(db, "PRAGMA table_info(" + base::quote_ident(table) + ")", 1);
}

SqlStatus ensure_vector_regeneration_apply_metadata(base::Db& db) {
  // Both columns must exist before the UPDATE, because the UPDATE reads and writes them.
  TARNEL_TRY(add_column_if_missing(
      db, "vector_embedding_contracts", "applied_at",
      "ALTER TABLE vector_embedding_contracts ADD COLUMN applied_at INTEGER NOT NULL DEFAULT 0"));
  TARNEL_TRY(add_column_if_missing(
      db, "vector_embedding_contracts", "snapshot_hash",
      "ALTER TABLE vector_embedding_contracts ADD COLUMN snapshot_hash TEXT NOT NULL DEFAULT ''"));
  // Runs even when the columns were already present. Only the sentinel values are replaced, so a
  // second run changes nothing. For example, a contract with applied_at 0 and updated_at 1500 gets
  // applied_at 1500, and one with applied_at 900 keeps 900.
  return db.exec(
      "UPDATE vector_embedding_contracts SET "
      "applied_at = CASE WHEN applied_at = 0 THEN updated_at ELSE applied_at END, "
      "snapshot_hash = CASE WHEN snapshot_hash = '' THEN 'legacy' ELSE snapshot_hash END");
}

SqlStatus ensure_vector_contract_format_version(base::Db& db) {
  TARNEL_TRY(add_column_if_missing(db, "vector_embedding_contracts", "contract_format_version",
                                   "ALTER TABLE vector_embedding_contracts ADD COLUMN "
                                   "contract_format_version INTEGER NOT NULL DEFAULT 1"));
  // Runs whether or not the column was just added; any row still holding 0 is set to 1, and rows
  // at 1 or above are untouched.
  return db.exec(
      "UPDATE vector_embedding_contracts SET contract_format_version = 1 "
      "WHERE contract_format_version = 0");
}

SqlStatus ensure_provenance_metadata(base::Db& db) {
  return add_column_if_missing(
      db, "provenance_events", "metadata_json",
      "ALTER TABLE provenance_events ADD COLUMN metadata_json TEXT NOT NULL DEFAULT ''");
}

SqlStatus ensure_operational_mutation_order(base::Db& db) {
  TARNEL_TRY(add_column_if_missing(
      db, "operational_mutations", "mutation_order",
      "ALTER TABLE operational_mutations ADD COLUMN mutation_order INTEGER NOT NULL DEFAULT 0"));
  // Rows still at the default 0 take their rowid, so the order follows the old insertion order,
  // and rows already numbered keep their value. The index is created after the backfill so that it
  // indexes the final values.
  return db.exec(R"sql(
UPDATE operational_mutations SET mutation_order = rowid WHERE mutation_order = 0;
CREATE INDEX IF NOT EXISTS idx_operational_mutations_collection_key_order
    ON operational_mutations(collection_name, record_key, mutation_order DESC);
)sql");
}

SqlStatus ensure_operational_filter_contract(base::Db& db) {
  TARNEL_TRY(add_column_if_missing(db, "operational_collections", "filter_fields_json",
                                   "ALTER TABLE operational_collections ADD COLUMN "
                                   "filter_fields_json TEXT NOT NULL DEFAULT '[]'"));
  // Every statement is IF NOT EXISTS, so a file that already has the table and indexes passes
  // straight through.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS operational_filter_values (
    mutation_id TEXT NOT NULL,
    collection_name TEXT NOT NULL,
    field_name TEXT NOT NULL,
    string_value TEXT,
    integer_value INTEGER,
    PRIMARY KEY(mutation_id, field_name),
    FOREIGN KEY(mutation_id) REFERENCES operational_mutations(id) ON DELETE CASCADE,
    FOREIGN KEY(collection_name) REFERENCES operational_collections(name)
);
CREATE INDEX IF NOT EXISTS idx_operational_filter_values_text
    ON operational_filter_values(collection_name, field_name, string_value, mutation_id);
CREATE INDEX IF NOT EXISTS idx_operational_filter_values_integer
    ON operational_filter_values(collection_name, field_name, integer_value, mutation_id);
)sql");
}

SqlStatus ensure_operational_validation_contract(base::Db& db) {
  return add_column_if_missing(
      db, "operational_collections", "validation_json",
      "ALTER TABLE operational_collections ADD COLUMN validation_json TEXT NOT NULL DEFAULT ''");
}

SqlStatus ensure_operational_secondary_indexes(base::Db& db) {
  TARNEL_TRY(add_column_if_missing(db, "operational_collections", "secondary_indexes_json",
                                   "ALTER TABLE operational_collections ADD COLUMN "
                                   "secondary_indexes_json TEXT NOT NULL DEFAULT '[]'"));
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS operational_secondary_index_entries (
    collection_name TEXT NOT NULL,
    index_name TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    mutation_id TEXT NOT NULL DEFAULT '',
    record_key TEXT NOT NULL DEFAULT '',
    sort_timestamp INTEGER,
    slot1_text TEXT,
    slot1_integer INTEGER,
    slot2_text TEXT,
    slot2_integer INTEGER,
    slot3_text TEXT,
    slot3_integer INTEGER,
    PRIMARY KEY(collection_name, index_name, subject_kind, mutation_id, record_key),
    FOREIGN KEY(collection_name) REFERENCES operational_collections(name),
    FOREIGN KEY(mutation_id) REFERENCES operational_mutations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_operational_secondary_entries_slot1_text
    ON operational_secondary_index_entries(
        collection_name, index_name, subject_kind, slot1_text, sort_timestamp DESC,
        mutation_id, record_key);
CREATE INDEX IF NOT EXISTS idx_operational_secondary_entries_slot1_integer
    ON operational_secondary_index_entries(
        collection_name, index_name, subject_kind, slot1_integer, sort_timestamp DESC,
        mutation_id, record_key);
CREATE INDEX IF NOT EXISTS idx_operational_secondary_entries_composite_text
    ON operational_secondary_index_entries(
        collection_name, index_name, subject_kind, slot1_text, slot2_text, slot3_text,
        sort_timestamp DESC, record_key);
CREATE INDEX IF NOT EXISTS idx_operational_secondary_entries_composite_integer
    ON operational_secondary_index_entries(
        collection_name, index_name, subject_kind, slot1_integer, slot2_integer, slot3_integer,
        sort_timestamp DESC, record_key);
)sql");
}

SqlStatus ensure_operational_lookup_indexes(base::Db& db) {
  // Each bootstrap can run this again cheaply; an index that already exists is left as it is.
  return db.exec(R"sql(
CREATE INDEX IF NOT EXISTS idx_operational_mutations_order
    ON operational_mutations(mutation_order);
CREATE INDEX IF NOT EXISTS idx_operational_secondary_entries_mutation
    ON operational_secondary_index_entries(mutation_id);
CREATE INDEX IF NOT EXISTS idx_operational_current_last_mutation
    ON operational_current(last_mutation_id);
)sql");
}

SqlStatus ensure_logical_id_indexes(base::Db& db) {
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_nodes_logical_id ON nodes(logical_id);"
      "CREATE INDEX IF NOT EXISTS idx_edges_logical_id ON edges(logical_id);");
}

SqlStatus ensure_rebuild_staging_node_index(base::Db& db) {
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_fts_property_rebuild_staging_node "
      "ON fts_property_rebuild_staging(node_logical_id)");
}

SqlStatus ensure_external_content_columns(base::Db& db) {
  // nodes.content_ref has to exist before the partial index that names it is created.
  TARNEL_TRY(add_column_if_missing(db, "nodes", "content_ref",
                                   "ALTER TABLE nodes ADD COLUMN content_ref TEXT"));
  TARNEL_TRY(
      db.exec("CREATE INDEX IF NOT EXISTS idx_nodes_content_ref ON nodes(content_ref) "
              "WHERE content_ref IS NOT NULL AND superseded_at IS NULL"));
  return add_column_if_missing(db, "chunks", "content_hash",
                               "ALTER TABLE chunks ADD COLUMN content_hash TEXT");
}

SqlStatus ensure_staging_columns_json(base::Db& db) {
  return add_column_if_missing(db, "fts_property_rebuild_staging", "columns_json",
                               "ALTER TABLE fts_property_rebuild_staging "
                               "ADD COLUMN columns_json TEXT;");
}

SqlStatus create_per_kind_fts_tables(base::Db& db) {
  // The whole list is read before any table is created, so no statement is left open while the DDL
  // runs.
  TARNEL_ASSIGN_OR_RETURN(kinds, read_texts(db, "SELECT kind FROM fts_property_schemas", 0));
  for (const std::string& kind : kinds) {
    // The kind's configured tokenizer is not consulted here: the tables start on the default and
    // the rebuild queued below refills them.
    TARNEL_TRY(
        db.exec(fts_property_table_ddl(fts_kind_table_name(kind), {}, kDefaultFtsTokenizer)));
    // OR IGNORE leaves an existing rebuild state row for the kind as it is, so only kinds with no
    // state yet get a new PENDING row.
    TARNEL_TRY(run_with(db, "INSERT OR IGNORE" + std::string(kQueueRebuild), {kind}));
  }
  return {};
}

SqlStatus record_projection_table_names(base::Db& db) {
  // The registry has to exist before the per-kind upserts below write to it.
  TARNEL_TRY(db.exec(kRegistryTable));
  TARNEL_ASSIGN_OR_RETURN(fts_kinds, read_texts(db, "SELECT kind FROM fts_property_schemas", 0));
  const std::string fts_upsert = registry_upsert("fts");
  // Composes "INSERT ... ON CONFLICT(kind) DO UPDATE". Unlike version 21, a kind that already has
  // a state row is queued again instead of being skipped.
  const std::string requeue =
      "INSERT" + std::string(kQueueRebuild) + std::string(kRequeueRebuildConflict);
  for (const std::string& kind : fts_kinds) {
    // The kind is bound as ?1, the current name as ?2 and the legacy name as ?3. For the kind
    // "Notes", this records a current name of the form "fts_props_notes_" followed by 10 hex
    // digits, with "fts_props_notes" as migrated_from.
    TARNEL_TRY(run_with(db, fts_upsert,
                        {kind, fts_kind_table_name(kind), legacy_fts_kind_table_name(kind)}));
    TARNEL_TRY(run_with(db, requeue, {kind}));
  }
  // Vector kinds come from projection_profiles instead of the property schemas. They get registry
  // rows only; no rebuild is queued for them.
  TARNEL_ASSIGN_OR_RETURN(
      vec_kinds, read_texts(db, "SELECT kind FROM projection_profiles WHERE facet = 'vec'", 0));
  const std::string vec_upsert = registry_upsert("vec");
  for (const std::string& kind : vec_kinds) {
    TARNEL_TRY(run_with(db, vec_upsert,
                        {kind, vec_kind_table_name(kind), legacy_vec_kind_table_name(kind)}));
  }
  return {};
}

SqlStatus list_leaf_separator_rewrite(base::Db& db) {
  // done_through starts as NULL for each listed table; the rewrite records its progress there.
  TARNEL_TRY(
      db.exec("CREATE TABLE IF NOT EXISTS fts_leaf_separator_rewrite ("
              "table_name TEXT PRIMARY KEY, done_through INTEGER)"));
  TARNEL_TRY(
      db.exec("INSERT OR IGNORE INTO fts_leaf_separator_rewrite (table_name) "
              "VALUES ('fts_property_rebuild_staging')"));
  // Only tables created as virtual tables are listed, so FTS5's shadow tables are left out because
  // their stored sql begins with plain "CREATE TABLE". OR IGNORE keeps the progress of any entry
  // that is already listed.
  return db.exec(
      "INSERT OR IGNORE INTO fts_leaf_separator_rewrite (table_name) SELECT name FROM "
      "sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' AND sql LIKE "
      "'CREATE VIRTUAL TABLE%'");
}

}  // namespace tarnel::schema
