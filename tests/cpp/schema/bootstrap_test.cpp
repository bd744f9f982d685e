#include "schema/bootstrap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_files.h"
#include "schema/migrations.h"
#include "test_util.h"

namespace tarnel::schema::testing {
namespace {

// Every table with its columns in order, as a new file has them after bootstrap.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"actions",
     "id,step_id,kind,status,properties,created_at,completed_at,superseded_at,source_ref"},
    {"chunks", "id,node_logical_id,text_content,byte_start,byte_end,created_at,content_hash"},
    {"edges",
     "row_id,logical_id,source_logical_id,target_logical_id,kind,properties,created_at,"
     "superseded_at,source_ref,confidence"},
    {"fts_leaf_separator_rewrite", "table_name,done_through"},
    {"fts_node_property_positions", "node_logical_id,kind,start_offset,end_offset,leaf_path"},
    {"fts_nodes", "chunk_id,node_logical_id,kind,text_content"},
    {"fts_property_rebuild_staging",
     "kind,node_logical_id,text_content,positions_blob,columns_json"},
    {"fts_property_rebuild_state",
     "kind,schema_id,state,rows_total,rows_done,started_at,last_progress_at,error_message,"
     "is_first_registration"},
    {"fts_property_schemas", "kind,property_paths_json,separator,format_version,created_at"},
    {"fts_row_keys", "id,keyed_at"},
    {"node_access_metadata", "logical_id,last_accessed_at,updated_at"},
    {"nodes",
     "row_id,logical_id,kind,properties,created_at,superseded_at,source_ref,confidence,"
     "content_ref"},
    {"operational_collections",
     "name,kind,schema_json,retention_json,format_version,created_at,disabled_at,"
     "filter_fields_json,validation_json,secondary_indexes_json"},
    {"operational_current", "collection_name,record_key,payload_json,updated_at,last_mutation_id"},
    {"operational_filter_values",
     "mutation_id,collection_name,field_name,string_value,integer_value"},
    {"operational_mutations",
     "id,collection_name,record_key,op_kind,payload_json,source_ref,created_at,mutation_order"},
    {"operational_retention_runs",
     "id,collection_name,executed_at,action_kind,dry_run,deleted_mutations,rows_remaining,"
     "metadata_json"},
    {"operational_secondary_index_entries",
     "collection_name,index_name,subject_kind,mutation_id,record_key,sort_timestamp,slot1_text,"
     "slot1_integer,slot2_text,slot2_integer,slot3_text,slot3_integer"},
    {"projection_profiles", "kind,facet,config_json,active_at,created_at"},
    {"projection_table_registry", "kind,facet,table_name,naming_version,created_at,migrated_from"},
    {"provenance_events", "id,event_type,subject,source_ref,created_at,metadata_json"},
    {"runs", "id,kind,status,properties,created_at,completed_at,superseded_at,source_ref"},
    {"steps", "id,run_id,kind,status,properties,created_at,completed_at,superseded_at,source_ref"},
    {"tarnel_schema_migrations", "version,description,applied_at"},
    {"vector_embedding_contracts",
     "profile,table_name,model_identity,model_version,dimension,normalization_policy,"
     "chunking_policy,preprocessing_policy,generator_command_json,updated_at,applied_at,"
     "snapshot_hash,contract_format_version"},
    {"vector_embedding_profiles",
     "profile_id,profile_name,model_identity,model_version,dimensions,normalization_policy,"
     "max_tokens,active,activated_at,created_at"},
    {"vector_index_schemas",
     "kind,enabled,source_mode,source_config_json,chunking_policy,preprocessing_policy,state,"
     "last_error,last_completed_at,created_at,updated_at"},
    {"vector_profiles", "profile,table_name,dimension,enabled"},
    {"vector_projection_work",
     "work_id,kind,node_logical_id,chunk_id,canonical_hash,priority,embedding_profile_id,"
     "attempt_count,last_error,state,created_at,updated_at"},
};

