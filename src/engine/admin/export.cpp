#include "engine/admin/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/engine_files.h"
#include "base/file_identity.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/turn_lock.h"
#include "engine/admin/admin.h"
#include "engine/runtime/runtime.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;

constexpr int kPagesPerStep = 100;
constexpr std::chrono::milliseconds kCheckpointRetryPause{20};

EngineError io_error(int errno_value, const std::string& context) {
  return EngineError::io(io_error_from_errno(errno_value, context));
}

// The path with symbolic links and "." / ".." resolved as far as it exists.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(path) : p;
}

// The suffixes of the files SQLite opens for the copy at its name once it is there: the copy
// itself, its rollback journal, and its write-ahead log and shared-memory index (the copy is a
// WAL database, as the live one is).
constexpr std::array<std::string_view, 4> kCopyFileSuffixes = {"", "-journal", "-wal", "-shm"};

// The copy is written under a temporary name beside the destination, "{name}.export-XXXXXX.tmp"
// (no longer than the manifest's temporary file), and renamed onto it only once whole.
constexpr std::string_view kCopyTemporaryInfix = ".export-";
constexpr std::string_view kCopyTemporarySuffix = ".tmp";

// The file the copy goes to: the destination, or, when the name given is a symbolic link, the file
// it leads to (a missing one included), as an engine opening that name takes it
// (base::resolved_path). The copy's temporary file goes beside that file and is renamed onto it,
// so the link stays and the copy lands where it leads; the manifest stays beside the name given.
// A missing name in a missing folder has no link to follow: it is taken as it is (its folders are
// made later). A name that cannot be followed (a loop, a link into a folder that does not exist,
// a folder that may not be read) fails as a file error naming the destination, before anything
// is written: no folder is made where a link leads.
EngineResult<std::string> copy_target(const std::string& destination) {
  int error = 0;
  std::string target = base::resolved_path(destination, error);
  if (!target.empty()) return target;
  struct stat st{};
  if (error == ENOENT && ::lstat(destination.c_str(), &st) != 0 && errno == ENOENT)
    return destination;
  if (error == ENOENT && S_ISLNK(st.st_mode)) {
    return base::err(io_error(error, "failed to create export " + destination +
                                         ": the symbolic link there leads into a missing folder"));
  }
  return base::err(io_error(error, "failed to create export " + destination));
}

// Every name an export writes or that SQLite opens beside the copy: the copy (at `target`) and its
// files, the manifest and its temporary file. An empty manifest name (a destination without a
// final component) is left out.
std::vector<std::string> files_written(const std::string& target, const std::string& manifest) {
  std::vector<std::string> files;
  for (std::string_view suffix : kCopyFileSuffixes) files.push_back(target + std::string(suffix));
  if (!manifest.empty()) {
    files.push_back(manifest);
    files.push_back(manifest + ".tmp");
  }
  return files;
}

// A copy or manifest written onto the database itself, its write-ahead log, its shared-memory
// index or its lock file would destroy the live database; such a destination is refused before
// anything is touched.
EngineStatus refuse_live_files(const std::string& database_path, const std::string& destination,
                               const std::string& target) {
  for (const std::string& written : files_written(target, manifest_path_for(destination))) {
    const fs::path written_at = resolved(written);
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
      const std::string live = database_path + suffix;
      if (resolved(live) == written_at ||
          base::same_file(base::identity_of(live), base::identity_of(written))) {
        return base::err(EngineError::invalid_config(
            "safe_export destination '" + destination + "' " +
            (written == target ? std::string("is") : "writes '" + written + "', which is") +
            " the live database or one of its files; choose another path"));
      }
    }
  }
  return {};
}

// The missing parent directories of `destination`, created outermost first with permission bits
// 0777 less the umask. `created` receives each directory made, so that a failed export can take
// them away again.
EngineStatus create_parents(const std::string& destination, std::vector<std::string>& created) {
  std::vector<std::string> missing;  // innermost first
  for (fs::path dir = fs::path(destination).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return base::err(io_error(ENOTDIR, "failed to create " + dir.string()));
      break;
    }
    if (errno != ENOENT) return base::err(io_error(errno, "failed to create " + dir.string()));
    missing.push_back(dir.string());
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      created.push_back(*it);
    } else if (errno != EEXIST) {
      return base::err(io_error(errno, "failed to create " + *it));
    }
  }
  return {};
}

