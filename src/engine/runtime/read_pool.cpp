#include "engine/runtime/read_pool.h"

#include <exception>
#include <limits>
#include <utility>

#include "base/log.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

// ---- Pooled connections -----------------------------------------------------------------------

namespace {

// The connection a thread's RequestLending holds, and its pool: at most one per thread (a request
// reads one engine).
struct ThreadLending {
  const ReadPool* pool = nullptr;
  base::Db* db = nullptr;
  size_t index = 0;
};
thread_local ThreadLending t_lending;

}  // namespace

// The hold of `mu` passes from acquire to this object and is let go in the destructor, a path the
// lock checker cannot follow: the constructor and the destructor go unchecked.
PooledConnection::PooledConnection(ReadPool& pool, base::Mutex& mu, base::Db* db, bool* poisoned,
                                   size_t index,
                                   base::Stmt* end_read) TARNEL_NO_THREAD_SAFETY_ANALYSIS
    : pool_(&pool),
      mu_(&mu),
      db_(db),
      poisoned_(poisoned),
      index_(index),
      end_read_(end_read),
      uncaught_at_acquire_(std::uncaught_exceptions()) {}

PooledConnection::PooledConnection(base::Db* db, size_t index)
    : pool_(nullptr),
      mu_(nullptr),
      db_(db),
      poisoned_(nullptr),
      index_(index),
      end_read_(nullptr),
      uncaught_at_acquire_(std::uncaught_exceptions()) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(o.pool_),
      mu_(o.mu_),
      db_(o.db_),
      poisoned_(o.poisoned_),
      index_(o.index_),
      end_read_(o.end_read_),
      uncaught_at_acquire_(o.uncaught_at_acquire_) {
  o.pool_ = nullptr;
  o.mu_ = nullptr;
  o.db_ = nullptr;
  o.poisoned_ = nullptr;
}

PooledConnection::~PooledConnection() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  if (mu_ == nullptr) return;
  if (std::uncaught_exceptions() > uncaught_at_acquire_) *poisoned_ = true;
  if (!db_->autocommit()) {
    // A read transaction has nothing to write: COMMIT only ends it (ROLLBACK if it cannot).
    if (!end_read_->run().ok()) (void)db_->exec("ROLLBACK");
    if (!db_->autocommit()) *poisoned_ = true;
  }
  const bool poisoned = *poisoned_;
  mu_->unlock();
  pool_->give_back(index_, poisoned);
}

EngineResult<std::unique_ptr<ReadPool>> ReadPool::open(
    const std::string& path, size_t size, const schema::SchemaManager& schema, bool vector_enabled,
    const std::optional<LockedFile>& locked_file) {
  auto pool = std::make_unique<ReadPool>();
  pool->slots_.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    // The registration's outcome is not checked: without sqlite-vec, vector reads degrade.
    if (vector_enabled) (void)register_vec_extension();
    TARNEL_ASSIGN_OR_RETURN(
        db, open_engine_connection(path, locked_file, false, ConnectionAccess::ReadOnly));
    auto prepared = schema.initialize_reader_connection(db);
    if (!prepared.ok()) return base::err(EngineError::schema(std::move(prepared).error()));
    TARNEL_ASSIGN_OR_RETURN(begin_read, db.prepare("BEGIN"));
    TARNEL_ASSIGN_OR_RETURN(end_read, db.prepare("COMMIT"));
    pool->slots_.push_back(
        std::make_unique<Slot>(std::move(db), std::move(begin_read), std::move(end_read)));
  }
  base::MutexLock lock(pool->queue_mu_);
  pool->free_.assign(size, true);
  pool->healthy_ = size;
  return pool;
}

// Reads that find no connection free wait in one line, and each connection released goes to the
// first of them: with dozens of threads on a pool of a few connections, a read waiting for one
// particular connection would wait as long as the read holding it (seconds, for a large grouped
// read), while the others turn over for reads that came later.
EngineResult<PooledConnection> ReadPool::acquire() {
  size_t borrowed_index = 0;
  if (base::Db* held = held_by_thread(borrowed_index))
    return PooledConnection(held, borrowed_index);
  const size_t index = take_slot();
  if (index == Waiter::kNone) {
    log::error(log_target::kCoordinator, "read pool: connection mutex poisoned");
    return base::err(EngineError::bridge("connection mutex poisoned"));
  }
  Slot& s = *slots_[index];
  // Only the cache statistics (which never wait) may hold it for a moment.
  s.mu.lock();
  return lend(s, index);
}

