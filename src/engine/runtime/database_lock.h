// The lock file that keeps a second engine off a database that an engine already works on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error.h"

namespace tarnel::engine {

// An exclusive flock on "<database path>.lock", held through one open descriptor for the lock's
// whole life. flock locks belong to the open file, not to the process, so a second acquire on
// the same path fails also within one process (record locks would let it pass). The file holds
// the holder's process id in decimal, without a newline, and is left in place at release.
class DatabaseLock {
 public:
  // Takes the lock without waiting. Fails with
  //   Io "failed to open lock file {lock path}: {reason}" (missing directory, no permission);
  //   DatabaseLocked "database already in use{holder}: {database path}", where holder is
  //     " (held by pid N)" when the file names a process, else empty;
  //   Io "failed to lock {lock path}: {reason}" on any other locking failure.
  // Failures to record the process id are ignored: the lock counts as taken.
  static EngineResult<DatabaseLock> acquire(const std::string& database_path);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Closing the descriptor releases the lock.
  ~DatabaseLock();

  const std::string& lock_path() const { return lock_path_; }

 private:
  DatabaseLock(int fd, std::string lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  void release();
  int fd_ = -1;
  std::string lock_path_;
};

// The database path with ".lock" appended (not replacing an extension).
std::string lock_file_path(std::string_view database_path);

// The process id a lock file's content names: surrounding white space removed, then an
// optional "+" and decimal digits up to 4294967295. Anything else (including text that is not
// UTF-8) names none.
std::optional<uint32_t> parse_lock_holder(std::string_view content);

}  // namespace tarnel::engine
