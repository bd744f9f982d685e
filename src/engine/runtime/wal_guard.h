// Keeps a second SQLite library in this process (Python's sqlite3, say) from deleting the WAL or
// resetting the shared-memory index under the engine.
//
// SQLite decides that it is a file's last user, and may therefore checkpoint and delete the -wal
// and -shm files, when it can write-lock the database file's shared byte range; and it decides
// that it is the first user, and may therefore reset the -shm, when no one holds a lock on the
// -shm's "dead man switch" byte. Both probes use POSIX record locks, which never conflict inside
// one process, and closing any descriptor of a file drops all of the process's record locks on
// it. So a second SQLite copy that opens and closes the file while the engine works on it sees
// no one else and removes the WAL that the engine's writer keeps committing to.
//
// Open-file-description locks conflict with record locks even inside one process and belong to
// their own descriptor, so other descriptors' closes leave them alone. The guard holds read locks
// of that kind on both ranges for as long as the engine runs: every other SQLite copy then sees a
// live user, while SQLite's own shared locks (read locks) are not disturbed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/db.h"
#include "base/file_identity.h"
#include "base/file_locks.h"
#include "engine/runtime/custody_watcher.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"

namespace tarnel::engine {

// Where the engine's SQLite probes for other users, and the locks the engine takes there.
using base::kSharedRangeLength;
using base::kSharedRangeStart;
using base::kShmDeadManSwitch;
using base::set_ofd_lock;

class WalGuard {
 public:
  // Takes the locks for the database at `path`, through `anchor`, an open read-write connection
  // of the engine that the guard keeps until it is destroyed. The anchor first reads the schema
  // version, which makes SQLite open (and, when it is the first user, reset) the WAL index: the
  // -shm file must exist, and be SQLite's, before it is locked. Fails with Io "failed to lock
  // {file}: {reason}" when a lock cannot be taken within the busy timeout, or the SQLite error of
  // the read; nothing stays locked then.
  // With `file` (the locked file; none for a file the engine could not open itself), the guard
  // tells its custody which -wal and -shm the engine uses, and starts the custody watcher
  // (custody_watcher.h), which folds the WAL once the name or those files are found lost (see
  // FileCustody::Fold): through the anchor, which still has the files open whatever their
  // names now lead to. Fails with Io when the watcher's thread cannot be started.
  static EngineResult<std::unique_ptr<WalGuard>> acquire(const std::string& path, base::Db anchor,
                                                         std::optional<LockedFile> file = {});

  WalGuard(WalGuard&&) = delete;
  WalGuard& operator=(WalGuard&&) = delete;
  WalGuard(const WalGuard&) = delete;
  WalGuard& operator=(const WalGuard&) = delete;

  // Lets the locks go, then closes the anchor. When the anchor is the engine's last connection,
  // as it is at shutdown, its close can then checkpoint and remove the -wal and -shm as usual;
  // while another SQLite copy of this process still uses the -shm file, the database lock goes
  // only after the anchor's close, which then leaves the WAL to that copy.
  // SQLite's close neither checkpoints nor removes the WAL of a file that its name no longer
  // leads to (moved, replaced or removed), and the next opener by that name would apply the WAL
  // to whatever file then holds the name; and it would remove by name a -wal and -shm that are
  // no longer the engine's. So, first, the watcher stops after a last check, and when the file
  // or its -wal or -shm was found lost it folds the whole WAL into that file once more (without
  // a custody, the guard does so itself when the anchor's file has moved), removing the -wal
  // and -shm under the old name only when they are still the ones the engine used.
  ~WalGuard();

  // The anchor, for tests.
  const base::Db& anchor() const { return anchor_; }

  // Private: use acquire().
  WalGuard(base::Db anchor, int db_fd, int shm_fd, std::string path,
           std::optional<base::FileIdentity> wal)
      : anchor_(std::move(anchor)),
        db_fd_(db_fd),
        shm_fd_(shm_fd),
        path_(std::move(path)),
        wal_(wal) {}

 private:
  void fold_wal_of_moved_file();
  // FileCustody::Fold on the anchor.
  bool fold(FileCustody::Loss loss);
  base::Db anchor_;
  int db_fd_ = -1;
  int shm_fd_ = -1;
  std::string path_;
  std::optional<base::FileIdentity> wal_;    // the -wal file the engine used, when there was one
  std::optional<LockedFile> file_;           // whose custody the guard folds for
  std::unique_ptr<CustodyWatcher> watcher_;  // the fold's one caller, while file_ is set
};

}  // namespace tarnel::engine
