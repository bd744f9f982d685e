#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/log.h"

namespace tarnel::base {
namespace {

std::vector<std::pair<log::Level, std::string>> g_events;
void capture(const log::Event& ev) {
  g_events.emplace_back(ev.level, log::render(ev));
}

TEST(DbTest, PrepareBindStepAndCache) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER, b TEXT)").ok());
  for (int i = 0; i < 3; ++i) {
    auto st = db->prepare_cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_int(1, i).ok());
    ASSERT_TRUE(st->bind_text(2, "x").ok());
    ASSERT_TRUE(st->run().ok());
  }
  auto n = db->query_int("SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(**n, 3);
  auto bad = db->prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "no such table: missing");
}

TEST(DbTest, TransactionRollsBackUnlessCommitted) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a)").ok());
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(**db->query_int("SELECT count(*) FROM t"), 0);
  EXPECT_TRUE(db->autocommit());
}

TEST(DbTest, TableProbesTellPlainVirtualAndAbsentApartAndReportFailures) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db->exec("CREATE TABLE plain(a); CREATE VIRTUAL TABLE virt USING fts5(a); "
                       "CREATE VIEW shown AS SELECT 1")
                  .ok());
  struct Case {
    const char* name;
    bool table;
    bool virtual_table;
  };
  for (const Case& c : {Case{"plain", true, false}, Case{"virt", true, true},
                        Case{"shown", false, false}, Case{"absent", false, false}}) {
    EXPECT_EQ(db->has_table(c.name).value(), c.table) << c.name;
    EXPECT_EQ(db->has_virtual_table(c.name).value(), c.virtual_table) << c.name;
  }

  // A file that is not a database: the probe fails, and says so instead of reading "absent".
  const std::string path = ::testing::TempDir() + "tarnel_db_test_not_a_database";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto junk_db = Db::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(junk_db.ok());
  auto probed = junk_db->has_table("plain");
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().primary_code(), SQLITE_NOTADB);
  EXPECT_FALSE(junk_db->has_virtual_table("virt").ok());
  std::remove(path.c_str());
}

TEST(DbTest, StatementCacheKeepsTheSixteenMostRecentlyUsed) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 20; ++i) {
    auto st = db->prepare_cached(sql(i));
    ASSERT_TRUE(st.ok());
    if (i == 19) first = st->raw();
  }
  EXPECT_EQ(db->cached_statement_count(), Db::kStatementCacheCapacity);
  // The most recent statement is reused; the oldest ones were finalized and compile afresh.
  {
    auto again = db->prepare_cached(sql(19));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), first);
    EXPECT_EQ(db->cached_statement_count(), Db::kStatementCacheCapacity - 1);
  }
  auto old = db->prepare_cached(sql(0));
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(old->step().ok());
  EXPECT_EQ(old->column_int(0), 0);
  // Two uses of one text at once get two statements; both return to the cache.
  auto a = db->prepare_cached(sql(5));
  auto b = db->prepare_cached(sql(5));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->raw(), b->raw());
}

TEST(DbTest, QuoteIdent) {
  EXPECT_EQ(quote_ident("order"), "\"order\"");
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

TEST(DbTest, SqliteLogMessagesBecomeEventsWithTheirLevel) {
  ASSERT_TRUE(ensure_sqlite_configured());
  auto prev = log::replace_sink_for_testing(&capture);
  g_events.clear();
  sqlite3_log(284, "automatic index on %s", "t(a)");
  sqlite3_log(27, "a notice");
  sqlite3_log(1, "plain error");
  sqlite3_log(SQLITE_CANTOPEN, "cannot open file: /tmp/\xff\xe2\x82.db \xc3\xa9");
  log::replace_sink_for_testing(prev);
  ASSERT_EQ(g_events.size(), 4u);
  // Bytes that are not UTF-8 reach the sink as U+FFFD, one per broken sequence.
  EXPECT_EQ(g_events[3].second,
            "cannot open file: /tmp/\xef\xbf\xbd\xef\xbf\xbd.db \xc3\xa9 sqlite_error_code=14");
  EXPECT_EQ(g_events[0].first, log::Level::Warn);
  EXPECT_EQ(g_events[0].second, "automatic index on t(a) sqlite_error_code=284");
  EXPECT_EQ(g_events[1].first, log::Level::Info);
  EXPECT_EQ(g_events[2].first, log::Level::Error);
}

TEST(DbTest, AStatementRetriedAfterASchemaChangeLogsNothing) {
  ASSERT_TRUE(ensure_sqlite_configured());
  char tmpl[] = "/tmp/tarnel-db-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.db";
  auto a = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto b = Db::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  {
    ASSERT_TRUE(a->prepare_cached("SELECT x FROM t").ok());
  }  // cached, then idle

  auto prev = log::replace_sink_for_testing(&capture);
  g_events.clear();
  ASSERT_TRUE(b->exec("CREATE TABLE u(y)").ok());
  auto st = a->prepare_cached("SELECT x FROM t");
  ASSERT_TRUE(st.ok());
  auto row = st->step();  // stops on the changed schema once, then SQLite runs it again
  sqlite3_log(SQLITE_SCHEMA, "some other schema message");
  log::replace_sink_for_testing(prev);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_int(0), 1);
  ASSERT_EQ(g_events.size(), 1u);  // only the message that is not the retry
  EXPECT_EQ(g_events[0].second, "some other schema message sqlite_error_code=17");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tarnel::base
