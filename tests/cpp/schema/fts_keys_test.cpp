// Full-text rows written the older way (rowids of FTS5's own choosing) are keyed by their chunk
// or node at open: every row keeps its columns and its score, the rows without a key move out
// of the way, an interrupted re-key leaves the file as it was, and a file that an older build
// wrote to after the re-key is keyed again, wherever its rows landed.
#include "schema/fts_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "schema/bootstrap.h"
#include "schema/names.h"
#include "test_util.h"

namespace tarnel::schema {
namespace {

using testing::exec_ok;
using testing::LogCapture;
using testing::open_rw;
using testing::rows;
using testing::scalar;
using testing::ScratchDir;

const std::string kDocTable = fts_kind_table_name("Doc");

void bootstrap_ok(base::Db& db) {
  auto r = SchemaManager().bootstrap(db);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Takes away what an older build never makes: the record of a re-key and the tables' guards.
void forget_row_keys(base::Db& db) {
  for (const std::string& name :
       rows(db,
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
            "'fts_row_keys_%'"))
    exec_ok(db, "DROP TRIGGER " + base::quote_ident(name));
  exec_ok(db, "DROP TABLE fts_row_keys");
}

// A bootstrapped file holding what an older build leaves: FTS rows inserted in another order
// than their chunks and nodes, a row whose chunk is gone, a second row of one chunk, a property
// row of a retired node, and no record of a re-key.
void write_older_file(base::Db& db) {
  bootstrap_ok(db);
  forget_row_keys(db);
  exec_ok(db,
          "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, superseded_at) "
          "VALUES ('r1', 'n1', 'Doc', '{}', 1, NULL), ('r2', 'n2', 'Doc', '{}', 1, 5), "
          "('r3', 'n3', 'Doc', '{}', 1, NULL)");
  exec_ok(db,
          "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES "
          "('c1', 'n1', 'alpha beta', 1), ('c2', 'n1', 'alpha alpha', 1), "
          "('c3', 'n3', 'beta gamma alpha', 1), ('c4', 'n2', 'alpha', 1)");
  for (const char* chunk : {"c3", "c2", "c1", "c4"}) {
    exec_ok(db,
            "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) SELECT id, "
            "node_logical_id, 'Doc', text_content FROM chunks WHERE id = '" +
                std::string(chunk) + "'");
  }
  exec_ok(db,
          "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) VALUES "
          "('gone', 'n9', 'Doc', 'alpha gone'), ('c2', 'n1', 'Doc', 'alpha alpha')");
  exec_ok(db, fts_property_table_ddl(kDocTable, {}, "porter unicode61 remove_diacritics 2"));
  exec_ok(db, "INSERT INTO " + kDocTable +
                  " (node_logical_id, text_content) VALUES ('n3', 'alpha three'), "
                  "('n2', 'alpha two'), ('n1', 'alpha one alpha')");
}

// Every row's columns and the scores of a match, by content: what the re-key must not change.
std::vector<std::string> contents(base::Db& db) {
  std::vector<std::string> out = rows(
      db,
      "SELECT chunk_id, node_logical_id, kind, text_content FROM fts_nodes ORDER BY 1, 2, 3, 4");
  for (std::string& r :
       rows(db,
            "SELECT chunk_id, bm25(fts_nodes) FROM fts_nodes WHERE fts_nodes MATCH 'alpha' "
            "ORDER BY 1, 2"))
    out.push_back(r);
  for (std::string& r :
       rows(db, "SELECT node_logical_id, text_content, bm25(" + kDocTable + ") FROM " + kDocTable +
                    " WHERE " + kDocTable + " MATCH 'alpha' ORDER BY 1"))
    out.push_back(r);
  return out;
}

// The rows as (rowid sign or key check, id): "key" for a row at its key, "neg" for a negative one.
std::vector<std::string> placement(base::Db& db) {
  std::vector<std::string> out = rows(
      db,
      "SELECT CASE WHEN f.rowid < 0 THEN 'neg' WHEN f.rowid = c.rowid THEN 'key' ELSE 'off' END "
      "|| ' ' || f.chunk_id FROM fts_nodes f LEFT JOIN chunks c ON c.id = f.chunk_id ORDER BY "
      "f.chunk_id, 1");
  for (std::string& r :
       rows(db,
            "SELECT CASE WHEN f.rowid < 0 THEN 'neg' WHEN f.rowid = n.rowid THEN 'key' ELSE "
            "'off' END || ' ' || f.node_logical_id FROM " +
                kDocTable +
                " f LEFT JOIN nodes n ON n.logical_id = f.node_logical_id AND "
                "n.superseded_at IS NULL ORDER BY f.node_logical_id"))
    out.push_back(r);
  return out;
}

const std::vector<std::string> kKeyed = {"key c1",   "key c2", "neg c2", "key c3", "key c4",
                                         "neg gone", "key n1", "neg n2", "key n3"};

TEST(FtsKeysTest, AnOlderFileIsKeyedOnceAtOpenWithEveryRowAndScoreKept) {
  ScratchDir dir;
  base::Db db = open_rw(dir.file("older.db"));
  write_older_file(db);
  const std::vector<std::string> before = contents(db);
  ASSERT_NE(placement(db), kKeyed);

  LogCapture logs;
  bootstrap_ok(db);
  EXPECT_EQ(placement(db), kKeyed);
  EXPECT_EQ(contents(db), before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM fts_row_keys"), "1");
  EXPECT_EQ(logs.matching("full-text rows keyed"),
            std::vector<std::string>{"full-text rows keyed tables=2 rows=9"});

  // Once: the next open finds every table keyed and changes nothing.
  const std::string version = scalar(db, "PRAGMA schema_version");
  bootstrap_ok(db);
  EXPECT_EQ(scalar(db, "PRAGMA schema_version"), version);
  EXPECT_EQ(logs.matching("full-text rows keyed").size(), 1u);
}

TEST(FtsKeysTest, AnOlderFileWhoseRowsAreOnTheirKeysIsLeftAsItIs) {
  ScratchDir dir;
  base::Db db = open_rw(dir.file("appended.db"));
  // What an older build writes when nothing is ever deleted: rows in the order of their chunks.
  bootstrap_ok(db);
  forget_row_keys(db);
  exec_ok(db,
          "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) VALUES "
          "('r1', 'n1', 'Doc', '{}', 1)");
  exec_ok(db,
          "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES "
          "('c1', 'n1', 'alpha', 1), ('c2', 'n1', 'beta', 1)");
  exec_ok(db,
          "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) SELECT id, "
          "node_logical_id, 'Doc', text_content FROM chunks ORDER BY rowid");
  const std::string pages =
      "SELECT group_concat(rootpage) FROM sqlite_master WHERE name LIKE "
      "'fts_nodes%' ORDER BY name";
  const std::string before = scalar(db, pages);

  LogCapture logs;
  bootstrap_ok(db);
  EXPECT_EQ(scalar(db, pages), before);
  EXPECT_TRUE(logs.matching("full-text rows keyed").empty());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM fts_row_keys"), "1");
}

TEST(FtsKeysTest, RowsAnOlderBuildAppendsToAKeyedFileAreKeyedAtTheNextOpen) {
  ScratchDir dir;
  base::Db db = open_rw(dir.file("mixed.db"));
  write_older_file(db);
  bootstrap_ok(db);
  // The older build adds a chunk without text and one with its row, and a node with its
  // property row: each row takes the next free rowid, not its key.
  exec_ok(db,
          "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) VALUES "
          "('r5', 'n5', 'Doc', '{}', 1)");
  exec_ok(db,
          "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES "
          "('c5', 'n5', '', 1), ('c6', 'n5', 'alpha six', 1)");
  exec_ok(db,
          "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) VALUES "
          "('c6', 'n5', 'Doc', 'alpha six')");
  exec_ok(db, "INSERT INTO " + kDocTable +
                  " (node_logical_id, text_content) VALUES ('n5', 'alpha five')");
  std::vector<std::string> expected = kKeyed;
  expected.insert(expected.begin() + 5, "key c6");
  expected.push_back("key n5");
  ASSERT_NE(placement(db), expected);

  bootstrap_ok(db);
  EXPECT_EQ(placement(db), expected);
}

// What an older build runs, statement for statement, to write one node with one chunk, to retire
// a node, to restore it and to rebuild the full-text rows: it never names a rowid, so FTS5 gives
// each row the one after the highest.
void old_insert(base::Db& db, const std::string& id) {
  exec_ok(db, "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) VALUES ('r-" +
                  id + "', '" + id + "', 'Doc', '{}', 1)");
  exec_ok(db, "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES ('c-" +
                  id + "', '" + id + "', 'alpha " + id + "', 1)");
  exec_ok(db, "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) VALUES ('c-" +
                  id + "', '" + id + "', 'Doc', 'alpha " + id + "')");
  exec_ok(db, "INSERT INTO " + kDocTable + " (node_logical_id, text_content) VALUES ('" + id +
                  "', 'alpha " + id + "')");
}

void old_retire(base::Db& db, const std::string& id) {
  exec_ok(db, "UPDATE nodes SET superseded_at = 2 WHERE logical_id = '" + id +
                  "' AND superseded_at IS NULL");
  exec_ok(db, "DELETE FROM fts_nodes WHERE node_logical_id = '" + id + "'");
  exec_ok(db, "DELETE FROM " + kDocTable + " WHERE node_logical_id = '" + id + "'");
}

void old_restore(base::Db& db, const std::string& id) {
  exec_ok(db, "UPDATE nodes SET superseded_at = NULL WHERE logical_id = '" + id + "'");
  exec_ok(db, "DELETE FROM fts_nodes WHERE node_logical_id = '" + id + "'");
  exec_ok(db,
          "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) SELECT id, "
          "node_logical_id, 'Doc', text_content FROM chunks WHERE node_logical_id = '" +
              id + "'");
  exec_ok(db, "DELETE FROM " + kDocTable + " WHERE node_logical_id = '" + id + "'");
  exec_ok(db, "INSERT INTO " + kDocTable + " (node_logical_id, text_content) VALUES ('" + id +
                  "', 'alpha " + id + "')");
}

void old_rebuild(base::Db& db) {
  exec_ok(db, "DELETE FROM fts_nodes");
  exec_ok(db,
          "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) SELECT c.id, "
          "n.logical_id, n.kind, c.text_content FROM chunks c JOIN nodes n ON n.logical_id = "
          "c.node_logical_id AND n.superseded_at IS NULL");
  exec_ok(db, "DELETE FROM " + kDocTable);
  exec_ok(db, "INSERT INTO " + kDocTable +
                  " (node_logical_id, text_content) SELECT logical_id, 'alpha ' || logical_id "
                  "FROM nodes WHERE superseded_at IS NULL");
}

// The node ids of the rows that a retire of `id` deletes by their keys, chunk rows then property
// rows.
std::vector<std::string> deleted_by_retire(base::Db& db, const std::string& id) {
  std::vector<std::string> out =
      rows(db,
           "SELECT node_logical_id FROM fts_nodes WHERE rowid IN (SELECT rowid FROM chunks WHERE "
           "node_logical_id = '" +
               id + "')");
  for (std::string& r : rows(db, "SELECT node_logical_id FROM " + kDocTable +
                                     " WHERE rowid IN (SELECT rowid FROM nodes WHERE "
                                     "logical_id = '" +
                                     id + "')"))
    out.push_back(r);
  return out;
}

struct OlderWrites {
  const char* what;
  void (*run)(base::Db&);
};

// Each starts from a keyed file: n1, n2 and n3 with one chunk each (chunk and node rowids 1 to
// 3), every row at its key, and in each table a row without a key (below zero).
const OlderWrites kOlderWrites[] = {
    {"the node of the highest chunk retired, an insert, the node restored, an insert",
     [](base::Db& db) {
       old_retire(db, "n3");
       old_insert(db, "n4");
       old_restore(db, "n3");
       old_insert(db, "n5");
     }},
    {"the two highest retired, an insert, the highest restored: its row is back at its rowid",
     [](base::Db& db) {
       old_retire(db, "n3");
       old_retire(db, "n2");
       old_insert(db, "n4");
       old_restore(db, "n3");
     }},
    {"every keyed row retired, then an insert: the highest rowid is below zero",
     [](base::Db& db) {
       for (const char* id : {"n1", "n2", "n3"}) old_retire(db, id);
       old_insert(db, "n4");
     }},
    {"a node retired, then the rows rebuilt", [](base::Db& db) {
       old_retire(db, "n2");
       old_rebuild(db);
     }}};

TEST(FtsKeysTest, EveryRowAnOlderBuildWritesToAKeyedFileIsKeyedAtTheNextOpen) {
  for (const OlderWrites& writes : kOlderWrites) {
    SCOPED_TRACE(writes.what);
    ScratchDir dir;
    const std::string path = dir.file("keyed.db");
    base::Db db = open_rw(path);
    bootstrap_ok(db);
    base::Db older = open_rw(path);  // not bootstrapped, as an older build's connection
    exec_ok(older, fts_property_table_ddl(kDocTable, {}, "porter unicode61 remove_diacritics 2"));
    for (const char* id : {"n1", "n2", "n3"}) old_insert(older, id);
    exec_ok(older,
            "INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) VALUES "
            "('gone', 'n9', 'Doc', 'alpha gone')");
    exec_ok(older, "INSERT INTO " + kDocTable +
                       " (node_logical_id, text_content) VALUES ('n9', 'alpha gone')");
    bootstrap_ok(db);
    ASSERT_EQ(placement(db),
              (std::vector<std::string>{"key c-n1", "key c-n2", "key c-n3", "neg gone", "key n1",
                                        "key n2", "key n3", "neg n9"}));

    writes.run(older);
    const std::vector<std::string> before = contents(db);
    bootstrap_ok(db);
    EXPECT_EQ(contents(db), before);
    for (const std::string& row : placement(db)) EXPECT_FALSE(row.starts_with("off")) << row;
    // A later retire of a live node takes its own rows and no other node's.
    for (const std::string& id :
         rows(db, "SELECT logical_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1"))
      EXPECT_EQ(deleted_by_retire(db, id), (std::vector<std::string>{id, id})) << id;
  }
}

TEST(FtsKeysTest, ATriggerOfTheGuardsNameOnAnotherTableIsReplacedByTheGuard) {
  ScratchDir dir;
  base::Db db = open_rw(dir.file("renamed.db"));
  bootstrap_ok(db);
  exec_ok(db,
          "DROP TRIGGER fts_row_keys_fts_nodes; CREATE TRIGGER fts_row_keys_fts_nodes AFTER "
          "INSERT ON fts_nodes_content BEGIN SELECT 1; END");
  bootstrap_ok(db);
  EXPECT_EQ(rows(db, "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'trigger'"),
            std::vector<std::string>{"fts_row_keys_fts_nodes|fts_nodes_docsize"});
}

// Another connection changes the schema just before the bootstrap looks at the last full-text
// row (an engine's background threads bootstrap while its caller already enables a vector kind):
// opening the FTS5 table then reads its settings under a newer schema than the statement was
// compiled against. SQLite compiles the statement again, but reports the failed first try as an
// error, which reaches the caller's stderr.
struct LateSchemaChange {
  static inline sqlite3* victim = nullptr;
  static inline base::Db* other = nullptr;
  static void observe(sqlite3* db, std::string_view sql) {
    if (db != victim || other == nullptr || !sql.starts_with("SELECT f.chunk_id IS k.id")) return;
    ASSERT_TRUE(other->exec("CREATE TABLE late_table (x)").ok());
    other = nullptr;
  }
};

TEST(FtsKeysTest, ASchemaChangeByAnotherConnectionDuringTheCheckIsNoError) {
  ScratchDir dir;
  base::Db first = open_rw(dir.file("changing.db"));
  bootstrap_ok(first);
  base::Db db = open_rw(dir.file("changing.db"));
  LateSchemaChange::victim = db.raw();
  LateSchemaChange::other = &first;
  auto previous = base::replace_sql_observer_for_testing(LateSchemaChange::observe);

  LogCapture logs;
  bootstrap_ok(db);
  base::replace_sql_observer_for_testing(previous);
  EXPECT_EQ(LateSchemaChange::other, nullptr) << "the check no longer reads fts_nodes";
  std::vector<std::string> errors;
  for (const auto& [level, text] : logs.events())
    if (level == log::Level::Error) errors.push_back(text);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// Counts the virtual machine steps taken inside a transaction; with a limit, ends the process at
// the limit as a kill would.
struct Steps {
  sqlite3* db;
  int limit = 0;
  int taken = 0;
};
int on_step(void* arg) {
  auto* s = static_cast<Steps*>(arg);
  if (sqlite3_get_autocommit(s->db)) return 0;
  if (++s->taken == s->limit) _exit(3);
  return 0;
}

TEST(FtsKeysTest, AKilledReKeyLeavesTheFileAsItWasAndTheNextOpenFinishesIt) {
  ScratchDir dir;
  const std::string path = dir.file("killed.db");
  {
    base::Db db = open_rw(path);
    write_older_file(db);
  }
  // The kill comes halfway: the whole re-key takes twice as many steps.
  int whole = 0;
  {
    ScratchDir copy_dir;
    base::Db db = open_rw(copy_dir.file("count.db"));
    write_older_file(db);
    Steps steps{db.raw()};
    sqlite3_progress_handler(db.raw(), 1, on_step, &steps);
    ASSERT_TRUE(ensure_fts_row_keys(db).ok());
    sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    whole = steps.taken;
  }
  ASSERT_GT(whole, 100);
  const auto killed_halfway = [&] {
    base::Db db = open_rw(path);
    Steps steps{db.raw(), whole / 2};
    sqlite3_progress_handler(db.raw(), 1, on_step, &steps);
    (void)ensure_fts_row_keys(db);
    _exit(0);
  };
  EXPECT_EXIT(killed_halfway(), ::testing::ExitedWithCode(3), "");

  base::Db db = open_rw(path);
  EXPECT_FALSE(db.has_table("fts_row_keys").value());
  EXPECT_NE(placement(db), kKeyed);
  bootstrap_ok(db);
  EXPECT_EQ(placement(db), kKeyed);
}

}  // namespace
}  // namespace tarnel::schema
