#include "base/db.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/database_writes.h"
#include "base/fork.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/vfs_hooks.h"

namespace tarnel::base {

namespace {
std::atomic<SqlObserver> g_sql_observer{nullptr};

void observe(sqlite3* db, std::string_view sql) {
  if (SqlObserver observer = g_sql_observer.load(std::memory_order_acquire)) observer(db, sql);
}

// SQLite's texts for a file it cannot open or read and write ("unable to open database file",
// "disk I/O error") do not say why; the system's reason for the last such failure does (a
// missing folder, no free descriptor, no space left, no permission).
void add_system_cause(sqlite3* db, SqliteError& e) {
  const int primary = e.code & 0xff;
  if (db == nullptr || (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR)) return;
  const int errno_value = sqlite3_system_errno(db);
  if (errno_value == 0) return;
  e.system_errno = errno_value;
  e.message += " (" + std::string(std::strerror(errno_value)) + ")";
}

SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  add_system_cause(db, e);
  return e;
}

// SQLite calls this on any thread, at times with its own mutexes held (the one over its open
// files, which the fork handler below takes, when a -shm cannot be opened): the event is only
// held on the thread (log::hold), never handed to a sink that may wait for a lock a forking
// thread holds, and the calls below pass it on once SQLite has returned. It never calls back
// into SQLite. SQLite logs a failed system call before it records the call's errno for
// sqlite3_system_errno, so the logging here must leave errno as it found it.
void log_sqlite_message(int code, const char* msg);

void sqlite_log_callback(void*, int code, const char* msg) {
  const int saved_errno = errno;
  log_sqlite_message(code, msg);
  errno = saved_errno;
}

void log_sqlite_message(int code, const char* msg) {
  // A statement prepared before another connection changed the schema stops once with
  // SQLITE_SCHEMA and SQLite prepares and runs it again by itself; only if that keeps failing
  // does the caller see an error, which it reports. The stop is no failure, so it is not passed
  // on as one (it would show as an ERROR for every cached statement after each schema change).
  if ((code & 0xff) == SQLITE_SCHEMA && msg != nullptr &&
      std::string_view(msg).starts_with("statement aborts at ")) {
    return;
  }
  std::vector<log::Field> fields;
  fields.emplace_back("sqlite_error_code", code);
  constexpr std::string_view kTarget = "tarneldb_engine::sqlite";
  // SQLite log messages can quote file names and SQL holding arbitrary bytes, and log sinks
  // (Python's logging among them) expect text.
  std::string text = utf8::lossy(msg ? msg : "");
  const log::Level level = (code & 0xff) == SQLITE_NOTICE    ? log::Level::Info
                           : (code & 0xff) == SQLITE_WARNING ? log::Level::Warn
                                                             : log::Level::Error;
  log::hold(level, kTarget, std::move(text), std::move(fields));
}

// SQLite's process-wide mutexes that ordinary work takes: the table of open files (VFS1) and the
// allocator's statistics (MEM, taken inside the other, never around it). A thread that holds one
// at the moment of a fork leaves it locked for ever in the child, which then hangs at its first
// open or allocation; the forking thread holds both across the fork instead.
sqlite3_mutex* g_open_files_mutex = nullptr;
sqlite3_mutex* g_memory_mutex = nullptr;

void hold_sqlite_mutexes() {
  sqlite3_mutex_enter(g_open_files_mutex);
  sqlite3_mutex_enter(g_memory_mutex);
}

void release_sqlite_mutexes() {
  sqlite3_mutex_leave(g_memory_mutex);
  sqlite3_mutex_leave(g_open_files_mutex);
}
}  // namespace

