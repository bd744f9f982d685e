#include "engine/runtime/locked_file.h"

#include <cerrno>

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

EngineError moved_error(const std::string& path) {
  return EngineError::io(IoError{
      ESTALE, path + " no longer names the database file this engine opened (it was moved, "
                     "replaced or removed); writes are refused until the engine is closed and "
                     "opened again"});
}

// Whether the file that `db` opened is no longer the one its name leads to (SQLite compares
// the inode it opened with the name's).
bool opened_file_moved(base::Db& db) {
  int moved = 0;
  return sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
         moved != 0;
}

}  // namespace

EngineStatus check_still_named(const LockedFile& file) {
  if (base::same_file(base::identity_of(file.path), file.identity)) return {};
  return base::err(moved_error(file.path));
}

EngineResult<base::Db> open_locked_connection(const LockedFile& file, bool with_vec) {
  TARNEL_TRY(check_still_named(file));
  if (with_vec) {
    auto registered = register_vec_extension();
    if (!registered.ok()) return base::err(EngineError(std::move(registered).error()));
  }
  auto opened = open_existing_connection(file.path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  base::Db db = std::move(opened).value();
  if (opened_file_moved(db)) return base::err(moved_error(file.path));
  TARNEL_TRY(check_still_named(file));
  return db;
}

EngineResult<base::Db> open_engine_connection(const std::string& path,
                                              const std::optional<LockedFile>& file,
                                              bool with_vec) {
  if (file) return open_locked_connection(*file, with_vec);
  auto opened = with_vec ? open_connection_with_vec(path) : open_connection(path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  return std::move(opened).value();
}

}  // namespace tarnel::engine
