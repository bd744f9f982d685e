// The one owner of an engine's fold. A loss of the database file's name, or of its -wal or -shm,
// may come while the engine is idle, and a script that moves or removes a file and then stops
// the service (SIGTERM, whose default kills the process with no handler run) leaves a few
// milliseconds: whatever the engine acknowledged must be in a file that outlives the process by
// then. So a thread of the engine watches the database's folder through the kernel's
// notification of changes (inotify) and checks the names at once when an entry of the database,
// its -wal or -shm, or the folder itself changes; once a second it checks anyway (a change the
// kernel does not report: another host's, on a network file system; or no inotify at all). When
// a loss is recorded, by this thread or by any other that found it, this thread folds the WAL
// into the file the engine has (FileCustody::Fold), again each second while a reader holds the
// fold back, again when a commit asks for it, and a last time as it stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/background_thread.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"

namespace tarnel::engine {

// How often the watcher checks the names when no change is reported.
inline constexpr std::chrono::milliseconds kCustodyCheckInterval{1000};

class CustodyWatcher {
 public:
  // Starts the thread "tarneldb-custody" for `file`, folding through `fold`; the thread checks
  // the names and folds a loss already recorded before it first waits. One inotify descriptor
  // and one eventfd, both close-on-exec; without inotify (no descriptor left, the watch limit
  // reached) it checks once a second. Fails with Io when no thread can be started.
  static EngineResult<std::unique_ptr<CustodyWatcher>> start(LockedFile file,
                                                             FileCustody::Fold fold);

  // The thread checks the names once more, folds whatever the WAL holds when a loss was
  // recorded, and ends; then its descriptors close. In a forked child, where the thread does not
  // exist, only the child's copies of the descriptors close.
  ~CustodyWatcher();

  CustodyWatcher(const CustodyWatcher&) = delete;
  CustodyWatcher& operator=(const CustodyWatcher&) = delete;

  // Private: use start().
  CustodyWatcher(LockedFile file, FileCustody::Fold fold, int wake_fd, int notify_fd);

 private:
  void run();
  void wake() const;
  LockedFile file_;
  FileCustody::Fold fold_;
  int wake_fd_ = -1;    // eventfd: a loss recorded, a fold asked for, or the stop
  int notify_fd_ = -1;  // inotify on the database's folder; -1 without
  std::atomic<bool> stopping_{false};
  uint64_t generation_;
  std::shared_ptr<base::ThreadOutcome> outcome_ = std::make_shared<base::ThreadOutcome>();
  std::thread thread_;
};

}  // namespace tarnel::engine
