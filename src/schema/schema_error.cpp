/*
 * Builds SchemaError values of the MissingCapability and VersionMismatch kinds, whose constructor
 * is private, and turns any kind into text: message() for people and debug_string() for
 * diagnostics. as_sqlite_error() folds every kind into a base::SqliteError that carries
 * message()'s text, so a Sqlite error comes back with its own code and a prefixed message.
 */
#include "schema/schema_error.h"

namespace tarnel::schema {

SchemaError SchemaError::missing_capability(std::string what) {
  SchemaError e(Kind::MissingCapability);
  e.capability_ = std::move(what);
  return e;
}

SchemaError SchemaError::version_mismatch(uint32_t database_version, uint32_t engine_version) {
  SchemaError e(Kind::VersionMismatch);
  e.database_version_ = database_version;
  e.engine_version_ = engine_version;
  return e;
}

std::string SchemaError::message() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "sqlite error: " + sqlite_.message;
    case Kind::MissingCapability:
      return "missing sqlite capability: " + capability_;
    case Kind::VersionMismatch:
      return "database schema version " + std::to_string(database_version_) +
             " is newer than engine version " + std::to_string(engine_version_) +
             "; upgrade the engine";
  }
  // Reached only when kind_ holds a value outside the enum; each named kind returns inside the
  // switch.
  return {};
}

std::string SchemaError::debug_string() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "Sqlite(" + sqlite_.message + ")";
    case Kind::MissingCapability:
      return "MissingCapability(" + capability_ + ")";
    case Kind::VersionMismatch:
      return "VersionMismatch { database_version: " + std::to_string(database_version_) +
             ", engine_version: " + std::to_string(engine_version_) + " }";
  }
  return {};
}

base::SqliteError SchemaError::as_sqlite_error() const {
  base::SqliteError e;
  // Other kinds keep the code of a default-constructed base::SqliteError.
  if (kind() == Kind::Sqlite) e.code = sqlite().code;
  e.message = message();
  return e;
}

}  // namespace tarnel::schema
