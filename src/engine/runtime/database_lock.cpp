#include "engine/runtime/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/fork.h"
#include "base/utf8.h"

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

std::string real_path(const std::string& path, int& error) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    error = errno;
    return {};
  }
  std::string out(real);
  std::free(real);
  return out;
}

// `path` made absolute, with every symbolic link, "." and ".." taken out. A missing file is
// resolved through its directory, and a symbolic link to a missing file is followed to the file
// that opening it would create (SQLite follows it too). Empty, with `error` set, on failure.
std::string resolve(std::string path, int& error) {
  for (int links = 0; links < 40; ++links) {
    std::string real = real_path(path, error);
    if (!real.empty() || error != ENOENT) return real;
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      error = ENOENT;
      return {};
    }
    std::string parent = real_path(dir, error);
    if (parent.empty()) return {};
    if (parent.back() != '/') parent += '/';
    const std::string candidate = parent + name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(candidate.c_str(), target, sizeof target);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return candidate;  // not a link: a new file
      error = errno;
      return {};
    }
    if (static_cast<size_t>(n) == sizeof target) {
      error = ENAMETOOLONG;
      return {};
    }
    path = target[0] == '/' ? std::string(target, static_cast<size_t>(n))
                            : parent + std::string(target, static_cast<size_t>(n));
  }
  error = ELOOP;
  return {};
}

// Opens `path` read-write, creating it with `mode` when it is missing; `created` tells whether
// this call made it, so that a failure can take away only what it made.
int open_or_create(const std::string& path, mode_t mode, bool& created) {
  created = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return fd;
    // Made by someone else in between (or a symbolic link to a missing file): open it again.
  }
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
}

// The database file opened as SQLite opens it: read-write and created (empty, which SQLite takes
// for a new database) when missing, read-only when it cannot be written. -1 when it cannot be
// opened at all (a directory, say).
int open_database_file(const std::string& path, bool& created, bool& writable) {
  int fd = open_or_create(path, 0644, created);
  writable = fd >= 0;
  if (fd < 0 && errno != EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// Whether `fd` is the file that `path` names now (it was not removed or replaced after opening).
bool still_named(int fd, const std::string& path) {
  struct stat by_fd{};
  struct stat by_name{};
  return ::fstat(fd, &by_fd) == 0 && by_fd.st_nlink > 0 && ::stat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads what the lock file holds; a read failure counts as empty content.
std::string read_all(int fd) {
  (void)lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return {};
    }
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the lock is taken even when the id cannot be recorded
    }
  }
}

}  // namespace

std::string lock_file_path(std::string_view database_path) {
  std::string p(database_path);
  p += ".lock";
  return p;
}

