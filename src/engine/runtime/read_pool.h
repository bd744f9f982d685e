// The read side of an open engine: a pool of read-only connections lent to reads on the caller's
// thread, and what the reads need to know about the database as it was at open (whether vectors
// are enabled). The coordinator starts no thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/db.h"
#include "base/mutex.h"
#include "engine/api/rows.h"
#include "engine/runtime/embedder.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/shape_cache.h"
#include "engine/runtime/telemetry.h"
#include "query/compile.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

class ReadPool;

// A pooled connection lent to one read, inside a read transaction that lasts as long as the
// lending: the read's statements see one snapshot, and a statement that must read the schema anew
// (another connection registered a kind) reads that snapshot's, so schema changes that keep coming
// cannot make it give up. Releasing it ends the transaction and returns the connection to the pool
// (to the read that has waited longest, if any); when it is released while an exception unwinds
// through its holder, or its transaction cannot be ended, the connection is marked poisoned and
// never lent again (it may have been left mid-statement).
//
// A connection lent while the thread holds a RequestLending of the same pool is that lending's
// own connection, borrowed: releasing it does nothing.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  base::Db& db() { return *db_; }
  base::Db* operator->() { return db_; }
  size_t index() const { return index_; }

  // Private: made by ReadPool::acquire, which hands over its hold of `mu`; the connection lets it
  // go when it is destroyed.
  PooledConnection(ReadPool& pool, base::Mutex& mu, base::Db* db, bool* poisoned, size_t index,
                   base::Stmt* end_read) TARNEL_RELEASE(mu);
  // Private: a borrowed connection (see above).
  PooledConnection(base::Db* db, size_t index);

 private:
  ReadPool* pool_;   // null when borrowed
  base::Mutex* mu_;  // held by this object while not null (null once moved from, or borrowed)
  base::Db* db_;
  bool* poisoned_;
  size_t index_;
  base::Stmt* end_read_;  // the slot's "COMMIT"
  int uncaught_at_acquire_;
};

// An ordered, fixed list of read-only connections, each behind its own mutex.
class ReadPool {
 public:
  // Opens `size` read-only connections on `path` with the reader pragmas; on `locked_file`
  // through open_locked_connection when it is given (each has then read once, so its reads go on
  // from the file once the name has moved). When `vector_enabled`, sqlite-vec is registered
  // first so every pooled connection has the vec0 module. Fails with the open error (Sqlite, or
  // Io for a name that no longer leads to the locked file) or the pragma error (Schema); the
  // connections opened so far are closed.
  static EngineResult<std::unique_ptr<ReadPool>> open(
      const std::string& path, size_t size, const schema::SchemaManager& schema,
      bool vector_enabled, const std::optional<LockedFile>& locked_file = std::nullopt);

  // Lends the first free, unpoisoned connection in pool order. When none is free, or other reads
  // already wait, the read waits in line: each connection released goes to the read that has
  // waited longest, whichever connection it is, and a read that comes later never takes one
  // before it. Nothing else holds a read: the writer bounds the WAL by holding the writes
  // (wal_checkpoint.h). When the thread holds a RequestLending of this pool, lends its connection
  // again (borrowed) without waiting. Fails with Bridge "connection mutex poisoned" when every
  // connection is poisoned, or with Sqlite when the read transaction cannot begin.
  // REQUIRES: the pool is not empty.
  EngineResult<PooledConnection> acquire() TARNEL_EXCLUDES(queue_mu_);

  // The cache statistics summed over the connections that are free and unpoisoned right now;
  // never waits, never fails.
  SqliteCacheStatus aggregate_cache_status();

  size_t size() const { return slots_.size(); }

  // The number of reads inside acquire() waiting in line for a connection: tests use it to know
  // that a read waits.
  size_t waiting_readers() const { return waiting_readers_.load(std::memory_order_acquire); }
  // The number of lendings made so far, not counting borrowed ones: tests use it to know how many
  // times a request took a connection.
  uint64_t lendings() const { return lendings_.load(std::memory_order_relaxed); }