// Whether a file of the export would have a name too long: for the file system, any of them (the
// manifest's temporary file has the longest); for SQLite, which refuses a full path longer than
// its limit, the copy's own files (the journal's is the longest).
bool name_too_long(const std::string& destination, const std::string& target) {
  const size_t sqlite_limit = static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname);
  const size_t full_path = resolved(target).string().size();
  for (std::string_view suffix : kCopyFileSuffixes) {
    if (full_path + suffix.size() > sqlite_limit) return true;
  }
  for (const std::string& written : files_written(target, manifest_path_for(destination))) {
    struct stat st{};
    if (::stat(written.c_str(), &st) != 0 && errno == ENAMETOOLONG) return true;
  }
  return false;
}

// The files that SQLite opens beside the copy once it is at its name, and the manifest's temporary
// file, must be plain files, or absent: they are opened by name, following symbolic links and
// waiting on a FIFO. A -journal or -wal with content would be applied to the new copy at its
// first open (a journal rolled into it, a log's frames written over its pages), whatever file it
// was left for. Either is refused before the copy starts, and left as it is.
EngineStatus refuse_files_beside(const std::string& destination, const std::string& target) {
  const std::string manifest = manifest_path_for(destination);
  for (const std::string& written : files_written(target, manifest)) {
    // The copy is checked on its own; the manifest is renamed onto its name, never opened.
    if (written == target || written == manifest) continue;
    struct stat st{};
    if (::lstat(written.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENAMETOOLONG) continue;  // the length is checked later
      return base::err(io_error(errno, "failed to create export " + destination + ": " + written));
    }
    if (!S_ISREG(st.st_mode)) {
      return base::err(EngineError::io(IoError{
          EINVAL, "failed to create export " + destination + ": " + written +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file")}));
    }
    if (st.st_size > 0 && (written == target + "-journal" || written == target + "-wal")) {
      return base::err(EngineError::io(IoError{
          EEXIST, "failed to create export " + destination + ": " + written +
                      " holds a journal or log left beside that name, which SQLite would apply "
                      "to the new copy when it is opened; move it away first"}));
    }
  }
  return {};
}

// Whether a file already exists at `target`, where the copy of `destination` goes. A destination
// that cannot hold the copy (a directory, or a link to one, a name too long for the file system or
// for SQLite, its own or that of a file written beside it, a symbolic-link loop, no permission)
// fails as a file error naming the path, before anything is written.
EngineResult<bool> existing_destination(const std::string& destination, const std::string& target) {
  struct stat st{};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    return base::err(io_error(errno, "failed to create export " + destination));
  }
  if (exists && S_ISDIR(st.st_mode)) {
    return base::err(io_error(EISDIR, "failed to create export " + destination));
  }
  if (exists && !S_ISREG(st.st_mode)) {
    return base::err(EngineError::io(
        IoError{EINVAL, "failed to create export " + destination + ": not a regular file"}));
  }
  TARNEL_TRY(refuse_files_beside(destination, target));
  if (name_too_long(destination, target)) {
    return base::err(io_error(ENAMETOOLONG, "failed to create export " + destination));
  }
  return exists;
}

// "file:" URI of a path, for opening the copy immutable (no -wal or -shm is created beside it).
std::string immutable_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro&immutable=1";
}

// The engine's write turn, waited for as long as it takes: the writer thread holds it only for
// one transaction at a time, and commits (with the passive checkpoint that follows a commit) only
// while it holds it.
std::optional<base::TurnLock::Turn> write_turn(const AdminContext& context) {
  if (!context.writer) return std::nullopt;
  base::TurnLock& turns = context.writer->write_turns();
  while (true) {
    if (auto turn = turns.take_until(base::TurnLock::Clock::now() + std::chrono::seconds(1)))
      return turn;
  }
}

// A full checkpoint in the engine's write turn, so that the engine's own writes cannot block it:
// only readers (or another connection's writer) can. Another connection's checkpoint running at
// the same moment (the rebuild thread's, after its commit) makes SQLite give up at once without
// counting any frame; that is waited out for up to the busy timeout.
EngineStatus checkpoint(const AdminContext& context, base::Db& db) {
  log::info(log_target::kAdminProvenance, "safe_export: wal checkpoint started");
  const std::optional<base::TurnLock::Turn> turn = write_turn(context);
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("PRAGMA wal_checkpoint(FULL)"));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int64_t busy = 0, log_frames = 0, checkpointed = 0;
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, kCheckpointRetryPause)) {
    st.reset();
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) {
      return base::err(EngineError(
          base::SqliteError{SQLITE_ERROR, "PRAGMA wal_checkpoint(FULL) returned no row"}));
    }
    busy = st.column_int(0);
    log_frames = st.column_int(1);
    checkpointed = st.column_int(2);
    if (busy == 0 || log_frames != -1 || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(pause);
  }
  if (busy != 0) {
    log::warn(log_target::kAdminProvenance, "safe_export: wal checkpoint blocked by active readers",
              {{"busy", static_cast<long long>(busy)},
               {"log_frames", static_cast<long long>(log_frames)},
               {"checkpointed_frames", static_cast<long long>(checkpointed)}});
    return base::err(EngineError::bridge(
        "WAL checkpoint blocked: " + std::to_string(busy) +
        " active reader(s) prevented a full checkpoint; log frames=" + std::to_string(log_frames) +
        ", checkpointed=" + std::to_string(checkpointed) +
        "; retry export when no readers are active"));
  }
  log::info(log_target::kAdminProvenance, "safe_export: wal checkpoint completed",
            {{"log_frames", static_cast<long long>(log_frames)},
             {"checkpointed_frames", static_cast<long long>(checkpointed)}});
  return {};
}

