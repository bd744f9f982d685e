// The file an engine locked, reached by name. SQLite opens every connection by name, and a name
// can come to lead elsewhere while the engine runs: the file renamed or removed, another file
// renamed onto the name (a backup put back), a symbolic link left in its place, the folder made
// anew; and the engine's own -wal and -shm beside it can be removed or replaced. Writes through
// connections opened earlier would then go on into a log that no later open by the name finds,
// and a connection opened later would reach another file. These checks keep both from
// happening: a write goes ahead only while the name and its -wal and -shm are the engine's, and
// a connection is used only when the file it opened is the locked file. Once either is found
// otherwise, the engine moves its whole WAL into the file it has, through the descriptors it
// holds, so that a process killed afterwards loses nothing it acknowledged, and refuses writes
// until it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/db.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "engine/runtime/error.h"

namespace tarnel::engine {

// What every copy of one engine's LockedFile shares: whether the engine has found its files
// gone from their names (it then stays so until the engine is closed, even if they come back),
// the -wal and -shm its connections use, and the state of the fold that moves the WAL into the
// database file. Any thread may find a loss (check_still_named); only the engine's custody
// watcher (custody_watcher.h) folds, so that "who folds, when" is one loop.
class FileCustody {
 public:
  // What was found.
  enum class Loss {
    Moved,        // the name no longer leads to the locked file by the locked path
    SidecarLost,  // the -wal or -shm under the name is not the one the engine uses
  };
  // Moves the whole WAL into the file the engine has, through descriptors the engine holds, and
  // keeps SQLite from removing by name, at the last close, a -wal or -shm that may no longer be
  // the engine's; after a move it also removes the -wal and -shm under the name while they are
  // still the engine's. True once every frame of the WAL is in the database file. Run by the
  // custody watcher's thread alone.
  using Fold = std::function<bool(Loss loss)>;

  // The -wal and -shm the engine's connections use (nullopt: not checked); the checks from now
  // on ask that the names beside the database lead to them.
  void set_sidecars(std::optional<base::FileIdentity> wal, std::optional<base::FileIdentity> shm)
      TARNEL_EXCLUDES(mu_);
  struct Sidecars {
    std::optional<base::FileIdentity> wal;
    std::optional<base::FileIdentity> shm;
  };
  Sidecars sidecars() TARNEL_EXCLUDES(mu_);

  // Records the first loss (later ones keep it): from then on every commit of the engine's
  // read-write connections is refused (refuses_commits), and the watcher is woken to fold.
  // Returns the loss's error. Never waits for a fold.
  EngineError record_loss(Loss loss, EngineError error) TARNEL_EXCLUDES(mu_);
  // The loss's error once one was recorded.
  std::optional<EngineError> loss() TARNEL_EXCLUDES(mu_);
  // Whether a loss was recorded: one atomic load, for SQLite's commit hook.
  bool refuses_commits() const noexcept { return refuses_commits_.load(std::memory_order_acquire); }

  // Before a call is answered after a loss: waits for the watcher's fold (at most kFoldWait).
  // With `fresh` (a commit that may have landed before the loss was recorded), for a fold that
  // starts from now on; otherwise a fold already done will do. True when the whole WAL, that
  // commit's frames included, is in the database file.
  bool await_fold(bool fresh) TARNEL_EXCLUDES(mu_);

  enum class State {
    Kept,      // no loss found
    Folded,    // a loss found, and the whole WAL is in the database file
    Unfolded,  // a loss found, and the WAL not yet folded
  };
  State state() TARNEL_EXCLUDES(mu_);

  // The watcher's side. `wake` makes the watcher look at once (nullptr: no watcher runs); it is
  // called under the custody's lock and must not wait.
  void set_waker(std::function<void()> wake) TARNEL_EXCLUDES(mu_);
  // Once a loss is recorded, runs `fold` when a fold was asked for since the last one, when the
  // last one failed and kFoldRetry has passed, or always with `again` (at close: whatever the
  // WAL holds past the last fold goes into the file too). The custody's lock is not held while
  // `fold` runs.
  void fold_when_due(const Fold& fold, bool again) TARNEL_EXCLUDES(mu_);

