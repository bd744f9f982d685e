/*
 * Builds, classifies and renders the engine's errors. Each constructor or factory stores a kind
 * with one payload (a SQLite error, a schema error, an IoError or a text) or with up to two
 * counts, and message and detail render that pair. database_error_of finds the SQLite error inside
 * either a Sqlite error or a Schema error of kind Sqlite. is_damaged_file_error,
 * descriptor_shortage and file_failure_as_io build on it to tell damaged files, want of
 * descriptors and unreachable files apart. The quoting helpers format names inside messages.
 */
#include "engine/runtime/error.h"

#include <cerrno>
#include <cstring>

#include "json/json_error.h"

namespace tarnel::engine {

// For example, the context "failed to open lock file /d/a.db.lock" with EACCES gives that context,
// ": " and the C library's description of EACCES.
IoError io_error_from_errno(int errno_value, std::string_view context) {
  IoError e;
  e.errno_value = errno_value;
  e.text = std::string(context);
  e.text += ": ";
  e.text += std::strerror(errno_value);
  return e;
}

// A Schema error of any other kind falls through to sqlite_error(), which is null for a Schema
// payload, so the result is null.
const base::SqliteError* database_error_of(const EngineError& error) {
  if (const schema::SchemaError* schema = error.schema_error();
      schema != nullptr && schema->kind() == schema::SchemaError::Kind::Sqlite) {
    return &schema->sqlite();
  }
  return error.sqlite_error();
}

// Only primary codes are compared, and any error without a SQLite error is not damaged.
bool is_damaged_file_error(const EngineError& error) {
  const base::SqliteError* sqlite = database_error_of(error);
  return sqlite != nullptr &&
         (sqlite->primary_code() == SQLITE_CORRUPT || sqlite->primary_code() == SQLITE_NOTADB);
}

// At most one of the two branches can match, because the payload holds either an IoError or a
// SQLite error. Any other errno, such as EACCES, gives 0.
int descriptor_shortage(const EngineError& error) {
  int errno_value = 0;
  if (const IoError* io = error.io_error()) errno_value = io->errno_value;
  if (const base::SqliteError* sqlite = database_error_of(error))
    errno_value = sqlite->system_errno;
  return errno_value == EMFILE || errno_value == ENFILE ? errno_value : 0;
}

EngineError short_of_descriptors(int shortage, std::string_view path, std::string_view needs) {
  std::string text = "no file descriptor left to open ";
  text += path;
  text += " (";
  text += std::strerror(shortage);
  text += "): ";
  text += needs;
  text += shortage == ENFILE ? "; raise the system's limit of open files (fs.file-max)"
                             : "; raise the limit of open files (ulimit -n, RLIMIT_NOFILE)";
  return EngineError::io(IoError{shortage, std::move(text)});
}

// The shortage is checked first, so that a SQLITE_CANTOPEN caused by EMFILE gets the advice and
// not the generic "database ..." text.
EngineError file_failure_as_io(EngineError error, std::string_view database_path) {
  if (const int shortage = descriptor_shortage(error)) {
    return short_of_descriptors(
        shortage, database_path,
        "an administration call that opens a connection of its own holds 2 more while it runs");
  }
  const base::SqliteError* sqlite = database_error_of(error);
  if (sqlite == nullptr) return error;
  const int primary = sqlite->primary_code();
  // Other codes, such as a busy or constraint error, are returned unchanged and keep their Sqlite
  // or Schema kind.
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return error;
  std::string text = "database ";
  text += database_path;
  text += ": ";
  text += sqlite_error_text(*sqlite);
  // The errno is 0 because the system's reason is present only inside SQLite's text.
  return EngineError::io(IoError{0, std::move(text)});
}

std::string_view engine_error_kind_name(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::Sqlite:
      return "Sqlite";
    case EngineErrorKind::Schema:
      return "Schema";
    case EngineErrorKind::Io:
      return "Io";
    case EngineErrorKind::WriterRejected:
      return "WriterRejected";
    case EngineErrorKind::WriterTimedOut:
      return "WriterTimedOut";
    case EngineErrorKind::InvalidWrite:
      return "InvalidWrite";
    case EngineErrorKind::Bridge:
      return "Bridge";
    case EngineErrorKind::CapabilityMissing:
      return "CapabilityMissing";
    case EngineErrorKind::DatabaseLocked:
      return "DatabaseLocked";
    case EngineErrorKind::InvalidConfig:
      return "InvalidConfig";
    case EngineErrorKind::EmbedderNotConfigured:
      return "EmbedderNotConfigured";
    case EngineErrorKind::EmbeddingChangeRequiresAck:
      return "EmbeddingChangeRequiresAck";
    case EngineErrorKind::KindNotVectorIndexed:
      return "KindNotVectorIndexed";
    case EngineErrorKind::DimensionMismatch:
      return "DimensionMismatch";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a number above
  // 13.
  return "Unknown";
}

EngineError::EngineError(base::SqliteError e) : kind_(Kind::Sqlite), payload_(std::move(e)) {}
EngineError::EngineError(schema::SchemaError e) : kind_(Kind::Schema), payload_(std::move(e)) {}
EngineError::EngineError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}

