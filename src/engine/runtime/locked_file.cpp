#include "engine/runtime/locked_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/sqlite_descriptor.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

EngineError moved_error(const std::string& path) {
  return EngineError::io(IoError{
      ESTALE,
      path + " no longer names the database file this engine opened (it was moved, replaced or "
             "removed)"});
}

// Whether the descriptor SQLite opened for `db` is the locked file itself. Comparing the name
// with what SQLite opened, and then with the locked file, would let a swap undone in between
// pass; the descriptor cannot lead anywhere else.
bool opened_the_locked_file(base::Db& db, const LockedFile& file) {
  const std::optional<int> fd = base::sqlite_database_descriptor(db.raw());
  return fd && base::same_file(base::identity_of(*fd), file.identity);
}

// One read, which opens the connection's write-ahead log and maps its -shm file, so that the
// connection holds every descriptor it needs from here on. Short of a descriptor for them, the
// connection is no use: that failure is returned. Any other is left to the caller's first
// statement, which meets it again (a file SQLite cannot read, say).
EngineStatus read_once(base::Db& db) {
  auto read = db.query_int("PRAGMA schema_version");
  if (read.ok()) return {};
  EngineError error(std::move(read).error());
  if (descriptor_shortage(error) != 0) return base::err(std::move(error));
  return {};
}

// When the -shm beside `path` is there but is no file SQLite can use as its own (a symbolic link,
// which SQLite does not follow, a directory, another kind of file, a file it may not read and
// write): Io naming it. SQLite then fails later, saying only that the database is read-only or
// cannot be opened, or it reads on and only the writes fail.
std::optional<EngineError> unusable_shm(const std::string& path) {
  const std::string shm = path + "-shm";
  struct stat st{};
  if (::lstat(shm.c_str(), &st) != 0) return std::nullopt;
  int error = 0;
  std::string reason;
  if (S_ISLNK(st.st_mode)) {
    error = ELOOP;
    reason = "it is a symbolic link";
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    reason = "it is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    reason = "it is not a regular file";
  } else if (::access(shm.c_str(), R_OK | W_OK) != 0) {
    error = errno;
    reason = std::strerror(error);
  } else {
    return std::nullopt;
  }
  return EngineError::io(
      IoError{error, shm + ", the write-ahead log's index, cannot be opened: " + reason});
}

EngineStatus register_vec_when(bool with_vec) {
  if (!with_vec) return {};
  auto registered = register_vec_extension();
  if (!registered.ok()) return base::err(EngineError(std::move(registered).error()));
  return {};
}

// The commits tried on this thread's engine connections (commits_tried_on_this_thread).
thread_local uint64_t t_commits_tried = 0;

// SQLite's commit hook on every read-write connection of the engine: a non-zero return turns the
// commit into a rollback. A count and one atomic load: it runs inside SQLite's mutexes.
int refuse_commit_after_loss(void* custody) {
  ++t_commits_tried;
  return static_cast<const FileCustody*>(custody)->refuses_commits() ? 1 : 0;
}

constexpr const char* kCustodyClientData = "tarneldb_custody";

// The connection keeps the custody alive for as long as it is open (its copy goes with it), so
// the hook's argument never dangles.
void refuse_commits_after_loss(base::Db& db, const LockedFile& file) {
  auto* kept = new std::shared_ptr<FileCustody>(file.custody);
  sqlite3_set_clientdata(db.raw(), kCustodyClientData, kept,
                         [](void* p) { delete static_cast<std::shared_ptr<FileCustody>*>(p); });
  sqlite3_commit_hook(db.raw(), refuse_commit_after_loss, kept->get());
}

std::atomic<OpenMomentHook> g_open_moment_hook{nullptr};

void at(OpenMoment moment) {
  if (OpenMomentHook hook = g_open_moment_hook.load(std::memory_order_acquire)) hook(moment);
}

// What lstat says of `path`: the file's identity; nullopt with `error` 0 when there is no
// such name (or no such folder), with `error` set when looking failed for another reason.
std::optional<base::FileIdentity> identity_at(const std::string& path, bool& is_link, int& error) {
  struct stat st{};
  error = 0;
  is_link = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    return std::nullopt;
  }
  is_link = S_ISLNK(st.st_mode);
  return base::FileIdentity{st.st_dev, st.st_ino};
}

EngineError check_failed(const std::string& path, int error) {
  return EngineError::io(io_error_from_errno(
      error, "failed to check that " + path + " still names the database file this engine opened"));
}

EngineError sidecar_error(const std::string& path, std::string_view suffix, bool removed) {
  const std::string what = suffix == "-wal" ? "write-ahead log" : "write-ahead log's index";
  return EngineError::io(IoError{
      removed ? ENOENT : ESTALE,
      path + std::string(suffix) + ", the " + what + " of the database this engine " +
          "opened, was " + (removed ? "removed" : "replaced") + " while the engine had it open"});
}

}  // namespace

void FileCustody::set_sidecars(std::optional<base::FileIdentity> wal,
                               std::optional<base::FileIdentity> shm) {
  base::MutexLock lock(mu_);
  sidecars_ = {wal, shm};
}

FileCustody::Sidecars FileCustody::sidecars() {
  base::MutexLock lock(mu_);
  return sidecars_;
}

EngineError FileCustody::record_loss(Loss loss, EngineError error) {
  base::MutexLock lock(mu_);
  if (!lost_) {
    lost_ = std::move(error);
    loss_ = loss;
    // Before the watcher folds: a commit that passed the hook before this holds SQLite's write
    // lock, which the fold waits for, so it lands before the fold; every later one is refused.
    refuses_commits_.store(true, std::memory_order_release);
    ++folds_asked_;
    if (wake_) wake_();
  }
  return *lost_;
}

