#include "engine/runtime/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/engine_files.h"
#include "base/file_identity.h"
#include "base/kept_descriptors.h"
#include "base/utf8.h"
#include "engine/runtime/wal_decision.h"

namespace tarnel::engine {

namespace {

// Which files did not exist when the lock was taken.
enum Created : unsigned {
  kLockFile = 1,
  kDatabase = 2,
  kWal = 4,
  kShm = 8,
  kJournal = 16,
};

// The three files SQLite keeps beside a database, with the bit that records each one's absence.
constexpr std::pair<const char*, Created> kSidecars[] = {
    {"-wal", kWal}, {"-shm", kShm}, {"-journal", kJournal}};

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens `path` read-write with `flags` added, creating it with `mode` when it is missing;
// `created` tells whether this call made it, so that a failure can take away only what it made.
// Each descriptor is registered for closing in a forked child as it opens (see
// base/kept_descriptors.h).
int open_or_create(const std::string& path, int flags, mode_t mode, bool& created) {
  created = false;
  flags |= O_RDWR | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = base::open_closed_in_forked_child(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = base::open_closed_in_forked_child(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return fd;
    // Made by someone else in between (or a symbolic link to a missing file): open it again.
  }
  return base::open_closed_in_forked_child(path, flags | O_CREAT, mode);
}

// Whether `fd` is the file that `path` names now (it was not removed or replaced after opening).
bool still_named(int fd, const std::string& path) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
         base::same_file(base::identity_of(fd), base::identity_of(path));
}

// Whether the file open as `fd`, named `path` (resolved), is itself a mount point: its mount
// differs from its folder's. False where the kernel cannot tell.
bool is_mount_point(int fd, const std::string& path) {
#ifdef STATX_MNT_ID
  struct statx file{};
  struct statx folder{};
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 &&
         ::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &folder) == 0 &&
         (file.stx_mask & STATX_MNT_ID) && (folder.stx_mask & STATX_MNT_ID) &&
         file.stx_mnt_id != folder.stx_mnt_id;
#else
  (void)fd;
  (void)path;
  return false;
#endif
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads what the lock file holds, up to 4 KiB (a holder writes a few digits); a read failure
// counts as empty content.
std::string read_all(int fd) {
  (void)lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[512];
  while (out.size() < 4096) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return {};
    }
  }
  return out;
}

}  // namespace

namespace {

// The holder's line: what comes before the first newline that follows any leading white space.
// The lines after it hold the record of which file the -wal belongs to (wal_owner.h).
std::string_view first_line(std::string_view content) {
  size_t start = 0;
  while (start < content.size() && is_space(content[start])) ++start;
  const size_t end = content.find('\n', start);
  return end == std::string_view::npos ? content : content.substr(0, end);
}

}  // namespace

std::string lock_file_path(std::string_view database_path) {
  std::string p(database_path);
  p += ".lock";
  return p;
}

