#include "engine/runtime/wal_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/file_events.h"
#include "base/kept_descriptors.h"
#include "base/strings.h"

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

uint32_t big_endian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool read_at(int fd, unsigned char* out, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

constexpr uint64_t kHashStart = 14695981039346656037ull;

uint64_t hash_bytes(uint64_t h, const unsigned char* p, size_t n) {  // FNV-1a, 64 bits
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The hash of `length` bytes of the file from `offset`; nullopt when they cannot all be read.
std::optional<uint64_t> hash_of_range(int fd, int64_t offset, int64_t length) {
  uint64_t h = kHashStart;
  unsigned char buf[16384];
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, sizeof buf));
    if (!read_at(fd, buf, n, static_cast<off_t>(offset))) return std::nullopt;
    h = hash_bytes(h, buf, n);
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return h;
}

// The database's page size as its header tells it, or 4096 for a file without a valid header.
int64_t page_size_of(int fd, int64_t size) {
  static constexpr unsigned char kMagic[] = "SQLite format 3";
  unsigned char head[18];
  if (size < 100 || !read_at(fd, head, sizeof head, 0) ||
      std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return 4096;
  const int64_t v = (int64_t{head[16]} << 8) | head[17];
  if (v == 1) return 65536;
  return v >= 512 && v <= 32768 && (v & (v - 1)) == 0 ? v : 4096;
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

// What a write-ahead log's current run holds that a checkpoint may have put into the database
// file: the hash of each frame's page image, by page number, the database's length in pages
// after its last commit (to which a complete checkpoint cuts the file), and the highest page
// number (past the file's end, a checkpoint's writes make it longer).
struct LogVersions {
  int64_t page_size = 0;
  std::vector<std::pair<uint32_t, uint64_t>> pages;  // page number, hash of one version
  int64_t last_commit_length = -1;                   // in pages
  uint32_t highest_page = 0;
};

// The page size a write-ahead log's header gives, or 0 when `path` is no log.
int64_t log_page_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char head[12];
  const bool read = read_at(fd, head, sizeof head, 0);
  ::close(fd);  // nothing locks a -wal
  if (!read) return 0;
  const uint32_t magic = big_endian(head);
  const int64_t page = big_endian(head + 8) == 1 ? 65536 : big_endian(head + 8);
  return (magic == 0x377f0682 || magic == 0x377f0683) && page >= 512 && page <= 65536 &&
                 (page & (page - 1)) == 0
             ? page
             : 0;
}

// The versions in the log at `path` of the pages `wanted` (page numbers), read frame by frame
// while the frames carry the header's salts. Empty when there is no log.
LogVersions log_versions(const std::string& path, const std::vector<uint32_t>& wanted) {
  LogVersions out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  unsigned char head[32];
  const int64_t page = log_page_size(path);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_at(fd, head, sizeof head, 0)) {
    if (page > 0) {
      out.page_size = page;
      std::vector<unsigned char> image(static_cast<size_t>(page));
      for (int64_t at = 32; at + 24 + page <= st.st_size; at += 24 + page) {
        unsigned char frame[24];
        if (!read_at(fd, frame, sizeof frame, static_cast<off_t>(at)) ||
            std::memcmp(frame + 8, head + 16, 8) != 0)
          break;  // the end of the current run
        const uint32_t number = big_endian(frame);
        out.highest_page = std::max(out.highest_page, number);
        if (big_endian(frame + 4) != 0) out.last_commit_length = big_endian(frame + 4);
        if (std::find(wanted.begin(), wanted.end(), number) == wanted.end()) continue;
        if (!read_at(fd, image.data(), image.size(), static_cast<off_t>(at + 24))) break;
        out.pages.emplace_back(number, hash_bytes(kHashStart, image.data(), image.size()));
      }
    }
  }
  ::close(fd);  // nothing locks a -wal
  return out;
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

// What the record says the log was written for. The device and inode only name the file: a file
// carried elsewhere, or mounted under another device number, has others.
std::string owner_text(const std::optional<WalOwner>& owner, const std::string& folder) {
  if (!owner) return "a database file the engine has no record of";
  const std::string id = "device " + std::to_string(owner->file.device) + ", inode " +
                         std::to_string(owner->file.inode);
  if (auto name = name_in_folder(folder, owner->file)) return "the database file now at " + *name;
  return "the database file that had " + id + ", which is no longer in " + folder;
}

EngineError refusal(const std::string& wal, const std::string& database, const std::string& what,
                    const std::string& todo) {
  return EngineError::io(IoError{EEXIST, "refusing to open " + database + ": " + wal +
                                             " is a write-ahead log left " + what +
                                             "; nothing was changed. " + todo});
}

// What moving the log aside gives up, and how to keep it.
std::string gives_up(const std::string& wal) {
  return "Moving " + wal +
         " aside (and the -shm beside it) gives up every write acknowledged since the log was "
         "last folded into its file: those writes are in the log alone. ";
}

std::string move_aside(const std::string& wal, const std::string& database) {
  return gives_up(wal) + "To open " + database + " as it is, move " + wal +
         " aside; to keep those writes, " +
         "put the log beside the file it belongs to, under that file's name with \"-wal\" " +
         "appended, and open that file once (a copy of the file, byte for byte, serves as well)";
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
  std::string line = std::string(kTag) + " " + std::string(kWalOwnerVersion) + " " +
                     std::to_string(owner.file.device) + " " + std::to_string(owner.file.inode) +
                     " " + std::to_string(owner.size) + " " + std::to_string(owner.ranges.size());
  for (const FileRange& r : owner.ranges) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(r.hash));
    line += " " + std::to_string(r.offset) + ":" + std::to_string(r.length) + ":" + hash;
  }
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
  size_t count = 0;
  if (fields.size() < 6 || fields[0] != kTag || fields[1] != kWalOwnerVersion ||
      !parse_number(fields[2], device) || !parse_number(fields[3], inode) ||
      !parse_number(fields[4], owner.size) || !parse_number(fields[5], count) ||
      fields.size() != 6 + count)
    return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    std::string_view text = fields[6 + i];
    const size_t a = text.find(':');
    const size_t b = a == std::string_view::npos ? a : text.find(':', a + 1);
    FileRange r;
    if (b == std::string_view::npos || !parse_number(text.substr(0, a), r.offset) ||
        !parse_number(text.substr(a + 1, b - a - 1), r.length) ||
        !parse_number(text.substr(b + 1), r.hash, 16) || r.offset < 0 || r.length < 0)
      return std::nullopt;
    owner.ranges.push_back(r);
  }
  owner.file = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  return owner;
}

