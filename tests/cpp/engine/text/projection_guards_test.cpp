/*
 * Tests the checks run when a database is opened, which rebuild the per-kind property full-text
 * tables, and the writer that fills those tables. GuardDb bootstraps a database in a temporary
 * directory, fills it through plain SQL, and its fill() calls insert_property_fts_rows inside one
 * BEGIN IMMEDIATE transaction. The guard tests fill, damage the projection, run
 * run_open_time_fts_guards, and then read the result. One test counts SQLite virtual machine steps
 * instead of timing, and one opens a full read side so both open-time checks run. The PropertyFts
 * tests check the row layout per kind, the tokenizer choice and writing for a single kind.
 */
#include "engine/text/projection_guards.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/read_fixture.h"
#include "engine/graph/graph.h"
#include "engine/read_side.h"
#include "engine/runtime/runtime.h"
#include "engine/text/property_fts.h"
#include "schema/bootstrap.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::IdentityEmbedder;
using testing_support::LogCapture;
using testing_support::TempDir;

// A bootstrapped read-write database filled with plain SQL.
class GuardDb {
 public:
  GuardDb() {
    auto db = open_connection(dir_.file("guard.db"));
    EXPECT_TRUE(db.ok());
    db_ = std::move(db).value();
    // Bootstrap creates nodes, fts_property_schemas, fts_node_property_positions and
    // projection_profiles, which every helper below writes to or reads.
    EXPECT_TRUE(schema::SchemaManager().bootstrap(db_).ok());
  }
  base::Db& db() { return db_; }

  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
  }
  void node(const std::string& id, const std::string& kind, const std::string& props,
            bool active = true) {
    // Arguments are spliced into the SQL as quoted literals, so none may hold a single quote; a
    // retired node gets superseded_at 2, and the p4 case below shows the writer skips such nodes.
    exec(
        "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, superseded_at) "
        "VALUES ('row-" +
        id + "', '" + id + "', '" + kind + "', '" + props + "', 1, " + (active ? "NULL" : "2") +
        ")");
  }
  void schema(const std::string& kind, const std::string& paths_json) {
    exec("INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('" + kind + "', '" +
         paths_json + "')");
  }
  std::string table(const std::string& kind) {
    return base::quote_ident(schema::fts_kind_table_name(kind));
  }
  int64_t count(const std::string& sql) {
    auto n = db_.query_int(sql);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message) << "\n" << sql;
    // Yields -1 when the query fails or returns no value, so a broken query can never look like a
    // real count of 0 or 1.
    return n.ok() ? n->value_or(-1) : -1;
  }
  bool has_table(const std::string& kind) {
    return db_.has_table(schema::fts_kind_table_name(kind)).value();
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    while (stmt.ok() && stmt->step().value()) out.push_back(stmt->column_text(0));
    return out;
  }
  // Fills every registered kind the way a rebuild does, in one transaction.
  void fill() {
    exec("BEGIN IMMEDIATE");
    // kActiveNodesOfKindSql is the per-kind node query, so only nodes with no superseded_at are
    // written.
    auto n = projection::insert_property_fts_rows(db_, kActiveNodesOfKindSql);
    ASSERT_TRUE(n.ok()) << n.error().message;
    exec("COMMIT");
  }

 private:
  TempDir dir_;
  base::Db db_;
};

