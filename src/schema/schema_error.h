// The schema layer's one error type: a failed SQLite call, a SQLite build lacking something the
// schema needs, or a database file written by a newer engine than this one.
#pragma once

#include <cstdint>
#include <string>

#include "base/db.h"

namespace tarnel::schema {

class SchemaError {
 public:
  enum class Kind { Sqlite, MissingCapability, VersionMismatch };

  // Implicit so that TARNEL_TRY can pass SQLite failures straight through.
  SchemaError(base::SqliteError e) : kind_(Kind::Sqlite), sqlite_(std::move(e)) {}

  // `what` names the capability, e.g. "fts5".
  static SchemaError missing_capability(std::string what);
  static SchemaError version_mismatch(uint32_t database_version, uint32_t engine_version);

  Kind kind() const { return kind_; }
  // Meaningful only for Kind::Sqlite.
  const base::SqliteError& sqlite() const { return sqlite_; }
  // Meaningful only for Kind::MissingCapability.
  const std::string& capability() const { return capability_; }
  // Meaningful only for Kind::VersionMismatch.
  uint32_t database_version() const { return database_version_; }
  uint32_t engine_version() const { return engine_version_; }

  // The human-readable text, e.g. "sqlite error: no such table: x".
  std::string message() const;
  // The error as a database error, for callers whose failures are database errors: the SQLite
  // code for the Sqlite kind (SQLITE_ERROR otherwise) with this error's message.
  base::SqliteError as_sqlite_error() const;
  // The kind's name with its payload, for diagnostics, e.g.
  // "VersionMismatch { database_version: 26, engine_version: 25 }".
  std::string debug_string() const;

 private:
  explicit SchemaError(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::Sqlite;
  base::SqliteError sqlite_;
  std::string capability_;
  uint32_t database_version_ = 0;
  uint32_t engine_version_ = 0;
};

template <typename T>
using SchemaResult = base::Result<T, SchemaError>;
using SchemaStatus = base::Result<void, SchemaError>;

}  // namespace tarnel::schema