bool ensure_sqlite_configured() {
  static bool configured = [] {
    // Registers the fork handlers of base/fork before the ones below, so that they run after
    // them before a fork: SQLite takes the lock of the registry that a fork holds (through
    // base/fork and base/kept_descriptors: the -shm descriptors a forked child blanks, the
    // descriptors it keeps) while it holds its open-files mutex, so that mutex is taken first.
    fork_generation();
    bool ok = sqlite3_config(SQLITE_CONFIG_LOG, &sqlite_log_callback, nullptr) == SQLITE_OK;
    sqlite3_initialize();
    if (!install_unix_vfs_hooks()) {
      log::error("tarneldb_engine::sqlite",
                 "SQLite's VFS refused the -shm lock hooks: another SQLite in this process will "
                 "not see the engine's WAL locks");
    }
    if (!install_database_write_vfs()) {
      log::error("tarneldb_engine::sqlite",
                 "SQLite refused the VFS that announces writes to database files: after a crash, "
                 "a reopen may take the database for a file its log was not written for");
    }
    g_open_files_mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    g_memory_mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
    pthread_atfork(&hold_sqlite_mutexes, &release_sqlite_mutexes, &release_sqlite_mutexes);
    return ok;
  }();
  return configured;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(o.stmt_), cache_owner_(o.cache_owner_), cache_key_(std::move(o.cache_key_)) {
  o.stmt_ = nullptr;
  o.cache_owner_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = o.stmt_;
    cache_owner_ = o.cache_owner_;
    cache_key_ = std::move(o.cache_key_);
    o.stmt_ = nullptr;
    o.cache_owner_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

void Stmt::release() {
  if (!stmt_) return;
  if (cache_owner_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_owner_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_owner_ = nullptr;
}

SqlStatus Stmt::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return err(error_of(sqlite3_db_handle(stmt_), rc));
}

SqlStatus Stmt::bind_null(int idx) {
  return check(sqlite3_bind_null(stmt_, idx));
}
SqlStatus Stmt::bind_int(int idx, int64_t v) {
  return check(sqlite3_bind_int64(stmt_, idx, v));
}
SqlStatus Stmt::bind_double(int idx, double v) {
  return check(sqlite3_bind_double(stmt_, idx, v));
}
SqlStatus Stmt::bind_text(int idx, std::string_view v) {
  return check(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlStatus Stmt::bind_blob(int idx, const void* data, size_t len) {
  return check(sqlite3_bind_blob64(stmt_, idx, data, len, SQLITE_TRANSIENT));
}
SqlStatus Stmt::bind_opt_text(int idx, const std::optional<std::string>& v) {
  return v ? bind_text(idx, *v) : bind_null(idx);
}
SqlStatus Stmt::bind_opt_int(int idx, const std::optional<int64_t>& v) {
  return v ? bind_int(idx, *v) : bind_null(idx);
}

SqlResult<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    log::pass_on_held();
    return rc == SQLITE_ROW;
  }
  SqliteError e = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  log::pass_on_held();
  return err(std::move(e));
}

SqlResult<std::vector<std::string>> Stmt::collect_texts() {
  std::vector<std::string> out;
  for (;;) {
    auto r = step();
    if (!r.ok()) return err(std::move(r).error());
    if (!*r) return out;
    out.push_back(column_text(0));
  }
}

SqlStatus Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return err(std::move(r).error());
    if (!*r) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
}

int Stmt::column_count() const {
  return sqlite3_column_count(stmt_);
}
int Stmt::column_type(int col) const {
  return sqlite3_column_type(stmt_, col);
}
int64_t Stmt::column_int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::column_double(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string Stmt::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<int64_t> Stmt::column_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int(col);
}

std::string Stmt::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

namespace {
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

template <typename T>
SqlStatus store(SqlResult<T> read, T& out) {
  if (!read.ok()) return err(std::move(read).error());
  out = std::move(read).value();
  return {};
}
}  // namespace

SqliteError Stmt::column_type_error(int col) const {
  return SqliteError{SQLITE_MISMATCH,
                     "invalid column type " + std::string(type_name(column_type(col))) +
                         " at index: " + std::to_string(col) + ", name: " + column_name(col)};
}

SqlResult<std::string> Stmt::read_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return err(column_type_error(col));
  return column_text(col);
}

SqlResult<std::optional<std::string>> Stmt::read_opt_text(int col) const {
  const int type = column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return err(column_type_error(col));
  return std::optional<std::string>(column_text(col));
}

SqlResult<int64_t> Stmt::read_int(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return err(column_type_error(col));
  return column_int(col);
}

SqlResult<std::optional<int64_t>> Stmt::read_opt_int(int col) const {
  const int type = column_type(col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) return err(column_type_error(col));
  return std::optional<int64_t>(column_int(col));
}

SqlStatus Stmt::read_column(int col, std::string& out) const {
  return store(read_text(col), out);
}
SqlStatus Stmt::read_column(int col, std::optional<std::string>& out) const {
  return store(read_opt_text(col), out);
}
SqlStatus Stmt::read_column(int col, int64_t& out) const {
  return store(read_int(col), out);
}
SqlStatus Stmt::read_column(int col, std::optional<int64_t>& out) const {
  return store(read_opt_int(col), out);
}

// ---- Db ----

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    clear_statement_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  clear_statement_cache();
  if (db_) sqlite3_close_v2(db_);
}

