// Tells an engine before this process's SQLite writes to or truncates a database file it keeps a
// record of. SQLite writes the database file itself at every checkpoint: its own automatic one on
// any connection, the engine's restarts of the WAL, the fold of a lost file's WAL, and the last
// close. A record of the file as it stands between those writes (see engine/runtime/wal_owner.h)
// is true only when every one of them is seen, so they are seen where SQLite makes them: the
// methods of the database file's own open file (its writes, its truncations, and the size hint
// with which a checkpoint first extends the file).
//
// Which of SQLite's files is a database is known from SQLite itself, never from a name: it opens
// a database file with SQLITE_OPEN_MAIN_DB, and its -wal, -shm and journals otherwise. A database
// may well be called `trade-journal` or `notes-wal`. So SQLite's default VFS is one over its unix
// VFS (install_database_write_vfs) that wraps the files opened as databases and hands every other
// open to the unix VFS as it is.
#pragma once

#include <memory>

#include "base/file_identity.h"
#include "sqlite3.h"

namespace tarnel::base {

// One write of a database file: `count` bytes at `offset`, or a setting of its length to `offset`
// bytes (a truncation, or a size hint, which may extend the file). `from_log`: a checkpoint's
// copy of a page image from the WAL (a write between SQLite's SQLITE_FCNTL_CKPT_START and
// SQLITE_FCNTL_CKPT_DONE on the same file); any other write is made outside the log (a new
// file's first pages, the switch into WAL mode, a hot journal's rollback, a transaction in
// rollback-journal mode).
struct DatabaseWrite {
  off_t offset = 0;
  size_t count = 0;
  bool truncate = false;
  bool from_log = false;
};

class DatabaseWriteWatch {
 public:
  virtual ~DatabaseWriteWatch() = default;
  // On the writing thread, inside SQLite, before the write; every before_write is followed by one
  // after_write of the same write once it has returned (whether it succeeded or not). Never
  // waits for anything but the watch's own lock.
  virtual void before_write(const DatabaseWrite& write) = 0;
  virtual void after_write(const DatabaseWrite& write) = 0;
};

// From now on, writes through SQLite to the file `file` are announced to `watch` (until
// unwatch_database_writes). A watch made before a fork is not the child's: a child's writes
// are never announced to it.
void watch_database_writes(const FileIdentity& file, std::shared_ptr<DatabaseWriteWatch> watch);
void unwatch_database_writes(const DatabaseWriteWatch* watch);
// The watch of `file` in this process, if any.
std::shared_ptr<DatabaseWriteWatch> database_write_watch(const FileIdentity& file);

// Registers, as SQLite's default VFS, one over its unix VFS: a file SQLite opens as a database
// (SQLITE_OPEN_MAIN_DB, the main file of a connection or an attached one) is the unix VFS's file
// wrapped so that its writes, truncations and size hints are announced to the file's watch; every
// other file (the -wal, -shm, journals, temporary files) is the unix VFS's own, at no cost (but
// for the file events a test watches, base/engine_files.h). Every other call of the VFS is the
// unix VFS's. Must run after install_unix_vfs_hooks (whose hooks go on
// serving both) and before SQLite opens any file; ensure_sqlite_configured runs it. False when
// SQLite has no unix VFS or refused the registration.
bool install_database_write_vfs();

// Asked on the calling thread before a connection of this process takes SQLite's WAL write lock
// on a database file (to write, or for a checkpoint that keeps writers out): false answers the
// lock as busy, so that SQLite calls the connection's busy handler instead of taking it. Must
// never wait. One for the process (null: every lock is taken as asked), set before it matters.
using WalWriteLockGate = bool (*)();
void set_wal_write_lock_gate(WalWriteLockGate gate);

// The unix VFS's own file under `file`: the one it wraps when `file` is a database file opened
// through the VFS above, else `file` itself.
sqlite3_file* unix_file_of(sqlite3_file* file);

}  // namespace tarnel::base