// 0 when the version cannot be read.
uint32_t schema_version(base::Db& db) {
  const auto v = schema::database_version(db);
  return v.ok() ? v.value() : 0;
}

EngineStatus sync_descriptor(int fd, const std::string& context) {
  if (base::files::sync(fd) != 0) return base::err(io_error(errno, context));
  return {};
}

// Syncs the folder of `path`, so that a rename or removal in it survives a power cut.
EngineStatus sync_folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::err(io_error(errno, "failed to sync folder " + folder));
  EngineStatus synced = sync_descriptor(fd, "failed to sync folder " + folder);
  ::close(fd);
  return synced;
}

// A name for the copy while it is written: "{name}.export-XXXXXX.tmp" beside `destination` (X a
// random letter or digit), or, when that would be longer than SQLite takes with a journal's
// suffix, as long as the destination's own name, its start kept and its end random.
std::string temporary_name(const std::string& destination, std::mt19937_64& random) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  const size_t sqlite_limit = static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname);
  const std::string_view longest_suffix = kCopyFileSuffixes[1];  // "-journal"
  const size_t extra = kCopyTemporaryInfix.size() + 6 + kCopyTemporarySuffix.size();
  if (resolved(destination).string().size() + extra + longest_suffix.size() <= sqlite_limit) {
    std::string name = destination + std::string(kCopyTemporaryInfix);
    for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
    return name + std::string(kCopyTemporarySuffix);
  }
  std::string name = destination;
  const size_t start = destination.size() - fs::path(destination).filename().string().size();
  for (size_t i = std::max(start, name.size() - std::min<size_t>(name.size() - start, 8));
       i < name.size(); ++i)
    name[i] = kChars[pick(random)];
  return name;
}