std::optional<EngineError> FileCustody::loss() {
  base::MutexLock lock(mu_);
  return lost_;
}

bool FileCustody::await_fold(bool fresh) {
  base::MutexLock lock(mu_);
  if (!wake_ || (!fresh && folded_)) return lost_ && folded_;
  const uint64_t asked = ++folds_asked_;
  wake_();
  const auto deadline = std::chrono::steady_clock::now() + kFoldWait;
  while (folds_done_ < asked) {
    if (!fold_done_cv_.wait_until(lock, deadline)) break;
  }
  return folds_done_ >= asked && folded_;
}

FileCustody::State FileCustody::state() {
  base::MutexLock lock(mu_);
  if (!lost_) return State::Kept;
  return folded_ ? State::Folded : State::Unfolded;
}

void FileCustody::set_waker(std::function<void()> wake) {
  base::MutexLock lock(mu_);
  wake_ = std::move(wake);
}

void FileCustody::fold_when_due(const Fold& fold, bool again) {
  uint64_t asked = 0;
  Loss loss = Loss::Moved;
  {
    base::MutexLock lock(mu_);
    if (!lost_) return;
    const bool asked_since = folds_asked_ > folds_done_;
    const bool retry_due =
        !folded_ && (!tried_ || std::chrono::steady_clock::now() - last_try_ >= kFoldRetry);
    if (!again && !asked_since && !retry_due) return;
    asked = folds_asked_;
    loss = loss_;
  }
  const auto began = std::chrono::steady_clock::now();
  const bool folded = fold(loss);
  base::MutexLock lock(mu_);
  folded_ = folded;
  folds_done_ = asked;
  tried_ = true;
  last_try_ = began;
  fold_done_cv_.notify_all();
}

OpenMomentHook replace_open_moment_hook_for_testing(OpenMomentHook hook) {
  return g_open_moment_hook.exchange(hook, std::memory_order_acq_rel);
}

EngineStatus check_still_named(const LockedFile& file) {
  FileCustody& custody = *file.custody;
  if (auto lost = custody.loss()) return base::err(std::move(*lost));
  bool is_link = false;
  int error = 0;
  // lstat: a symbolic link left at the name leads to the file, but the connections opened
  // before keep writing the -wal beside the link, where an open by the file's own name never
  // looks.
  auto named = identity_at(file.path, is_link, error);
  if (error != 0) return base::err(check_failed(file.path, error));
  if (is_link || !base::same_file(named, file.identity))
    return base::err(custody.record_loss(FileCustody::Loss::Moved, moved_error(file.path)));
  const FileCustody::Sidecars sidecars = custody.sidecars();
  for (const auto& [suffix, used] : {std::pair{"-wal", sidecars.wal}, {"-shm", sidecars.shm}}) {
    if (!used) continue;
    auto found = identity_at(file.path + suffix, is_link, error);
    if (error != 0) return base::err(check_failed(file.path, error));
    if (is_link || !base::same_file(found, used)) {
      return base::err(custody.record_loss(FileCustody::Loss::SidecarLost,
                                           sidecar_error(file.path, suffix, !found.has_value())));
    }
  }
  return {};
}

uint64_t commits_tried_on_this_thread() noexcept {
  return t_commits_tried;
}

EngineError refusing_writes(EngineError loss) {
  const IoError* io = loss.io_error();
  if (io == nullptr) return loss;
  return EngineError::io(
      IoError{io->errno_value,
              io->text + "; writes are refused until the engine is closed and opened again"});
}

EngineStatus await_commit_kept(const LockedFile& file) {
  auto checked = check_still_named(file);
  // No loss: the commit is kept (or looking told nothing, which records none).
  if (checked.ok() || file.custody->state() == FileCustody::State::Kept) return {};
  if (file.custody->await_fold(/*fresh=*/true)) return {};
  return checked;
}

EngineResult<base::Db> open_locked_connection(const LockedFile& file, bool with_vec,
                                              ConnectionAccess access) {
  TARNEL_TRY(check_still_named(file));
  TARNEL_TRY(register_vec_when(with_vec));
  at(OpenMoment::BeforeSqliteOpens);
  auto opened = access == ConnectionAccess::ReadOnly ? open_readonly_connection(file.path)
                                                     : open_existing_connection(file.path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  base::Db db = std::move(opened).value();
  at(OpenMoment::AfterSqliteOpened);
  // Another file was at the name while SQLite opened it: the name has not led to the locked file
  // all along, so the engine holds it lost from now on, as check_still_named does.
  if (!opened_the_locked_file(db, file)) {
    return base::err(file.custody->record_loss(FileCustody::Loss::Moved, moved_error(file.path)));
  }
  if (access == ConnectionAccess::ReadWrite) refuse_commits_after_loss(db, file);
  TARNEL_TRY(read_once(db));
  if (auto shm = unusable_shm(file.path)) return base::err(std::move(*shm));
  // The log and the -shm were found by the name: it must still lead to the locked file.
  TARNEL_TRY(check_still_named(file));
  return db;
}

EngineResult<base::Db> open_engine_connection(const std::string& path,
                                              const std::optional<LockedFile>& file, bool with_vec,
                                              ConnectionAccess access) {
  if (file) return open_locked_connection(*file, with_vec, access);
  TARNEL_TRY(register_vec_when(with_vec));
  auto opened =
      access == ConnectionAccess::ReadOnly ? open_readonly_connection(path) : open_connection(path);
  if (!opened.ok()) return base::err(EngineError(std::move(opened).error()));
  return std::move(opened).value();
}

}  // namespace tarnel::engine