 private:
  static constexpr std::chrono::milliseconds kFoldRetry{1000};
  static constexpr std::chrono::milliseconds kFoldWait{10000};
  base::Mutex mu_;
  base::CondVar fold_done_cv_;
  Sidecars sidecars_ TARNEL_GUARDED_BY(mu_);
  std::optional<EngineError> lost_ TARNEL_GUARDED_BY(mu_);
  Loss loss_ TARNEL_GUARDED_BY(mu_) = Loss::Moved;
  std::atomic<bool> refuses_commits_{false};
  std::function<void()> wake_ TARNEL_GUARDED_BY(mu_);
  // Folds asked for, and the last asked for when the latest fold began; folded_ is its outcome.
  uint64_t folds_asked_ TARNEL_GUARDED_BY(mu_) = 0;
  uint64_t folds_done_ TARNEL_GUARDED_BY(mu_) = 0;
  bool folded_ TARNEL_GUARDED_BY(mu_) = false;
  bool tried_ TARNEL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_try_ TARNEL_GUARDED_BY(mu_){};
};

struct LockedFile {
  std::string path;  // the resolved name that every connection opens
  base::FileIdentity identity;
  // Shared by the copies made from this one (each engine makes one LockedFile).
  std::shared_ptr<FileCustody> custody = std::make_shared<FileCustody>();
};

// The one test of "is this still the locked file, and its log the engine's?". Ok while
// `file.path` itself (not a symbolic link there) is the locked file and, once the custody knows
// them, `file.path` + "-wal" and "-shm" are the engine's own (a few lstat calls). Otherwise,
// and from then on until the engine is closed, Io (the loss is recorded, which refuses every
// later commit and wakes the custody watcher to fold the WAL into the file the engine has):
//   "{path} no longer names the database file this engine opened (it was moved, replaced or
//   removed)";
//   "{path}-wal, the write-ahead log of the database this engine opened, was removed|replaced
//   while the engine had it open", and likewise for "-shm, the write-ahead log's index".
// The error says what was found, and nothing of writes: a call that commits nothing fails with it
// as it is. A call that may have committed is answered with refusing_writes(loss) instead.
// A failure to look that tells nothing (EACCES, EIO, ESTALE, ...) is Io "failed to check that
// {path} still names the database file this engine opened: {reason}" for this call only.
// Never folds, never removes a file.
EngineStatus check_still_named(const LockedFile& file);

// After a commit, before it is acknowledged: Ok when the commit is in a file that outlives the
// process, that is while check_still_named passes (or cannot tell), or once a loss it finds has
// been folded into the database file by a fold begun after the commit (it waits for the
// watcher's fold); else the loss's error.
EngineStatus await_commit_kept(const LockedFile& file);

// The loss's error as the answer to a call that may have committed: its text followed by "; writes
// are refused until the engine is closed and opened again".
EngineError refusing_writes(EngineError loss);

// The answer to a call that may have committed through the engine's connections, as it may go
// to the caller: with no loss recorded, `result` itself; after one, a success only once
// await_commit_kept allows, and any failure (a commit refused because of the loss, among them)
// as refusing_writes(the loss's error) once the WAL is folded (or the fold failed): a caller
// told that its writes are refused may stop the process at once.
template <typename T>
EngineResult<T> kept_answer(const std::optional<LockedFile>& file, EngineResult<T> result) {
  if (!file) return result;
  if (result.ok()) {
    if (auto kept = await_commit_kept(*file); !kept.ok())
      return base::err(refusing_writes(std::move(kept).error()));
    return result;
  }
  if (auto loss = file->custody->loss()) {
    (void)file->custody->await_fold(/*fresh=*/false);
    return base::err(refusing_writes(std::move(*loss)));
  }
  return result;
}

// How many commits the engine's read-write connections have tried on the calling thread, refused
// ones included (SQLite's commit hook counts each; a read transaction's end is no commit). A call
// that runs on its caller's thread and leaves the count as it found it has committed nothing.
uint64_t commits_tried_on_this_thread() noexcept;

enum class ConnectionAccess { ReadWrite, ReadOnly };

// A connection on the locked file, with sqlite-vec when `with_vec`: refused as by
// check_still_named before anything is opened (so no file is made where the database was), and
// after the open unless the descriptor SQLite opened is the locked file itself. Before it is
// handed out it reads once, which opens its write-ahead log and maps the -shm file beside the
// name while the name still leads to the locked file: SQLite keeps both open for the
// connection's life, so its reads go on from the engine's file once the name has moved (a first
// read after a move would look for the log by the name, beside whatever holds it then). A -shm
// there that SQLite cannot use (a symbolic link, a directory, another kind of file, one it may
// not read and write) is Io "{path}-shm, the write-ahead log's index, cannot be opened: {why}".
// Never creates the database file. A read-write connection refuses every commit once the
// custody has recorded a loss (SQLite's commit hook turns it into a rollback,
// SQLITE_CONSTRAINT_COMMITHOOK): a commit past that point could land in a log that no later open
// finds. Other failures are SQLite's.
EngineResult<base::Db> open_locked_connection(
    const LockedFile& file, bool with_vec, ConnectionAccess access = ConnectionAccess::ReadWrite);

// open_locked_connection when `file` is known; else (a connection no engine's lock covers) a
// connection on `path` as open_connection or open_connection_with_vec makes it (read-write), or
// open_readonly_connection.
EngineResult<base::Db> open_engine_connection(
    const std::string& path, const std::optional<LockedFile>& file, bool with_vec,
    ConnectionAccess access = ConnectionAccess::ReadWrite);

// For tests: called by open_locked_connection right before SQLite opens the name and right after
// it has, before anything checks what it opened. Returns the hook it replaces.
enum class OpenMoment { BeforeSqliteOpens, AfterSqliteOpened };
using OpenMomentHook = void (*)(OpenMoment);
OpenMomentHook replace_open_moment_hook_for_testing(OpenMomentHook hook);

}  // namespace tarnel::engine
