// The engine's one error type. Every engine operation that can fail returns an EngineError value;
// the Python module maps each kind to an exception class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/db.h"
#include "base/result.h"
#include "schema/schema_error.h"

namespace tarnel::engine {

// An operating-system error: the errno value it came from and a complete text describing it
// (for example "failed to open lock file /data/app.db.lock: Permission denied").
struct IoError {
  int errno_value = 0;
  std::string text;
};

// Builds an IoError whose text is `context`, ": " and the system's description of `errno_value`.
IoError io_error_from_errno(int errno_value, std::string_view context);

// The kinds, in their fixed order (the order is the kind number 0..13).
enum class EngineErrorKind : uint8_t {
  Sqlite = 0,
  Schema = 1,
  Io = 2,
  WriterRejected = 3,
  WriterTimedOut = 4,
  InvalidWrite = 5,
  Bridge = 6,
  CapabilityMissing = 7,
  DatabaseLocked = 8,
  InvalidConfig = 9,
  EmbedderNotConfigured = 10,
  EmbeddingChangeRequiresAck = 11,
  KindNotVectorIndexed = 12,
  DimensionMismatch = 13,
};

// Name of a kind as written in code ("Sqlite", "WriterRejected", ...), for diagnostics.
std::string_view engine_error_kind_name(EngineErrorKind kind);

class EngineError {
 public:
  using Kind = EngineErrorKind;

  // Errors of the layers below convert implicitly, so TARNEL_TRY passes them on unchanged.
  EngineError(base::SqliteError e);    // kind Sqlite
  EngineError(schema::SchemaError e);  // kind Schema
  EngineError(IoError e);              // kind Io

  static EngineError sqlite(base::SqliteError e) { return EngineError(std::move(e)); }
  static EngineError schema(schema::SchemaError e) { return EngineError(std::move(e)); }
  static EngineError io(IoError e) { return EngineError(std::move(e)); }
  static EngineError writer_rejected(std::string text);
  static EngineError writer_timed_out(std::string text);
  // A WriterTimedOut whose write is known not to have been stored: its caller stopped waiting
  // before the write's transaction could begin, and it never will. Its display text says so
  // ("write timed out (not stored): {}").
  static EngineError writer_timed_out_not_stored(std::string text);
  static EngineError invalid_write(std::string text);
  static EngineError bridge(std::string text);
  static EngineError capability_missing(std::string text);
  static EngineError database_locked(std::string text);
  static EngineError invalid_config(std::string text);
  static EngineError embedder_not_configured();
  static EngineError embedding_change_requires_ack(uint64_t enabled_kinds);
  static EngineError kind_not_vector_indexed(std::string kind);
  static EngineError dimension_mismatch(uint64_t expected, uint64_t actual);

  Kind kind() const { return kind_; }

  // The display text: the kind's fixed prefix with its payload filled in
  // (e.g. "database locked: database already in use (held by pid 42): /tmp/a.db").
  std::string message() const;

  // The text without the kind's prefix: the inner error's own text for Sqlite, Schema and Io,
  // the payload sentence for the text kinds (WriterRejected .. InvalidConfig), and the whole
  // message for the last four kinds, which have no separate sentence.
  std::string detail() const;

  // Payload accessors; each returns nullptr when the error is of another kind.
  const base::SqliteError* sqlite_error() const {
    return std::get_if<base::SqliteError>(&payload_);
  }
  const schema::SchemaError* schema_error() const {
    return std::get_if<schema::SchemaError>(&payload_);
  }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The payload text of the text kinds and of KindNotVectorIndexed (the bare kind).
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // EmbeddingChangeRequiresAck: the count; DimensionMismatch: expected and actual.
  uint64_t count() const { return count_a_; }
  // WriterTimedOut: whether the write is known not to have been stored (and may be sent again).
  bool not_stored() const { return kind_ == Kind::WriterTimedOut && count_a_ != 0; }
  uint64_t expected() const { return count_a_; }
  uint64_t actual() const { return count_b_; }

 private:
  EngineError(Kind kind, std::string text, uint64_t count_a = 0)
      : kind_(kind), payload_(std::move(text)), count_a_(count_a) {}
  // The kinds whose payload is one or two counts (or nothing).
  EngineError(Kind kind, uint64_t count_a, uint64_t count_b)
      : kind_(kind), count_a_(count_a), count_b_(count_b) {}

  Kind kind_;
  std::variant<std::monostate, base::SqliteError, schema::SchemaError, IoError, std::string>
      payload_;
  uint64_t count_a_ = 0;  // WriterTimedOut: 1 when not stored
  uint64_t count_b_ = 0;
};

// The display text of a database-layer error: SQLite's message, or the description of its code
// when no message was recorded.
std::string sqlite_error_text(const base::SqliteError& e);

// `text` between double quotes, with double quotes, backslashes and control characters escaped
// by a backslash (\" \\ \n \r \t \0, others as \u{hex}).
std::string quoted_escaped(std::string_view text);

// `text` between single quotes, unescaped: how write errors name ids, kinds and collections.
std::string single_quoted(std::string_view text);

template <typename T>
using EngineResult = base::Result<T, EngineError>;
using EngineStatus = base::Result<void, EngineError>;

// The SQLite error an engine error carries: its own (kind Sqlite) or the one met while a connection
// was being set up (kind Schema); null for every other failure.
const base::SqliteError* database_error_of(const EngineError& error);

// Whether SQLite found the file's content unreadable as a database (SQLITE_CORRUPT, SQLITE_NOTADB):
// the file is damaged, as opposed to out of reach.
bool is_damaged_file_error(const EngineError& error);

// When a file could not be opened because no descriptor was left, the reason: EMFILE (the
// process is at its limit of open files) or ENFILE (the system is at its own); else 0. Io errors
// carry the errno, SQLite's errors the system's errno behind SQLITE_CANTOPEN (also one met while
// a connection was being set up, which arrives as a Schema error).
int descriptor_shortage(const EngineError& error);

// What to do about a `shortage` (descriptor_shortage), met opening `path`: Io "no file descriptor
// left to open {path} ({reason}): {needs}; raise the limit of open files (ulimit -n,
// RLIMIT_NOFILE)", or, when the whole system is out of them (ENFILE), "...; raise the system's
// limit of open files (fs.file-max)". `needs` says what takes the descriptors.
EngineError short_of_descriptors(int shortage, std::string_view path, std::string_view needs);

// A failure of SQLite to reach the database's files (an SQLITE_IOERR or SQLITE_CANTOPEN code, also
// one met while a connection was being set up, which arrives as a Schema error) is a file error:
// Io, with the text "database <database_path>: " and SQLite's text (which carries the system's
// reason); one for want of a descriptor says what to do (short_of_descriptors: "an administration
// call that opens a connection of its own holds 2 more while it runs"). Every other error is
// returned as it is.
EngineError file_failure_as_io(EngineError error, std::string_view database_path);

// The same for a result: its value, or its failure through file_failure_as_io.
template <typename T>
EngineResult<T> file_failures_as_io(EngineResult<T> result, std::string_view database_path) {
  if (result.ok()) return result;
  return base::err(file_failure_as_io(std::move(result).error(), database_path));
}

}  // namespace tarnel::engine
