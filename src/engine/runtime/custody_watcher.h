// The one owner of an engine's fold. A loss of the database file's name, or of its -wal or -shm,
// may come while the engine is idle, and a script that moves or removes a file and then stops
// the service (SIGTERM, whose default kills the process with no handler run) leaves a few
// milliseconds: whatever the engine acknowledged must be in a file that outlives the process by
// then. So a thread watches the database's folder through the kernel's notification of changes
// (inotify) and checks the names at once when an entry of the database, its -wal or -shm, the
// folder itself or a folder above it changes, or the process's mounts change. It checks on its
// own, once a second, only where inotify has gaps: no inotify at all, a folder it cannot watch,
// or a network or user-space file system (another host's changes are not reported there). When
// a loss is recorded, by this thread or by any other that found it, this thread folds the WAL
// into the file the engine has (FileCustody::Fold), again each second while a reader holds the
// fold back, again when a commit asks for it, and a last time as the engine's watcher ends.
// It also settles the record of the file (wal_owner.h) a second after the file is written while
// the engine's writer may be idle (a checkpoint of another connection, or of another library):
// the writer settles it after each of its own messages. With nothing of this due the thread
// sleeps until a change or a wake.
//
// The process has one such thread, one inotify instance and one eventfd, whatever the number of
// engines it holds: the kernel allows a user few inotify instances (128 by default, shared by
// every program of the user), and a service holding one database per tenant must not use them up.
// The first engine's watcher starts them, the end of the last one's ends them. A forked child
// never uses its parent's: its engines start a thread and descriptors of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"

namespace tarnel::engine {

// How often the watcher checks the names where inotify may miss a change, and tries a fold again
// that a reader held back.
inline constexpr std::chrono::milliseconds kCustodyCheckInterval{1000};

class CustodyWatcher {
 public:
  // Puts `file` in the care of the process's custody thread "tarneldb-custody" (started here when
  // no engine of the process has a watcher), folding through `fold`; the thread checks the names
  // and folds a loss already recorded before it first waits. Without inotify (no instance left,
  // the watch limit reached, a folder it cannot watch) the file is checked once a second, and a
  // warning says so, once in the process's life. Fails with Io when the thread or its eventfd
  // cannot be had.
  static EngineResult<std::unique_ptr<CustodyWatcher>> start(LockedFile file,
                                                             FileCustody::Fold fold);
  // Whether the process's custody thread runs now, so that a start takes no descriptor of its own.
  static bool thread_running();

  // The thread checks the names once more, folds whatever the WAL holds when a loss was
  // recorded, and lets the file go; the last engine's end then ends the thread and closes its
  // descriptors. In a forked child, where the thread does not exist, only the child's copies of
  // the descriptors close.
  ~CustodyWatcher();

  CustodyWatcher(const CustodyWatcher&) = delete;
  CustodyWatcher& operator=(const CustodyWatcher&) = delete;

  struct Watched;  // an engine's files in the thread's care
  class Thread;    // the process's one thread and its descriptors
  // Private: use start().
  CustodyWatcher(std::shared_ptr<Thread> thread, std::shared_ptr<Watched> watched);

 private:
  std::shared_ptr<Thread> thread_;
  std::shared_ptr<Watched> watched_;
  uint64_t generation_;
};

// For tests: the moments of a watcher's end that a test holds to let other closes and starts run
// there. BeforeDeciding: the engine's file has left the thread's care, and the watcher is about to
// decide whether its thread has any file left. DecidedLast: it has decided that its thread has
// none, and has not yet ended it. Returns the hook it replaces.
enum class WatcherEndMoment { BeforeDeciding, DecidedLast };
using WatcherEndHook = void (*)(WatcherEndMoment);
WatcherEndHook replace_watcher_end_hook_for_testing(WatcherEndHook hook);

}  // namespace tarnel::engine
