#include "engine/runtime/wal_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/sqlite.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

// The memory a connection holds for the schemas it has parsed.
int schema_bytes(const base::Db& db) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_SCHEMA_USED, &current, &highest, 0);
  return current;
}

TEST(WalGuard, TakingTheLocksDoesNotMakeTheAnchorParseTheSchema) {
  // Parsing the schema takes SQLite time that grows with the number of kinds; the engine's other
  // connections parse it anyway, the anchor only reads.
  testing_support::TempDir dir;
  const std::string path = dir.file("guard.db");
  {
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(schema::SchemaManager().bootstrap(*db).ok());
  }
  auto parsed = open_connection(path);
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->query_int("SELECT count(*) FROM sqlite_master").ok());

  auto anchor = open_connection(path);
  ASSERT_TRUE(anchor.ok());
  auto guard = WalGuard::acquire(path, std::move(anchor).value());
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  // The WAL index is open and locked: the -shm is there.
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  EXPECT_LT(schema_bytes((*guard)->anchor()) * 10, schema_bytes(*parsed));
}

}  // namespace
}  // namespace tarnel::engine
