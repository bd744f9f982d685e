/*
 * Holds the numbered schema migrations, from 1 to 26 in order with no gaps, as SQL text kept in
 * constants, and applies one migration at a time. migrations() hands out the whole list.
 * apply_migration runs a migration in one of two ways: by its number, through one of the repair
 * functions, or by executing its SQL text. Each entry whose SQL text is empty has its own case in
 * apply_migration. Most statements use IF NOT EXISTS, so running one against a file that already
 * has the table or index leaves that table or index as it is.
 */
#include "schema/migrations.h"

#include <array>

#include "schema/repairs.h"

namespace tarnel::schema {

namespace {

// Tables are created without the columns that later migrations add, so that every file, new
// or old, reaches the same column order: the repair steps append those columns at the end.

constexpr std::string_view kV1 = R"sql(
CREATE TABLE IF NOT EXISTS nodes (
    row_id TEXT PRIMARY KEY,
    logical_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    properties BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    superseded_at INTEGER,
    source_ref TEXT,
    confidence REAL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_active_logical_id
    ON nodes(logical_id) WHERE superseded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_kind_active ON nodes(kind, superseded_at);
CREATE INDEX IF NOT EXISTS idx_nodes_source_ref ON nodes(source_ref);

CREATE TABLE IF NOT EXISTS edges (
    row_id TEXT PRIMARY KEY,
    logical_id TEXT NOT NULL,
    source_logical_id TEXT NOT NULL,
    target_logical_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    properties BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    superseded_at INTEGER,
    source_ref TEXT,
    confidence REAL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_edges_active_logical_id
    ON edges(logical_id) WHERE superseded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_edges_source_active
    ON edges(source_logical_id, kind, superseded_at);
CREATE INDEX IF NOT EXISTS idx_edges_target_active
    ON edges(target_logical_id, kind, superseded_at);
CREATE INDEX IF NOT EXISTS idx_edges_source_ref ON edges(source_ref);

CREATE TABLE IF NOT EXISTS chunks (
    id TEXT PRIMARY KEY,
    node_logical_id TEXT NOT NULL,
    text_content TEXT NOT NULL,
    byte_start INTEGER,
    byte_end INTEGER,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_node_logical_id ON chunks(node_logical_id);

CREATE VIRTUAL TABLE IF NOT EXISTS fts_nodes USING fts5(
    chunk_id UNINDEXED,
    node_logical_id UNINDEXED,
    kind UNINDEXED,
    text_content
);

CREATE TABLE IF NOT EXISTS vector_profiles (
    profile TEXT PRIMARY KEY,
    table_name TEXT NOT NULL,
    dimension INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    properties BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    superseded_at INTEGER,
    source_ref TEXT
);
CREATE INDEX IF NOT EXISTS idx_runs_source_ref ON runs(source_ref);

CREATE TABLE IF NOT EXISTS steps (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    properties BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    superseded_at INTEGER,
    source_ref TEXT,
    FOREIGN KEY(run_id) REFERENCES runs(id)
);
CREATE INDEX IF NOT EXISTS idx_steps_source_ref ON steps(source_ref);

CREATE TABLE IF NOT EXISTS actions (
    id TEXT PRIMARY KEY,
    step_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    properties BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    superseded_at INTEGER,
    source_ref TEXT,
    FOREIGN KEY(step_id) REFERENCES steps(id)
);
CREATE INDEX IF NOT EXISTS idx_actions_source_ref ON actions(source_ref);
)sql";

// Provenance rows default created_at to the current time in whole Unix seconds; strftime('%s')
// yields text, so the CAST is what stores an INTEGER. idx_provenance_events_subject leads with
// subject, so a lookup by subject, optionally narrowed by event_type, is a single index range.
constexpr std::string_view kV2 = R"sql(
CREATE TABLE IF NOT EXISTS provenance_events (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    subject TEXT NOT NULL,
    source_ref TEXT,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);
CREATE INDEX IF NOT EXISTS idx_provenance_events_subject
    ON provenance_events(subject, event_type);
)sql";

// One contract row per profile, through its primary key. This table begins with only these
// columns; the empty-text migrations 4 and 5 add to it through their repair functions.
constexpr std::string_view kV3 = R"sql(
CREATE TABLE IF NOT EXISTS vector_embedding_contracts (
    profile TEXT PRIMARY KEY,
    table_name TEXT NOT NULL,
    model_identity TEXT NOT NULL,
    model_version TEXT NOT NULL,
    dimension INTEGER NOT NULL,
    normalization_policy TEXT NOT NULL,
    chunking_policy TEXT NOT NULL,
    preprocessing_policy TEXT NOT NULL,
    generator_command_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);
)sql";

// operational_current holds at most one row per (collection_name, record_key), through its
// composite primary key. The mutation index is ordered by created_at DESC and then id DESC, so
// that two mutations of the same record in the same second still fall in a fixed order.
constexpr std::string_view kV7 = R"sql(
CREATE TABLE IF NOT EXISTS operational_collections (
    name TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    schema_json TEXT NOT NULL,
    retention_json TEXT NOT NULL,
    format_version INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
    disabled_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_operational_collections_kind
    ON operational_collections(kind, disabled_at);

CREATE TABLE IF NOT EXISTS operational_mutations (
    id TEXT PRIMARY KEY,
    collection_name TEXT NOT NULL,
    record_key TEXT NOT NULL,
    op_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    source_ref TEXT,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
    FOREIGN KEY(collection_name) REFERENCES operational_collections(name)
);
CREATE INDEX IF NOT EXISTS idx_operational_mutations_collection_key_created
    ON operational_mutations(collection_name, record_key, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_operational_mutations_source_ref
    ON operational_mutations(source_ref);

CREATE TABLE IF NOT EXISTS operational_current (
    collection_name TEXT NOT NULL,
    record_key TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    last_mutation_id TEXT NOT NULL,
    PRIMARY KEY(collection_name, record_key),
    FOREIGN KEY(collection_name) REFERENCES operational_collections(name),
    FOREIGN KEY(last_mutation_id) REFERENCES operational_mutations(id)
);
CREATE INDEX IF NOT EXISTS idx_operational_current_collection_updated
    ON operational_current(collection_name, updated_at DESC);
)sql";

// One access row per logical id. The descending index on last_accessed_at lets a scan start from
// the most recently accessed node.
constexpr std::string_view kV9 = R"sql(
CREATE TABLE IF NOT EXISTS node_access_metadata (
    logical_id TEXT PRIMARY KEY,
    last_accessed_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_node_access_metadata_last_accessed
    ON node_access_metadata(last_accessed_at DESC);
)sql";

// dry_run defaults to 0 and metadata_json defaults to the empty string, so an insert may omit
// both.
constexpr std::string_view kV13 = R"sql(
CREATE TABLE IF NOT EXISTS operational_retention_runs (
    id TEXT PRIMARY KEY,
    collection_name TEXT NOT NULL,
    executed_at INTEGER NOT NULL,
    action_kind TEXT NOT NULL,
    dry_run INTEGER NOT NULL DEFAULT 0,
    deleted_mutations INTEGER NOT NULL,
    rows_remaining INTEGER NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '',
    FOREIGN KEY(collection_name) REFERENCES operational_collections(name)
);
CREATE INDEX IF NOT EXISTS idx_operational_retention_runs_collection_time
    ON operational_retention_runs(collection_name, executed_at DESC);
)sql";

// fts_node_properties is created here, recreated by migration 16 and dropped by migration 23.
// fts_property_schemas keeps one row per kind, and separator defaults to a single space.
constexpr std::string_view kV15 = R"sql(
CREATE TABLE IF NOT EXISTS fts_property_schemas (
    kind TEXT PRIMARY KEY,
    property_paths_json TEXT NOT NULL,
    separator TEXT NOT NULL DEFAULT ' ',
    format_version INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts_node_properties USING fts5(
    node_logical_id UNINDEXED,
    kind UNINDEXED,
    text_content
);
)sql";

// Rebuilds both tables with the porter tokenizer over unicode61. fts_nodes is refilled keyed by
// chunk rowid: each chunk whose node has an active version gets a row whose rowid is the chunk's
// own rowid. idx_nodes_active_logical_id allows at most one active version per logical id, so the
// join yields at most one row per chunk. A chunk whose node has no active version gets no row.
// fts_node_properties is left empty here.
constexpr std::string_view kV16 = R"sql(
DROP TABLE IF EXISTS fts_nodes;
CREATE VIRTUAL TABLE fts_nodes USING fts5(
    chunk_id UNINDEXED,
    node_logical_id UNINDEXED,
    kind UNINDEXED,
    text_content,
    tokenize = 'porter unicode61 remove_diacritics 2'
);
DROP TABLE IF EXISTS fts_node_properties;
CREATE VIRTUAL TABLE fts_node_properties USING fts5(
    node_logical_id UNINDEXED,
    kind UNINDEXED,
    text_content,
    tokenize = 'porter unicode61 remove_diacritics 2'
);
INSERT OR REPLACE INTO fts_nodes (rowid, chunk_id, node_logical_id, kind, text_content)
SELECT c.rowid, c.id, n.logical_id, n.kind, c.text_content
FROM chunks c
JOIN nodes n ON n.logical_id = c.node_logical_id AND n.superseded_at IS NULL;
)sql";

// The first form of the positions sidecar, without a uniqueness rule; migration 18 replaces it.
constexpr std::string_view kV17 = R"sql(
CREATE TABLE IF NOT EXISTS fts_node_property_positions (
    node_logical_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    leaf_path TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fts_node_property_positions_node
    ON fts_node_property_positions(node_logical_id, kind);
CREATE INDEX IF NOT EXISTS idx_fts_node_property_positions_kind
    ON fts_node_property_positions(kind);
)sql";

// Positions are derived data: they are dropped here and refilled by the property-FTS rebuilds
// that migration 24 queues.
constexpr std::string_view kV18 = R"sql(
DROP TABLE IF EXISTS fts_node_property_positions;
CREATE TABLE fts_node_property_positions (
    node_logical_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    leaf_path TEXT NOT NULL,
    UNIQUE(node_logical_id, kind, start_offset)
);
CREATE INDEX IF NOT EXISTS idx_fts_node_property_positions_node
    ON fts_node_property_positions(node_logical_id, kind);
CREATE INDEX IF NOT EXISTS idx_fts_node_property_positions_kind
    ON fts_node_property_positions(kind);
)sql";

