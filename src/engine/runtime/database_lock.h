// The locks that keep a second engine off a database file that an engine already works on, by
// whatever name the second one is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/wal_guard.h"

namespace tarnel::engine {

class WalOwnerRecord;

// Where the owner's lock sits in the database file: the byte just past SQLite's shared range
// (SQLite's unix locking uses the pending byte 0x40000000, the reserved byte 0x40000001 and the
// 510 bytes from 0x40000002), so no SQLite lock ever meets it. A lock may lie beyond the end of
// the file, so a database shorter than this offset needs nothing special.
inline constexpr off_t kOwnerByte = kSharedRangeStart + kSharedRangeLength;

// Two locks, both held for the engine's whole life:
// - an exclusive flock on "<resolved path>.lock", a file beside the database whose first line is
//   the holder's process id in decimal, and whose next line records which file the -wal belongs
//   to (wal_owner.h); it stays in place at release. flock
//   locks belong to the open file, not to the process, so a second acquire also fails within one
//   process (record locks would let it pass);
// - an exclusive open-file-description lock on kOwnerByte of the database file itself. It goes
//   with the file, not with a name: a hard link, whose resolved name differs and so has a lock
//   file of its own, is refused here, before SQLite has opened anything (SQLite would otherwise
//   keep a second -wal and -shm under the other name and corrupt the database).
// The resolved path is the given one with every symbolic link, "." and ".." taken out and made
// absolute; the engine opens every connection on it, so SQLite's -wal and -shm are always the
// ones beside the real file, and a later change of working directory changes nothing.
class DatabaseLock {
 public:
  // Takes both locks without waiting, creating the database file (empty, which SQLite reads as a
  // new database) when it does not exist yet: two openers racing on a new file then lock the
  // same file. Fails with
  //   Io "failed to open lock file {lock path}: {reason}" (missing directory, no permission);
  //   Io "failed to open lock file {lock path}: it holds something other than a process id;
  //     with no process using {database path as given}, remove {lock path} and open again";
  //   DatabaseLocked "database already in use{holder}: {database path as given}", where holder
  //     is " (held by pid N)" when the lock file is held by another opener and names a process
  //     (" (held by pid N, by this process: an engine opened here has not been closed)" when N
  //     is the caller's own), else empty (an opener by a hard link meets the holder only in the
  //     database file, and cannot learn its process id);
  //   Io "failed to lock {lock path or resolved database path}: {reason}" on any other locking
  //     failure;
  //   Io "failed to open database file {resolved path}: {reason}" when no descriptor is left for
  //     it (EMFILE, ENFILE), or for the file the decision below reads;
  //   Io "failed to read the write-ahead log {log}: {reason}" when a -wal beside the file (or
  //     beside the symbolic link given) is there but cannot be read, and so cannot be judged;
  //   Io "refusing to open {database}: {log} is a write-ahead log left ..." when a -wal left
  //     beside the file (or beside the symbolic link given) was written for another file, or for
  //     this one before something else was written into it (refuse_a_log_of_another_file).
  // A refused or failed acquire changes no file and removes each file it created, unless the
  // opener that refused it already holds that file (it raced this one to a new database).
  // When the database file cannot be opened at all (a directory), only the lock file is locked:
  // SQLite cannot open that file either, and reports it when the engine tries.
  // Failures to record the process id are ignored: the lock counts as taken.
  static EngineResult<DatabaseLock> acquire(const std::string& database_path);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Closing the descriptors releases the locks; the files stay.
  ~DatabaseLock();

  const std::string& lock_path() const { return lock_path_; }
  // The database file's resolved path: the name every connection of the engine opens.
  const std::string& database_path() const { return database_path_; }
  // The locked database file under that name, the one instance whose copies share its custody;
  // nullopt when the file could not be opened at all.
  const std::optional<LockedFile>& locked_file() const { return locked_file_; }

  // For an open that failed, once every connection it made is closed: removes the files that did
  // not exist when the lock was taken, while the lock still keeps other engines out. The lock
  // file and a database file created by acquire go; a -wal or -shm that SQLite left beside an
  // older database goes only when the -wal holds no frames and no SQLite connection anywhere
  // still uses the database (a -wal with frames may hold committed pages that the database file
  // needs). The lock itself stays held until it is destroyed.
  void remove_created_files();

 private:
  DatabaseLock(int lock_fd, int db_fd, std::string lock_path, std::string database_path,
               unsigned created, std::shared_ptr<WalOwnerRecord> wal_owner);
  void release();
  int lock_fd_ = -1;
  int db_fd_ = -1;  // -1 when the database file could not be opened
  std::string lock_path_;
  std::string database_path_;
  unsigned created_ = 0;  // which files did not exist at acquire (bits in the source)
  std::shared_ptr<WalOwnerRecord> wal_owner_;  // the record of which file the -wal belongs to
  std::optional<LockedFile> locked_file_;
};

// The database path with ".lock" appended (not replacing an extension).
std::string lock_file_path(std::string_view database_path);

// The process id a lock file's content names: surrounding white space removed, then an
// optional "+" and decimal digits up to 4294967295. Anything else (including text that is not
// UTF-8) names none.
std::optional<uint32_t> parse_lock_holder(std::string_view content);

}  // namespace tarnel::engine