// The copy under its temporary name: a new file of this export's own (made with O_EXCL, so never
// a file someone else made), removed again unless it is renamed onto the destination.
class TemporaryCopy {
 public:
  // In the destination's folder (temporary_name), with the permission bits of the copy it
  // replaces, or those SQLite gives a new database (0644 less the umask).
  static EngineResult<TemporaryCopy> make(const std::string& destination, bool existed) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    int fd = -1;
    std::string name;
    for (int attempt = 0; fd < 0; ++attempt) {
      name = temporary_name(destination, random);
      if (name == destination) continue;
      fd = base::files::create(name, O_RDWR | O_EXCL | O_NOFOLLOW, 0600);
      if (fd < 0 && (errno != EEXIST || attempt == 100)) {
        return base::err(io_error(errno, "failed to create export " + destination));
      }
    }
    TemporaryCopy copy(fd, std::move(name));
    struct stat st{};
    mode_t mode = 0644;
    if (existed && ::stat(destination.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode &= ~mask;
    }
    if (::fchmod(fd, mode) != 0) {
      return base::err(io_error(errno, "failed to create export " + destination));
    }
    return copy;
  }
  TemporaryCopy(TemporaryCopy&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  TemporaryCopy& operator=(TemporaryCopy&&) = delete;
  ~TemporaryCopy() {
    if (fd_ < 0) return;
    // Only the file this export made: a name that has come to lead elsewhere is left alone.
    if (!path_.empty() && base::same_file(base::identity_of(path_), base::identity_of(fd_)))
      base::files::remove(path_);
    ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Renames the copy onto `destination` and syncs the folder; the file is the destination's from
  // then on, whatever fails after the rename.
  EngineStatus rename_onto(const std::string& destination) {
    if (base::files::rename(path_, destination) != 0) {
      return base::err(io_error(errno, "failed to create export " + destination));
    }
    path_.clear();
    return sync_folder_of(destination);
  }

 private:
  TemporaryCopy(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;  // empty once renamed onto the destination
};

// Copies the main database of `source` into the new, empty file `destination_name` from one read
// snapshot: the read transaction held across the backup steps keeps commits of other connections
// from restarting the copy, so the export ends however busy the writer is. The file is new and
// is thrown away whole when the copy fails, so SQLite keeps no journal of it, and leaves its sync
// to the caller.
EngineStatus backup(base::Db& source, const std::string& destination_name) {
  TARNEL_TRY(source.exec("BEGIN"));
  struct EndRead {
    base::Db& db;
    ~EndRead() {
      if (!db.autocommit()) (void)db.exec("COMMIT");
    }
  } end_read{source};
  TARNEL_TRY(source.query_int("SELECT count(*) FROM sqlite_master"));  // takes the snapshot

  TARNEL_ASSIGN_OR_RETURN(dest, base::Db::open(destination_name, SQLITE_OPEN_READWRITE));
  TARNEL_TRY(dest.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"));
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (b == nullptr) return base::err(EngineError(dest.last_error()));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(b, kPagesPerStep);
  } while (rc == SQLITE_OK);
  const int finish_rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    return base::err(EngineError(base::SqliteError{rc, sqlite3_errstr(rc)}));
  }
  if (finish_rc != SQLITE_OK) return base::err(EngineError(dest.last_error()));
  return {};
}

EngineResult<uint64_t> copy_page_count(const std::string& name) {
  TARNEL_ASSIGN_OR_RETURN(
      db, base::Db::open(immutable_uri(name), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  TARNEL_ASSIGN_OR_RETURN(n, db.query_int("PRAGMA page_count"));
  return static_cast<uint64_t>(n.value_or(0));
}

// The SHA-256 of the bytes of the file open as `fd`, read from its start; `path` names it in an
// error.
EngineResult<std::string> file_sha256(int fd, const std::string& path) {
  base::Sha256 digest;
  std::array<char, 1 << 16> buf;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(io_error(errno, "failed to read export " + path));
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return digest.hex_digest();
}

// Removes the manifest of the copy about to be replaced, so that a manifest never stands beside a
// copy it does not describe; its folder is synced with the rename that follows. A directory at
// its name is left for the manifest's own write to report.
EngineStatus remove_earlier_manifest(const std::string& manifest, const std::string& destination) {
  struct stat st{};
  if (manifest.empty() || ::lstat(manifest.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (base::files::remove(manifest) != 0 && errno != ENOENT) {
    return base::err(io_error(errno, "failed to create export " + destination +
                                         ": the earlier copy's manifest " + manifest +
                                         " cannot be removed"));
  }
  return {};
}

// A manifest that could not be written leaves the finished copy at `destination` without one; the
// error says so, since nothing then vouches for that copy.
EngineError manifest_error(int errno_value, const std::string& path,
                           const std::string& destination) {
  IoError e = io_error_from_errno(errno_value, "failed to write manifest " + path);
  e.text += "; the copy at " + destination + " has no manifest and is unverified";
  return EngineError::io(std::move(e));
}

// Writes the manifest through a temporary file that is synced and then renamed onto its name, so
// a reader never sees a partly written manifest, then syncs its folder.
EngineStatus write_manifest(const std::string& path, const std::string& text,
                            const std::string& destination) {
  const std::string tmp = path + ".tmp";
  // Neither following a link nor waiting on a FIFO planted there since the check, and emptied
  // only once it shows to be a plain file with one name.
  const int fd = base::files::create(tmp, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return base::err(manifest_error(errno, tmp, destination));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      base::files::truncate(fd, 0) != 0) {
    ::close(fd);
    return base::err(manifest_error(EINVAL, tmp, destination));
  }
  int failed = 0;
  if (!base::files::write_all(fd, text)) failed = errno;
  if (failed == 0 && base::files::sync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && base::files::rename(tmp, path) != 0) failed = errno;
  if (failed != 0) {
    base::files::remove(tmp);
    return base::err(manifest_error(failed, path, destination));
  }
  if (auto synced = sync_folder_of(path); !synced.ok()) {
    return base::err(
        manifest_error(synced.error().io_error() ? synced.error().io_error()->errno_value : EIO,
                       path, destination));
  }
  return {};
}

}  // namespace

std::string manifest_json(const SafeExportManifest& m) {
  // Every field is a number or hexadecimal text, so writing cannot fail.
  auto text = json::write(m);
  return text.ok() ? std::move(text).value() : std::string();
}

std::string manifest_path_for(const std::string& destination) {
  const fs::path dest(destination);
  const fs::path name = dest.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return (dest.parent_path() / (name.string() + ".export-manifest.json")).string();
}

EngineResult<SafeExportManifest> safe_export(const AdminContext& context,
                                             const std::string& destination_path,
                                             bool force_checkpoint) {
  TARNEL_ASSIGN_OR_RETURN(target, copy_target(destination_path));
  TARNEL_TRY(refuse_live_files(context.database_path, destination_path, target));
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  if (force_checkpoint) TARNEL_TRY(checkpoint(context, db));
  SafeExportManifest m;
  m.schema_version = schema_version(db);
  const std::string manifest_path = manifest_path_for(destination_path);

  // Whatever fails from here on leaves the destination as it was (absent, or the earlier copy),
  // and nothing this call made: the directories it created go with the temporary copy.
  std::vector<std::string> created;
  struct RemoveCreated {
    const std::vector<std::string>& created;
    bool keep = false;
    ~RemoveCreated() {
      if (keep) return;
      // rmdir leaves a directory that someone else has put something into.
      for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    }
  } remove_created{created};
  TARNEL_TRY(create_parents(destination_path, created));
  TARNEL_ASSIGN_OR_RETURN(existed, existing_destination(destination_path, target));
  if (manifest_path.empty()) {
    return base::err(EngineError::bridge("destination path has no filename"));
  }
  {
    TARNEL_ASSIGN_OR_RETURN(copy, TemporaryCopy::make(target, existed));
    TARNEL_TRY(backup(db, copy.path()));
    db = base::Db();  // the admin connection is done
    TARNEL_ASSIGN_OR_RETURN(pages, copy_page_count(copy.path()));
    m.page_count = pages;
    TARNEL_ASSIGN_OR_RETURN(digest, file_sha256(copy.fd(), copy.path()));
    m.sha256 = std::move(digest);
    TARNEL_TRY(sync_descriptor(copy.fd(), "failed to sync export " + copy.path()));
    TARNEL_TRY(remove_earlier_manifest(manifest_path, destination_path));
    TARNEL_TRY(copy.rename_onto(target));
  }
  remove_created.keep = true;  // they hold the copy now

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return base::err(EngineError::bridge("system clock error: the clock is before the Unix epoch"));
  }
  m.exported_at =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  TARNEL_TRY(write_manifest(manifest_path, manifest_json(m), destination_path));
  return m;
}

}  // namespace tarnel::engine