std::optional<WalOwner> wal_owner_of(int fd, const base::FileIdentity& file,
                                     const std::vector<FileRange>& written) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  WalOwner owner{file, st.st_size, {}};
  const int64_t page = page_size_of(fd, owner.size);
  const auto add = [&](int64_t offset, int64_t length) {
    length = std::min(length, owner.size - offset);
    if (offset < 0 || length <= 0) return;
    for (const FileRange& r : owner.ranges)
      if (r.offset == offset && r.length == length) return;
    owner.ranges.push_back({offset, length, 0});
  };
  add(0, page);
  if (owner.size > page) add((owner.size - 1) / page * page, page);
  for (auto it = written.rbegin(); it != written.rend(); ++it) add(it->offset, it->length);
  for (FileRange& r : owner.ranges) {
    std::optional<uint64_t> h = hash_of_range(fd, r.offset, r.length);
    if (!h) return std::nullopt;
    r.hash = *h;
  }
  return owner;
}

std::optional<std::string> differs_from(int fd, const WalOwner& owner, const std::string& wal) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "it cannot be looked at";
  const int64_t size = st.st_size;
  // What to look at: the recorded ranges, and, in a file longer than recorded, its first page past
  // the recorded end and its last page, which only a checkpoint can have put there: one of the
  // log's versions, or nothing yet (a checkpoint first makes the file as long as it will be, and
  // then writes its pages in order).
  struct Look {
    int64_t offset = 0;
    int64_t length = 0;
    std::optional<uint64_t> recorded;
    std::optional<uint64_t> now;
  };
  std::vector<Look> looks;
  bool as_recorded = size == owner.size;
  for (const FileRange& r : owner.ranges) {
    Look look{r.offset, r.length, r.hash, std::nullopt};
    if (r.offset + r.length <= size) look.now = hash_of_range(fd, r.offset, r.length);
    as_recorded = as_recorded && look.now == r.hash;
    looks.push_back(look);
  }
  if (as_recorded) return std::nullopt;

  // Else the file may be as a checkpoint of the log left it: each page it wrote holds one of the
  // log's versions; past the recorded end it made the file longer, and at its end it cut the file
  // to the length of the log's last commit.
  const int64_t page = log_page_size(wal);
  if (page > 0 && size > owner.size && size % page == 0) {
    const std::vector<unsigned char> zeros(static_cast<size_t>(page), 0);
    const uint64_t unwritten = hash_bytes(kHashStart, zeros.data(), zeros.size());
    for (const int64_t at : {owner.size / page * page, size - page}) {
      Look look{at, page, unwritten, hash_of_range(fd, at, page)};
      looks.push_back(look);
    }
  }
  std::vector<uint32_t> wanted;
  const auto page_number = [&](const Look& look) -> uint32_t {
    return page > 0 && look.length == page && look.offset % page == 0
               ? static_cast<uint32_t>(look.offset / page + 1)
               : 0;
  };
  for (const Look& look : looks) wanted.push_back(page_number(look));
  const LogVersions log = log_versions(wal, wanted);
  const bool cut_by_the_log = page > 0 && size % page == 0 && size / page == log.last_commit_length;
  const bool grown =
      page > 0 && size > owner.size && size % page == 0 && size / page <= log.highest_page;
  if (size != owner.size && !cut_by_the_log && !grown) {
    return "it is " + std::to_string(size) + " bytes long; the engine left it " +
           std::to_string(owner.size) + " bytes long, and no checkpoint of the log makes it so";
  }
  for (const Look& look : looks) {
    if (look.offset + look.length > size && cut_by_the_log) continue;  // cut away
    if (look.now && look.now == look.recorded) continue;
    const uint32_t number = page_number(look);
    if (look.now && number != 0 &&
        std::find(log.pages.begin(), log.pages.end(), std::make_pair(number, *look.now)) !=
            log.pages.end())
      continue;
    return "its bytes " + std::to_string(look.offset) + " to " +
           std::to_string(look.offset + look.length - 1) +
           " are neither what the engine left there nor any version of them in the log";
  }
  return std::nullopt;
}

EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content) {
  const std::string wal = resolved + "-wal";
  const std::string folder = base::folder_of(resolved);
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
    if (owner) {
      // Closed sparing the record locks another SQLite copy in the process may hold on it.
      const int fd =
          base::open_closed_in_forked_child(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) return {};  // cannot tell: the open goes on as before
      const std::optional<std::string> differs = differs_from(fd, *owner, wal);
      base::close_sparing_record_locks(fd);
      if (differs) {
        // The identity only chooses the words: the same inode was written over (a copy over the
        // name), another one was put in its place.
        const bool same_inode = owner->file == base::FileIdentity{st.st_dev, st.st_ino};
        const std::string what =
            same_inode
                ? "for this file as it was before something else was written into it"
                : "for " + owner_text(owner, folder) + ", not for the file now at " + resolved;
        return base::err(refusal(
            wal, resolved,
            what + " (" + *differs + "), and an open would apply it to what is there now",
            gives_up(wal) + "If a backup was put in place and those writes are to go, move " + wal +
                " aside to open the backup as it is. To keep them, put the file the " +
                "engine left (or a copy of it, byte for byte) back at " + resolved +
                " and open it once with the log beside it, which folds the log into it; then " +
                "put the backup in place"));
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
                                   owner_text(owner, base::folder_of(given)) +
                                   "; the link leads to " + resolved +
                                   ", and no open of it would ever read that log",
                               gives_up(beside_link) + "If " + resolved +
                                   " is the file the log was written for, moved there while no "
                                   "engine had it open, move " +
                                   beside_link + " to " + wal +
                                   " and open again, which keeps them; "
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
    record->settled_ = record->write_record();
    if (!record->settled_) (void)record->cut_record();
  }
  base::watch_database_writes(*file, record);
  return record;
}

WalOwnerRecord::WalOwnerRecord(int lock_fd, int db_fd, std::string holder, base::FileIdentity file)
    : lock_fd_(lock_fd), db_fd_(db_fd), holder_(std::move(holder)), file_(file) {}

bool WalOwnerRecord::write_record() {
  if (lock_fd_ < 0) return false;
  struct stat st{};
  if (::fstat(db_fd_, &st) != 0) return false;
  const std::optional<WalOwner> owner = wal_owner_of(db_fd_, file_, written_);
  if (!owner) return false;
  const std::string content = holder_ + "\n" + wal_owner_line(*owner);
  recorded_size_ = recorded_mtime_ns_ = -1;
  // Written over the old record in one write, then cut to length: a process killed in between
  // leaves the old record's tail after the new line, which the newline ends.
  ssize_t n;
  base::file_event(base::FileOp::Write, lock_fd_);
  do {
    n = ::pwrite(lock_fd_, content.data(), content.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(content.size())) return false;
  base::file_event(base::FileOp::Truncate, lock_fd_);
  (void)!::ftruncate(lock_fd_, static_cast<off_t>(content.size()));
  recorded_size_ = st.st_size;
  recorded_mtime_ns_ = mtime_ns_of(st);
  return true;
}

bool WalOwnerRecord::cut_record() {
  recorded_size_ = recorded_mtime_ns_ = -1;
  if (lock_fd_ < 0) return false;
  // Only a lock file that still starts with this holder's line holds this record: one written
  // over by someone else is left as it is.
  std::string head(holder_.size() + 1, '\0');
  if (!read_at(lock_fd_, reinterpret_cast<unsigned char*>(head.data()), head.size(), 0) ||
      head != holder_ + "\n")
    return true;
  base::file_event(base::FileOp::Truncate, lock_fd_);
  return ::ftruncate(lock_fd_, static_cast<off_t>(holder_.size())) == 0;
}

void WalOwnerRecord::before_write(const base::DatabaseWrite& write) {
  base::MutexLock lock(mu_);
  ++writing_;
  // Nothing is written to the lock file here: until the next settle, the record tells the file as
  // it was, and every page written meanwhile is one of the log's versions of it, which the
  // decision at open takes too. The log starts over only after a complete checkpoint, which
  // settles the record as it ends.
  settled_ = false;
  if (!write.truncate && write.count > 0) {
    const FileRange range{static_cast<int64_t>(write.offset), static_cast<int64_t>(write.count), 0};
    std::erase(written_, range);
    written_.push_back(range);
    if (written_.size() > kWrittenRangesKept) written_.erase(written_.begin());
  }
}

void WalOwnerRecord::after_write(const base::DatabaseWrite& write) {
  {
    base::MutexLock lock(mu_);
    --writing_;
  }
  if (DatabaseWrittenHook hook = g_written_hook.load(std::memory_order_acquire)) hook();
  // A complete checkpoint ends with the file cut to its length: its writes are over, and the
  // log may start over from the next commit on, so the record must tell the file as it now is.
  // SQLite syncs the file right after.
  if (write.truncate) {
    base::MutexLock lock(mu_);
    settle_locked(false);
  }
}

void WalOwnerRecord::settle() {
  base::MutexLock lock(mu_);
  settle_locked(true);
}

void WalOwnerRecord::settle_locked(bool sync) {
  if (writing_ > 0 || lock_fd_ < 0) return;
  if (settled_) {
    struct stat st{};
    if (::fstat(db_fd_, &st) != 0 ||
        (st.st_size == recorded_size_ && mtime_ns_of(st) == recorded_mtime_ns_))
      return;
  }
  // The content the record tells, on the disk before the record (after a checkpoint cut short,
  // which SQLite does not sync): a record read after a power cut must not tell content the file
  // lost. A record that cannot be written, or that would tell unsynced content, is cut away
  // rather than left to tell the file as it was once the log has started over.
  if (sync) base::file_event(base::FileOp::Sync, db_fd_);
  settled_ = (!sync || ::fdatasync(db_fd_) == 0) && write_record();
  if (!settled_) (void)cut_record();
}

void WalOwnerRecord::stop() {
  base::unwatch_database_writes(this);
  base::MutexLock lock(mu_);
  // Settled first: should the cut fail, the record still tells the file as the last close left
  // it.
  settle_locked(true);
  (void)cut_record();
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