std::optional<uint32_t> parse_lock_holder(std::string_view content) {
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

EngineResult<DatabaseLock> DatabaseLock::acquire(const std::string& database_path) {
  if (database_path.find('\0') != std::string::npos) {
    return base::err(EngineError::io(IoError{EINVAL, "failed to open lock file " +
                                                         lock_file_path(database_path) +
                                                         ": path contains a zero byte"}));
  }
  int error = 0;
  std::string resolved = resolve(database_path, error);
  if (resolved.empty()) {
    return base::err(EngineError::io(
        io_error_from_errno(error, "failed to open lock file " + lock_file_path(database_path))));
  }
  std::string lock_path = lock_file_path(resolved);

  // O_CLOEXEC (in open_or_create): a child process started later must not inherit the
  // descriptors, or the locks would outlive the engine for as long as the child runs.
  bool created_lock_file = false;
  const int lock_fd = open_or_create(lock_path, 0666, created_lock_file);
  if (lock_fd < 0) {
    int e = errno;
    return base::err(
        EngineError::io(io_error_from_errno(e, "failed to open lock file " + lock_path)));
  }
  // Takes away what this acquire made and closes the descriptors, for a refusal or a failure.
  // The lock file goes only while this acquire holds it: a file that another opener has locked
  // is that opener's.
  const auto give_up = [&](bool lock_file_held, int db_fd) {
    if (db_fd >= 0) ::close(db_fd);
    if (created_lock_file && lock_file_held) ::unlink(lock_path.c_str());
    ::close(lock_fd);
  };
  int rc;
  do {
    rc = flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string holder;
      if (auto pid = parse_lock_holder(read_all(lock_fd)))
        holder = " (held by pid " + std::to_string(*pid) + ")";
      give_up(false, -1);
      return base::err(
          EngineError::database_locked("database already in use" + holder + ": " + database_path));
    }
    give_up(false, -1);
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + lock_path)));
  }

  // The owner's lock on the database file itself. The file may be removed or replaced between
  // opening and locking it (a failed opener takes away the new file it made); the lock must sit
  // on the file the name leads to when it is taken, so a lost race is tried again. A refused
  // opener in the holder's process closes its descriptor of the file, which drops the process's
  // record locks on it; the WAL guard's locks, which are not record locks, keep standing for
  // those of the holder's SQLite.
  unsigned created = created_lock_file ? unsigned{kLockFile} : 0u;
  int db_fd = -1;
  for (int attempt = 0;; ++attempt) {
    bool created_database = false;
    bool writable = false;
    db_fd = open_database_file(resolved, created_database, writable);
    if (db_fd < 0) break;  // SQLite cannot open it either, and says why
    // A file that cannot be written is read-locked: its readers may share it, but a writer and
    // any other opener exclude each other.
    const int e = set_ofd_lock(db_fd, writable ? F_WRLCK : F_RDLCK, kOwnerByte, 1);
    if (e == EAGAIN || e == EACCES) {
      give_up(true, db_fd);  // a new file made here belongs to the opener that locked it first
      return base::err(EngineError::database_locked("database already in use: " + database_path));
    }
    if (e != 0) {
      if (created_database) ::unlink(resolved.c_str());
      give_up(true, db_fd);
      return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + resolved)));
    }
    if (still_named(db_fd, resolved)) {
      if (created_database) created |= kDatabase;
      break;
    }
    ::close(db_fd);
    if (attempt == 8) {
      give_up(true, -1);
      return base::err(EngineError::io(
          io_error_from_errno(EAGAIN, "failed to lock " + resolved + ": the file keeps changing")));
    }
  }
  for (const auto& [suffix, bit] : kSidecars)
    if (!exists(resolved + suffix)) created |= bit;

  (void)!ftruncate(lock_fd, 0);
  (void)lseek(lock_fd, 0, SEEK_SET);
  write_all(lock_fd, std::to_string(getpid()));
  // The locks belong to the open file descriptions, which a forked child shares: were the child
  // to keep its copies, the locks would outlive this engine's release for as long as it runs.
  base::close_in_forked_child(lock_fd);
  if (db_fd >= 0) base::close_in_forked_child(db_fd);
  return DatabaseLock(lock_fd, db_fd, std::move(lock_path), std::move(resolved), created);
}

DatabaseLock::DatabaseLock(int lock_fd, int db_fd, std::string lock_path, std::string database_path,
                           unsigned created)
    : lock_fd_(lock_fd),
      db_fd_(db_fd),
      lock_path_(std::move(lock_path)),
      database_path_(std::move(database_path)),
      created_(created) {}

DatabaseLock::DatabaseLock(DatabaseLock&& o) noexcept
    : lock_fd_(std::exchange(o.lock_fd_, -1)),
      db_fd_(std::exchange(o.db_fd_, -1)),
      lock_path_(std::move(o.lock_path_)),
      database_path_(std::move(o.database_path_)),
      created_(std::exchange(o.created_, 0)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  if (this != &o) {
    release();
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    db_fd_ = std::exchange(o.db_fd_, -1);
    lock_path_ = std::move(o.lock_path_);
    database_path_ = std::move(o.database_path_);
    created_ = std::exchange(o.created_, 0);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::remove_created_files() {
  const auto remove_if_created = [&](const std::string& path, unsigned bit) {
    if (created_ & bit) ::unlink(path.c_str());
  };
  if (created_ & kDatabase) {
    // Nothing but this failed open ever had the new database: it goes whole.
    for (const auto& [suffix, bit] : kSidecars) remove_if_created(database_path_ + suffix, bit);
    remove_if_created(database_path_, kDatabase);
  } else if (db_fd_ >= 0) {
    // An older database keeps its journal (a hot one is needed to recover), and a -wal holding
    // frames. SQLite's own last close has normally removed both already; what it left stays
    // while any SQLite connection holds its shared lock on the database.
    struct stat wal{};
    const std::string wal_path = database_path_ + "-wal";
    const bool wal_empty = ::stat(wal_path.c_str(), &wal) != 0 || wal.st_size == 0;
    if (wal_empty && set_ofd_lock(db_fd_, F_WRLCK, kSharedRangeStart, kSharedRangeLength) == 0) {
      remove_if_created(wal_path, kWal);
      remove_if_created(database_path_ + "-shm", kShm);
      (void)set_ofd_lock(db_fd_, F_UNLCK, kSharedRangeStart, kSharedRangeLength);
    }
  }
  remove_if_created(lock_path_, kLockFile);
  created_ = 0;
}

void DatabaseLock::release() {
  for (int* fd : {&db_fd_, &lock_fd_}) {
    if (*fd < 0) continue;
    base::forget_in_forked_child(*fd);
    ::close(*fd);
    *fd = -1;
  }
}

}  // namespace tarnel::engine
