// Thin RAII layer over our compiled-in SQLite: a connection (Db) and a prepared statement (Stmt).
// Errors come back as SqliteError values carrying SQLite's own message text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sqlite3.h"

namespace tarnel::base {

struct SqliteError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;      // SQLite's text (sqlite3_errmsg or a fixed text)
  // The system's errno behind a file SQLite could not open, read or write (SQLITE_CANTOPEN,
  // SQLITE_IOERR), whose description `message` ends with; 0 for every other failure.
  int system_errno = 0;

  int primary_code() const { return code & 0xff; }
};

template <typename T>
using SqlResult = Result<T, SqliteError>;
using SqlStatus = Result<void, SqliteError>;

class Db;

// A blob parameter for Stmt::bind (a string binds as text). SQLite copies the bytes.
struct Blob {
  std::string_view bytes;
};

// A prepared statement. Move-only; finalized on destruction (unless it came from the cache, in
// which case it is reset and handed back).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binders take 1-based parameter indexes. Text and blobs are copied by SQLite.
  SqlStatus bind_null(int idx);
  SqlStatus bind_int(int idx, int64_t v);
  SqlStatus bind_double(int idx, double v);
  SqlStatus bind_text(int idx, std::string_view v);
  SqlStatus bind_blob(int idx, const void* data, size_t len);
  SqlStatus bind_opt_text(int idx, const std::optional<std::string>& v);
  SqlStatus bind_opt_int(int idx, const std::optional<int64_t>& v);
  // Binds the arguments to parameters 1..N in order: integers (bool as 1 or 0), doubles, text
  // (strings, string views, C strings), Blob, std::nullopt as NULL, and std::optional of any of
  // these as NULL when empty. Stops at the first failing parameter and returns its error.
  template <typename... Args>
  SqlStatus bind(const Args&... args) {
    SqlStatus status;
    int idx = 0;
    (void)((status = bind_at(++idx, args), status.ok()) && ...);
    return status;
  }

  // Steps once: true when a row is available, false when done.
  SqlResult<bool> step();
  // Steps until done, ignoring rows.
  SqlStatus run();
  // Steps until done, collecting column 0 of every row as text (NULL as the empty text).
  SqlResult<std::vector<std::string>> collect_texts();
  void reset();

  int column_count() const;
  int column_type(
      int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // empty for NULL
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<int64_t> column_opt_int(int col) const;
  std::string column_blob(int col) const;
  std::string column_name(int col) const;

  // Strict readers: the column must hold the type read (the optional ones also NULL); any other
  // type fails with column_type_error.
  SqlResult<std::string> read_text(int col) const;
  SqlResult<std::optional<std::string>> read_opt_text(int col) const;
  SqlResult<int64_t> read_int(int col) const;
  SqlResult<std::optional<int64_t>> read_opt_int(int col) const;
  // Reads columns first, first+1, ... into `fields` in order with the strict reader of each
  // field's type (std::string, int64_t, or std::optional of either). Stops at the first column
  // that does not fit and returns its error; the fields before it are filled.
  template <typename... Fields>
  SqlStatus read_columns(int first, Fields&... fields) const {
    SqlStatus status;
    int col = first;
    (void)((status = read_column(col++, fields), status.ok()) && ...);
    return status;
  }
  // The error of a column whose type is not the one expected (SQLITE_MISMATCH, naming the type
  // found, the column's index and its name).
  SqliteError column_type_error(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* s, Db* cache_owner, std::string cache_key)
      : stmt_(s), cache_owner_(cache_owner), cache_key_(std::move(cache_key)) {}
  void release();
  SqlStatus check(int rc);

  // One field of read_columns(...).
  SqlStatus read_column(int col, std::string& out) const;
  SqlStatus read_column(int col, std::optional<std::string>& out) const;
  SqlStatus read_column(int col, int64_t& out) const;
  SqlStatus read_column(int col, std::optional<int64_t>& out) const;

  // One parameter of bind(...).
  template <typename T>
    requires std::integral<T> && (!std::same_as<T, char>)
  SqlStatus bind_at(int idx, T v) {
    return bind_int(idx, static_cast<int64_t>(v));
  }
  SqlStatus bind_at(int idx, double v) { return bind_double(idx, v); }
  SqlStatus bind_at(int idx, std::string_view v) { return bind_text(idx, v); }
  SqlStatus bind_at(int idx, Blob v) { return bind_blob(idx, v.bytes.data(), v.bytes.size()); }
  SqlStatus bind_at(int idx, std::nullopt_t) { return bind_null(idx); }
  template <typename T>
  SqlStatus bind_at(int idx, const std::optional<T>& v) {
    return v ? bind_at(idx, *v) : bind_null(idx);
  }

  sqlite3_stmt* stmt_ = nullptr;
  Db* cache_owner_ = nullptr;  // non-null when the statement returns to Db's cache
  std::string cache_key_;
};