  // For tests: marks connection `index` poisoned, as a read that failed mid-way would.
  // REQUIRES: that connection is not lent.
  void poison_for_testing(size_t index) TARNEL_EXCLUDES(queue_mu_);

 private:
  friend class PooledConnection;
  friend class RequestLending;
  struct Slot {
    Slot(base::Db connection, base::Stmt begin_read, base::Stmt end_read)
        : db(std::move(connection)), begin(std::move(begin_read)), end(std::move(end_read)) {}
    base::Mutex mu;
    bool poisoned TARNEL_GUARDED_BY(mu) = false;
    base::Db db TARNEL_GUARDED_BY(mu);
    // "BEGIN" and "COMMIT" of the read transaction that each lending spans (declared after `db`,
    // so finalized before it closes).
    base::Stmt begin TARNEL_GUARDED_BY(mu);
    base::Stmt end TARNEL_GUARDED_BY(mu);
  };
  // A read waiting in line for a connection (on its own stack).
  struct Waiter {
    base::CondVar handed;
    Waiter* next = nullptr;
    static constexpr size_t kNone = SIZE_MAX;
    size_t slot = kNone;   // the connection handed to it
    bool refused = false;  // every connection is poisoned
  };
  // Lends `s`, locked by the caller, and begins its read transaction.
  EngineResult<PooledConnection> lend(Slot& s, size_t index) TARNEL_RELEASE(s.mu);
  // Takes a connection for the caller: a free one when nobody waits, else waits in line. The
  // connection is the caller's alone when this returns (its mutex is not taken yet); kNone when
  // every connection is poisoned.
  size_t take_slot() TARNEL_EXCLUDES(queue_mu_);
  // A lent connection comes back: to the first read in line, else to the free ones; a poisoned
  // one goes to neither.
  void give_back(size_t index, bool poisoned) TARNEL_EXCLUDES(queue_mu_);
  // A connection is poisoned for good; when it was the last one not poisoned, every read in line
  // is refused.
  void lose_slot() TARNEL_REQUIRES(queue_mu_);
  // The connection the thread's RequestLending of this pool holds, if any.
  base::Db* held_by_thread(size_t& index) const;

  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<size_t> waiting_readers_{0};
  std::atomic<uint64_t> lendings_{0};
  base::Mutex queue_mu_;
  std::vector<bool> free_ TARNEL_GUARDED_BY(queue_mu_);
  size_t healthy_ TARNEL_GUARDED_BY(queue_mu_) = 0;  // connections not known to be poisoned
  Waiter* queue_head_ TARNEL_GUARDED_BY(queue_mu_) = nullptr;
  Waiter* queue_tail_ TARNEL_GUARDED_BY(queue_mu_) = nullptr;
};

// One request's hold of a pooled connection, so that everything the request reads takes one
// lending and sees one snapshot: while a thread holds it, every acquire() of the same pool on that
// thread lends the same connection again (borrowed) instead of taking another one. So a log
// handler that reads again on this thread, while the request holds its connection, borrows it
// too and never waits in line behind itself. A request gives its connection back for whatever
// may take its time without reading (an embedder), and takes one again after.
//
// When the thread already holds a lending of the pool, this one only borrows: take() and
// release() do nothing, and the outer lending decides. Lives on the stack of one thread.
class RequestLending {
 public:
  explicit RequestLending(ReadPool& pool) : pool_(pool) {}
  ~RequestLending() { release(); }
  RequestLending(const RequestLending&) = delete;
  RequestLending& operator=(const RequestLending&) = delete;

  // Takes a connection (waiting as acquire() does) unless one is held on this thread already.
  EngineStatus take();
  // Gives the connection back; nothing when it holds none or only borrows.
  void release();

