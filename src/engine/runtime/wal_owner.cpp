#include "engine/runtime/wal_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace tarnel::engine {

namespace {

constexpr std::string_view kTag = "wal-of";

uint32_t check_sum(std::string_view text) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string time_text(int64_t ns) {
  const time_t seconds = static_cast<time_t>(ns / 1000000000);
  struct tm tm{};
  char out[64];
  if (gmtime_r(&seconds, &tm) == nullptr) return std::to_string(ns) + " ns";
  const size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(out + n, sizeof out - n, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return out;
}

uint32_t big_endian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Whether `path` is a write-ahead log that holds at least one frame of its current run: a valid
// header, and a first frame that carries the header's salts (after a restart, the frames left of
// the run before carry other salts, and SQLite applies none of them). A link, a missing file or
// anything else is no log.
bool holds_frames(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[32 + 24];
  struct stat st{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);  // nothing locks a -wal
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  const uint32_t magic = big_endian(head);
  if (magic != 0x377f0682 && magic != 0x377f0683) return false;
  return big_endian(head + 16) == big_endian(head + 32 + 8) &&
         big_endian(head + 20) == big_endian(head + 32 + 12);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name in `folder` of the file `file`, if it is there.
std::optional<std::string> name_in_folder(const std::string& folder,
                                          const base::FileIdentity& file) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_ino != file.inode) continue;
    const std::string path = (folder == "/" ? "/" : folder + "/") + entry->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
        st.st_ino == file.inode) {
      found = path;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// What the record says the log was written for.
std::string owner_text(const std::optional<WalOwner>& owner, const std::string& folder) {
  if (!owner) return "a database file the engine has no record of";
  const std::string id = "device " + std::to_string(owner->file.device) + ", inode " +
                         std::to_string(owner->file.inode);
  if (auto name = name_in_folder(folder, owner->file)) return "the database file now at " + *name;
  return "the database file with " + id + ", which is no longer in " + folder;
}

EngineError refusal(const std::string& wal, const std::string& database, const std::string& what,
                    const std::string& todo) {
  return EngineError::io(IoError{EEXIST, "refusing to open " + database + ": " + wal +
                                             " is a write-ahead log left " + what +
                                             "; nothing was changed. " + todo});
}

std::string move_aside(const std::string& wal, const std::string& database) {
  return "To open " + database + " as it is, move " + wal +
         " aside (and the -shm beside it); to recover the rows it holds, put it beside the file "
         "it belongs to, under that file's name with \"-wal\" appended, and open that file";
}

std::string read_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[512];
  ssize_t n;
  while (out.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);  // a lock file holds only flocks, which go with their own descriptor
  return out;
}

std::atomic<DatabaseWrittenHook> g_written_hook{nullptr};

}  // namespace

std::string wal_owner_line(const WalOwner& owner) {
  std::string line = std::string(kTag) + " " + std::to_string(owner.file.device) + " " +
                     std::to_string(owner.file.inode) + " " + std::to_string(owner.size) + " " +
                     std::to_string(owner.mtime_ns) + " " + (owner.settled ? "settled" : "writing");
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x\n", check_sum(line));
  return line + sum;
}

std::optional<WalOwner> parse_wal_owner(std::string_view content) {
  const size_t first = content.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  content.remove_prefix(first + 1);
  const size_t end = content.find('\n');
  if (end == std::string_view::npos) return std::nullopt;  // torn: the newline comes last
  const std::string_view line = content.substr(0, end);
  const size_t last_space = line.rfind(' ');
  if (last_space == std::string_view::npos) return std::nullopt;
  uint32_t sum = 0;
  const std::string_view sum_text = line.substr(last_space + 1);
  if (sum_text.size() != 8 || !parse_number(sum_text, sum, 16) ||
      sum != check_sum(line.substr(0, last_space)))
    return std::nullopt;
  const std::vector<std::string_view> fields = split(line.substr(0, last_space));
  WalOwner owner;
  uint64_t device = 0, inode = 0;
  if (fields.size() != 6 || fields[0] != kTag || !parse_number(fields[1], device) ||
      !parse_number(fields[2], inode) || !parse_number(fields[3], owner.size) ||
      !parse_number(fields[4], owner.mtime_ns) ||
      (fields[5] != "settled" && fields[5] != "writing"))
    return std::nullopt;
  owner.file = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  owner.settled = fields[5] == "settled";
  return owner;
}

EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content) {
  const std::string wal = resolved + "-wal";
  const std::string folder = folder_of(resolved);
  if (holds_frames(wal)) {
    const std::optional<WalOwner> owner = parse_wal_owner(lock_content);
    struct stat st{};
    if (::lstat(resolved.c_str(), &st) != 0) {
      if (errno != ENOENT) return {};  // cannot tell: the open goes on as before
      return base::err(refusal(wal, resolved,
                               "for " + owner_text(owner, folder) + ", and no file is at " +
                                   resolved +
                                   " (an open would make a new, empty database there "
                                   "and delete the log)",
                               move_aside(wal, resolved)));
    }
    if (owner && owner->settled) {
      const base::FileIdentity here{st.st_dev, st.st_ino};
      if (!(owner->file == here)) {
        return base::err(refusal(wal, resolved,
                                 "for " + owner_text(owner, folder) + ", not for the file now at " +
                                     resolved + " (an open would apply it to that file)",
                                 move_aside(wal, resolved)));
      }
      if (owner->size != st.st_size || owner->mtime_ns != mtime_ns_of(st)) {
        return base::err(refusal(
            wal, resolved,
            "for this file as it was before something else was written into it (the engine left "
            "it " +
                std::to_string(owner->size) + " bytes long, modified at " +
                time_text(owner->mtime_ns) + "; it is now " + std::to_string(st.st_size) +
                " bytes long, modified at " + time_text(mtime_ns_of(st)) +
                "), and an open would apply it to what was written there",
            "If a backup was put in place, move " + wal +
                " aside (and the -shm beside it) to open the backup as it is; to recover the "
                "rows the log holds, put the file the engine left back at " +
                resolved + " instead"));
      }
    }
  }
  // A symbolic link at the given name: its -wal, left beside the link, is not beside the file the
  // link leads to, where every open looks.
  if (given != resolved) {
    const std::string beside_link = given + "-wal";
    if (!base::same_file(base::identity_of(beside_link), base::identity_of(wal)) &&
        holds_frames(beside_link)) {
      const std::optional<WalOwner> owner = parse_wal_owner(read_lock_file(given + ".lock"));
      return base::err(refusal(beside_link, given,
                               "beside the symbolic link " + given + " for " +
                                   owner_text(owner, folder_of(given)) + "; the link leads to " +
                                   resolved + ", and no open of it would ever read that log",
                               "If " + resolved +
                                   " is the file the log was written for, moved there while no "
                                   "engine had it open, move " +
                                   beside_link + " to " + wal +
                                   " and open again; "
                                   "otherwise move " +
                                   beside_link + " aside"));
    }
  }
  return {};
}

std::shared_ptr<WalOwnerRecord> WalOwnerRecord::start(int lock_fd, int db_fd, std::string holder) {
  auto file = base::identity_of(db_fd);
  if (!file) return nullptr;
  auto record = std::make_shared<WalOwnerRecord>(lock_fd, db_fd, std::move(holder), *file);
  {
    base::MutexLock lock(record->mu_);
    record->settled_ = record->write_record(true, true);
  }
  base::watch_database_writes(*file, record);
  return record;
}

WalOwnerRecord::WalOwnerRecord(int lock_fd, int db_fd, std::string holder, base::FileIdentity file)
    : lock_fd_(lock_fd), db_fd_(db_fd), holder_(std::move(holder)), file_(file) {}

bool WalOwnerRecord::write_record(bool settled, bool sync) {
  if (lock_fd_ < 0) return false;
  struct stat st{};
  if (::fstat(db_fd_, &st) != 0) return false;
  const std::string content =
      holder_ + "\n" + wal_owner_line({file_, st.st_size, mtime_ns_of(st), settled});
  recorded_size_ = recorded_mtime_ns_ = -1;
  // Written over the old record in one write, then cut to length: a process killed in between
  // leaves the old record's tail after the new line, which the newline ends.
  ssize_t n;
  do {
    n = ::pwrite(lock_fd_, content.data(), content.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(content.size())) return false;
  (void)!::ftruncate(lock_fd_, static_cast<off_t>(content.size()));
  if (sync && ::fdatasync(lock_fd_) != 0) return false;
  recorded_size_ = st.st_size;
  recorded_mtime_ns_ = mtime_ns_of(st);
  return true;
}

void WalOwnerRecord::before_write(const base::DatabaseWrite&) {
  base::MutexLock lock(mu_);
  ++writing_;
  // Marked, and on disk, before the file changes: a settled record must never outlive the file
  // it tells, not even through a power cut.
  if (settled_) {
    (void)write_record(false, true);
    settled_ = false;
    busy_ = std::chrono::steady_clock::now() - last_settle_ < kSettleEvery;
  }
}

void WalOwnerRecord::after_write(const base::DatabaseWrite&) {
  {
    base::MutexLock lock(mu_);
    --writing_;
  }
  if (DatabaseWrittenHook hook = g_written_hook.load(std::memory_order_acquire)) hook();
}

void WalOwnerRecord::settle(bool now) {
  base::MutexLock lock(mu_);
  if (writing_ > 0 || lock_fd_ < 0) return;
  if (settled_) {
    struct stat st{};
    if (::fstat(db_fd_, &st) != 0 ||
        (st.st_size == recorded_size_ && mtime_ns_of(st) == recorded_mtime_ns_))
      return;
  }
  const auto at = std::chrono::steady_clock::now();
  if (!now && !settled_ && busy_ && at - last_settle_ < kSettleEvery) return;
  // The file's size and time as the disk keeps them: a settled record read after a power cut
  // must not tell a time the file lost.
  if (::fsync(db_fd_) != 0) return;
  settled_ = write_record(true, false);
  last_settle_ = at;
}

void WalOwnerRecord::stop() {
  settle(true);
  base::unwatch_database_writes(this);
  base::MutexLock lock(mu_);
  lock_fd_ = -1;
}

void settle_wal_owner(const std::optional<LockedFile>& file) {
  if (!file) return;
  if (auto record =
          std::dynamic_pointer_cast<WalOwnerRecord>(base::database_write_watch(file->identity)))
    record->settle();
}

DatabaseWrittenHook replace_database_written_hook_for_testing(DatabaseWrittenHook hook) {
  return g_written_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace tarnel::engine