// A connection. Move-only; closed on destruction (sqlite3_close_v2).
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* raw) : db_(raw) {}
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens `path` with `flags` (SQLITE_OPEN_*). On failure the half-open handle is closed.
  static SqlResult<Db> open(const std::string& path, int flags);

  // Runs one or more statements with no parameters and no results wanted.
  SqlStatus exec(std::string_view sql);
  SqlResult<Stmt> prepare(std::string_view sql);
  // Like prepare, but keeps the compiled statement for reuse; the Stmt hands it back when dropped.
  // The cache holds at most kStatementCacheCapacity idle statements; when a returned statement
  // would exceed that, the least recently used one is finalized.
  SqlResult<Stmt> prepare_cached(std::string_view sql);
  static constexpr size_t kStatementCacheCapacity = 16;
  size_t cached_statement_count() const { return cache_.size(); }
  void clear_statement_cache();

  // Runs a query expected to return one row with one integer column (NULL reads as nullopt).
  SqlResult<std::optional<int64_t>> query_int(std::string_view sql);
  // The count a query without parameters returns (count(*) and sums of counts): its one integer
  // read as signed 64 bits, with NULL, no row and a negative value read as 0.
  SqlResult<uint64_t> query_count(std::string_view sql);

  // Whether the main schema holds a table (plain or virtual) named `name`. A failed probe is an
  // error, never "absent".
  SqlResult<bool> has_table(std::string_view name);
  // Whether the main schema holds a virtual table named `name` (a plain table of that name is not
  // one).
  SqlResult<bool> has_virtual_table(std::string_view name);
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  SqliteError last_error() const;
  sqlite3* raw() const { return db_; }
  bool valid() const { return db_ != nullptr; }

 private:
  friend class Stmt;
  void give_back(std::string key, sqlite3_stmt* s);

  sqlite3* db_ = nullptr;
  // Idle cached statements by SQL text, most recently returned first. Linear search is cheaper
  // than hashing for a list this short.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// The FTS5 interface of connection `db` (its tokenizers, among others), or nullptr when the
// connection has no FTS5.
fts5_api* fts5_api_of(sqlite3* db);

// A count statement (Db::query_count) and the field of a `T` that takes its count.
template <typename T>
struct CountInto {
  uint64_t T::* field;
  std::string_view sql;
};

// Runs the statements of `counts` in their order on `db`, each count into its field of a
// value-initialised `T`; the first failure ends the run and is returned.
template <typename T, size_t N>
SqlResult<T> query_counts(Db& db, const CountInto<T> (&counts)[N]) {
  T out{};
  for (const CountInto<T>& c : counts) {
    auto n = db.query_count(c.sql);
    if (!n.ok()) return err(std::move(n).error());
    out.*c.field = n.value();
  }
  return out;
}

// Rolls back on destruction unless commit() succeeded. Begins with BEGIN IMMEDIATE by default.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Db& db, bool immediate = true);
  // BEGIN (deferred), for reads that must not fail while other connections change the schema: a
  // statement outside a transaction that finds the schema changed reads it anew, and gives up
  // ("database schema has changed") when changes keep coming faster than it reads; inside a
  // transaction it reads the schema of its snapshot and cannot be overtaken.
  static SqlResult<Transaction> begin_read(Db& db) { return begin(db, /*immediate=*/false); }
  // BEGIN IMMEDIATE that waits for another connection's write lock until `until` (polling every
  // millisecond) instead of for the connection's busy timeout, which is set back to
  // `busy_timeout_ms` afterwards. Past `until` the lock is tried once. A lock that stays taken
  // fails with SQLite's busy error ("database is locked").
  static SqlResult<Transaction> begin_immediate_until(Db& db,
                                                      std::chrono::steady_clock::time_point until,
                                                      int busy_timeout_ms);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  SqlStatus commit();
  // Issues ROLLBACK only when the connection is inside a transaction.
  void rollback();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// Installs SQLite's log callback (once per process) and then initialises SQLite. SQLite accepts
// the callback only before it is initialised, so everything in the process that may be the first
// to touch SQLite (opening a connection, registering an automatic extension) calls this first.
// Each SQLite log message becomes a log event of target "tarneldb_engine::sqlite" with fields
// SQLite's message as its text and the full result code as field `sqlite_error_code`: info for
// notices, warn for warnings, error otherwise.
// Returns false when SQLite was already initialised by someone else (the callback is then absent).
bool ensure_sqlite_configured();

// Called with the connection and the text of every statement a Db compiles: each exec (its whole
// text), each prepare and each prepare_cached that misses the cache. Called on the compiling
// thread before SQLite sees the text; must not throw.
using SqlObserver = void (*)(sqlite3* db, std::string_view sql);

// For tests (the engine never installs one): replaces the observer (nullptr removes it) and
// returns the previous one.
SqlObserver replace_sql_observer_for_testing(SqlObserver observer);

// Quotes an SQL identifier: wraps in double quotes, doubling inner double quotes.
std::string quote_ident(std::string_view name);

}  // namespace tarnel::base
