#include "schema/bootstrap.h"

#include <limits>

#include "base/log.h"
#include "schema/fts_keys.h"
#include "schema/migrations.h"
#include "schema/repairs.h"
#include "schema/vector_profile.h"

namespace tarnel::schema {

namespace {

constexpr std::string_view kTarget = "tarneldb_schema::bootstrap";

// The pragmas that read nothing of the file come first: a connection whose set-up stops on a
// damaged schema is still used to examine the file, and must wait for locks as the others do.
constexpr std::string_view kWriterSettings =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 3000000000;"
    "PRAGMA journal_size_limit = 536870912;";

// Puts the file in WAL mode. A new file (no page yet) is switched with no rollback journal and
// unmapped: the switch's one write is then a single write of page 1 of an empty database, whole
// or absent after a kill (mapped, SQLite first makes the file a page of zeros long, which no open
// takes for a database). A journal left by a kill would be rolled back into whatever file is put
// at the name before the next open (a backup restored over a folder killed in its first open),
// cutting it to nothing: a journal tells nothing of the file it was written for
// (docs/file-custody.md, "No rollback journal of the engine's").
base::SqlStatus set_writer_pragmas(base::Db& db) {
  TARNEL_TRY(db.exec(kWriterSettings));
  TARNEL_ASSIGN_OR_RETURN(pages, db.query_int("PRAGMA page_count"));
  if (pages.value_or(0) == 0) {
    TARNEL_TRY(
        db.exec("PRAGMA mmap_size = 0; PRAGMA journal_mode = OFF; PRAGMA journal_mode = WAL;"
                "PRAGMA mmap_size = 3000000000;"));
  }
  return db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

constexpr std::string_view kReaderPragmas =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 3000000000;";

constexpr std::string_view kRecordTable =
    "CREATE TABLE IF NOT EXISTS tarnel_schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "applied_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)))";

}  // namespace

base::SqlResult<uint32_t> database_version(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      v, db.query_int("SELECT COALESCE(MAX(version), 0) FROM tarnel_schema_migrations"));
  int64_t n = v.value_or(0);
  if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return base::err(
        base::SqliteError{SQLITE_RANGE, "schema version " + std::to_string(n) + " out of range"});
  }
  return static_cast<uint32_t>(n);
}

namespace {

base::SqlResult<bool> is_recorded(base::Db& db, uint32_t version) {
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT 1 FROM tarnel_schema_migrations WHERE version = ?1"));
  TARNEL_TRY(st.bind_int(1, version));
  return st.step();
}

// Applies one migration and its record row in one deferred transaction. On failure the
// transaction is rolled back (when still open), so neither the changes nor the record stay.
base::SqlStatus apply_and_record(base::Db& db, const Migration& m) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db, /*immediate=*/false));
  TARNEL_TRY(apply_migration(db, m));
  TARNEL_ASSIGN_OR_RETURN(
      st,
      db.prepare("INSERT INTO tarnel_schema_migrations (version, description) VALUES (?1, ?2)"));
  TARNEL_TRY(st.bind(m.version, m.description));
  TARNEL_TRY(st.run());
  return tx.commit();
}

}  // namespace

SchemaResult<BootstrapReport> SchemaManager::bootstrap(base::Db& db) const {
  TARNEL_TRY(set_writer_pragmas(db));
  TARNEL_TRY(db.exec(kRecordTable));
  TARNEL_ASSIGN_OR_RETURN(current, database_version(db));
  log::info(kTarget, "schema bootstrap: version check",
            {{"current_version", current}, {"engine_version", kSchemaVersion}});
  if (current > kSchemaVersion) {
    log::error(kTarget, "schema version mismatch: database is newer than engine",
               {{"database_version", current}, {"engine_version", kSchemaVersion}});
    return base::err(SchemaError::version_mismatch(current, kSchemaVersion));
  }

  BootstrapReport report;
  for (const Migration& m : migrations()) {
    TARNEL_ASSIGN_OR_RETURN(recorded, is_recorded(db, m.version));
    if (recorded) continue;
    TARNEL_TRY(apply_and_record(db, m));
    log::info(kTarget, "schema migration applied",
              {{"version", m.version}, {"description", m.description}});
    report.applied_versions.push_back(m.version);
  }
  TARNEL_TRY(ensure_operational_lookup_indexes(db));
  TARNEL_TRY(ensure_logical_id_indexes(db));
  TARNEL_TRY(ensure_rebuild_staging_node_index(db));
  TARNEL_TRY(ensure_fts_row_keys(db));

  TARNEL_ASSIGN_OR_RETURN(vst, db.prepare("SELECT sqlite_version()"));
  TARNEL_TRY(vst.step());
  report.sqlite_version = vst.column_text(0);
  TARNEL_ASSIGN_OR_RETURN(enabled,
                          db.query_int("SELECT count(*) FROM vector_profiles WHERE enabled = 1"));
  report.vector_profile_enabled = enabled.value_or(0) > 0;
  return report;
}

namespace {

// The version, read by the connection's first statement, which reads the whole schema: kinds may
// be registered meanwhile.
base::SqlResult<uint32_t> version_in_snapshot(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin_read(db));
  TARNEL_ASSIGN_OR_RETURN(current, database_version(db));
  TARNEL_TRY(tx.commit());
  return current;
}

}  // namespace

SchemaStatus SchemaManager::initialize_writer_connection(base::Db& db) const {
  TARNEL_TRY(set_writer_pragmas(db));
  TARNEL_ASSIGN_OR_RETURN(current, version_in_snapshot(db));
  if (current != kSchemaVersion)
    return base::err(SchemaError::version_mismatch(current, kSchemaVersion));
  return {};
}

SchemaStatus SchemaManager::start_writer_connection(base::Db& db) const {
  // A new file has no migration record yet; bootstrap makes it (and meets any other failure
  // again, and reports it).
  if (initialize_writer_connection(db).ok()) return {};
  auto report = bootstrap(db);
  if (!report.ok()) return base::err(std::move(report).error());
  return {};
}

SchemaStatus SchemaManager::initialize_reader_connection(base::Db& db) const {
  TARNEL_TRY(db.exec(kReaderPragmas));
  return {};
}

base::SqlResult<std::vector<std::string>> SchemaManager::column_names(
    base::Db& db, std::string_view table) const {
  return schema::column_names(db, table);
}

SchemaStatus SchemaManager::ensure_vector_profile(base::Db& db, std::string_view profile,
                                                  std::string_view table_name,
                                                  size_t dimension) const {
  return schema::ensure_vector_profile(db, profile, table_name, dimension);
}

SchemaStatus SchemaManager::ensure_vec_kind_profile(base::Db& db, std::string_view kind,
                                                    size_t dimension) const {
  return schema::ensure_vec_kind_profile(db, kind, dimension);
}

}  // namespace tarnel::schema
