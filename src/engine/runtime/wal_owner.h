// Which database file the engine's write-ahead log belongs to. SQLite applies whatever -wal lies
// beside a name to whatever file holds that name when it opens it (a backup restored over the
// file, a copy renamed into place), and deletes the -wal of a database with no pages (a new empty
// file made where the old one was renamed away). A process stopped or killed leaves its -wal
// beside the name, so an open decides first whether a -wal it finds is the file's own.
//
// The record lives in the lock file, after the holder's process id (which stays its first line,
// where a refused opener reads it): the device and inode of the database file, and its size and
// modification time as the engine last left it, or the mark that the engine may be writing it.
// SQLite writes the database file only at checkpoints (its automatic ones, the engine's restarts
// of the WAL, the fold of a lost file's log, the last close); each of those writes is announced
// before it happens (base/database_writes.h), which marks the record, durably, as "writing"; the
// writer thread settles it again (the file's size and time, after the file is synced) between two
// messages. So a settled record always tells the file as the engine left it, and a file that
// differs from it was written by someone else. A record marked "writing" (a process killed in a
// checkpoint), a torn or missing record (a lock file written before the record existed) tell
// nothing: such a file opens as SQLite would open it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/database_writes.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"

namespace tarnel::engine {

struct WalOwner {
  base::FileIdentity file;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool settled = false;  // false: the engine may have been writing the file
  friend bool operator==(const WalOwner&, const WalOwner&) = default;
};

// The record's line (with its check sum and newline).
std::string wal_owner_line(const WalOwner& owner);
// The record in a lock file's content: its second line, when whole and its check sum holds.
std::optional<WalOwner> parse_wal_owner(std::string_view lock_content);

// The check an open makes before it creates or opens anything. `given` is the path as the caller
// gave it, `resolved` the path every connection opens, `lock_content` what the lock file held
// when its lock was taken. Refuses, with Io naming the log, what it was written for as far as the
// record tells, and what to do, when a -wal that holds frames lies
// - beside `resolved` while no file is there, or while the record is settled and the file there
//   is another file, or this one with another size or modification time;
// - beside `given`, a symbolic link, where no open by the file's own name would ever see it.
// Changes nothing.
EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content);

// Keeps the record in the lock file open as `lock_fd` for the database file open as `db_fd`;
// both descriptors are the caller's and must outlive it (stop() first).
class WalOwnerRecord final : public base::DatabaseWriteWatch {
 public:
  // Writes the record (settled, the file as it is now, synced) after `holder` (the first line)
  // and starts watching the file's writes. Null when the file cannot be looked at.
  static std::shared_ptr<WalOwnerRecord> start(int lock_fd, int db_fd, std::string holder);
  WalOwnerRecord(int lock_fd, int db_fd, std::string holder, base::FileIdentity file);

  // When the file was written since the record was last settled and no write is under way:
  // syncs it and records its size and time as settled. While the file is written again within
  // kSettleEvery of each settle (a passive checkpoint at every commit while readers hold the log
  // back), at most once per kSettleEvery, unless `now`: a settle and the mark after it each sync a
  // file. A settled record whose file changed without a write announced here (another SQLite
  // library checkpointing into it) is settled again on the file as it is.
  void settle(bool now = false) TARNEL_EXCLUDES(mu_);
  static constexpr std::chrono::milliseconds kSettleEvery{1000};
  // Stops watching (settling first); the descriptors are left alone from then on.
  void stop() TARNEL_EXCLUDES(mu_);

  void before_write(const base::DatabaseWrite& write) override TARNEL_EXCLUDES(mu_);
  void after_write(const base::DatabaseWrite& write) override TARNEL_EXCLUDES(mu_);

 private:
  bool write_record(bool settled, bool sync) TARNEL_REQUIRES(mu_);
  base::Mutex mu_;
  int lock_fd_ TARNEL_GUARDED_BY(mu_);
  const int db_fd_;
  const std::string holder_;
  const base::FileIdentity file_;
  bool settled_ TARNEL_GUARDED_BY(mu_) = false;
  int writing_ TARNEL_GUARDED_BY(mu_) = 0;  // writes under way
  int64_t recorded_size_ TARNEL_GUARDED_BY(mu_) = -1;
  int64_t recorded_mtime_ns_ TARNEL_GUARDED_BY(mu_) = -1;
  // The last settle by settle() (the one at start does not count), and whether the file was
  // written again soon after it.
  std::chrono::steady_clock::time_point last_settle_ TARNEL_GUARDED_BY(mu_){};
  bool busy_ TARNEL_GUARDED_BY(mu_) = false;
};

// Settles the record of the engine's locked file, if it keeps one (the writer, between messages).
void settle_wal_owner(const std::optional<LockedFile>& file);

// For tests: called after each write of a watched database file, before the record can be
// settled again. Returns the hook it replaces.
using DatabaseWrittenHook = void (*)();
DatabaseWrittenHook replace_database_written_hook_for_testing(DatabaseWrittenHook hook);

}  // namespace tarnel::engine
