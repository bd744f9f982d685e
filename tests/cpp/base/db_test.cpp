/*
 * Tests base::Db and its statements against real SQLite: binding C++ values, the strict column
 * readers and read_columns, Transaction rollback, the table probes, the statement cache, the count
 * and text helpers, quote_ident, and the path by which SQLite's log messages become log events.
 * Most tests use an in-memory database; those needing two connections, WAL or files on disk use
 * temporary paths and remove them at the end. The log tests swap in a capturing sink and call
 * log::pass_on_held, since events raised inside SQLite are held until SQLite has returned.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/db.h"
#include "base/log.h"

namespace tarnel::base {
namespace {

std::vector<std::pair<log::Level, std::string>> g_sqlite_events;
void capture_sqlite_event(const log::Event& ev) {
  g_sqlite_events.emplace_back(ev.level, log::render(ev));
}

TEST(DbTest, PrepareBindStepAndCache) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER, b TEXT)").ok());
  for (int i = 0; i < 3; ++i) {
    // The same text is asked for on each pass; the statement from the pass before has gone back to
    // the cache when st went out of scope.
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
  // The message is SQLite's own text, with no prefix.
  EXPECT_EQ(bad.error().message, "no such table: missing");
}

TEST(DbTest, BindTakesEachParameterTypeInOrder) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  // Each column shows the type and the quoted value of one parameter, so both the storage class
  // and the value a C++ argument binds to are checked.
  auto st = db->prepare(
      "SELECT typeof(?1) || ':' || quote(?1), typeof(?2) || ':' || quote(?2), "
      "typeof(?3) || ':' || quote(?3), typeof(?4) || ':' || quote(?4), "
      "typeof(?5) || ':' || quote(?5), typeof(?6) || ':' || quote(?6), "
      "typeof(?7) || ':' || quote(?7), typeof(?8) || ':' || quote(?8), "
      "typeof(?9) || ':' || quote(?9), typeof(?10) || ':' || quote(?10), "
      "typeof(?11) || ':' || quote(?11), typeof(?12) || ':' || quote(?12)");
  ASSERT_TRUE(st.ok());
  const std::string text("it's");
  const std::optional<std::string> no_text;
  const std::optional<int64_t> some_int = -7;
  // Arguments bind to ?1..?12 in order: 1 << 40 is 1099511627776, true binds as integer 1, and an
  // empty std::optional of any type, like std::nullopt, binds NULL.
  ASSERT_TRUE(st->bind(int64_t{1} << 40, 3, true, 2.5, text, std::string_view("v"), "c",
                       Blob{std::string_view("\x00\x01", 2)}, std::nullopt, no_text, some_int,
                       std::optional<Blob>())
                  .ok());
  ASSERT_TRUE(st->step().value());
  // quote() doubles the single quote of it's and writes blobs in hex.
  const std::vector<std::string> expected = {"integer:1099511627776",
                                             "integer:3",
                                             "integer:1",
                                             "real:2.5",
                                             "text:'it''s'",
                                             "text:'v'",
                                             "text:'c'",
                                             "blob:X'0001'",
                                             "null:NULL",
                                             "null:NULL",
                                             "integer:-7",
                                             "null:NULL"};
  for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
    EXPECT_EQ(st->column_text(i), expected[i]) << i;
  }

  // A parameter past the statement's last fails as its single binder does, and bind stops there.
  auto two = db->prepare("SELECT ?1, ?2");
  ASSERT_TRUE(two.ok());
  // Three values for two parameters: the first two bind and the third fails.
  auto over = two->bind(1, 2, 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().primary_code(), SQLITE_RANGE);
  EXPECT_EQ(over.error().message, two->bind_int(3, 3).error().message);
}

TEST(DbTest, StrictReadersAcceptOnlyTheirTypeAndNameTheColumnOtherwise) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  // One row with one column of each storage class; the aliases appear in the readers' error
  // messages.
  auto st = db->prepare("SELECT 'a' AS t, 5 AS i, NULL AS n, 1.5 AS r, x'00' AS b");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().value());
  enum class Reader { Text, OptText, Int, OptInt };
  struct Case {
    Reader reader;
    int col;
    std::string value_or_error;  // the value read (NULL as "null"), or the error's message
  };
  // The readers do not convert: the text reader rejects an integer, the int reader rejects text,
  // and only the optional readers accept NULL.
  const std::vector<Case> cases = {
      {Reader::Text, 0, "a"},
      {Reader::Text, 1, "invalid column type Integer at index: 1, name: i"},
      {Reader::Text, 2, "invalid column type Null at index: 2, name: n"},
      {Reader::OptText, 0, "a"},
      {Reader::OptText, 2, "null"},
      {Reader::OptText, 4, "invalid column type Blob at index: 4, name: b"},
      {Reader::Int, 1, "5"},
      {Reader::Int, 0, "invalid column type Text at index: 0, name: t"},
      {Reader::Int, 2, "invalid column type Null at index: 2, name: n"},
      {Reader::OptInt, 1, "5"},
      {Reader::OptInt, 2, "null"},
      {Reader::OptInt, 3, "invalid column type Real at index: 3, name: r"},
  };
  // Turns a reader's result into (ok, text), choosing how to render the value by its type at
  // compile time.
  auto show = [](auto&& r) -> std::pair<bool, std::string> {
    if (!r.ok()) {
      // Every refusal must carry SQLITE_MISMATCH, not just a message.
      EXPECT_EQ(r.error().code, SQLITE_MISMATCH);
      return {false, r.error().message};
    }
    const auto& v = r.value();
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      return {true, v};
    } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int64_t>) {
      return {true, std::to_string(v)};
    } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>) {
      return {true, v ? *v : "null"};
    } else {
      return {true, v ? std::to_string(*v) : "null"};
    }
  };
  for (const Case& c : cases) {
    std::pair<bool, std::string> got;
    switch (c.reader) {
      case Reader::Text:
        got = show(st->read_text(c.col));
        break;
      case Reader::OptText:
        got = show(st->read_opt_text(c.col));
        break;
      case Reader::Int:
        got = show(st->read_int(c.col));
        break;
      case Reader::OptInt:
        got = show(st->read_opt_int(c.col));
        break;
    }
    EXPECT_EQ(got.second, c.value_or_error) << static_cast<int>(c.reader) << " col " << c.col;
    // A case expects success exactly when its string is not an error message starting with
    // "invalid".
    EXPECT_EQ(got.first, c.value_or_error.starts_with("invalid") == false) << c.col;
  }

  // read_columns reads a row into fields by their types, and stops at the first that does not fit.
  std::string t;
  int64_t i = 0;
  std::optional<int64_t> n = 9;
  std::optional<std::string> r;
  int64_t b = 0;
  // Columns 0, 1 and 2 fill t, i and n in order; n held 9 and becomes nullopt for the NULL.
  ASSERT_TRUE(st->read_columns(0, t, i, n).ok());
  EXPECT_EQ(t, "a");
  EXPECT_EQ(i, 5);
  EXPECT_EQ(n, std::nullopt);
  r = "x";
  // Fields are written one by one up to the failure: r is set to nullopt from column 2 before
  // column 3's Real stops the read, and b stays 0.
  auto stopped = st->read_columns(1, i, r, r, b);  // 5, NULL, then 1.5 does not fit
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "invalid column type Real at index: 3, name: r");
  EXPECT_EQ(r, std::nullopt);
}

TEST(DbTest, TransactionRollsBackUnlessCommitted) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a)").ok());
  {
    // The transaction is dropped at the brace without a commit, so the insert is rolled back and
    // the connection returns to autocommit.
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
  // A view counts as no table, and only the fts5 table is virtual.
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
    // 4096 bytes of text make a file whose header is not a database header.
    const std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  // Opening still succeeds; SQLite reads the header only when the first statement runs.
  auto junk_db = Db::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(junk_db.ok());
  auto probed = junk_db->has_table("plain");
  ASSERT_FALSE(probed.ok());
  // The probe reports SQLITE_NOTADB as an error rather than returning false.
  EXPECT_EQ(probed.error().primary_code(), SQLITE_NOTADB);
  EXPECT_FALSE(junk_db->has_virtual_table("virt").ok());
  std::remove(path.c_str());
}

TEST(DbTest, TableProbesSeeAnotherConnectionsChangesAndKeepATransactionsSnapshot) {
  const std::string path = ::testing::TempDir() + "tarnel_db_test_probe_two_connections";
  std::remove(path.c_str());
  auto prober = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto other = Db::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(prober.ok() && other.ok());
  // WAL lets other commit schema changes while prober holds a read snapshot; in rollback-journal
  // mode that commit would be refused as busy.
  ASSERT_TRUE(prober->exec("PRAGMA journal_mode = WAL; CREATE TABLE first(a)").ok());
  EXPECT_FALSE(*prober->has_table("later"));
  ASSERT_TRUE(other->exec("CREATE VIRTUAL TABLE later USING fts5(a)").ok());
  // The probe sees another connection's committed DDL without reopening.
  EXPECT_TRUE(*prober->has_table("later"));
  EXPECT_TRUE(*prober->has_virtual_table("later"));
  {
    auto snapshot = Transaction::begin_read(*prober);
    ASSERT_TRUE(snapshot.ok());
    EXPECT_TRUE(*prober->has_table("first"));  // the snapshot starts here
    ASSERT_TRUE(other->exec("DROP TABLE later; CREATE TABLE newer(a)").ok());
    // Inside the snapshot the dropped table still exists and the new one does not.
    EXPECT_TRUE(*prober->has_table("later"));
    EXPECT_FALSE(*prober->has_table("newer"));
  }
  // Once the read transaction ends, the probes see the latest schema.
  EXPECT_FALSE(*prober->has_table("later"));
  EXPECT_FALSE(*prober->has_virtual_table("later"));
  EXPECT_TRUE(*prober->has_table("newer"));
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
}

TEST(DbTest, StatementCacheKeepsTheSixteenMostRecentlyUsed) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  sqlite3_stmt* first = nullptr;
  // Twenty distinct texts pass through a cache of sixteen: texts 0 to 3 are evicted, and 4 to 19
  // stay.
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
    // A checked-out statement leaves the cache, so the count is one below capacity until again is
    // destroyed.
    EXPECT_EQ(db->cached_statement_count(), Db::kStatementCacheCapacity - 1);
  }
  // Text 0 was evicted, so it compiles anew and still runs.
  auto old = db->prepare_cached(sql(0));
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(old->step().ok());
  EXPECT_EQ(old->column_int(0), 0);
  // Two uses of one text at once get two statements; both return to the cache.
  auto a = db->prepare_cached(sql(5));
  // a is still checked out, so b cannot reuse it and a second statement is compiled.
  auto b = db->prepare_cached(sql(5));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->raw(), b->raw());
}

TEST(DbTest, CountsAndTextColumnsReadEveryRowAndClampWhatIsNoCount) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('x'), (NULL), ('z')").ok());
  // query_count clamps: NULL, a negative value and no row all read as 0.
  const std::pair<const char*, uint64_t> counts[] = {
      {"SELECT count(*) FROM t", 3}, {"SELECT NULL", 0}, {"SELECT -5", 0},
      {"SELECT 1 WHERE 0", 0},       {"SELECT 7", 7},
  };
  for (const auto& [sql, want] : counts) {
    auto n = db->query_count(sql);
    ASSERT_TRUE(n.ok()) << sql;
    EXPECT_EQ(*n, want) << sql;
  }
  auto st = db->prepare("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  auto texts = st->collect_texts();
  ASSERT_TRUE(texts.ok());
  // collect_texts reads every row, with NULL as an empty string.
  EXPECT_EQ(*texts, (std::vector<std::string>{"x", "", "z"}));
  // abs of the smallest 64-bit integer overflows, and SQLite raises that error when the row is
  // stepped; collect_texts returns it.
  auto bad = db->prepare("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->collect_texts().ok());
}

TEST(DbTest, QuoteIdent) {
  EXPECT_EQ(quote_ident("order"), "\"order\"");
  // A double quote inside the name is doubled.
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

TEST(DbTest, SqliteLogMessagesBecomeEventsWithTheirLevel) {
  ASSERT_TRUE(ensure_sqlite_configured());
  auto prev = log::replace_sink_for_testing(&capture_sqlite_event);
  g_sqlite_events.clear();
  // These are SQLite result codes, and the level follows the primary code in the low byte: 284 has
  // primary code 28, SQLITE_WARNING, so Warn; 27 is SQLITE_NOTICE, so Info; 1 is SQLITE_ERROR, so
  // Error.
  sqlite3_log(284, "automatic index on %s", "t(a)");
  sqlite3_log(27, "a notice");
  sqlite3_log(1, "plain error");
  // \xff is one broken sequence and \xe2\x82, a three-byte sequence cut short, is another, so two
  // U+FFFD appear; \xc3\xa9 is valid and kept.
  sqlite3_log(SQLITE_CANTOPEN, "cannot open file: /tmp/\xff\xe2\x82.db \xc3\xa9");
  EXPECT_TRUE(g_sqlite_events.empty());  // held on the thread until SQLite has returned
  // Delivers the events held on this thread to the current sink, in the order they were logged.
  log::pass_on_held();
  log::replace_sink_for_testing(prev);
  ASSERT_EQ(g_sqlite_events.size(), 4u);
  // Bytes that are not UTF-8 reach the sink as U+FFFD, one per broken sequence.
  EXPECT_EQ(g_sqlite_events[3].second,
            "cannot open file: /tmp/\xef\xbf\xbd\xef\xbf\xbd.db \xc3\xa9 sqlite_error_code=14");
  EXPECT_EQ(g_sqlite_events[0].first, log::Level::Warn);
  EXPECT_EQ(g_sqlite_events[0].second, "automatic index on t(a) sqlite_error_code=284");
  EXPECT_EQ(g_sqlite_events[1].first, log::Level::Info);
  EXPECT_EQ(g_sqlite_events[2].first, log::Level::Error);
}

TEST(DbTest, AStatementRetriedAfterASchemaChangeLogsNothing) {
  ASSERT_TRUE(ensure_sqlite_configured());
  // A file, not :memory:, so that two connections share one database.
  char tmpl[] = "/tmp/tarnel-db-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.db";
  auto a = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto b = Db::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  {
    // The statement is prepared and returned to a's cache before b changes the schema, so the
    // cached one is out of date.
    ASSERT_TRUE(a->prepare_cached("SELECT x FROM t").ok());
  }  // cached, then idle

  auto prev = log::replace_sink_for_testing(&capture_sqlite_event);
  g_sqlite_events.clear();
  // b's new table changes the schema under a's cached statement.
  ASSERT_TRUE(b->exec("CREATE TABLE u(y)").ok());
  auto st = a->prepare_cached("SELECT x FROM t");
  ASSERT_TRUE(st.ok());
  auto row = st->step();  // stops on the changed schema once, then SQLite runs it again
  // Same code, SQLITE_SCHEMA, but other text: it must still reach the sink, so the retry's message
  // is not told apart by its code alone.
  sqlite3_log(SQLITE_SCHEMA, "some other schema message");
  log::pass_on_held();
  log::replace_sink_for_testing(prev);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_int(0), 1);
  ASSERT_EQ(g_sqlite_events.size(), 1u);  // only the message that is not the retry
  EXPECT_EQ(g_sqlite_events[0].second, "some other schema message sqlite_error_code=17");
  std::remove(path.c_str());
}

// A sink that blocks until another thread has had SQLite's mutex over its open files, as the
// fork handler takes it from a forking thread that the sink may wait for. It tries the mutex
// rather than wait for it, and records whether it was free: an event handed to the sink from
// inside SQLite, which holds that mutex while it opens a -shm file, finds it taken.
std::vector<bool> g_open_files_mutex_free;
// Records each event, then has a second thread try SQLite's VFS1 static mutex; the join makes the
// sink wait for that thread, as a sink waiting for a forking thread would.
void blocks_for_the_open_files_mutex(const log::Event& ev) {
  capture_sqlite_event(ev);
  bool free = false;
  std::thread forker([&] {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    // Trying rather than entering turns a held mutex into a recorded false instead of a deadlock.
    free = sqlite3_mutex_try(mutex) == SQLITE_OK;
    if (free) sqlite3_mutex_leave(mutex);
  });
  forker.join();
  g_open_files_mutex_free.push_back(free);
}

TEST(DbTest, SqliteLogEventsReachTheSinkOnlyOnceSqliteHasReturned) {
  ASSERT_TRUE(ensure_sqlite_configured());
  char tmpl[] = "/tmp/tarnel-db-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/s.db";
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok());
  }
  // A -shm that is a symbolic link: SQLite refuses to open it, and logs why, inside its mutex.
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (path + "-shm").c_str()), 0);
  auto prev = log::replace_sink_for_testing(&blocks_for_the_open_files_mutex);
  g_sqlite_events.clear();
  g_open_files_mutex_free.clear();
  {
    // The open succeeds, and the refused -shm makes the first read fail.
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    EXPECT_FALSE(db->exec("SELECT count(*) FROM t").ok());
  }
  log::replace_sink_for_testing(prev);
  ASSERT_FALSE(g_sqlite_events.empty());
  // 14 is SQLITE_CANTOPEN.
  EXPECT_NE(g_sqlite_events[0].second.find("sqlite_error_code=14"), std::string::npos);
  // Every event found the mutex free, so none was passed on while SQLite held it.
  EXPECT_EQ(g_open_files_mutex_free, std::vector<bool>(g_sqlite_events.size(), true));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::base
