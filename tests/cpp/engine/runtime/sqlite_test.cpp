#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

std::string pragma_text(base::Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st.ok()) return "<" + st.error().message + ">";
  auto row = st->step();
  return row.ok() && *row ? st->column_text(0) : "<no row>";
}

TEST(SqliteConnectionTest, ReadWriteOpenCreatesTheFileWithDefaultPragmas) {
  TempDir dir;
  std::string path = dir.file("a.db");
  auto db = open_connection(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  // Nothing is configured here: pragmas belong to the schema bootstrap.
  EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma_text(*db, "PRAGMA foreign_keys"), "0");
  EXPECT_EQ(pragma_text(*db, "PRAGMA busy_timeout"), "5000");
  // Extended result codes are on: a unique violation reports 2067, not 19.
  ASSERT_TRUE(db->exec("CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1)").ok());
  auto dup = db->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);
}

TEST(SqliteConnectionTest, OpenFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    base::SqlResult<base::Db> (*open)(const std::string&);
    std::string path;
  };
  const std::vector<Case> cases = {
      {"read-only open of a missing file", &open_readonly_connection, dir.file("missing.db")},
      {"missing directory", &open_connection, dir.file("no/such/dir/a.db")},
      {"path with a zero byte", &open_connection, dir.file(std::string("a\0b.db", 6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = c.open(c.path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().primary_code(), SQLITE_CANTOPEN);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a failed open left a file behind";
}

TEST(SqliteConnectionTest, ReadOnlyConnectionCannotWrite) {
  TempDir dir;
  std::string path = dir.file("a.db");
  {
    ASSERT_TRUE(open_connection(path)->exec("CREATE TABLE t(a)").ok());
  }
  auto ro = open_readonly_connection(path);
  ASSERT_TRUE(ro.ok());
  auto w = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().primary_code(), SQLITE_READONLY);
}

std::string f32_blob(std::initializer_list<float> values) {
  std::string out;
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

// Once one connection was opened with the vector extension, every later plain connection of the
// process has the vec0 module.
TEST(SqliteConnectionTest, VecExtensionReachesLaterConnections) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    auto first = open_connection_with_vec(dir.file("v.db"));
    ASSERT_TRUE(first.ok()) << first.error().message;
  }
  auto db = open_connection(dir.file("v.db"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE IF NOT EXISTS vec_doc USING vec0(chunk_id TEXT "
                       "PRIMARY KEY,embedding float[3])")
                  .ok());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"near", f32_blob({1.0f, 0.0f, 0.0f})},
      {"mid", f32_blob({0.5f, 0.5f, 0.0f})},
      {"far", f32_blob({-1.0f, 0.0f, 0.0f})},
  };
  for (const auto& [id, blob] : rows) {
    auto ins = db->prepare("INSERT INTO vec_doc(chunk_id, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(ins.ok()) << ins.error().message;
    ASSERT_TRUE(ins->bind_text(1, id).ok());
    ASSERT_TRUE(ins->bind_blob(2, blob.data(), blob.size()).ok());
    ASSERT_TRUE(ins->run().ok());
  }
  auto knn = db->prepare(
      "SELECT chunk_id FROM vec_doc WHERE embedding MATCH ?1 ORDER BY distance LIMIT 2");
  ASSERT_TRUE(knn.ok()) << knn.error().message;
  ASSERT_TRUE(knn->bind_text(1, "[0.9, 0.1, 0.0]").ok());
  std::vector<std::string> got;
  for (;;) {
    auto row = knn->step();
    ASSERT_TRUE(row.ok()) << row.error().message;
    if (!*row) break;
    got.push_back(knn->column_text(0));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"near", "mid"}));
}

std::vector<std::string> shadow_tables(base::Db& db) {
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name FROM pragma_table_list WHERE type = 'shadow' ORDER BY name");
  if (!st.ok()) return {"<" + st.error().message + ">"};
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return {"<" + row.error().message + ">"};
    if (!*row) return names;
    names.push_back(st->column_text(0));
  }
}

