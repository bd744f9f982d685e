/*
 * Tests the migration list and SchemaManager bootstrap on files left in older layouts. advance_to
 * builds such a file by applying and recording the listed migrations up to a version. Each test
 * then writes rows in that old layout, runs bootstrap and checks which versions it reports
 * applying and how the existing rows were backfilled, moved or dropped. Other tests delete version
 * records to open gaps, compare query plans before and after bootstrap, or run constraint cases in
 * order on one file, where later cases rely on rows that earlier ones committed.
 */
#include "schema/migrations.h"

#include <gtest/gtest.h>

#include "schema/bootstrap.h"
#include "schema/names.h"
#include "test_util.h"

namespace tarnel::schema::testing {
namespace {

// Brings a file to the layout of an older engine: applies and records the migrations up to
// `version` that it lacks, exactly as that engine's bootstrap did.
void advance_to(base::Db& db, uint32_t version) {
  // IF NOT EXISTS lets advance_to run twice on one file, as the tests that advance in two steps (3
  // then 7, 15 then 17) do; applied_at defaults to the current Unix time in seconds.
  exec_ok(db,
          "CREATE TABLE IF NOT EXISTS tarnel_schema_migrations (version INTEGER PRIMARY KEY, "
          "description TEXT NOT NULL, applied_at INTEGER NOT NULL DEFAULT "
          "(CAST(strftime('%s','now') AS INTEGER)))");
  // migrations() is in ascending version order (ListIsNumberedByPosition checks this), so the
  // first version above the target ends the loop; e.g. advance_to(db, 7) after advance_to(db, 3)
  // skips 1–3 as recorded and applies 4–7.
  for (const Migration& m : migrations()) {
    if (m.version > version) break;
    // A version already recorded is skipped, so a second call applies only what the first left
    // out.
    if (scalar(db, "SELECT count(*) FROM tarnel_schema_migrations WHERE version = " +
                       std::to_string(m.version)) != "0")
      continue;
    // A failed ASSERT here returns only from this helper; the calling test keeps running and fails
    // on its own checks.
    auto s = apply_migration(db, m);
    ASSERT_TRUE(s.ok()) << m.version << ": " << s.error().message;
    // applied_at is left to its column default; only version and description are written.
    exec_ok(db, "INSERT INTO tarnel_schema_migrations (version, description) VALUES (" +
                    std::to_string(m.version) + ", 'old')");
  }
}

// Puts a newline after every line, so the plan text can be searched for "SCAN" and read whole in a
// failure message; no lines give an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Inclusive at both ends: range(8, 26) holds the 19 values 8 to 26, and from greater than to gives
// an empty vector.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The list's length must equal the manager's current version, and entry i must carry version i +
// 1, so the versions run 1..N with no gap or repeat.
TEST(MigrationsTest, ListIsNumberedByPosition) {
  ASSERT_EQ(migrations().size(), SchemaManager().current_version());
  for (size_t i = 0; i < migrations().size(); ++i) EXPECT_EQ(migrations()[i].version, i + 1);
}

// The contract row is written at version 3, before the columns checked below exist; bootstrap must
// fill them, with applied_at expected to read 100, the row's updated_at.
TEST(MigrationsTest, UpgradeBackfillsContractsAndMutationOrder) {
  ScratchDir dir;
  auto db = open_rw(dir.file("old.db"));
  advance_to(db, 3);
  exec_ok(db,
          "INSERT INTO vector_embedding_contracts (profile, table_name, model_identity, "
          "model_version, dimension, normalization_policy, chunking_policy, preprocessing_policy, "
          "generator_command_json, updated_at) VALUES ('p', 't', 'm', 'v', 4, 'n', 'c', 'pp', "
          "'[]', 100)");
  // The mutations are written at version 7, so some version in 8–26 must fill mutation_order for
  // rows already present.
  advance_to(db, 7);
  // Ids out of insertion order: the backfill must keep the insertion (rowid) order.
  exec_ok(db,
          "INSERT INTO operational_collections (name, kind, schema_json, retention_json) "
          "VALUES ('log', 'append_only_log', '{}', '{}');"
          "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
          "payload_json) VALUES ('c', 'log', 'k', 'append', '{}'), ('a', 'log', 'k', 'append', "
          "'{}'), ('b', 'log', 'k', 'append', '{}');");

  // With 1–7 recorded, bootstrap applies and reports exactly 8 through 26.
  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->applied_versions, range(8, 26));
  EXPECT_EQ(scalar(db,
                   "SELECT applied_at || '|' || snapshot_hash || '|' || "
                   "contract_format_version FROM vector_embedding_contracts"),
            "100|legacy|1");
  // The rows went in as c, a, b; orders 1, 2, 3 follow that rowid order, not the sorted ids a, b,
  // c.
  EXPECT_EQ(rows(db, "SELECT id, mutation_order FROM operational_mutations ORDER BY rowid"),
            (std::vector<std::string>{"c|1", "a|2", "b|3"}));
  // In SQLite, || gives NULL if any operand is NULL, so a match here also shows that none of the
  // three columns was left NULL.
  EXPECT_EQ(scalar(db,
                   "SELECT filter_fields_json || validation_json || secondary_indexes_json "
                   "FROM operational_collections"),
            "[][]");
}

// Two nodes are written at version 15, "gone" superseded at 2, each with one chunk; bootstrap must
// index only the live node's chunk.
TEST(MigrationsTest, UpgradeRefillsChunkIndexAndDropsPositions) {
  ScratchDir dir;
  auto db = open_rw(dir.file("old.db"));
  advance_to(db, 15);
  exec_ok(db,
          "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, superseded_at) "
          "VALUES ('r1', 'live', 'Doc', '{}', 1, NULL), ('r2', 'gone', 'Doc', '{}', 1, 2);"
          "INSERT INTO chunks (id, node_logical_id, text_content, created_at) "
          "VALUES ('c1', 'live', 'running shoes', 1), ('c2', 'gone', 'running late', 1);");
  // By version 17 fts_node_property_positions exists, which the rows below need.
  advance_to(db, 17);
  exec_ok(db,
          "INSERT INTO fts_node_property_positions VALUES ('live', 'Doc', 0, 3, '$.a'),"
          "('live', 'Doc', 0, 5, '$.b');");

  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->applied_versions, range(18, 26));
  // Only the live node's chunk is indexed, and with stemming ("run" finds "running").
  EXPECT_EQ(rows(db,
                 "SELECT chunk_id, node_logical_id, kind FROM fts_nodes "
                 "WHERE fts_nodes MATCH 'run'"),
            std::vector<std::string>{"c1|live|Doc"});
  // The positions table is kept but emptied, while the old fts_node_properties table is dropped.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM fts_node_property_positions"), "0");
  EXPECT_FALSE(db.has_table("fts_node_properties").value());
}

