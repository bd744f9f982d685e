/*
 * Turns the shared counters and one connection's page-cache statistics into plain values.
 * snapshot_counters copies each counter with a relaxed load, so the five values need not come from
 * a single instant. read_db_cache_status asks db_status for four statistics.
 */
#include "engine/runtime/telemetry.h"

namespace tarnel::engine {

TelemetrySnapshot snapshot_counters(const TelemetryCounters& c) {
  TelemetrySnapshot s;
  s.queries_total = c.queries_total.load(std::memory_order_relaxed);
  s.writes_total = c.writes_total.load(std::memory_order_relaxed);
  s.write_rows_total = c.write_rows_total.load(std::memory_order_relaxed);
  s.errors_total = c.errors_total.load(std::memory_order_relaxed);
  s.admin_ops_total = c.admin_ops_total.load(std::memory_order_relaxed);
  return s;
}

namespace {
int64_t db_status(sqlite3* db, int op) {
  int current = 0;
  int highwater = 0;
  // The reset flag 0 leaves SQLite's statistic counting. A null connection, or an op SQLite
  // rejects, yields 0 rather than an error.
  if (db == nullptr || sqlite3_db_status(db, op, &current, &highwater, 0) != SQLITE_OK) return 0;
  return current;
}
}  // namespace

SqliteCacheStatus read_db_cache_status(sqlite3* db) {
  SqliteCacheStatus s;
  s.cache_hits = db_status(db, SQLITE_DBSTATUS_CACHE_HIT);
  s.cache_misses = db_status(db, SQLITE_DBSTATUS_CACHE_MISS);
  s.cache_writes = db_status(db, SQLITE_DBSTATUS_CACHE_WRITE);
  s.cache_spills = db_status(db, SQLITE_DBSTATUS_CACHE_SPILL);
  return s;
}

}  // namespace tarnel::engine
