#include "engine/runtime/locked_file.h"

#include <atomic>
#include <cerrno>

#include "base/sqlite_descriptor.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

EngineError moved_error(const std::string& path) {
  return EngineError::io(IoError{
      ESTALE, path + " no longer names the database file this engine opened (it was moved, "
                     "replaced or removed); writes are refused until the engine is closed and "
                     "opened again"});
}

// Whether the descriptor SQLite opened for `db` is the locked file itself. Comparing the name
// with what SQLite opened, and then with the locked file, would let a swap undone in between
// pass; the descriptor cannot lead anywhere else.
bool opened_the_locked_file(base::Db& db, const LockedFile& file) {
  const std::optional<int> fd = base::sqlite_database_descriptor(db.raw());
  return fd && base::same_file(base::identity_of(*fd), file.identity);
}

// One read, which opens the connection's write-ahead log and maps its -shm file. Its failure is
// left to the caller's first statement, which meets it again (a file SQLite cannot read, say).
void read_once(base::Db& db) {
  (void)db.query_int("PRAGMA schema_version");
}

EngineStatus register_vec_when(bool with_vec) {
  if (!with_vec) return {};
  auto registered = register_vec_extension();
  if (!registered.ok()) return base::err(EngineError(std::move(registered).error()));
  return {};
}

std::atomic<OpenMomentHook> g_open_moment_hook{nullptr};

void at(OpenMoment moment) {
  if (OpenMomentHook hook = g_open_moment_hook.load(std::memory_order_acquire)) hook(moment);
}

}  // namespace

OpenMomentHook replace_open_moment_hook_for_testing(OpenMomentHook hook) {
  return g_open_moment_hook.exchange(hook, std::memory_order_acq_rel);
}

EngineStatus check_still_named(const LockedFile& file) {
  if (base::same_file(base::identity_of(file.path), file.identity)) return {};
  return base::err(moved_error(file.path));
}

EngineResult<base::Db> open_locked_connection(const LockedFile& file, bool with_vec,
                                              ConnectionAccess access) {
  TARNEL_TRY(check_still_named(file));
  TARNEL_TRY(register_vec_when(with_vec));
  at(OpenMoment::BeforeSqliteOpens);
  auto opened = access == ConnectionAccess::ReadOnly ? open_readonly_connection(file.path)
                                                     : open_existing_connection(file.path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  base::Db db = std::move(opened).value();
  at(OpenMoment::AfterSqliteOpened);
  if (!opened_the_locked_file(db, file)) return base::err(moved_error(file.path));
  read_once(db);
  // The log and the -shm were found by the name: it must still lead to the locked file.
  TARNEL_TRY(check_still_named(file));
  return db;
}

EngineResult<base::Db> open_engine_connection(const std::string& path,
                                              const std::optional<LockedFile>& file, bool with_vec,
                                              ConnectionAccess access) {
  if (file) return open_locked_connection(*file, with_vec, access);
  TARNEL_TRY(register_vec_when(with_vec));
  auto opened =
      access == ConnectionAccess::ReadOnly ? open_readonly_connection(path) : open_connection(path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  return std::move(opened).value();
}

}  // namespace tarnel::engine
