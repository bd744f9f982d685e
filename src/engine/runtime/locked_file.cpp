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
      ESTALE, path + " no longer names the database file this engine opened (it was moved, "
                     "replaced or removed); writes are refused until the engine is closed and "
                     "opened again"});
}

// Whether the descriptor SQLite opened for `db` is the locked file itself. Comparing the name
// with what SQLite opened, and then with the locked file, would let a swap undone in between
// pass; the descriptor cannot lead anywhere else.
bool opened_the_locked_file(base::Db& db, const LockedFile& file) {
  const std::optional<int> fd = base::sqlite_database_descriptor(db.raw());
  return fd && base::same_file(base::identity_of(*fd), file.identity);
}

// One read, which opens the connection's write-ahead log and maps its -shm file. Its failure is
// left to the caller's first statement, which meets it again (a file SQLite cannot read, say).
void read_once(base::Db& db) {
  (void)db.query_int("PRAGMA schema_version");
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
  return EngineError::io(
      IoError{removed ? ENOENT : ESTALE,
              path + std::string(suffix) + ", the " + what + " of the database this engine " +
                  "opened, was " + (removed ? "removed" : "replaced") +
                  " while the engine had it open; writes are refused until the engine is closed "
                  "and opened again"});
}

}  // namespace

void FileCustody::attach(std::optional<base::FileIdentity> wal,
                         std::optional<base::FileIdentity> shm, Fold fold) {
  base::MutexLock lock(mu_);
  sidecars_ = {wal, shm};
  fold_ = std::move(fold);
  if (lost_ && !folded_) fold_locked();
}

void FileCustody::detach() {
  base::MutexLock lock(mu_);
  fold_ = nullptr;
  // Once the guard lets go, SQLite's last close may remove the -wal and -shm, and a connection
  // opened later (a writer that outlives the runtime) makes them anew: that is no loss.
  sidecars_ = {};
}

void FileCustody::fold_locked() {
  if (!fold_ || folded_) return;
  last_try_ = std::chrono::steady_clock::now();
  folded_ = fold_(loss_);
}

EngineError FileCustody::lose(Loss loss, EngineError error) {
  base::MutexLock lock(mu_);
  if (!lost_) {
    lost_ = std::move(error);
    loss_ = loss;
    fold_locked();
  }
  return *lost_;
}

std::optional<EngineError> FileCustody::lost() {
  base::MutexLock lock(mu_);
  if (lost_ && std::chrono::steady_clock::now() - last_try_ >= kFoldRetry) fold_locked();
  return lost_;
}

void FileCustody::fold_now() {
  base::MutexLock lock(mu_);
  if (lost_) fold_locked();
}

FileCustody::State FileCustody::state() {
  base::MutexLock lock(mu_);
  if (!lost_) return State::Kept;
  return folded_ ? State::Folded : State::Unfolded;
}

FileCustody::Sidecars FileCustody::sidecars() {
  base::MutexLock lock(mu_);
  return sidecars_;
}

OpenMomentHook replace_open_moment_hook_for_testing(OpenMomentHook hook) {
  return g_open_moment_hook.exchange(hook, std::memory_order_acq_rel);
}

EngineStatus check_still_named(const LockedFile& file) {
  FileCustody& custody = *file.custody;
  if (auto lost = custody.lost()) return base::err(std::move(*lost));
  bool is_link = false;
  int error = 0;
  // lstat: a symbolic link left at the name leads to the file, but the connections opened
  // before keep writing the -wal beside the link, where an open by the file's own name never
  // looks.
  auto named = identity_at(file.path, is_link, error);
  if (error != 0) return base::err(check_failed(file.path, error));
  if (is_link || !base::same_file(named, file.identity))
    return base::err(custody.lose(FileCustody::Loss::Moved, moved_error(file.path)));
  const FileCustody::Sidecars sidecars = custody.sidecars();
  for (const auto& [suffix, used] : {std::pair{"-wal", sidecars.wal}, {"-shm", sidecars.shm}}) {
    if (!used) continue;
    auto found = identity_at(file.path + suffix, is_link, error);
    if (error != 0) return base::err(check_failed(file.path, error));
    if (is_link || !base::same_file(found, used)) {
      return base::err(custody.lose(FileCustody::Loss::SidecarLost,
                                    sidecar_error(file.path, suffix, !found.has_value())));
    }
  }
  return {};
}

EngineStatus check_commit_kept(const LockedFile& file) {
  auto checked = check_still_named(file);
  if (checked.ok() || file.custody->state() != FileCustody::State::Unfolded) return {};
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
    return base::err(file.custody->lose(FileCustody::Loss::Moved, moved_error(file.path)));
  }
  read_once(db);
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
