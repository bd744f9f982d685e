#include "engine/runtime/wal_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/engine_files.h"
#include "base/fnv1a.h"
#include "base/kept_descriptors.h"
#include "base/log.h"
#include "base/strings.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kTag = "wal-of";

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

constexpr std::string_view kWalOwnerLog = "tarneldb_engine::runtime";

}  // namespace

std::string wal_owner_line(const WalOwner& owner) {
  std::string line = std::string(kTag) + " " +
                     std::string(owner.closed ? kClosedMarkVersion : kWalOwnerVersion) + " " +
                     std::to_string(owner.file.device) + " " + std::to_string(owner.file.inode) +
                     " " + std::to_string(owner.size) + " " + std::to_string(owner.ranges.size());
  for (const FileRange& r : owner.ranges) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(r.hash));
    line += " " + std::to_string(r.offset) + ":" + std::to_string(r.length) + ":" + hash;
  }
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x\n", base::fnv1a32(line));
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
      sum != base::fnv1a32(line.substr(0, last_space)))
    return std::nullopt;
  const std::vector<std::string_view> fields = split(line.substr(0, last_space));
  WalOwner owner;
  uint64_t device = 0, inode = 0;
  size_t count = 0;
  owner.closed = fields.size() > 1 && fields[1] == kClosedMarkVersion;
  if (fields.size() < 6 || fields[0] != kTag || (fields[1] != kWalOwnerVersion && !owner.closed) ||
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

std::shared_ptr<WalOwnerRecord> WalOwnerRecord::start(int lock_fd, int db_fd, std::string holder,
                                                      std::string database_path) {
  auto file = base::identity_of(db_fd);
  if (!file) return nullptr;
  auto record = std::make_shared<WalOwnerRecord>(lock_fd, db_fd, std::move(holder),
                                                 std::move(database_path), *file);
  {
    base::MutexLock lock(record->mu_);
    record->settled_ = record->write_record();
    if (!record->settled_) record->cut_earlier_life();
  }
  base::watch_database_writes(*file, record);
  return record;
}

WalOwnerRecord::WalOwnerRecord(int lock_fd, int db_fd, std::string holder,
                               std::string database_path, base::FileIdentity file)
    : lock_fd_(lock_fd),
      db_fd_(db_fd),
      holder_(std::move(holder)),
      database_path_(std::move(database_path)),
      file_(file) {}

bool WalOwnerRecord::write_record(bool closed) {
  if (lock_fd_ < 0) return false;
  struct stat st{};
  if (::fstat(db_fd_, &st) != 0) return false;
  std::optional<WalOwner> owner = wal_owner_of(db_fd_, file_, written_);
  if (!owner) return false;
  owner->closed = closed;
  const std::string content = holder_ + "\n" + wal_owner_line(*owner);
  recorded_size_ = recorded_mtime_ns_ = -1;
  // Written over the old record in one write, then cut to length: a process killed in between
  // leaves the old record's tail after the new line, which the newline ends.
  if (!base::files::write_at_once(lock_fd_, content, 0)) return false;
  (void)base::files::truncate(lock_fd_, static_cast<off_t>(content.size()));
  recorded_size_ = st.st_size;
  recorded_mtime_ns_ = mtime_ns_of(st);
  return true;
}

bool WalOwnerRecord::holds_this_record() {
  std::string head(holder_.size() + 1, '\0');
  return lock_fd_ >= 0 &&
         read_fully_at(lock_fd_, reinterpret_cast<unsigned char*>(head.data()), head.size(), 0) &&
         head == holder_ + "\n";
}

bool WalOwnerRecord::cut_record() {
  recorded_size_ = recorded_mtime_ns_ = -1;
  if (lock_fd_ < 0) return false;
  if (!holds_this_record()) return true;
  return base::files::truncate(lock_fd_, static_cast<off_t>(holder_.size() + 1)) == 0;
}

void WalOwnerRecord::cut_earlier_life() {
  recorded_size_ = recorded_mtime_ns_ = -1;
  if (base::files::truncate(lock_fd_, 0) != 0) return;
  (void)base::files::write_at_once(lock_fd_, holder_ + "\n", 0);
}

void WalOwnerRecord::before_write(const base::DatabaseWrite& write) {
  base::MutexLock lock(mu_);
  ++writing_;
  // A checkpoint's write leaves the record as it is; any other settles it once done (after_write).
  // The rules: docs/file-custody.md, "Kept true by seeing every write".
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
  // Settled at a complete checkpoint's truncation (SQLite syncs the file right after), and after a
  // write outside the log, before the log can gain a frame.
  if (write.truncate || !write.from_log) {
    base::MutexLock lock(mu_);
    settle_locked(!write.truncate);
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
  settled_ = (!sync || base::files::sync_data(db_fd_) == 0) && write_record();
  if (!settled_) (void)cut_record();
}

void WalOwnerRecord::stop() {
  base::unwatch_database_writes(this);
  const std::string wal = database_path_ + "-wal";
  std::string left_because;
  {
    base::MutexLock lock(mu_);
    // Settled first: the record tells the file as the last close left it.
    settle_locked(true);
    const WalRun log = read_wal_run(wal);
    if (log.frames == 0 && log.error == 0) {
      // The mark of a clean close: this file, with no log. Without it, no record.
      if (holds_this_record() && !write_record(/*closed=*/true)) (void)cut_record();
    } else {
      // The log is the file's own, and only the record tells which file that is: it stays. A
      // log that cannot be read may hold frames as well.
      left_because = log.error != 0
                         ? "it could not be read (" + std::string(std::strerror(log.error)) +
                               "), so it may hold frames; the engine's next open folds them in"
                     : another_connection_uses(db_fd_)
                         ? "another connection still has the database open; the last "
                           "connection that can write folds the log in, or the engine's next open"
                         : "its checkpoint did not fold the whole log into the file (a full "
                           "disk, a failed write, or an open that failed before it used the "
                           "file); the engine's next open folds it in";
    }
    lock_fd_ = -1;
  }
  if (!left_because.empty()) {
    log::warn(kWalOwnerLog, "write-ahead log left beside the database file at close",
              {{"path", database_path_}, {"wal", wal}, {"reason", left_because}});
  }
}

void settle_wal_owner(const std::optional<LockedFile>& file) {
  if (!file) return;
  if (auto record =
          std::dynamic_pointer_cast<WalOwnerRecord>(base::database_write_watch(file->identity)))
    record->settle();
}

}  // namespace tarnel::engine