EngineError EngineError::writer_rejected(std::string t) {
  return {Kind::WriterRejected, std::move(t)};
}
EngineError EngineError::writer_timed_out(std::string t) {
  return {Kind::WriterTimedOut, std::move(t)};
}
// The third argument sets count_a_ to 1, and not_stored() reads it; writer_timed_out leaves it at
// 0.
EngineError EngineError::writer_timed_out_not_stored(std::string t) {
  return {Kind::WriterTimedOut, std::move(t), 1};
}
EngineError EngineError::invalid_write(std::string t) {
  return {Kind::InvalidWrite, std::move(t)};
}
EngineError EngineError::bridge(std::string t) {
  return {Kind::Bridge, std::move(t)};
}
EngineError EngineError::capability_missing(std::string t) {
  return {Kind::CapabilityMissing, std::move(t)};
}
EngineError EngineError::database_locked(std::string t) {
  return {Kind::DatabaseLocked, std::move(t)};
}
EngineError EngineError::invalid_config(std::string t) {
  return {Kind::InvalidConfig, std::move(t)};
}

EngineError EngineError::embedder_not_configured() {
  // The counts constructor leaves the payload as monostate, so text() and every other payload
  // accessor return null.
  return {Kind::EmbedderNotConfigured, 0, 0};
}

EngineError EngineError::embedding_change_requires_ack(uint64_t enabled_kinds) {
  return {Kind::EmbeddingChangeRequiresAck, enabled_kinds, 0};
}

// The kind is stored as the text payload, so text() returns the bare kind name.
EngineError EngineError::kind_not_vector_indexed(std::string kind) {
  return {Kind::KindNotVectorIndexed, std::move(kind)};
}

EngineError EngineError::dimension_mismatch(uint64_t expected, uint64_t actual) {
  return {Kind::DimensionMismatch, expected, actual};
}

// Each case dereferences its own kind's accessor, which relies on every constructor having stored
// the matching payload. The last four kinds have no separate sentence, so they return the full
// message.
std::string EngineError::detail() const {
  switch (kind_) {
    case Kind::Sqlite:
      return sqlite_error_text(*sqlite_error());
    case Kind::Schema:
      return schema_error()->message();
    case Kind::Io:
      return io_error()->text;
    case Kind::WriterRejected:
    case Kind::WriterTimedOut:
    case Kind::InvalidWrite:
    case Kind::Bridge:
    case Kind::CapabilityMissing:
    case Kind::DatabaseLocked:
    case Kind::InvalidConfig:
      return *text();
    case Kind::EmbedderNotConfigured:
    case Kind::EmbeddingChangeRequiresAck:
    case Kind::KindNotVectorIndexed:
    case Kind::DimensionMismatch:
      return message();
  }
  return message();
}

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "sqlite error: " + detail();
    case Kind::Schema:
      return "schema error: " + detail();
    case Kind::Io:
      return "io error: " + detail();
    case Kind::WriterRejected:
      return "writer actor rejected request: " + *text();
    case Kind::WriterTimedOut:
      // For example, a not-stored timeout with text "t" reads "write timed out (not stored): t".
      return (not_stored() ? "write timed out (not stored): "
                           : "write timed out (may still commit): ") +
             *text();
    case Kind::InvalidWrite:
      return "invalid write request: " + *text();
    case Kind::Bridge:
      return "bridge error: " + *text();
    case Kind::CapabilityMissing:
      return "capability missing: " + *text();
    case Kind::DatabaseLocked:
      return "database locked: " + *text();
    case Kind::InvalidConfig:
      return "invalid configuration: " + *text();
    case Kind::EmbedderNotConfigured:
      return "embedder not configured: call Engine::open with a non-None EmbedderChoice to "
             "regenerate vector embeddings";
    case Kind::EmbeddingChangeRequiresAck:
      // With enabled_kinds 3, the message reads "...would invalidate 3 enabled vector index kinds;
      // ...".
      return "changing the database-wide embedding identity would invalidate " +
             std::to_string(count_a_) +
             " enabled vector index kinds; re-invoke with acknowledge_rebuild_impact=true";
    case Kind::KindNotVectorIndexed: {
      // The quoted text is built once and used twice. For example, the kind doc gives "kind
      // \"doc\" is not vector-indexed; call configure_vec_kind(\"doc\", ...".
      std::string q = quoted_escaped(*text());
      return "kind " + q + " is not vector-indexed; call configure_vec_kind(" + q +
             ", VectorSource::Chunks) before running semantic_search/raw_vector_search";
    }
    case Kind::DimensionMismatch:
      // For example, expected 384 and actual 768 give "vector dimension mismatch: expected 384,
      // got 768".
      return "vector dimension mismatch: expected " + std::to_string(count_a_) + ", got " +
             std::to_string(count_b_);
  }
  return "unknown engine error";
}

std::string sqlite_error_text(const base::SqliteError& e) {
  if (!e.message.empty()) return e.message;
  // With no recorded message, the text comes from the code that SQLite describes.
  return sqlite3_errstr(e.code);
}

// The JSON layer's messages quote strings with the same escapes; one rule serves both.
std::string quoted_escaped(std::string_view text) {
  return json::quoted(text);
}

std::string single_quoted(std::string_view text) {
  std::string out;
  // Nothing is escaped, so "a'b" becomes "'a'b'". The reserve covers the text and its two quotes.
  out.reserve(text.size() + 2);
  out.append("'").append(text).append("'");
  return out;
}

}  // namespace tarnel::engine