// Every named index with its table. A new file has no views, and one trigger: the guard of the
// chunk full-text rows' keys.
const std::vector<std::string> kIndexes = {
    "idx_actions_source_ref|actions",
    "idx_chunks_node_logical_id|chunks",
    "idx_edges_active_logical_id|edges",
    "idx_edges_logical_id|edges",
    "idx_edges_source_active|edges",
    "idx_edges_source_ref|edges",
    "idx_edges_target_active|edges",
    "idx_fts_node_property_positions_kind|fts_node_property_positions",
    "idx_fts_node_property_positions_node|fts_node_property_positions",
    "idx_fts_property_rebuild_staging_node|fts_property_rebuild_staging",
    "idx_node_access_metadata_last_accessed|node_access_metadata",
    "idx_nodes_active_logical_id|nodes",
    "idx_nodes_content_ref|nodes",
    "idx_nodes_kind_active|nodes",
    "idx_nodes_logical_id|nodes",
    "idx_nodes_source_ref|nodes",
    "idx_operational_collections_kind|operational_collections",
    "idx_operational_current_collection_updated|operational_current",
    "idx_operational_current_last_mutation|operational_current",
    "idx_operational_filter_values_integer|operational_filter_values",
    "idx_operational_filter_values_text|operational_filter_values",
    "idx_operational_mutations_collection_key_created|operational_mutations",
    "idx_operational_mutations_collection_key_order|operational_mutations",
    "idx_operational_mutations_order|operational_mutations",
    "idx_operational_mutations_source_ref|operational_mutations",
    "idx_operational_retention_runs_collection_time|operational_retention_runs",
    "idx_operational_secondary_entries_composite_integer|operational_secondary_index_entries",
    "idx_operational_secondary_entries_composite_text|operational_secondary_index_entries",
    "idx_operational_secondary_entries_mutation|operational_secondary_index_entries",
    "idx_operational_secondary_entries_slot1_integer|operational_secondary_index_entries",
    "idx_operational_secondary_entries_slot1_text|operational_secondary_index_entries",
    "idx_provenance_events_subject|provenance_events",
    "idx_runs_source_ref|runs",
    "idx_steps_source_ref|steps",
    "idx_vep_identity|vector_embedding_profiles",
    "idx_vep_singleton_active|vector_embedding_profiles",
    "idx_vpw_chunk|vector_projection_work",
    "idx_vpw_schedule|vector_projection_work",
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The whole schema and the migration record, for before/after comparisons.
std::vector<std::string> snapshot(base::Db& db) {
  auto out = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (auto& r : rows(db, "SELECT * FROM tarnel_schema_migrations ORDER BY version"))
    out.push_back(r);
  return out;
}

TEST(BootstrapTest, NewFileGetsEveryMigrationTableIndexAndPragma) {
  ScratchDir dir;
  auto db = open_rw(dir.file("new.db"));
  LogCapture logs;
  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();

  std::vector<uint32_t> all(26);
  for (uint32_t v = 1; v <= 26; ++v) all[v - 1] = v;
  EXPECT_EQ(report->applied_versions, all);
  EXPECT_FALSE(report->vector_profile_enabled);
  EXPECT_EQ(report->sqlite_version, sqlite3_libversion());
  EXPECT_EQ(SchemaManager().current_version(), 26u);

  // The record holds one row per migration with the list's description.
  std::vector<std::string> expected_record;
  for (const Migration& m : migrations())
    expected_record.push_back(std::to_string(m.version) + "|" + std::string(m.description));
  EXPECT_EQ(rows(db, "SELECT version, description FROM tarnel_schema_migrations ORDER BY version"),
            expected_record);
  EXPECT_EQ(scalar(db, "SELECT description FROM tarnel_schema_migrations WHERE version = 25"),
            "managed vector projection tables: embedding profiles, per-kind index schemas, "
            "async work queue");
  EXPECT_EQ(logs.matching("schema migration applied").size(), 26u);
  EXPECT_EQ(logs.matching("schema migration applied").front(),
            "schema migration applied version=1 "
            "description=initial canonical schema and runtime tables");

  // Tables (ordinary and virtual, without SQLite's own and FTS5's shadow tables), columns.
  std::vector<std::string> expected_tables;
  for (const auto& [name, cols] : kTables) expected_tables.push_back(name);
  EXPECT_EQ(rows(db,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "AND name NOT LIKE 'fts_nodes_%' ORDER BY name"),
            expected_tables);
  for (const auto& [name, cols] : kTables) {
    auto names = SchemaManager().column_names(db, name);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(joined(*names), cols) << name;
  }
  EXPECT_EQ(rows(db,
                 "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'index' "
                 "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
            kIndexes);
  EXPECT_EQ(rows(db,
                 "SELECT type || '|' || name || '|' || tbl_name FROM sqlite_master WHERE type IN "
                 "('trigger', 'view')"),
            std::vector<std::string>{"trigger|fts_row_keys_fts_nodes|fts_nodes_docsize"});
  // The AUTOINCREMENT keys make SQLite keep its sequence table.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");

  // The chunk index uses the porter tokenizer; the global property table is gone; the
  // registry starts empty.
  EXPECT_NE(scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'fts_nodes'")
                .find("tokenize = 'porter unicode61 remove_diacritics 2'"),
            std::string::npos);
  EXPECT_FALSE(db.has_table("fts_node_properties").value());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM projection_table_registry"), "0");

  // Connection pragmas. SQLite caps the memory map at its compile-time maximum (2147418112).
  const std::vector<std::pair<std::string, std::string>> pragmas = {
      {"foreign_keys", "1"},
      {"journal_mode", "wal"},
      {"synchronous", "1"},
      {"busy_timeout", "5000"},
      {"temp_store", "2"},
      {"mmap_size", "2147418112"},
      {"journal_size_limit", "536870912"},
  };
  for (const auto& [name, value] : pragmas) EXPECT_EQ(scalar(db, "PRAGMA " + name), value) << name;
}

// What a kill at each change of a file during a bootstrap would leave of the database file at
// `g_watched`: "none" (no page), "database" (a page 1 with the header), or what else; and "journal"
// when a rollback journal lies beside it.
std::string g_watched;
std::vector<std::string> g_left;
void note_what_a_kill_leaves(base::FileOp, int, const char*) {
  std::string left = "none";
  if (std::filesystem::file_size(g_watched) > 0) {
    std::ifstream in(g_watched, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    left = std::string(head, sizeof head) == std::string("SQLite format 3\0", 16)
               ? "database"
               : std::to_string(std::filesystem::file_size(g_watched)) + " bytes, no header";
  }
  if (std::filesystem::exists(g_watched + "-journal")) left += " and journal";
  g_left.push_back(left);
}

// A kill at any moment of a new file's first bootstrap leaves either no page or a database, and
// no rollback journal: SQLite would roll one back into whatever file is put at the name before
// the next open (a backup restored over the folder), cutting it to the empty file the journal was
// written for.
TEST(BootstrapTest, AKillInANewFilesBootstrapLeavesNoJournalAndNoPageOfZeros) {
  ScratchDir dir;
  g_watched = dir.file("new.db");
  auto db = open_rw(g_watched);
  g_left.clear();
  const base::FileEventHook before =
      base::replace_file_event_hook_for_testing(&note_what_a_kill_leaves);
  auto report = SchemaManager().bootstrap(db);
  base::replace_file_event_hook_for_testing(before);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA mmap_size"), "2147418112");
  ASSERT_FALSE(g_left.empty());
  for (size_t i = 0; i < g_left.size(); ++i)
    EXPECT_TRUE(g_left[i] == "none" || g_left[i] == "database") << i << ": " << g_left[i];
}

TEST(BootstrapTest, SecondBootstrapChangesNothing) {
  ScratchDir dir;
  auto db = open_rw(dir.file("twice.db"));
  ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  auto before = snapshot(db);

  auto db2 = open_rw(dir.file("twice.db"));
  LogCapture logs;
  auto again = SchemaManager().bootstrap(db2);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->applied_versions.empty());
  EXPECT_EQ(snapshot(db2), before);
  EXPECT_EQ(logs.matching("schema bootstrap: version check"),
            std::vector<std::string>{
                "schema bootstrap: version check current_version=26 engine_version=26"});
  EXPECT_TRUE(logs.matching("schema migration applied").empty());
}

// A file that is up to date but was made before the mutation_order index existed gets it on
// its next bootstrap, and the writer's read of the log's highest mutation_order then seeks the
// index instead of scanning every mutation.
TEST(BootstrapTest, UpToDateFileGetsTheMutationOrderIndex) {
  ScratchDir dir;
  auto db = open_rw(dir.file("order.db"));
  ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  exec_ok(db, "DROP INDEX idx_operational_mutations_order");

  auto again = SchemaManager().bootstrap(db);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->applied_versions.empty());
  const auto plan = rows(
      db, "EXPLAIN QUERY PLAN SELECT COALESCE(MAX(mutation_order), 0) FROM operational_mutations");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_TRUE(plan[0].ends_with(
      "|SEARCH operational_mutations USING COVERING INDEX idx_operational_mutations_order"))
      << plan[0];
}

// Lookups of a node or an edge by logical id across all its versions seek the index on
// logical_id, also in a file made before those indexes existed; without them each one scans every
// version of every node or edge. Each statement is one the writer or an admin call runs.
TEST(BootstrapTest, UpToDateFileGetsTheLogicalIdIndexes) {
  struct Case {
    std::string index;
    std::vector<std::string> scans;  // plan steps that read the table whole
    std::vector<std::string> lookups;
  };
  const std::vector<Case> cases = {
      {"idx_nodes_logical_id",
       {"SCAN nodes", "SCAN n "},
       {"SELECT n.kind FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id WHERE c.id = "
        "?1 ORDER BY n.superseded_at IS NOT NULL, n.superseded_at DESC LIMIT 1",
        "SELECT kind FROM nodes WHERE logical_id = ?1 LIMIT 1",
        "SELECT count(*) FROM nodes WHERE logical_id = ?1",
        "DELETE FROM nodes WHERE logical_id = ?1",
        "SELECT logical_id, row_id, kind, created_at FROM nodes WHERE logical_id IN (SELECT value "
        "FROM json_each(?1)) ORDER BY rowid"}},
      {"idx_edges_logical_id",
       {"SCAN edges"},
       {"SELECT row_id, source_logical_id, target_logical_id FROM edges WHERE logical_id = ?1 AND "
        "superseded_at IS NOT NULL ORDER BY superseded_at DESC, created_at DESC, rowid DESC LIMIT "
        "1"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    auto db = open_rw(dir.file("ids.db"));
    ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
    exec_ok(db, "DROP INDEX " + c.index);
    ASSERT_TRUE(SchemaManager().bootstrap(db).ok());

    for (const std::string& sql : c.lookups) {
      const auto plan = rows(db, "EXPLAIN QUERY PLAN " + sql);
      bool seeks = false;
      for (const std::string& step : plan) {
        for (const std::string& scan : c.scans)
          EXPECT_EQ(step.find(scan), std::string::npos) << sql << "\n" << step;
        seeks = seeks || step.find("INDEX " + c.index + " (logical_id=?)") != std::string::npos;
      }
      EXPECT_TRUE(seeks) << sql << "\n" << joined(plan);
    }
  }
}

TEST(BootstrapTest, NewerFileIsRefusedUntouched) {
  ScratchDir dir;
  auto db = open_rw(dir.file("newer.db"));
  exec_ok(db,
          "CREATE TABLE tarnel_schema_migrations (version INTEGER PRIMARY KEY, description TEXT "
          "NOT NULL, applied_at INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO tarnel_schema_migrations (version, description) VALUES (27, 'future');");
  LogCapture logs;
  auto r = SchemaManager().bootstrap(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SchemaError::Kind::VersionMismatch);
  EXPECT_EQ(r.error().database_version(), 27u);
  EXPECT_EQ(r.error().engine_version(), 26u);
  EXPECT_EQ(r.error().message(),
            "database schema version 27 is newer than engine version 26; upgrade the engine");
  EXPECT_EQ(r.error().debug_string(),
            "VersionMismatch { database_version: 27, engine_version: 26 }");
  EXPECT_EQ(logs.matching("schema version mismatch"),
            std::vector<std::string>{"schema version mismatch: database is newer than engine "
                                     "database_version=27 engine_version=26"});
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master"), "1");
}

TEST(BootstrapTest, FailingMigrationLeavesNeitherChangesNorRecordAndIsRetried) {
  ScratchDir dir;
  auto db = open_rw(dir.file("fail.db"));
  // A view in the way of migration 7: its CREATE TABLE IF NOT EXISTS passes over the view,
  // and the index on it then fails halfway through the migration.
  exec_ok(db, "CREATE VIEW operational_current AS SELECT 1 AS x");
  auto r = SchemaManager().bootstrap(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SchemaError::Kind::Sqlite);
  EXPECT_EQ(r.error().message(), "sqlite error: views may not be indexed");
  EXPECT_EQ(scalar(db, "SELECT group_concat(version) FROM tarnel_schema_migrations"),
            "1,2,3,4,5,6");
  EXPECT_FALSE(db.has_table("operational_collections").value());
  EXPECT_TRUE(db.autocommit());

  exec_ok(db, "DROP VIEW operational_current");
  auto retry = SchemaManager().bootstrap(db);
  ASSERT_TRUE(retry.ok()) << retry.error().message();
  EXPECT_EQ(retry->applied_versions.front(), 7u);
  EXPECT_EQ(retry->applied_versions.size(), 20u);
}

TEST(BootstrapTest, ReaderConnectionGetsOnlyReaderPragmas) {
  ScratchDir dir;
  const std::string path = dir.file("reader.db");
  {
    auto db = open_rw(path);
    ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  }
  auto ro = base::Db::open(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(ro.ok());
  ASSERT_TRUE(SchemaManager().initialize_reader_connection(*ro).ok());
  const std::vector<std::pair<std::string, std::string>> pragmas = {
      {"foreign_keys", "1"},
      {"busy_timeout", "5000"},
      {"temp_store", "2"},
      {"mmap_size", "2147418112"},
      // Untouched: WAL comes from the file; the journal size limit keeps its default.
      {"journal_mode", "wal"},
      {"journal_size_limit", "-1"},
  };
  for (const auto& [name, value] : pragmas) EXPECT_EQ(scalar(*ro, "PRAGMA " + name), value) << name;
}

TEST(BootstrapTest, WriterConnectionOnADamagedSchemaStillWaitsForLocks) {
  ScratchDir dir;
  const std::string path = dir.file("damaged.db");
  {
    auto db = open_rw(path);
    ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  }
  {
    // sqlite_master past the file's header.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 100, SEEK_SET);
    const std::string garbage(4096 - 100, '\xa5');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  auto db = open_rw(path);
  auto r = SchemaManager().initialize_writer_connection(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sqlite error: database disk image is malformed");
  // The connection still examines the file, among the engine's other connections.
  const std::vector<std::pair<std::string, std::string>> pragmas = {
      {"foreign_keys", "1"}, {"busy_timeout", "5000"}, {"temp_store", "2"}};
  for (const auto& [name, value] : pragmas) EXPECT_EQ(scalar(db, "PRAGMA " + name), value) << name;
}

}  // namespace
}  // namespace tarnel::schema::testing
