// Full-text rows are found by their keys: every statement that a write, a restore, a purge or the
// integrity check runs on them is a rowid lookup (their plans say so), rows found off their keys
// are reported and put back by a rebuild, and VACUUM leaves the keys in place.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/admin/admin.h"
#include "engine/fixtures/admin_fixture.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;

// Every statement text that any connection of this process compiles while installed.
struct StatementLog {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
  static void observe(sqlite3*, std::string_view sql) {
    std::lock_guard lock(mu());
    texts().emplace_back(sql);
  }
  static void clear() {
    std::lock_guard lock(mu());
    texts().clear();
  }
};

class FtsKeysTest : public testing_support::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // From here on: statements are compiled once per connection, the writer's at its first write.
    StatementLog::clear();
    previous_ = base::replace_sql_observer_for_testing(StatementLog::observe);
    add_property_schema("Doc", R"(["$.title"])");
  }
  void TearDown() override {
    runtime.reset();
    base::replace_sql_observer_for_testing(previous_);
  }

  // Two documents with two chunks each and property text.
  void seed() {
    WriteRequest r;
    r.nodes = {node("r1", "doc-1", "Doc", R"({"title":"alpha one"})"),
               node("r2", "doc-2", "Doc", R"({"title":"alpha two"})")};
    r.chunks = {chunk("c1", "doc-1", "first alpha"), chunk("c2", "doc-1", "second alpha"),
                chunk("c3", "doc-2", "third alpha"), chunk("c4", "doc-2", "fourth alpha")};
    submit(std::move(r));
  }

  void retire(const std::string& id) {
    WriteRequest r;
    r.node_retires = {{id, std::nullopt}};
    submit(std::move(r));
  }

  IntegrityReport integrity() {
    auto r = engine::check_integrity(admin_context());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : IntegrityReport{};
  }

  base::SqlObserver previous_ = nullptr;

  std::string prop_table() { return base::quote_ident(schema::fts_kind_table_name("Doc")); }

  // Runs `moves` with the full-text tables' guards set aside and makes them again afterwards: rows
  // moved so stay where they are at the next open, as no build's own writes leave them.
  // In one transaction, so that no other connection of the engine (the rebuild thread's bootstrap,
  // say, whenever that thread gets to it) sees the tables without their guards and keys them again.
  void past_the_guards(const std::function<void()>& moves) {
    exec("BEGIN IMMEDIATE");
    const std::vector<std::string> guards =
        rows("SELECT sql FROM sqlite_master WHERE type = 'trigger'");
    ASSERT_EQ(guards.size(), 2u);
    for (const std::string& name : rows("SELECT name FROM sqlite_master WHERE type = 'trigger'"))
      exec("DROP TRIGGER " + base::quote_ident(name));
    moves();
    for (const std::string& sql : guards) exec(sql);
    exec("COMMIT");
  }

  // The full-text rows of a logical id, chunk and property rows together.
  int64_t rows_of(const std::string& id) {
    return count("SELECT count(*) FROM fts_nodes WHERE node_logical_id = '" + id + "'") +
           count("SELECT count(*) FROM " + prop_table() + " WHERE node_logical_id = '" + id + "'");
  }
};

// The lines of a plan that read a whole table where a statement on one item should seek: a
// virtual table asked for neither a rowid nor a match, or any other table scanned.
std::vector<std::string> scans(base::Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) return out;
  for (auto row = st->step(); row.ok() && *row; row = st->step()) {
    const std::string line = st->column_text(3);
    if (!line.starts_with("SCAN ") || line == "SCAN sqlite_master") continue;
    const size_t vt = line.find("VIRTUAL TABLE INDEX ");
    if (vt != std::string::npos) {
      const std::string idx = line.substr(line.find(':', vt) + 1);
      // A rowid (=), a rowid range (< >, read from its end) or a match (M).
      if (idx.find_first_of("=<>M") != std::string::npos) continue;
    }
    out.push_back(line);
  }
  return out;
}

bool touches_fts(const std::string& sql) {
  for (const char* t :
       {"fts_nodes", "fts_props_", "fts_node_property_positions", "fts_property_rebuild_staging"}) {
    if (sql.find(t) != std::string::npos) return true;
  }
  return false;
}