// SQLite marks the tables a virtual table keeps its data in as its shadow tables ("shadow" in
// PRAGMA table_list, read-only to plain SQL in defensive mode). Our copy marks them in one pass
// once the whole schema is read rather than once per virtual table; the marks stay the same on
// the connection that made the tables, on a fresh one and after a schema change makes it read the
// schema again, whatever the tokenizer or module, and whether a virtual table's row in the schema
// comes before or after its shadow tables' rows.
TEST(SqliteConnectionTest, ShadowTablesAreMarkedOnEveryConnection) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto maker = open_connection_with_vec(path);
  ASSERT_TRUE(maker.ok()) << maker.error().message;
  ASSERT_TRUE(maker
                  ->exec("CREATE VIRTUAL TABLE fts_a USING fts5(x, tokenize='unicode61');"
                         "CREATE VIRTUAL TABLE fts_b USING fts5(x, tokenize='porter unicode61 "
                         "remove_diacritics 2');"
                         "CREATE VIRTUAL TABLE fts_c USING fts5(x, tokenize='trigram');"
                         "CREATE VIRTUAL TABLE fts_d USING fts5(x, tokenize='ascii');"
                         "CREATE VIRTUAL TABLE vec_p USING vec0(chunk_id TEXT PRIMARY KEY,"
                         "embedding float[4]);"
                         // Names that only look like shadow tables.
                         "CREATE TABLE fts_a_extra(a); CREATE TABLE plain_data(a);"
                         "CREATE TABLE vec_p_other(a);"
                         // A virtual table read after its shadow tables.
                         "CREATE VIRTUAL TABLE moved USING fts5(x);"
                         "PRAGMA writable_schema = ON;"
                         "UPDATE sqlite_master SET rowid = 1000 WHERE name = 'moved';"
                         "PRAGMA writable_schema = OFF;")
                  .ok());
  std::vector<std::string> expected;
  for (const char* table : {"fts_a", "fts_b", "fts_c", "fts_d", "moved"}) {
    for (const char* suffix : {"config", "content", "data", "docsize", "idx"}) {
      expected.push_back(std::string(table) + "_" + suffix);
    }
  }
  // vec0 takes its vector chunk tables ("vec_p_vector_chunks00") for none of its shadow names.
  expected.insert(expected.end(), {"vec_p_chunks", "vec_p_info", "vec_p_rowids"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shadow_tables(*maker), expected);
  auto fresh = open_connection(path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(shadow_tables(*fresh), expected);
  ASSERT_TRUE(maker->exec("CREATE TABLE later(a)").ok());
  EXPECT_EQ(shadow_tables(*fresh), expected);
}

std::vector<std::string> g_logged;
void capture_logged(const log::Event& ev) {
  g_logged.push_back(std::string(ev.target) + " " + log::render(ev));
}

// In a fresh process: a missing library is a clear error value and opens nothing; the SQLite log
// bridge is in place even though registering came first; a corrected path then loads.
TEST(SqliteConnectionDeathTest, MissingVecLibraryIsAnErrorValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        std::string real = vec_extension_path();
        set_vec_extension_path(dir.file("missing-vec0.so"));
        auto reg = register_vec_extension();
        bool clear = !reg.ok() && reg.error().message.find("failed to load sqlite-vec from " +
                                                           dir.file("missing-vec0.so")) == 0;
        auto db = open_connection_with_vec(dir.file("x.db"));
        bool nothing_opened = !db.ok() && !std::filesystem::exists(dir.file("x.db"));
        log::replace_sink_for_testing(&capture_logged);
        sqlite3_log(SQLITE_WARNING, "probe");
        log::pass_on_held();  // held on the thread until SQLite has returned
        bool bridged = g_logged == std::vector<std::string>{
                                       "tarneldb_engine::sqlite probe sqlite_error_code=28"};
        set_vec_extension_path(real);
        bool retried = register_vec_extension().ok();
        std::exit(clear && nothing_opened && bridged && retried ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::engine
