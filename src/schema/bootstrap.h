// SchemaManager: brings the database behind a read-write connection to the engine's schema
// version before anybody uses that connection, and prepares the pool's read-only connections.
//
// It holds no state (the state is the migration record in the file), so one instance is shared
// by every owner of a connection. A bootstrap assumes that no other connection applies
// migrations at the same time: whether a migration is recorded is checked outside its
// transaction. The engine's open order (the first bootstrap completes before any other
// read-write connection opens) and the lock file provide this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "schema/schema_error.h"

namespace tarnel::schema {

// The engine's schema version: the number of migrations.
inline constexpr uint32_t kSchemaVersion = 26;

struct BootstrapReport {
  std::string sqlite_version;              // "SELECT sqlite_version()"
  std::vector<uint32_t> applied_versions;  // applied by this call, in order
  bool vector_profile_enabled = false;     // some vector_profiles row has enabled = 1
};

// The file's schema version: its highest recorded migration, 0 for a new file. A value that is
// not a version this engine can represent fails (SQLITE_RANGE) rather than being guessed; a file
// without the migration record fails with the database error.
base::SqlResult<uint32_t> database_version(base::Db& db);

class SchemaManager {
 public:
  // Sets the connection's pragmas (foreign keys on, WAL, synchronous NORMAL, busy timeout
  // 5000 ms, in-memory temp storage, memory map, journal size limit), creates the migration
  // record if missing, refuses a file whose recorded version is newer than kSchemaVersion
  // (VersionMismatch; nothing else changes), then applies every unrecorded migration in order,
  // each in its own deferred transaction together with its record row. A failing migration is
  // rolled back and returned; those committed before it stay, and a later call retries from it.
  // Checks every version, so a gap below the highest recorded version is filled too. Then
  // creates the indexes added after the migrations (repairs.h) when missing, also on an
  // up-to-date file.
  // REQUIRES: `db` is read-write and not inside a transaction.
  SchemaResult<BootstrapReport> bootstrap(base::Db& db) const;

  // Sets a read-write connection's pragmas as bootstrap does and refuses a file whose recorded
  // version is not kSchemaVersion (VersionMismatch), for a connection opened while an engine that
  // has bootstrapped the file holds it (its rebuild and administration connections). Neither the
  // migrations nor the open-time checks of the full-text rows run again: those cost a look at
  // every kind's table, and the open has done them.
  // REQUIRES: `db` is read-write and not inside a transaction.
  SchemaStatus initialize_writer_connection(base::Db& db) const;

  // The writer's connection: as initialize_writer_connection when the file is up to date (the
  // engine's open has bootstrapped it), else as bootstrap (a file no open has brought up to date).
  // REQUIRES: `db` is read-write and not inside a transaction.
  SchemaStatus start_writer_connection(base::Db& db) const;

  // Sets a pooled read-only connection's pragmas: foreign keys on, busy timeout 5000 ms,
  // in-memory temp storage, memory map. (WAL is a property of the file, set by bootstrap.)
  SchemaStatus initialize_reader_connection(base::Db& db) const;

  // kSchemaVersion; does not touch any database.
  uint32_t current_version() const { return kSchemaVersion; }

  // The table's column names in column order; an unknown table gives an empty list.
  base::SqlResult<std::vector<std::string>> column_names(base::Db& db,
                                                         std::string_view table) const;

  // See vector_profile.h.
  SchemaStatus ensure_vector_profile(base::Db& db, std::string_view profile,
                                     std::string_view table_name, size_t dimension) const;
  SchemaStatus ensure_vec_kind_profile(base::Db& db, std::string_view kind, size_t dimension) const;
};

using SharedSchemaManager = std::shared_ptr<const SchemaManager>;

}  // namespace tarnel::schema
