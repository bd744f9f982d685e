#include "engine/runtime/read_pool.h"

#include <exception>
#include <limits>
#include <utility>

#include "base/log.h"
#include "engine/runtime/sqlite.h"
#include "json/reader.h"
#include "json/value.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kCoordinatorLog = "tarneldb_engine::coordinator";

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

// ---- Tokenizer strategies ---------------------------------------------------------------------

TokenizerStrategy TokenizerStrategy::from_str(std::string_view t) {
  TokenizerStrategy s;
  if (t == "porter unicode61 remove_diacritics 2") {
    s.kind = Kind::RecallOptimizedEnglish;
  } else if (t == "unicode61 remove_diacritics 2") {
    s.kind = Kind::PrecisionOptimized;
  } else if (t == "trigram") {
    s.kind = Kind::SubstringTrigram;
  } else if (t == "icu") {
    s.kind = Kind::GlobalCjk;
  } else if (t.substr(0, 20) == "unicode61 tokenchars") {
    s.kind = Kind::SourceCode;
  } else {
    s.kind = Kind::Custom;
    s.custom = std::string(t);
  }
  return s;
}

// ---- Pooled connections -----------------------------------------------------------------------

// The hold of `mu` passes from acquire to this object and is let go in the destructor, a path the
// lock checker cannot follow: the constructor and the destructor go unchecked.
PooledConnection::PooledConnection(base::Mutex& mu, base::Db* db, bool* poisoned, size_t index,
                                   ReadGatePass pass,
                                   base::Stmt* end_read) TARNEL_NO_THREAD_SAFETY_ANALYSIS
    : pass_(std::move(pass)),
      mu_(&mu),
      db_(db),
      poisoned_(poisoned),
      index_(index),
      end_read_(end_read),
      uncaught_at_acquire_(std::uncaught_exceptions()) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pass_(std::move(o.pass_)),
      mu_(o.mu_),
      db_(o.db_),
      poisoned_(o.poisoned_),
      index_(o.index_),
      end_read_(o.end_read_),
      uncaught_at_acquire_(o.uncaught_at_acquire_) {
  o.mu_ = nullptr;
  o.db_ = nullptr;
  o.poisoned_ = nullptr;
}

PooledConnection::~PooledConnection() TARNEL_NO_THREAD_SAFETY_ANALYSIS {
  if (mu_ == nullptr) return;
  if (poisoned_ && std::uncaught_exceptions() > uncaught_at_acquire_) *poisoned_ = true;
  if (!db_->autocommit()) {
    // A read transaction has nothing to write: COMMIT only ends it (ROLLBACK if it cannot).
    if (!end_read_->run().ok()) (void)db_->exec("ROLLBACK");
    if (!db_->autocommit() && poisoned_) *poisoned_ = true;
  }
  mu_->unlock();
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
  return pool;
}

// The gate is passed only once a connection is held: a read queued for a connection holds no
// snapshot of the WAL, and counting it in flight would let a queue of them (dozens of threads on
// a pool of a few connections) hold up every drain of the gate.
//
// The reads waiting for the first connection take it in turn, and a new read leaves it to them:
// with dozens of threads on a pool of a few connections, a read woken for the first connection
// would otherwise lose it again and again to reads that just came (seconds, under load).
EngineResult<PooledConnection> ReadPool::acquire() {
  const bool others_wait = waiting_readers_.load(std::memory_order_acquire) > 0;
  for (size_t i = others_wait ? 1 : 0; i < slots_.size(); ++i) {
    Slot& s = *slots_[i];
    if (!s.mu.try_lock()) continue;
    if (s.poisoned) {
      s.mu.unlock();
      continue;
    }
    return lend(s, i);
  }
  // Every connection is busy: wait for the first one, whichever is released first.
  Slot& first = *slots_.front();
  Waiter me;
  wait_for_turn(me);
  first.mu.lock();
  pass_turn(me);
  if (first.poisoned) {
    first.mu.unlock();
    log::error(kCoordinatorLog, "read pool: connection mutex poisoned");
    return base::err(EngineError::bridge("connection mutex poisoned"));
  }
  return lend(first, 0);
}

// BEGIN takes no snapshot yet (the read's first statement does), so it may come before the gate.
// A lending that could not end its transaction poisoned the slot, so none is open here.
EngineResult<PooledConnection> ReadPool::lend(Slot& s, size_t index) {
  if (auto begun = s.begin.run(); !begun.ok()) {
    s.mu.unlock();
    return base::err(EngineError::sqlite(std::move(begun).error()));
  }
  return PooledConnection(s.mu, &s.db, &s.poisoned, index, ReadGatePass(gate_.get()), &s.end);
}

void ReadPool::wait_for_turn(Waiter& me) {
  base::MutexLock lock(queue_mu_);
  waiting_readers_.fetch_add(1, std::memory_order_acq_rel);
  if (queue_tail_) {
    queue_tail_->next = &me;
  } else {
    queue_head_ = &me;
    me.turn = true;
  }
  queue_tail_ = &me;
  while (!me.turn) me.turn_came.wait(lock);
}

void ReadPool::pass_turn(Waiter& me) {
  base::MutexLock lock(queue_mu_);
  queue_head_ = me.next;
  if (queue_head_) {
    queue_head_->turn = true;
    // Under the lock: the next read may return (and its Waiter go) as soon as it sees its turn.
    queue_head_->turn_came.notify_one();
  } else {
    queue_tail_ = nullptr;
  }
  waiting_readers_.fetch_sub(1, std::memory_order_acq_rel);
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
  Slot& s = *slots_.at(index);
  base::MutexLock lock(s.mu);
  s.poisoned = true;
}

// ---- Coordinator ------------------------------------------------------------------------------

ExecutionCoordinator::ExecutionCoordinator(std::string path, schema::SharedSchemaManager schema,
                                           std::unique_ptr<ReadPool> pool,
                                           SharedTelemetry telemetry,
                                           std::shared_ptr<const QueryEmbedder> query_embedder,
                                           std::map<std::string, TokenizerStrategy> strategies,
                                           bool vector_enabled)
    : database_path_(std::move(path)),
      schema_(std::move(schema)),
      pool_(std::move(pool)),
      telemetry_(std::move(telemetry)),
      query_embedder_(std::move(query_embedder)),
      strategies_(std::move(strategies)),
      vector_enabled_(vector_enabled) {}

std::optional<std::string> tokenizer_from_profile_config(std::string_view config_json) {
  json::Reader reader(config_json, /*positions=*/false);
  json::Value value;
  reader.peek_ws();
  if (!reader.read_value(value, /*normalize=*/false) || !reader.finish()) return std::nullopt;
  if (value.kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value* tokenizer = value.find("tokenizer");
  if (!tokenizer || tokenizer->kind() != json::Value::Kind::String) return std::nullopt;
  return tokenizer->as_string();
}

}  // namespace tarnel::engine