// The staging table holds at most one row per (kind, node_logical_id), and the state table at most
// one rebuild state per kind. rows_total may be NULL, while rows_done starts at 0.
constexpr std::string_view kV19 = R"sql(
CREATE TABLE IF NOT EXISTS fts_property_rebuild_staging (
    kind TEXT NOT NULL,
    node_logical_id TEXT NOT NULL,
    text_content TEXT NOT NULL,
    positions_blob BLOB,
    PRIMARY KEY (kind, node_logical_id)
);
CREATE TABLE IF NOT EXISTS fts_property_rebuild_state (
    kind TEXT PRIMARY KEY,
    schema_id INTEGER NOT NULL,
    state TEXT NOT NULL,
    rows_total INTEGER,
    rows_done INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL,
    last_progress_at INTEGER,
    error_message TEXT,
    is_first_registration INTEGER NOT NULL DEFAULT 0
);
)sql";

// One profile per (kind, facet). A NULL active_at is allowed, since the column has no NOT NULL.
constexpr std::string_view kV20 = R"sql(
CREATE TABLE IF NOT EXISTS projection_profiles (
    kind TEXT NOT NULL,
    facet TEXT NOT NULL,
    config_json TEXT NOT NULL,
    active_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
    PRIMARY KEY (kind, facet)
);
)sql";

