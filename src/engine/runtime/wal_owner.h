// Which database file the engine's write-ahead log belongs to: the record in the lock file that
// tells that file by its content while an engine holds it, and the mark a clean close leaves.
// SQLite applies whatever -wal lies beside a name to whatever file holds that name when it opens
// it, so an open decides first whether a -wal it finds is the file's own (wal_decision.h) from
// what this record tells. The rules (the record's line, the invariant it keeps, when it is settled,
// kept, marked or cut) are stated once, in docs/file-custody.md, "Which file a leftover log
// belongs to".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/database_writes.h"
#include "base/db.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/wal_bytes.h"

namespace tarnel::engine {

// `length` bytes of a file from `offset`, and their hash.
struct FileRange {
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t hash = 0;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

struct WalOwner {
  base::FileIdentity file;  // names the file in a message; never decides
  int64_t size = 0;
  std::vector<FileRange> ranges;
  // The mark a clean close leaves: the file as that close left it, with no log holding frames
  // beside it. A log found beside that very file later was written for another one.
  bool closed = false;
  friend bool operator==(const WalOwner&, const WalOwner&) = default;
};

// The record's version, its second field: a record of any other version tells nothing. The mark
// of a clean close has a version of its own, which a release that knows only the record takes
// for one of another version.
inline constexpr std::string_view kWalOwnerVersion = "v2";
inline constexpr std::string_view kClosedMarkVersion = "v2-closed";
// The written ranges a settled record keeps besides the first and last pages.
inline constexpr size_t kWrittenRangesKept = 6;

// The record's line (with its check sum and newline).
std::string wal_owner_line(const WalOwner& owner);
// The record in a lock file's content: its second line, when whole, of this version, and its
// check sum holds.
std::optional<WalOwner> parse_wal_owner(std::string_view lock_content);

// The record of the file open as `fd` as it is now, named `file`: its size and the hashes of its
// first page, its last page and of `written` (offsets and lengths; clipped to the file). Nullopt
// when the file cannot be read.
std::optional<WalOwner> wal_owner_of(int fd, const base::FileIdentity& file,
                                     const std::vector<FileRange>& written);
// Keeps the record in the lock file open as `lock_fd` for the database file open as `db_fd`;
// both descriptors are the caller's and must outlive it (stop() first).
class WalOwnerRecord final : public base::DatabaseWriteWatch {
 public:
  // Writes `holder` (the first line) and the record (the file at `database_path` as it is now)
  // over what the lock file held, in one write, and starts watching the file's writes; when that
  // write fails, leaves no record (cut_earlier_life). Null when the file cannot be looked at.
  static std::shared_ptr<WalOwnerRecord> start(int lock_fd, int db_fd, std::string holder,
                                               std::string database_path);
  WalOwnerRecord(int lock_fd, int db_fd, std::string holder, std::string database_path,
                 base::FileIdentity file);

  // When the file was written since the record was last settled and no write is under way:
  // syncs it and records it as it is. A record whose file changed without a write announced
  // here (another SQLite library checkpointing into it) is settled again on the file as it is.
  void settle() TARNEL_EXCLUDES(mu_);
  // How often an idle writer thread settles the record, after a checkpoint that ended without
  // the truncation that settles it at once (one cut short by readers on another connection).
  static constexpr std::chrono::milliseconds kSettleEvery{1000};
  // Stops watching and settles the record. When no log holding frames is left beside the file
  // (a log that cannot be read may hold some), writes the mark of a clean close in its place
  // (or, should that fail, cuts it away, leaving the holder's line alone); else keeps it, and logs
  // the warning "write-ahead log left beside the database file at close" with the reason. The
  // descriptors are left alone from then on.
  void stop() TARNEL_EXCLUDES(mu_);

  void before_write(const base::DatabaseWrite& write) override TARNEL_EXCLUDES(mu_);
  void after_write(const base::DatabaseWrite& write) override TARNEL_EXCLUDES(mu_);

 private:
  // `sync`: the file first, unless SQLite syncs it itself (at the end of a complete checkpoint).
  void settle_locked(bool sync) TARNEL_REQUIRES(mu_);
  // The holder's line and the record of the file as it is now (the mark of a clean close when
  // `closed`), over what the lock file held.
  bool write_record(bool closed = false) TARNEL_REQUIRES(mu_);
  // Whether the lock file still starts with this holder's line, and so holds this record: one
  // written over by someone else is left as it is.
  bool holds_this_record() TARNEL_REQUIRES(mu_);
  // Leaves the holder's line alone in the lock file, with its newline: no record, which tells
  // nothing. A process id with no newline after it is what the release before the record leaves,
  // which the decision at open reads otherwise. True when no record of this holder is left.
  bool cut_record() TARNEL_REQUIRES(mu_);
  // When the first record could not be written: what the lock file holds is an earlier life's
  // (its record, or the mark of its clean close), which must not stay beside this life's log.
  // Cuts it all away, then writes the holder's line with its newline (an empty lock file tells
  // nothing either).
  void cut_earlier_life() TARNEL_REQUIRES(mu_);
  base::Mutex mu_;
  int lock_fd_ TARNEL_GUARDED_BY(mu_);
  const int db_fd_;
  const std::string holder_;
  const std::string database_path_;
  const base::FileIdentity file_;
  bool settled_ TARNEL_GUARDED_BY(mu_) = false;  // the record tells the file as it is
  int writing_ TARNEL_GUARDED_BY(mu_) = 0;       // writes under way
  // The ranges last written (page writes, newest last), hashed by the next settle.
  std::vector<FileRange> written_ TARNEL_GUARDED_BY(mu_);
  // The file's size and time when last settled, to see a change made without an announced write.
  int64_t recorded_size_ TARNEL_GUARDED_BY(mu_) = -1;
  int64_t recorded_mtime_ns_ TARNEL_GUARDED_BY(mu_) = -1;
};

// Settles the record of the engine's locked file, if it keeps one (the writer, between messages).
void settle_wal_owner(const std::optional<LockedFile>& file);

}  // namespace tarnel::engine