TEST_F(FtsKeysTest, EveryStatementOnOneNodesFullTextRowsSeeksByKey) {
  seed();
  // A chunk-replacing upsert, a retire, a restore, a retire again and a purge, then the check.
  NodeInsert replaced =
      node("r5", "doc-1", "Doc", R"({"title":"alpha again"})", true, ChunkPolicy::Replace);
  WriteRequest upsert;
  upsert.nodes = {replaced};
  upsert.chunks = {chunk("c5", "doc-1", "fifth alpha")};
  submit(std::move(upsert));
  retire("doc-2");
  ASSERT_TRUE(engine::restore_logical_id(admin_context(), "doc-2").ok());
  retire("doc-2");
  ASSERT_TRUE(engine::purge_logical_id(admin_context(), "doc-2").ok());
  const IntegrityReport report = integrity();
  EXPECT_EQ(report.missing_fts_rows + report.missing_property_fts_rows, 0u);

  std::vector<std::string> statements;
  {
    std::lock_guard lock(StatementLog::mu());
    statements = StatementLog::texts();
  }
  size_t checked = 0;
  for (const std::string& sql : statements) {
    // Vector statements are not full-text ones; whole-table counts are the check itself.
    if (!touches_fts(sql) || sql.find("vec_") != std::string::npos) continue;
    ++checked;
    std::vector<std::string> found = scans(db, sql);
    if (sql.starts_with("SELECT count(*) FROM chunks c JOIN nodes n")) {
      EXPECT_EQ(found, std::vector<std::string>{"SCAN c"}) << sql;
    } else {
      EXPECT_EQ(found, std::vector<std::string>{}) << sql;
    }
  }
  EXPECT_GT(checked, 10u);
}

TEST_F(FtsKeysTest, RowsOffTheirKeysAreReportedAndPutBackByTheRebuild) {
  seed();
  // Rows off their keys that no open looks for: the first two chunk rows swapped, the first
  // property row moved below zero, past the tables' guards.
  past_the_guards([&] {
    exec("UPDATE fts_nodes SET rowid = 1000 WHERE rowid = 1");
    exec("UPDATE fts_nodes SET rowid = 1 WHERE rowid = 2");
    exec("UPDATE fts_nodes SET rowid = 2 WHERE rowid = 1000");
    exec("UPDATE " + prop_table() + " SET rowid = -7 WHERE rowid = 1");
  });
  IntegrityReport r = integrity();
  EXPECT_EQ(r.missing_fts_rows, 2u);
  EXPECT_EQ(r.missing_property_fts_rows, 1u);

  // The repair of missing rows adds no second row of the chunk or node.
  ASSERT_TRUE(rebuild_missing_projections(admin_context()).ok());
  EXPECT_EQ(rows_of("doc-1"), 3);
  EXPECT_EQ(rows_of("doc-2"), 3);

  ASSERT_TRUE(rebuild_projections(admin_context(), ProjectionTarget::Fts).ok());
  r = integrity();
  EXPECT_EQ(r.missing_fts_rows + r.missing_property_fts_rows, 0u);
  EXPECT_TRUE(r.warnings.empty());
  retire("doc-1");
  EXPECT_EQ(rows_of("doc-1"), 0);
  EXPECT_EQ(rows_of("doc-2"), 3);
}

TEST_F(FtsKeysTest, VacuumKeepsEveryRowOnItsKey) {
  seed();
  // Holes in the rowids of chunks and nodes, which a VACUUM could close up, and rows written
  // again by a restore.
  retire("doc-2");
  ASSERT_TRUE(engine::restore_logical_id(admin_context(), "doc-2").ok());
  retire("doc-1");
  ASSERT_TRUE(engine::purge_logical_id(admin_context(), "doc-1").ok());
  WriteRequest more;
  more.nodes = {node("r3", "doc-3", "Doc", R"({"title":"alpha three"})")};
  more.chunks = {chunk("c6", "doc-3", "sixth alpha")};
  submit(std::move(more));
  exec("VACUUM");
  EXPECT_EQ(count("SELECT count(*) FROM fts_nodes f JOIN chunks c ON c.id = f.chunk_id WHERE "
                  "f.rowid = c.rowid"),
            3);
  EXPECT_EQ(count("SELECT count(*) FROM " + prop_table() +
                  " f JOIN nodes n ON n.logical_id = f.node_logical_id AND n.superseded_at IS "
                  "NULL WHERE f.rowid = n.rowid"),
            2);
  const IntegrityReport r = integrity();
  EXPECT_EQ(r.missing_fts_rows + r.missing_property_fts_rows, 0u);
  retire("doc-2");
  EXPECT_EQ(rows_of("doc-2"), 0);
  EXPECT_EQ(rows_of("doc-3"), 2);
}

}  // namespace
}  // namespace tarnel::engine
