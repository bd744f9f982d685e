// Usage counters shared by the engine's components, and the snapshot handed to callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sqlite3.h"

namespace tarnel::engine {

// Five monotonically increasing counters, shared (std::shared_ptr) by the runtime, the read
// path and the writer. They start at 0 when an engine opens and are never reset. Advanced with
// relaxed atomic additions from any thread without a lock: they are statistics, ordering nothing.
struct TelemetryCounters {
  std::atomic<uint64_t> queries_total{0};     // successful read statements and search branches
  std::atomic<uint64_t> writes_total{0};      // committed write requests and last-access touches
  std::atomic<uint64_t> write_rows_total{0};  // node, edge and chunk inserts of committed writes
  std::atomic<uint64_t> errors_total{0};      // failed reads, writes and touches
  std::atomic<uint64_t> admin_ops_total{0};   // purge/restore of logical ids, provenance purges

  void add_queries(uint64_t n = 1) { queries_total.fetch_add(n, std::memory_order_relaxed); }
  void add_writes(uint64_t n = 1) { writes_total.fetch_add(n, std::memory_order_relaxed); }
  void add_write_rows(uint64_t n) { write_rows_total.fetch_add(n, std::memory_order_relaxed); }
  void add_errors(uint64_t n = 1) { errors_total.fetch_add(n, std::memory_order_relaxed); }
  void add_admin_ops(uint64_t n = 1) { admin_ops_total.fetch_add(n, std::memory_order_relaxed); }
};

using SharedTelemetry = std::shared_ptr<TelemetryCounters>;

// Page-cache statistics of one SQLite connection.
struct SqliteCacheStatus {
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  int64_t cache_writes = 0;
  int64_t cache_spills = 0;

  SqliteCacheStatus& operator+=(const SqliteCacheStatus& o) {
    cache_hits += o.cache_hits;
    cache_misses += o.cache_misses;
    cache_writes += o.cache_writes;
    cache_spills += o.cache_spills;
    return *this;
  }
};

// The counters at one moment plus the cache statistics summed over the read connections that
// were idle at that moment. Field order is the order callers report them in.
struct TelemetrySnapshot {
  uint64_t queries_total = 0;
  uint64_t writes_total = 0;
  uint64_t write_rows_total = 0;
  uint64_t errors_total = 0;
  uint64_t admin_ops_total = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  int64_t cache_writes = 0;
  int64_t cache_spills = 0;

  void add_cache_status(const SqliteCacheStatus& s) {
    cache_hits += s.cache_hits;
    cache_misses += s.cache_misses;
    cache_writes += s.cache_writes;
    cache_spills += s.cache_spills;
  }
};

// Copies the five counters; the cache fields stay 0 for the caller to fill from its connections.
TelemetrySnapshot snapshot_counters(const TelemetryCounters& counters);

// Reads the current (not high-water) cache statistics of `db` without resetting them. A
// statistic SQLite will not report reads as 0; nothing fails.
SqliteCacheStatus read_db_cache_status(sqlite3* db);

}  // namespace tarnel::engine
