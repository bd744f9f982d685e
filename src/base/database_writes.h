// Tells an engine before this process's SQLite writes to or truncates a database file it keeps a
// record of. SQLite writes the database file itself at every checkpoint: its own automatic one on
// any connection, the engine's restarts of the WAL, the fold of a lost file's WAL, and the last
// close. A record of the file as it stands between those writes (see engine/runtime/wal_owner.h)
// is true only when every one of them is seen, so they are seen where SQLite makes them: its unix
// VFS's pwrite and ftruncate (installed by install_unix_vfs_hooks) route here.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/file_identity.h"

namespace tarnel::base {

// One write of a database file: `count` bytes at `offset`, or a truncation to `offset` bytes.
struct DatabaseWrite {
  off_t offset = 0;
  size_t count = 0;
  bool truncate = false;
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

// SQLite's opens and closes: a descriptor opened for a -wal, -journal or -shm (SQLite names them
// so) is never a database file, and its writes, the most frequent by far, cost no look at the
// file.
void note_sqlite_open(int fd, const char* path);
void note_sqlite_close(int fd);

// SQLite's pwrite and ftruncate, announced to the watch of the file `fd` leads to, if any.
ssize_t announced_pwrite(int fd, const void* buf, size_t count, off_t offset);
int announced_ftruncate(int fd, off_t length);

}  // namespace tarnel::base
