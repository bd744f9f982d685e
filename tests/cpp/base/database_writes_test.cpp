#include "base/database_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/engine_files.h"
#include "test_support/temp_dir.h"

namespace tarnel::base {
namespace {

class CountedWrites final : public DatabaseWriteWatch {
 public:
  void before_write(const DatabaseWrite&) override { ++before; }
  void after_write(const DatabaseWrite&) override { ++after; }
  std::atomic<int> before{0};
  std::atomic<int> after{0};
};

// Which file is a database is SQLite's to say, whatever its name: the checkpoint's writes to the
// database file are announced, and the log's own writes are not.
TEST(DatabaseWritesTest, TheWritesOfADatabaseAreAnnouncedWhateverItsName) {
  for (const char* name : {"trade.db", "trade-journal", "notes-wal", "x-shm"}) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    const std::string path = dir.file(name);
    auto opened = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok());
    Db db = std::move(opened).value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok());
    const std::optional<FileIdentity> file = identity_of(path);
    ASSERT_TRUE(file);
    auto writes = std::make_shared<CountedWrites>();
    watch_database_writes(*file, writes);

    ASSERT_TRUE(
        db.exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50) "
                "INSERT INTO t SELECT randomblob(1000) FROM c")
            .ok());
    EXPECT_EQ(writes->before, 0);  // the -wal alone was written
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    EXPECT_GT(writes->before, 0);
    EXPECT_EQ(writes->after, writes->before.load());

    unwatch_database_writes(writes.get());
  }
}

std::vector<std::pair<FileOp, std::string>> g_file_events;
void record_file_event(FileOp op, int, const char* path) {
  g_file_events.emplace_back(op, path ? path : "");
}

// A test that stops a process at each moment a database's files change sees every one of them,
// in order: the log's frames and syncs, the checkpoint's writes to the database file, the log's
// removal at the last close; and a rollback journal's.
TEST(DatabaseWritesTest, EveryChangeOfADatabasesFilesIsToldToATestsHook) {
  test_support::TempDir dir;
  for (const char* mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.file(std::string(mode) + ".db");
    g_file_events.clear();
    FileEventHook before = replace_file_event_hook_for_testing(&record_file_event);
    {
      auto opened = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(opened.ok());
      Db db = std::move(opened).value();
      ASSERT_TRUE(db.exec(std::string("PRAGMA journal_mode = ") + mode).ok());
      ASSERT_TRUE(
          db.exec("PRAGMA synchronous = FULL; CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
    }
    replace_file_event_hook_for_testing(before);
    std::map<std::pair<FileOp, std::string>, int> seen;
    for (const auto& e : g_file_events) ++seen[e];
    if (std::string(mode) == "WAL") {
      EXPECT_GT((seen[{FileOp::Write, path + "-wal"}]), 0);
      EXPECT_GT((seen[{FileOp::Sync, path + "-wal"}]), 0);
      EXPECT_GT((seen[{FileOp::Write, path}]), 0);  // the last close's checkpoint
      EXPECT_EQ((seen[{FileOp::Remove, path + "-wal"}]), 1);
      EXPECT_EQ(g_file_events.back(), std::make_pair(FileOp::Remove, path + "-wal"));
    } else {
      EXPECT_GT((seen[{FileOp::Write, path + "-journal"}]), 0);
      EXPECT_GT((seen[{FileOp::Sync, path}]), 0);
      EXPECT_GT((seen[{FileOp::Remove, path + "-journal"}]), 0);
    }
  }
}

}  // namespace
}  // namespace tarnel::base
