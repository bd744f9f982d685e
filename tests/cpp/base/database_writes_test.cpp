#include "base/database_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/db.h"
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

}  // namespace
}  // namespace tarnel::base