// At version 20, three kinds have property schemas but only two have rebuild rows, and profiles
// exist for Image (vec) and Plain (fts, trigram).
TEST(MigrationsTest, PerKindTablesRebuildStateAndRegistryFromVersion20) {
  ScratchDir dir;
  auto db = open_rw(dir.file("old.db"));
  advance_to(db, 20);
  exec_ok(db,
          "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES "
          "('Document', '[]'), ('Meeting Notes/2024', '[]'), ('Plain', '[]');"
          "INSERT INTO fts_property_rebuild_state (kind, schema_id, state, rows_total, rows_done, "
          "started_at, last_progress_at, error_message) VALUES "
          "('Document', 1, 'BUILDING', 5, 2, 1, 1, NULL),"
          "('Plain', 3, 'COMPLETE', 7, 7, 1, 9, 'old failure');"
          "INSERT INTO projection_profiles (kind, facet, config_json) VALUES "
          "('Image', 'vec', '{}'), ('Plain', 'fts', '{\"tokenizer\":\"trigram\"}');");

  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Meeting Notes/2024 had no rebuild row; the expected rows below give it one, PENDING with
  // schema_id 2.
  EXPECT_EQ(report->applied_versions, range(21, 26));

  // One single-layout table per kind, on the default tokenizer whatever the kind's profile says.
  for (const char* kind : {"Document", "Meeting Notes/2024", "Plain"}) {
    // Each kind's new table must have only node_logical_id and text_content.
    const std::string table = fts_kind_table_name(kind);
    auto cols = SchemaManager().column_names(db, table);
    ASSERT_TRUE(cols.ok());
    EXPECT_EQ(*cols, (std::vector<std::string>{"node_logical_id", "text_content"})) << table;
    // Searching the stored CREATE statement shows the porter tokenizer even for Plain, whose
    // profile named trigram.
    EXPECT_NE(scalar(db, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'")
                  .find("tokenize='porter unicode61 remove_diacritics 2'"),
              std::string::npos);
  }
  // Literal names pin the hashed naming scheme, so a change to it fails here rather than matching
  // its own output.
  EXPECT_TRUE(db.has_table("fts_props_document_d6bd8c0aee").value());
  EXPECT_TRUE(db.has_table("fts_props_meeting_notes_2024_9766585e0b").value());

  // A rebuild in progress keeps its state; everything else is queued again from scratch.
  EXPECT_EQ(rows(db,
                 "SELECT kind, schema_id, state, coalesce(rows_total, 'NULL'), rows_done, "
                 "coalesce(last_progress_at, 'NULL'), coalesce(error_message, 'NULL'), "
                 "started_at > 1000000000000, is_first_registration "
                 "FROM fts_property_rebuild_state ORDER BY kind"),
            (std::vector<std::string>{
                "Document|1|BUILDING|NULL|0|NULL|NULL|1|0",
                "Meeting Notes/2024|2|PENDING|NULL|0|NULL|NULL|1|0",
                "Plain|3|PENDING|NULL|0|NULL|NULL|1|0",
            }));

  // Sorted by facet then kind, so the three fts rows come before Image's vec row; migrated_from
  // holds each kind's name in the legacy form.
  EXPECT_EQ(rows(db,
                 "SELECT kind, facet, table_name, naming_version, migrated_from "
                 "FROM projection_table_registry ORDER BY facet, kind"),
            (std::vector<std::string>{
                "Document|fts|fts_props_document_d6bd8c0aee|2|fts_props_document",
                "Meeting Notes/2024|fts|fts_props_meeting_notes_2024_9766585e0b|2|"
                "fts_props_meeting_notes_2024",
                "Plain|fts|" + fts_kind_table_name("Plain") + "|2|fts_props_plain",
                "Image|vec|" + vec_kind_table_name("Image") + "|2|vec_image",
            }));
}

// A fully bootstrapped file has versions 6 and 12 removed from the record; the next bootstrap must
// reapply only those two without failing on their columns being already there.
TEST(MigrationsTest, UnrecordedRepairVersionsAreRecordedOverExistingColumns) {
  ScratchDir dir;
  auto db = open_rw(dir.file("gap.db"));
  ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  // Versions 6 and 12 unrecorded although their columns exist; 12's entries table is missing.
  exec_ok(db,
          "DELETE FROM tarnel_schema_migrations WHERE version IN (6, 12);"
          "DROP TABLE operational_secondary_index_entries;");

  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->applied_versions, (std::vector<uint32_t>{6, 12}));
  // 26 records means both versions were recorded again and nothing was duplicated.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tarnel_schema_migrations"), "26");
  EXPECT_TRUE(db.has_table("operational_secondary_index_entries").value());
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                   "tbl_name = 'operational_secondary_index_entries' AND name LIKE 'idx_%'"),
            "5");
}

