/*
 * Checks that snapshot_counters copies each total from TelemetryCounters, and that
 * add_cache_status adds the cache status read from a SQLite connection into a snapshot.
 */
#include <gtest/gtest.h>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/telemetry.h"

namespace tarnel::engine {
namespace {

TEST(TelemetryTest, SnapshotCopiesCountersAndSumsCacheStatus) {
  TelemetryCounters counters;
  counters.add_queries(3);
  counters.add_writes();
  counters.add_write_rows(7);
  counters.add_errors(2);
  counters.add_admin_ops();
  TelemetrySnapshot snap = snapshot_counters(counters);
  EXPECT_EQ(snap.queries_total, 3u);
  EXPECT_EQ(snap.writes_total, 1u);
  EXPECT_EQ(snap.write_rows_total, 7u);
  EXPECT_EQ(snap.errors_total, 2u);
  EXPECT_EQ(snap.admin_ops_total, 1u);
  // Counters alone carry no cache status, so the four cache fields start at zero.
  EXPECT_EQ(snap.cache_hits + snap.cache_misses + snap.cache_writes + snap.cache_spills, 0);

  testing_support::TempDir dir;
  auto db = open_connection(dir.file("t.db"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1); SELECT * FROM t;").ok());
  SqliteCacheStatus one = read_db_cache_status(db->raw());
  EXPECT_GT(one.cache_hits + one.cache_misses, 0);
  EXPECT_GT(one.cache_writes, 0);
  // Adding the same status twice must double each field: for example, 5 hits become 10.
  snap.add_cache_status(one);
  snap.add_cache_status(one);
  EXPECT_EQ(snap.cache_hits, 2 * one.cache_hits);
  EXPECT_EQ(snap.cache_writes, 2 * one.cache_writes);
  // A null connection gives a status with zero hits.
  EXPECT_EQ(read_db_cache_status(nullptr).cache_hits, 0);
}

}  // namespace
}  // namespace tarnel::engine