size_t ReadPool::take_slot() {
  base::MutexLock lock(queue_mu_);
  if (healthy_ == 0) return Waiter::kNone;
  if (queue_head_ == nullptr) {
    for (size_t i = 0; i < free_.size(); ++i) {
      if (!free_[i]) continue;
      free_[i] = false;
      return i;
    }
  }
  Waiter me;
  if (queue_tail_) {
    queue_tail_->next = &me;
  } else {
    queue_head_ = &me;
  }
  queue_tail_ = &me;
  waiting_readers_.fetch_add(1, std::memory_order_acq_rel);
  while (me.slot == Waiter::kNone && !me.refused) me.handed.wait(lock);
  waiting_readers_.fetch_sub(1, std::memory_order_acq_rel);
  return me.slot;  // the giver took `me` out of the line
}

void ReadPool::give_back(size_t index, bool poisoned) {
  base::MutexLock lock(queue_mu_);
  if (poisoned) {
    lose_slot();
    return;
  }
  Waiter* first = queue_head_;
  if (first == nullptr) {
    free_[index] = true;
    return;
  }
  queue_head_ = first->next;
  if (queue_head_ == nullptr) queue_tail_ = nullptr;
  first->slot = index;
  // Under the lock: the waiter may return (and its Waiter go) as soon as it sees the connection.
  first->handed.notify_one();
}

void ReadPool::lose_slot() {
  if (--healthy_ > 0) return;
  for (Waiter* w = queue_head_; w != nullptr;) {
    Waiter* next = w->next;
    w->refused = true;
    w->handed.notify_one();
    w = next;
  }
  queue_head_ = queue_tail_ = nullptr;
}

base::Db* ReadPool::held_by_thread(size_t& index) const {
  if (t_lending.pool != this) return nullptr;
  index = t_lending.index;
  return t_lending.db;
}

// BEGIN takes no snapshot yet (the read's first statement does). A lending that could not end its
// transaction poisoned the slot, so none is open here.
EngineResult<PooledConnection> ReadPool::lend(Slot& s, size_t index) {
  if (auto begun = s.begin.run(); !begun.ok()) {
    s.mu.unlock();
    give_back(index, false);
    return base::err(EngineError::sqlite(std::move(begun).error()));
  }
  lendings_.fetch_add(1, std::memory_order_relaxed);
  return PooledConnection(*this, s.mu, &s.db, &s.poisoned, index, &s.end);
}

SqliteCacheStatus ReadPool::aggregate_cache_status() {
  SqliteCacheStatus sum;
  for (auto& owned : slots_) {
    Slot& slot = *owned;
    if (!slot.mu.try_lock()) continue;
    if (!slot.poisoned) {
      SqliteCacheStatus s = read_db_cache_status(slot.db.raw());
      sum.cache_hits = saturating_add(sum.cache_hits, s.cache_hits);
      sum.cache_misses = saturating_add(sum.cache_misses, s.cache_misses);
      sum.cache_writes = saturating_add(sum.cache_writes, s.cache_writes);
      sum.cache_spills = saturating_add(sum.cache_spills, s.cache_spills);
    }
    slot.mu.unlock();
  }
  return sum;
}

void ReadPool::poison_for_testing(size_t index) {
  {
    base::MutexLock lock(queue_mu_);
    if (!free_.at(index)) return;
    free_[index] = false;
  }
  Slot& s = *slots_[index];
  {
    base::MutexLock lock(s.mu);
    s.poisoned = true;
  }
  base::MutexLock lock(queue_mu_);
  lose_slot();
}

// ---- A request's lending ----------------------------------------------------------------------

EngineStatus RequestLending::take() {
  if (conn_ || t_lending.pool == &pool_) return {};
  auto lent = pool_.acquire();
  if (!lent.ok()) return base::err(std::move(lent).error());
  conn_.emplace(std::move(lent).value());
  if (t_lending.pool == nullptr) {
    t_lending = ThreadLending{&pool_, &conn_->db(), conn_->index()};
    marked_thread_ = true;
  }
  return {};
}

void RequestLending::release() {
  if (std::exchange(marked_thread_, false)) t_lending = ThreadLending{};
  conn_.reset();
}

// ---- Coordinator ------------------------------------------------------------------------------

ExecutionCoordinator::ExecutionCoordinator(std::string path, schema::SharedSchemaManager schema,
                                           std::unique_ptr<ReadPool> pool,
                                           SharedTelemetry telemetry,
                                           std::shared_ptr<const QueryEmbedder> query_embedder,
                                           bool vector_enabled)
    : database_path_(std::move(path)),
      schema_(std::move(schema)),
      pool_(std::move(pool)),
      telemetry_(std::move(telemetry)),
      query_embedder_(std::move(query_embedder)),
      vector_enabled_(vector_enabled) {}

}  // namespace tarnel::engine