// A file at the current version made before the mutation reference indexes existed gets them
// at its next bootstrap, so deleting a mutation no longer scans the tables that name it.
TEST(MigrationsTest, UpToDateFileGetsMutationReferenceIndexes) {
  // advance_to records every version without running bootstrap, and the first plan shows a SCAN,
  // so the two indexes come from bootstrap even when no version is pending.
  ScratchDir dir;
  auto db = open_rw(dir.file("old.db"));
  advance_to(db, 26);
  // Foreign keys are enabled per connection; the deletes on referencing tables that the plan is to
  // include depend on it.
  exec_ok(db, "PRAGMA foreign_keys = ON");
  // The plan's steps, the foreign key actions included.
  auto plan = [&db] {
    return joined_lines(
        rows(db, "EXPLAIN QUERY PLAN DELETE FROM operational_mutations WHERE id = 'm'"));
  };
  ASSERT_NE(plan().find("SCAN"), std::string::npos) << plan();

  auto report = SchemaManager().bootstrap(db);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Nothing is left to migrate, yet the two indexes are created below.
  EXPECT_TRUE(report->applied_versions.empty());
  // The stored SQL keeps its newline and four-space indent, so the exact statement text is pinned.
  EXPECT_EQ(rows(db,
                 "SELECT name || '|' || sql FROM sqlite_master WHERE name IN "
                 "('idx_operational_secondary_entries_mutation', "
                 "'idx_operational_current_last_mutation') ORDER BY name"),
            (std::vector<std::string>{
                "idx_operational_current_last_mutation|CREATE INDEX "
                "idx_operational_current_last_mutation\n    ON "
                "operational_current(last_mutation_id)",
                "idx_operational_secondary_entries_mutation|CREATE INDEX "
                "idx_operational_secondary_entries_mutation\n    ON "
                "operational_secondary_index_entries(mutation_id)",
            }));
  EXPECT_EQ(plan().find("SCAN"), std::string::npos) << plan();
}