std::optional<uint32_t> parse_lock_holder(std::string_view content) {
  content = first_line(content);
  if (!base::utf8::valid(content)) return std::nullopt;
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  if (content.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

namespace {

// What an acquire holds so far. Destroyed before it is handed over, it undoes the acquire: it
// closes the descriptors and takes away what the acquire made. The lock file goes only while
// the acquire holds it, and the new database file only while it is locked: a file that another
// opener has locked is that opener's (it raced this one to a new database).
struct PartialLock {
  std::string lock_path;
  std::string database_path;  // resolved
  int lock_fd = -1;
  int db_fd = -1;
  bool lock_file_held = false;
  bool database_held = false;
  unsigned created = 0;

  PartialLock() = default;
  PartialLock(const PartialLock&) = delete;
  PartialLock& operator=(const PartialLock&) = delete;
  ~PartialLock() {
    if (db_fd >= 0) {
      if ((created & kDatabase) && database_held) base::files::remove(database_path);
      base::close_sparing_record_locks(db_fd);
    }
    if (lock_fd >= 0) {
      if ((created & kLockFile) && lock_file_held) base::files::remove(lock_path);
      base::close_sparing_record_locks(lock_fd);
    }
  }
};

EngineError lock_failure(int error, const std::string& locked) {
  return EngineError::io(io_error_from_errno(error, "failed to lock " + locked));
}

// Step 1: the name every connection of the engine will open.
EngineResult<std::string> resolve_database_path(const std::string& database_path) {
  const std::string lock_path = lock_file_path(database_path);
  if (database_path.find('\0') != std::string::npos) {
    return base::err(EngineError::io(
        IoError{EINVAL, "failed to open lock file " + lock_path + ": path contains a zero byte"}));
  }
  int error = 0;
  std::string resolved = base::resolved_path(database_path, error);
  if (resolved.empty()) {
    return base::err(
        EngineError::io(io_error_from_errno(error, "failed to open lock file " + lock_path)));
  }
  return resolved;
}

// Whether a lock file's content is what a holder writes (its process id), or nothing: only such a
// file may be overwritten. A file beside the database that holds anything else is not the
// engine's, whatever its name.
bool holds_process_id_or_nothing(std::string_view content) {
  if (content.size() > 512) return false;
  const std::string_view line = first_line(content);
  std::string_view rest =
      content.substr(static_cast<size_t>(line.data() - content.data()) + line.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  // After the holder's line, only the record of the -wal's file (or the torn tail of one).
  if (!rest.empty() && !rest.starts_with("wal-of ")) return false;
  content = line;
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  for (char c : content)
    if (c < '0' || c > '9') return false;
  return true;
}

EngineError lock_file_refused(int error, const std::string& lock_path, const std::string& why) {
  return EngineError::io(IoError{error, "failed to open lock file " + lock_path + ": " + why});
}

// Step 1 also refuses a name that is one of another database's own files: its -wal, -shm or
// -journal (SQLite's) or its lock file. Opened as a database of its own, such a file would take
// writes that vanish when that database's owner closes and removes it.
EngineStatus refuse_files_of_another_database(const std::string& resolved,
                                              const std::string& database_path) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal", ".lock"}) {
    if (resolved.size() <= suffix.size() || !resolved.ends_with(suffix)) continue;
    const std::string owner = resolved.substr(0, resolved.size() - suffix.size());
    struct stat st{};
    if (::stat(owner.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return base::err(EngineError::io(
          IoError{EINVAL, "failed to open database file " + database_path +
                              ": it belongs to the database " + owner + " beside it"}));
    }
  }
  return {};
}

// Step 2: the lock file, opened (made when missing) and flock-ed without waiting. It is opened
// without following a symbolic link and without blocking (a FIFO), and only a regular file with
// one name is taken, so that the pid written into it never lands in a file that is not the
// engine's. O_CLOEXEC (in open_or_create): a child process started later must not inherit the
// descriptors, or the locks would outlive the engine for as long as the child runs.
EngineStatus lock_lock_file(PartialLock& lock, const std::string& database_path) {
  bool created = false;
  lock.lock_fd = open_or_create(lock.lock_path, O_NOFOLLOW | O_NONBLOCK, 0666, created);
  if (lock.lock_fd < 0) {
    const int e = errno;
    if (e == ELOOP) return base::err(lock_file_refused(e, lock.lock_path, "it is a symbolic link"));
    return base::err(
        EngineError::io(io_error_from_errno(e, "failed to open lock file " + lock.lock_path)));
  }
  if (created) lock.created |= kLockFile;
  struct stat st{};
  if (::fstat(lock.lock_fd, &st) != 0) return base::err(lock_failure(errno, lock.lock_path));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::err(lock_file_refused(
        EINVAL, lock.lock_path,
        S_ISREG(st.st_mode) ? "it has more than one name" : "it is not a regular file"));
  }
  int rc;
  do {
    rc = flock(lock.lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock.lock_file_held = true;
    if (!holds_process_id_or_nothing(read_all(lock.lock_fd))) {
      return base::err(
          lock_file_refused(EINVAL, lock.lock_path,
                            "it holds something other than a process id; with no process using " +
                                database_path + ", remove " + lock.lock_path + " and open again"));
    }
    return {};
  }
  const int e = errno;
  if (e != EWOULDBLOCK) return base::err(lock_failure(e, lock.lock_path));
  std::string holder;
  if (auto pid = parse_lock_holder(read_all(lock.lock_fd))) {
    holder = " (held by pid " + std::to_string(*pid);
    // The same process: the holder is no other program but an engine the caller still has open.
    if (*pid == static_cast<uint32_t>(::getpid()))
      holder += ", by this process: an engine opened here has not been closed";
    holder += ")";
  }
  return base::err(
      EngineError::database_locked("database already in use" + holder + ": " + database_path));
}

// Before the decision, which reads the file and its log, both at once: an open short of the
// descriptors for them, or beside a log that is there but cannot be read (no permission), could
// not judge the log, which may hold frames; the lock file's record, which tells their file, must
// stay as it is.
EngineStatus refuse_what_cannot_be_judged(const std::string& given, const std::string& resolved) {
  if (const int e = base::descriptors_short_of(2)) {
    return base::err(
        EngineError::io(io_error_from_errno(e, "failed to open database file " + resolved)));
  }
  for (const std::string& wal : {resolved + "-wal", given + "-wal"}) {
    if (const int e = read_wal_run(wal).error) {
      return base::err(
          EngineError::io(io_error_from_errno(e, "failed to read the write-ahead log " + wal)));
    }
    if (given == resolved) break;
  }
  return {};
}

// SQLite keeps a -wal and a -shm beside each name of a file. A live holder keeps every other name
// off through the owner's lock, but after a crash the committed rows in one name's -wal are
// invisible through another, and a write through that one is lost at the next open by the first.
// So a file that has a second name is refused: one with another hard link, or one mounted on its
// name from elsewhere (a bind mount of the file itself, which is a mount point of its own; a
// folder mounted elsewhere keeps the -wal beside every name, and is taken).
EngineStatus refuse_second_names(int db_fd, const std::string& resolved,
                                 const std::string& database_path) {
  struct stat st{};
  if (::fstat(db_fd, &st) == 0 && st.st_nlink > 1) {
    return base::err(EngineError::io(IoError{
        EMLINK, "failed to open database file " + database_path + ": it has " +
                    std::to_string(st.st_nlink) +
                    " hard links; remove the other names, which would each keep a write-ahead "
                    "log of their own"}));
  }
  if (is_mount_point(db_fd, resolved)) {
    return base::err(EngineError::io(
        IoError{EXDEV, "failed to open database file " + database_path +
                           ": the file is mounted on this name from elsewhere; open it by its "
                           "own name, since each name would keep a write-ahead log of its own"}));
  }
  return {};
}

// Step 3: the owner's lock on the database file itself. The file may be removed or replaced
// between opening and locking it (a failed opener takes away the new file it made); the lock
// must sit on the file the name leads to when it is taken, so a lost race is tried again. A
// refused opener in the holder's process keeps its descriptor of the file open rather than drop
// the process's record locks on it (see base::close_sparing_record_locks).
EngineStatus lock_database_file(PartialLock& lock, const std::string& database_path) {
  const std::string& resolved = lock.database_path;
  for (int attempt = 0;; ++attempt) {
    bool created = false;
    lock.db_fd = open_or_create(resolved, 0, 0644, created);
    if (lock.db_fd < 0) {
      const int e = errno;
      // SQLite would open such a file read-only, and fail at the first write after it has made
      // a -wal and a -shm that the file's owner then cannot use.
      if (e == EACCES || e == EPERM || e == EROFS) {
        return base::err(EngineError::io(io_error_from_errno(
            e, "failed to open database file " + database_path + " for writing")));
      }
      // Short of a descriptor, the open can go no further: the lock file's record stays as it is.
      if (e == EMFILE || e == ENFILE) {
        return base::err(
            EngineError::io(io_error_from_errno(e, "failed to open database file " + resolved)));
      }
      return {};  // SQLite cannot open it either (a directory, say), and says why
    }
    if (created) lock.created |= kDatabase;
    const int e = set_ofd_lock(lock.db_fd, F_WRLCK, kOwnerByte, 1);
    if (e == EAGAIN || e == EACCES) {
      return base::err(EngineError::database_locked("database already in use: " + database_path));
    }
    lock.database_held = true;
    if (e != 0) return base::err(lock_failure(e, resolved));
    if (still_named(lock.db_fd, resolved)) {
      return refuse_second_names(lock.db_fd, resolved, database_path);
    }
    lock.database_held = false;
    lock.created &= ~unsigned{kDatabase};
    base::close_sparing_record_locks(lock.db_fd);
    lock.db_fd = -1;
    if (attempt == 8) {
      return base::err(EngineError::io(
          IoError{EAGAIN, "failed to lock " + resolved + ": the file keeps changing"}));
    }
  }
}

// Step 4: which of SQLite's files beside the database are missing, so that a failed open can
// take away the ones it made.
unsigned missing_sidecars(const std::string& resolved) {
  unsigned missing = 0;
  for (const auto& [suffix, bit] : kSidecars)
    if (!exists(resolved + suffix)) missing |= bit;
  return missing;
}

// Step 5: the holder's process id, for the message of a refused opener, and its newline, which
// tells this release's lock file from the release before's (refuse_a_log_of_another_file).
// Failures are ignored: the lock counts as taken.
void record_holder(int lock_fd) {
  (void)base::files::truncate(lock_fd, 0);
  (void)lseek(lock_fd, 0, SEEK_SET);
  (void)base::files::write_all(lock_fd, std::to_string(getpid()) + "\n");
}

}  // namespace

EngineResult<DatabaseLock> DatabaseLock::acquire(const std::string& database_path) {
  PartialLock lock;
  TARNEL_ASSIGN_OR_RETURN(resolved, resolve_database_path(database_path));
  TARNEL_TRY(refuse_files_of_another_database(resolved, database_path));
  lock.database_path = std::move(resolved);
  lock.lock_path = lock_file_path(lock.database_path);
  TARNEL_TRY(lock_lock_file(lock, database_path));
  // Before anything is made or opened: a -wal left for another file is neither applied to this
  // one nor deleted with a new one's first open.
  TARNEL_TRY(refuse_what_cannot_be_judged(database_path, lock.database_path));
  TARNEL_TRY(
      refuse_a_log_of_another_file(database_path, lock.database_path, read_all(lock.lock_fd)));
  TARNEL_TRY(lock_database_file(lock, database_path));
  lock.created |= missing_sidecars(lock.database_path);
  // The holder's line and the record go in over the record the decision read in one write: the
  // lock file never holds no record while a log with frames may lie beside the file.
  std::shared_ptr<WalOwnerRecord> wal_owner =
      lock.db_fd >= 0 ? WalOwnerRecord::start(lock.lock_fd, lock.db_fd, std::to_string(getpid()),
                                              lock.database_path)
                      : nullptr;
  if (!wal_owner) record_holder(lock.lock_fd);

  return DatabaseLock(std::exchange(lock.lock_fd, -1), std::exchange(lock.db_fd, -1),
                      std::move(lock.lock_path), std::move(lock.database_path), lock.created,
                      std::move(wal_owner));
}

DatabaseLock::DatabaseLock(int lock_fd, int db_fd, std::string lock_path, std::string database_path,
                           unsigned created, std::shared_ptr<WalOwnerRecord> wal_owner)
    : lock_fd_(lock_fd),
      db_fd_(db_fd),
      lock_path_(std::move(lock_path)),
      database_path_(std::move(database_path)),
      created_(created),
      wal_owner_(std::move(wal_owner)) {
  if (db_fd_ >= 0) {
    if (auto identity = base::identity_of(db_fd_))
      locked_file_ = LockedFile{database_path_, *identity};
  }
}

DatabaseLock::DatabaseLock(DatabaseLock&& o) noexcept
    : lock_fd_(std::exchange(o.lock_fd_, -1)),
      db_fd_(std::exchange(o.db_fd_, -1)),
      lock_path_(std::move(o.lock_path_)),
      database_path_(std::move(o.database_path_)),
      created_(std::exchange(o.created_, 0)),
      wal_owner_(std::move(o.wal_owner_)),
      locked_file_(std::exchange(o.locked_file_, std::nullopt)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  if (this != &o) {
    release();
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    db_fd_ = std::exchange(o.db_fd_, -1);
    lock_path_ = std::move(o.lock_path_);
    database_path_ = std::move(o.database_path_);
    created_ = std::exchange(o.created_, 0);
    wal_owner_ = std::move(o.wal_owner_);
    locked_file_ = std::exchange(o.locked_file_, std::nullopt);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::remove_created_files() {
  const auto remove_if_created = [&](const std::string& path, unsigned bit) {
    if (created_ & bit) base::files::remove(path);
  };
  if (created_ & kDatabase) {
    // Nothing but this failed open ever had the new database: it goes whole.
    for (const auto& [suffix, bit] : kSidecars) remove_if_created(database_path_ + suffix, bit);
    remove_if_created(database_path_, kDatabase);
  } else if (db_fd_ >= 0) {
    // An older database keeps its journal (a hot one is needed to recover), and a -wal holding
    // frames. SQLite's own last close has normally removed both already; what it left stays
    // while any SQLite connection holds its shared lock on the database.
    // The lock comes first: a -wal found empty before it could gain frames from a connection
    // that opens in between.
    if (set_ofd_lock(db_fd_, F_WRLCK, kSharedRangeStart, kSharedRangeLength) == 0) {
      struct stat wal{};
      const std::string wal_path = database_path_ + "-wal";
      if (::stat(wal_path.c_str(), &wal) != 0 || wal.st_size == 0) {
        remove_if_created(wal_path, kWal);
        remove_if_created(database_path_ + "-shm", kShm);
      }
      (void)set_ofd_lock(db_fd_, F_UNLCK, kSharedRangeStart, kSharedRangeLength);
    }
  }
  remove_if_created(lock_path_, kLockFile);
  created_ = 0;
}

void DatabaseLock::release() {
  // Every connection of the engine is closed: the record tells the file as the last close left
  // it, and stops before its descriptors go.
  if (wal_owner_) std::exchange(wal_owner_, nullptr)->stop();
  for (int* fd : {&db_fd_, &lock_fd_}) {
    if (*fd < 0) continue;
    base::close_sparing_record_locks(*fd);
    *fd = -1;
  }
}

}  // namespace tarnel::engine