SqlResult<Db> Db::open(const std::string& path, int flags) {
  ensure_sqlite_configured();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(raw, rc);
    if (raw) sqlite3_close_v2(raw);
    log::pass_on_held();
    return err(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  log::pass_on_held();
  return Db(raw);
}

SqlObserver replace_sql_observer_for_testing(SqlObserver observer) {
  return g_sql_observer.exchange(observer, std::memory_order_acq_rel);
}

SqlStatus Db::exec(std::string_view sql) {
  observe(db_, sql);
  std::string owned(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) {
    log::pass_on_held();
    return {};
  }
  SqliteError e;
  e.code = sqlite3_extended_errcode(db_);
  e.message = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  add_system_cause(db_, e);
  log::pass_on_held();
  return err(std::move(e));
}

SqlResult<Stmt> Db::prepare(std::string_view sql) {
  observe(db_, sql);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db_, rc);
    log::pass_on_held();
    return err(std::move(e));
  }
  log::pass_on_held();
  return Stmt(s, nullptr, {});
}

SqlResult<Stmt> Db::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      std::string key = std::move(it->first);
      sqlite3_stmt* s = it->second;
      cache_.erase(it);
      return Stmt(s, this, std::move(key));
    }
  }
  observe(db_, sql);
  std::string key(sql);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db_, rc);
    log::pass_on_held();
    return err(std::move(e));
  }
  log::pass_on_held();
  return Stmt(s, this, std::move(key));
}

void Db::give_back(std::string key, sqlite3_stmt* s) {
  cache_.emplace_front(std::move(key), s);
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

void Db::clear_statement_cache() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
}

SqlResult<std::optional<int64_t>> Db::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st.ok()) return err(std::move(st).error());
  auto row = st->step();
  if (!row.ok()) return err(std::move(row).error());
  if (!*row || st->is_null(0)) return std::optional<int64_t>{};
  return std::optional<int64_t>{st->column_int(0)};
}

SqlResult<uint64_t> Db::query_count(std::string_view sql) {
  auto v = query_int(sql);
  if (!v.ok()) return err(std::move(v).error());
  return static_cast<uint64_t>(std::max<int64_t>(v->value_or(0), 0));
}

namespace {

SqlResult<bool> probe_schema(Db& db, std::string_view sql, std::string_view name) {
  auto st = db.prepare_cached(sql);
  if (!st.ok()) return err(std::move(st).error());
  auto bound = st->bind_text(1, name);
  if (!bound.ok()) return err(std::move(bound).error());
  return st->step();
}

}  // namespace

// Answered from the schema SQLite keeps in memory (a hash lookup), not by a look through
// sqlite_master, which has no index and holds several rows for every kind's full-text table: an
// open looks up every kind's table, so that cost would grow with the square of the kinds. The
// statement run first brings the memory up to date: a statement begins by comparing the file's
// schema cookie with the one the memory was read at, and reads the schema anew when another
// connection changed it (inside a transaction, the schema of the transaction's snapshot).
SqlResult<bool> Db::has_table(std::string_view name) {
  {
    auto current = prepare_cached("SELECT 1 FROM sqlite_master LIMIT 0");
    if (!current.ok()) return err(std::move(current).error());
    auto stepped = current->step();
    if (!stepped.ok()) return err(std::move(stepped).error());
  }
  const std::string table(name);
  const int rc = sqlite3_table_column_metadata(db_, "main", table.c_str(), nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;  // no such table, or a view
  return err(error_of(db_, rc));
}

SqlResult<bool> Db::has_virtual_table(std::string_view name) {
  auto exists = has_table(name);
  if (!exists.ok() || !*exists) return exists;
  return probe_schema(*this,
                      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 AND sql "
                      "LIKE 'CREATE VIRTUAL TABLE%'",
                      name);
}

SqliteError Db::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Db& db, bool immediate) {
  auto s = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!s.ok()) return err(std::move(s).error());
  return Transaction(&db);
}

namespace {

// SQLite's busy handler for begin_immediate_until: asks for another try until the deadline.
int retry_until(void* arg, int /*tries*/) {
  const auto until = *static_cast<const std::chrono::steady_clock::time_point*>(arg);
  if (std::chrono::steady_clock::now() >= until) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

SqlResult<Transaction> Transaction::begin_immediate_until(
    Db& db, std::chrono::steady_clock::time_point until, int busy_timeout_ms) {
  sqlite3_busy_handler(db.raw(), retry_until, &until);
  auto s = db.exec("BEGIN IMMEDIATE");
  sqlite3_busy_timeout(db.raw(), busy_timeout_ms);
  if (!s.ok()) return err(std::move(s).error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  rollback();
}

SqlStatus Transaction::commit() {
  if (!db_) return {};
  auto s = db_->exec("COMMIT");
  if (!s.ok()) {
    rollback();
    return s;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (db_ && !db_->autocommit()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace tarnel::base