// The constraints that the rest of the engine relies on, run in order on one file.
TEST(MigrationsTest, ConstraintsHold) {
  // All cases share one file and run in order: "after superseding" needs r1 from the first case,
  // and the deletes need the mutations m1 and m2 from the case before them.
  ScratchDir dir;
  auto db = open_rw(dir.file("c.db"));
  ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  struct Case {
    const char* what;
    const char* sql;
    bool ok;
  };
  // Two profiles may share model_identity while model_version is NULL but not with the same
  // non-NULL version, and at most one profile may be active.
  const Case cases[] = {
      {"first live node",
       "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) "
       "VALUES ('r1', 'n', 'K', '{}', 1)",
       true},
      {"second live version",
       "INSERT INTO nodes (row_id, logical_id, kind, properties, "
       "created_at) VALUES ('r2', 'n', 'K', '{}', 1)",
       false},
      {"after superseding",
       "UPDATE nodes SET superseded_at = 2 WHERE row_id = 'r1';"
       "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) "
       "VALUES ('r2', 'n', 'K', '{}', 1)",
       true},
      {"step without run",
       "INSERT INTO steps (id, run_id, kind, status, properties, created_at) "
       "VALUES ('s', 'nope', 'k', 's', '{}', 1)",
       false},
      {"mutation of unregistered collection",
       "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
       "payload_json) VALUES ('m0', 'nope', 'k', 'put', '{}')",
       false},
      {"mutation with filter value and index entry",
       "INSERT INTO operational_collections (name, kind, schema_json, retention_json) "
       "VALUES ('c', 'latest_state', '{}', '{}');"
       "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
       "payload_json) VALUES ('m1', 'c', 'k', 'put', '{}'), ('m2', 'c', 'k', 'put', '{}');"
       "INSERT INTO operational_filter_values (mutation_id, collection_name, field_name) "
       "VALUES ('m1', 'c', 'f');"
       "INSERT INTO operational_secondary_index_entries (collection_name, index_name, "
       "subject_kind, mutation_id) VALUES ('c', 'i', 'mutation', 'm1');"
       "INSERT INTO operational_current VALUES ('c', 'k', '{}', 1, 'm2')",
       true},
      {"deleting a mutation (cascades, checked below)",
       "DELETE FROM operational_mutations WHERE id = 'm1'", true},
      {"deleting a mutation a current row names",
       "DELETE FROM operational_mutations WHERE id = 'm2'", false},
      {"embedding profiles with NULL versions",
       "INSERT INTO vector_embedding_profiles (profile_name, model_identity, dimensions, "
       "created_at) VALUES ('a', 'm', 4, 1), ('b', 'm', 4, 1)",
       true},
      {"same non-NULL identity",
       "INSERT INTO vector_embedding_profiles (profile_name, "
       "model_identity, model_version, dimensions, created_at) VALUES "
       "('c', 'm', 'v', 4, 1), ('d', 'm', 'v', 4, 1)",
       false},
      {"one active profile",
       "UPDATE vector_embedding_profiles SET active = 1 WHERE profile_name = 'a'", true},
      {"second active profile",
       "UPDATE vector_embedding_profiles SET active = 1 WHERE profile_name = 'b'", false},
      {"work item of unknown profile",
       "INSERT INTO vector_projection_work (kind, chunk_id, canonical_hash, "
       "embedding_profile_id, created_at, updated_at) VALUES ('K', 'c', 'h', 99, 1, 1)",
       false},
      {"registry facet",
       "INSERT INTO projection_table_registry (kind, facet, table_name, "
       "naming_version) VALUES ('K', 'xyz', 't', 2)",
       false},
      {"duplicate position",
       "INSERT INTO fts_node_property_positions VALUES "
       "('n', 'K', 0, 1, '$.a'), ('n', 'K', 0, 2, '$.b')",
       false},
  };
  for (const Case& c : cases) {
    // A case can hold several statements; its transaction is committed only when exec succeeds as
    // a whole, so a failing case's earlier statements are not committed.
    auto tx = base::Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    auto s = db.exec(c.sql);
    EXPECT_EQ(s.ok(), c.ok) << c.what << (s.ok() ? "" : ": " + s.error().message);
    if (s.ok()) {
      ASSERT_TRUE(tx->commit().ok());
    }
  }
  // m1's filter value and index entry are gone after its delete, while m2 stays because its delete
  // was refused.
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT count(*) FROM operational_filter_values) + "
                   "(SELECT count(*) FROM operational_secondary_index_entries)"),
            "0");
}

}  // namespace
}  // namespace tarnel::schema::testing