// This drop is the last step for the single shared table that migrations 15 and 16 created; the
// per-kind tables of migration 21 stand in its place.
constexpr std::string_view kV23 = "DROP TABLE IF EXISTS fts_node_properties;";

// idx_vep_singleton_active indexes only rows with active = 1, and it is unique, so at most one
// profile can be active at a time. In idx_vep_identity, model_version may be NULL, and SQLite
// treats NULLs as distinct in a unique index. Two profiles with the same identity and dimensions
// and a NULL version therefore both fit. idx_vpw_schedule follows the order a scheduler would pick
// work in: by state, then highest priority, then oldest.
constexpr std::string_view kV25 = R"sql(
CREATE TABLE IF NOT EXISTS vector_embedding_profiles (
    profile_id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_name TEXT NOT NULL,
    model_identity TEXT NOT NULL,
    model_version TEXT,
    dimensions INTEGER NOT NULL,
    normalization_policy TEXT,
    max_tokens INTEGER,
    active INTEGER NOT NULL DEFAULT 0,
    activated_at INTEGER,
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vep_singleton_active
    ON vector_embedding_profiles(active) WHERE active = 1;
CREATE UNIQUE INDEX IF NOT EXISTS idx_vep_identity
    ON vector_embedding_profiles(model_identity, model_version, dimensions);

CREATE TABLE IF NOT EXISTS vector_index_schemas (
    kind TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    source_mode TEXT NOT NULL,
    source_config_json TEXT,
    chunking_policy TEXT,
    preprocessing_policy TEXT,
    state TEXT NOT NULL DEFAULT 'fresh',
    last_error TEXT,
    last_completed_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS vector_projection_work (
    work_id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    node_logical_id TEXT,
    chunk_id TEXT NOT NULL,
    canonical_hash TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    embedding_profile_id INTEGER NOT NULL REFERENCES vector_embedding_profiles(profile_id),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    state TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vpw_schedule
    ON vector_projection_work(state, priority DESC, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_vpw_chunk ON vector_projection_work(chunk_id);
)sql";

// The array's size, 26, must match the number of entries. An entry with an empty SQL text is run
// by number in apply_migration and never by its text.
constexpr std::array<Migration, 26> kMigrations{{
    {1, "initial canonical schema and runtime tables", kV1},
    {2, "durable audit trail: provenance_events table", kV2},
    {3, "vector regeneration contracts", kV3},
    {4, "vector regeneration apply metadata", ""},
    {5, "vector regeneration contract format version", ""},
    {6, "provenance metadata payloads", ""},
    {7, "operational store canonical and derived tables", kV7},
    {8, "operational mutation ordering hardening", ""},
    {9, "node last_accessed metadata", kV9},
    {10, "operational filtered read contracts and extracted values", ""},
    {11, "operational payload validation contracts", ""},
    {12, "operational secondary indexes", ""},
    {13, "operational retention run metadata", kV13},
    {14, "external content object columns", ""},
    {15, "FTS property projection schemas", kV15},
    {16, "rebuild fts_nodes and fts_node_properties on porter+unicode61 tokenizer", kV16},
    {17, "fts property position-map sidecar for recursive extraction", kV17},
    {18,
     "add UNIQUE constraint on fts_node_property_positions (node_logical_id, kind, start_offset)",
     kV18},
    {19, "async property-FTS rebuild staging and state tables", kV19},
    {20, "projection_profiles table for per-kind FTS tokenizer configuration", kV20},
    {21, "per-kind FTS5 tables replacing fts_node_properties", ""},
    {22, "add columns_json to fts_property_rebuild_staging for multi-column rebuild support", ""},
    {23, "drop global fts_node_properties table (replaced by per-kind fts_props_<kind> tables)",
     kV23},
    {24, "projection table registry and collision-proof per-kind table names", ""},
    {25,
     "managed vector projection tables: embedding profiles, per-kind index schemas, async work "
     "queue",
     kV25},
    {26, "private-use leaf separator in property full-text rows", ""},
}};

}  // namespace

std::span<const Migration> migrations() {
  // The span points at the static array, so it stays valid for the whole program.
  return kMigrations;
}

base::SqlStatus apply_migration(base::Db& db, const Migration& migration) {
  // The choice is made by version number, not by whether the SQL text is empty. A version listed
  // here never has its SQL text run, even if that text is not empty.
  switch (migration.version) {
    case 4:
      return ensure_vector_regeneration_apply_metadata(db);
    case 5:
      return ensure_vector_contract_format_version(db);
    case 6:
      return ensure_provenance_metadata(db);
    case 8:
      return ensure_operational_mutation_order(db);
    case 10:
      return ensure_operational_filter_contract(db);
    case 11:
      return ensure_operational_validation_contract(db);
    case 12:
      return ensure_operational_secondary_indexes(db);
    case 14:
      return ensure_external_content_columns(db);
    case 21:
      return create_per_kind_fts_tables(db);
    case 22:
      return ensure_staging_columns_json(db);
    case 24:
      return record_projection_table_names(db);
    case 26:
      return list_leaf_separator_rewrite(db);
    default:
      // Every version without a case, such as 1, 16 or 23, runs its whole SQL text through a
      // single exec call. The result of that call is returned unchanged.
      return db.exec(migration.sql);
  }
}

}  // namespace tarnel::schema