TEST(ProjectionGuardTest, RebuildsEverythingOnlyWhenTheProjectionIsVisiblyIncomplete) {
  struct Case {
    std::string name;
    std::function<void(GuardDb&)> damage;
    bool rebuilt;
  };
  // The ghost row below tells the cases apart: a rebuild rewrites every kind's table, including
  // Note's, which no case damages.
  const std::vector<Case> cases = {
      {"intact projection", [](GuardDb&) {}, false},
      {"table dropped while the kind has active nodes",
       [](GuardDb& g) { g.exec("DROP TABLE " + g.table("Doc")); }, true},
      {"table emptied while the kind has active nodes",
       [](GuardDb& g) { g.exec("DELETE FROM " + g.table("Doc")); }, true},
      {"table dropped for a kind without active nodes",
       [](GuardDb& g) {
         // Superseding Doc's only node afterwards leaves the kind with no active nodes, so a
         // missing table is not treated as visibly incomplete and no rebuild happens.
         g.exec("DROP TABLE " + g.table("Doc"));
         g.exec("UPDATE nodes SET superseded_at = 5 WHERE kind = 'Doc'");
       },
       false},
      {"recursive path registered and no positions",
       [](GuardDb& g) { g.exec("DELETE FROM fts_node_property_positions"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardDb g;
    g.schema("Doc", R"(["$.title"])");
    g.schema("Note", R"([{"path":"$.meta","mode":"recursive"}])");
    g.node("d1", "Doc", R"({"title":"first"})");
    g.node("n1", "Note", R"({"meta":{"a":"x","b":"y"}})");
    g.fill();
    // A row no rebuild would write: it survives exactly when nothing is rebuilt.
    g.exec("INSERT INTO " + g.table("Note") +
           " (node_logical_id, text_content) VALUES ('ghost', 'boo')");
    c.damage(g);

    ASSERT_TRUE(guards::run_open_time_fts_guards(g.db()).ok());
    EXPECT_EQ(
        g.count("SELECT COUNT(*) FROM " + g.table("Note") + " WHERE node_logical_id = 'ghost'"),
        c.rebuilt ? 0 : 1);
    if (c.rebuilt) {
      EXPECT_EQ(g.column("SELECT text_content FROM " + g.table("Doc")),
                std::vector<std::string>{"first"});
      // Two positions, one for each leaf under $.meta (a and b), show that the rebuild also
      // rewrote the positions.
      EXPECT_EQ(
          g.count("SELECT COUNT(*) FROM fts_node_property_positions WHERE node_logical_id = 'n1'"),
          2);
    }
    // Autocommit being back on shows that the guards closed any transaction they opened.
    EXPECT_TRUE(g.db().autocommit());
  }
}

// The guards ask whether a table has a row, not how many: their work at an open stays the same
// however many nodes each kind holds. Counted in SQLite's virtual machine steps, not timed.
TEST(ProjectionGuardTest, TheirWorkDoesNotGrowWithTheRows) {
  const auto steps_for = [](int nodes) -> int64_t {
    GuardDb g;
    g.schema("Doc", R"(["$.title"])");
    g.schema("Note", R"([{"path":"$.meta","mode":"recursive"}])");
    // A single transaction only speeds up the thousands of inserts; fill() then opens its own.
    g.exec("BEGIN");
    for (int i = 0; i < nodes; ++i) {
      g.node("d" + std::to_string(i), "Doc", R"({"title":"first"})");
      g.node("n" + std::to_string(i), "Note", R"({"meta":{"a":"x"}})");
    }
    g.exec("COMMIT");
    g.fill();
    int64_t steps = 0;
    // With N = 1 the callback runs about once per virtual machine instruction; returning 0 lets
    // the statement go on.
    sqlite3_progress_handler(
        g.db().raw(), 1,
        [](void* counter) {
          ++*static_cast<int64_t*>(counter);
          return 0;
        },
        &steps);
    EXPECT_TRUE(guards::run_open_time_fts_guards(g.db()).ok());
    // The handler is removed before steps goes out of scope, because the callback writes through a
    // pointer to it.
    sqlite3_progress_handler(g.db().raw(), 0, nullptr, nullptr);
    return steps;
  };
  const int64_t few = steps_for(10);
  const int64_t many = steps_for(2000);
  // 2000 nodes per kind may cost at most 99 more steps than 10 nodes per kind; a check that
  // counted or scanned rows would grow by far more.
  EXPECT_LT(many, few + 100) << "10 nodes a kind: " << few << " steps, 2000: " << many;
}

TEST(ProjectionGuardTest, NoRegisteredSchemaChangesNothing) {
  GuardDb g;
  g.node("d1", "Doc", R"({"title":"first"})");
  ASSERT_TRUE(guards::run_open_time_fts_guards(g.db()).ok());
  // With no registered schema there is no kind to check, so no table is created even though Doc
  // has an active node.
  EXPECT_FALSE(g.has_table("Doc"));
}

TEST(ProjectionGuardTest, AFailedRebuildLeavesTheProjectionAsItWas) {
  GuardDb g;
  g.schema("Doc", R"(["$.title"])");
  g.schema("Note", R"(["$.title"])");
  g.node("d1", "Doc", R"({"title":"first"})");
  g.node("n1", "Note", R"({"title":"note"})");
  g.fill();
  // Doc's table is empty and no longer has the columns its schema writes: the refill must fail.
  g.exec("DROP TABLE " + g.table("Doc"));
  // The new table lacks the text_content column that Doc's single-path schema writes, so the
  // refill fails on insert.
  g.exec("CREATE VIRTUAL TABLE " + g.table("Doc") +
         " USING fts5(node_logical_id UNINDEXED, other)");

  auto guarded = guards::run_open_time_fts_guards(g.db());
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().kind(), EngineErrorKind::Sqlite);
  // Note's table still holds its old row, so the rebuild was undone as a whole, not just at the
  // failing kind.
  EXPECT_EQ(g.column("SELECT text_content FROM " + g.table("Note")),
            std::vector<std::string>{"note"});
  EXPECT_TRUE(g.db().autocommit());
}

TEST(ProjectionGuardTest, CoordinatorOpenRunsBothChecks) {
  TempDir dir;
  const std::string path = dir.file("open.db");
  {
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(schema::SchemaManager().bootstrap(*db).ok());
    // The vec profile says 768 dimensions while the embedder passed below has 384, which produces
    // the mismatch message; the Doc node is inserted without filling its FTS table.
    ASSERT_TRUE(db->exec("INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES "
                         "('Doc', '[\"$.t\"]');"
                         "INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) "
                         "VALUES ('r1', 'd1', 'Doc', '{\"t\":\"hello\"}', 1);"
                         "INSERT INTO projection_profiles (kind, facet, config_json) "
                         "VALUES ('*', 'vec', '{\"dimensions\":768}')")
                    .ok());
  }
  LogCapture logs;
  auto coordinator = open_read_side(path, std::make_shared<schema::SchemaManager>(), std::nullopt,
                                    1, std::make_shared<TelemetryCounters>(),
                                    std::make_shared<IdentityEmbedder>("m", 384));
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().message();
  EXPECT_EQ(logs.count_starting_with("vec identity mismatch at open: dimensions differ"), 1u);
  auto conn = (*coordinator)->lock_connection();
  ASSERT_TRUE(conn.ok());
  // One row in Doc's table shows that the FTS guard rebuilt the projection at open, next to the
  // vec check logged above.
  auto rows = conn->db().query_int("SELECT COUNT(*) FROM " +
                                   base::quote_ident(schema::fts_kind_table_name("Doc")));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->value_or(0), 1);
}

TEST(PropertyFtsTest, WritesOneRowPerNodeInTheKindsLayoutWithPositions) {
  GuardDb g;
  g.schema("Plain", R"(["$.title","$.body"])");
  g.schema("Weighted", R"([{"path":"$.a","weight":2.0},{"path":"$.b"},{"path":"$.c"}])");
  g.schema("Deep", R"([{"path":"$.meta","mode":"recursive"}])");
  g.node("p1", "Plain", R"({"title":"Hello","body":"World"})");
  // p2 has invalid JSON, p3 has neither registered path, and p4 is retired, so none of them gets a
  // row.
  g.node("p2", "Plain", "not json");
  g.node("p3", "Plain", R"({"other":1})");
  g.node("p4", "Plain", R"({"title":"retired"})", /*active=*/false);
  g.node("w1", "Weighted", R"({"a":"only a"})");
  g.node("d1", "Deep", R"({"meta":{"x":"one","y":"two"}})");

  g.exec("BEGIN IMMEDIATE");
  auto written = projection::insert_property_fts_rows(g.db(), kActiveNodesOfKindSql);
  ASSERT_TRUE(written.ok()) << written.error().message;
  g.exec("COMMIT");
  EXPECT_EQ(*written, 3u);  // p1, w1, d1: invalid JSON and text-less nodes get nothing

  // A kind with plain paths gets one text_content column; its values are joined with a space in
  // path order.
  EXPECT_EQ(g.column("SELECT node_logical_id || ':' || text_content FROM " + g.table("Plain")),
            std::vector<std::string>{"p1:Hello World"});
  // A weighted schema gives one column per path; SQLite's || would return NULL for a NULL operand,
  // so "only a||" shows the missing b and c were stored as empty strings.
  EXPECT_EQ(g.column("SELECT a || '|' || b || '|' || c FROM " + g.table("Weighted")),
            std::vector<std::string>{"only a||"});
  // Positions are written only for the kind with a recursive path, and only for its node d1.
  EXPECT_EQ(
      g.column("SELECT DISTINCT node_logical_id || '/' || kind FROM fts_node_property_positions"),
      std::vector<std::string>{"d1/Deep"});
  // Leaves are recorded in member order, x then y, each with its own byte range.
  EXPECT_EQ(g.column("SELECT leaf_path FROM fts_node_property_positions ORDER BY start_offset"),
            (std::vector<std::string>{"$.meta.x", "$.meta.y"}));
}

TEST(PropertyFtsTest, TablesAreCreatedWithTheKindsTokenizerAndExistingOnesAreKept) {
  GuardDb g;
  g.schema("Tri", R"(["$.t"])");
  g.schema("Default", R"(["$.t"])");
  g.schema("Kept", R"(["$.t"])");
  g.exec(
      R"(INSERT INTO projection_profiles (kind, facet, config_json) VALUES ('Tri', 'fts', '{"tokenizer":"trigram"}'))");
  // Kept's table exists beforehand with an extra column; the check at the end shows the writer
  // leaves it as it is.
  g.exec("CREATE VIRTUAL TABLE " + g.table("Kept") +
         " USING fts5(node_logical_id UNINDEXED, text_content, extra)");
  ASSERT_TRUE(projection::insert_property_fts_rows(g.db(), kActiveNodesOfKindSql).ok());

  auto sql_of = [&](const std::string& kind) {
    auto rows = g.column("SELECT sql FROM sqlite_master WHERE name = '" +
                         schema::fts_kind_table_name(kind) + "'");
    return rows.empty() ? std::string() : rows[0];
  };
  EXPECT_NE(sql_of("Tri").find("tokenize='trigram'"), std::string::npos) << sql_of("Tri");
  // Kinds with no fts tokenizer profile get this default tokenizer.
  EXPECT_NE(sql_of("Default").find("tokenize='porter unicode61 remove_diacritics 2'"),
            std::string::npos);
  EXPECT_NE(sql_of("Kept").find("extra"), std::string::npos);
}

TEST(PropertyFtsTest, ForOneKindAndNodeStatementMistakes) {
  GuardDb g;
  g.schema("Doc", R"(["$.t"])");
  g.node("d1", "Doc", R"({"t":"x"})");

  // An unregistered kind writes nothing, returns 0 and creates no table.
  auto none = projection::insert_property_fts_rows_for_kind(g.db(), "Unregistered");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(g.has_table("Unregistered"));

  // The writer binds only the kind to ?1, so a query that also needs ?2 makes the call fail.
  auto two_params = projection::insert_property_fts_rows(
      g.db(), "SELECT logical_id, properties FROM nodes WHERE kind = ?1 AND logical_id = ?2");
  ASSERT_FALSE(two_params.ok());
  // The count query succeeds, so Doc's table exists but got no rows from the failed call.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM " + g.table("Doc")), 0);

  // For a registered kind the single-kind call uses its own node query and writes d1's one row.
  auto one = projection::insert_property_fts_rows_for_kind(g.db(), "Doc");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1u);
}

}  // namespace
}  // namespace tarnel::engine