 private:
  ReadPool& pool_;
  std::optional<PooledConnection> conn_;
  bool marked_thread_ = false;  // this lending is the one the thread's acquire() calls borrow
};

// State that a subsystem above the runtime keeps for the reads of one engine (what its searches
// remember between calls), one object per type, made on first use and kept as long as the
// coordinator. The runtime knows none of these types: each is default-constructible and guards
// its own state. The lock taken here is held only to find or make the object, never while
// waiting for anything else or logging.
class ReadMemos {
 public:
  template <typename T>
  T& get() TARNEL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::shared_ptr<void>& memo = memos_[std::type_index(typeid(T))];
    if (!memo) memo = std::make_shared<T>();
    return *static_cast<T*>(memo.get());
  }

 private:
  base::Mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> memos_ TARNEL_GUARDED_BY(mu_);
};

// The read side of one open engine, built by the engine at open and owned by it until shutdown.
// Everything but the pool and the shape cache is fixed at open and read without a lock.
class ExecutionCoordinator {
 public:
  EngineResult<PooledConnection> lock_connection() { return pool_->acquire(); }
  // lock_connection for a search branch, whose failure to get one counts as a read error.
  EngineResult<PooledConnection> lock_connection_counting_failure() {
    auto lent = pool_->acquire();
    if (!lent.ok()) telemetry_->add_errors();
    return lent;
  }
  // RequestLending::take for a search, whose failure to get a connection counts as a read error.
  EngineStatus take_counting_failure(RequestLending& lending) {
    auto taken = lending.take();
    if (!taken.ok()) telemetry_->add_errors();
    return taken;
  }
  SqliteCacheStatus aggregate_cache_status() { return pool_->aggregate_cache_status(); }

  const std::string& database_path() const { return database_path_; }
  const schema::SharedSchemaManager& schema_manager() const { return schema_; }
  const SharedTelemetry& telemetry() const { return telemetry_; }
  const std::shared_ptr<const QueryEmbedder>& query_embedder() const { return query_embedder_; }
  bool vector_enabled() const { return vector_enabled_; }
  ReadPool& pool() { return *pool_; }

  // The last wrapped SQL run for each query shape, kept for explain; empty at open.
  ShapeCache& shape_cache() { return shape_cache_; }
  const ShapeCache& shape_cache() const { return shape_cache_; }
  // The memo of type T that the reads of this engine share (see ReadMemos).
  template <typename T>
  T& memo() {
    return memos_.get<T>();
  }
  // Set by the first "vector table absent" warning, so it is logged once per engine.
  std::atomic<bool>& vec_degradation_warned() { return vec_degradation_warned_; }

  // Reads on the caller's thread; see engine/read_exec.h and graph/grouped_read.h for what each
  // does and how it fails. explain_compiled_read touches no connection and takes only the shape
  // cache's lock, so it may be called with the Python interpreter lock held.
  EngineResult<QueryRows> execute_compiled_read(const query::CompiledQuery& query);
  QueryPlan explain_compiled_read(const query::CompiledQuery& query) const;
  EngineResult<GroupedQueryRows> execute_compiled_grouped_read(
      const query::CompiledGroupedQuery& query);
  EngineResult<std::optional<RebuildProgress>> get_property_fts_rebuild_progress(
      std::string_view kind);

  ExecutionCoordinator(std::string path, schema::SharedSchemaManager schema,
                       std::unique_ptr<ReadPool> pool, SharedTelemetry telemetry,
                       std::shared_ptr<const QueryEmbedder> query_embedder, bool vector_enabled);

 private:
  std::string database_path_;
  schema::SharedSchemaManager schema_;
  std::unique_ptr<ReadPool> pool_;
  ShapeCache shape_cache_;
  SharedTelemetry telemetry_;
  std::shared_ptr<const QueryEmbedder> query_embedder_;
  bool vector_enabled_;
  std::atomic<bool> vec_degradation_warned_{false};
  ReadMemos memos_;
};

}  // namespace tarnel::engine
