/*
 * Reads files beneath SQLite. read_fully_at is the loop every other read goes through.
 * hash_of_range and page_size_of look at a database file. read_wal_run walks a log's frames until
 * their salts stop matching the header. write_open_id stamps a fresh application_id through
 * SQLite. another_connection_uses probes the shared lock range with open-file-description locks.
 */
#include "engine/runtime/wal_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_locks.h"
#include "base/fnv1a.h"

namespace tarnel::engine {

namespace {

constexpr int64_t kWalHeader = 32;
constexpr int64_t kFrameHeader = 24;

}  // namespace

bool read_fully_at(int fd, unsigned char* out, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, offset);
    // An interrupted read is retried. A return of 0 (end of file) fails, since the bytes asked for
    // cannot all be read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

std::optional<uint64_t> hash_of_range(int fd, int64_t offset, int64_t length) {
  uint64_t h = base::kFnv1a64Start;
  unsigned char buf[16384];
  while (length > 0) {
    // The range is hashed in chunks of at most 16384 bytes, each chunk chaining from the previous
    // hash. A failed chunk discards the whole hash.
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, sizeof buf));
    if (!read_fully_at(fd, buf, n, static_cast<off_t>(offset))) return std::nullopt;
    h = base::fnv1a64(buf, n, h);
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return h;
}

int64_t page_size_of(int fd, int64_t size) {
  static constexpr unsigned char kMagic[] = "SQLite format 3";
  unsigned char head[18];
  // kMagic's 16 bytes include its terminating zero, so the file's first 16 bytes must match
  // exactly.
  if (size < 100 || !read_fully_at(fd, head, sizeof head, 0) ||
      std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return 4096;
  // The page size sits big-endian in bytes 16 and 17, and the value 1 stands for 65536. For
  // example, bytes 0x10 0x00 give 4096, while 0x03 0x00 (768, not a power of two) falls back to
  // 4096.
  const int64_t v = (int64_t{head[16]} << 8) | head[17];
  if (v == 1) return 65536;
  return v >= 512 && v <= 32768 && (v & (v - 1)) == 0 ? v : 4096;
}

EngineStatus write_open_id(base::Db& db) {
  auto now = db.query_int("PRAGMA application_id");
  if (!now.ok()) return base::err(EngineError::sqlite(std::move(now).error()));
  uint32_t id = 0;
  // Redraws until the id is nonzero and differs from the file's current id compared as 32 bits.
  while (id == 0 || (now->has_value() && static_cast<uint32_t>(**now) == id))
    sqlite3_randomness(sizeof id, &id);
  // Sent as a signed 32-bit number, so an id of 0xFFFFFFFF is written as -1.
  auto written = db.exec("PRAGMA application_id = " + std::to_string(static_cast<int32_t>(id)));
  if (!written.ok()) return base::err(EngineError::sqlite(std::move(written).error()));
  return {};
}

WalRun read_wal_run(const std::string& path, const WantedPages& wanted) {
  WalRun out;
  // With O_NOFOLLOW, a symbolic link fails with ELOOP, which is treated below as no log.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No file, or a symbolic link (which no SQLite open of a log follows): no log.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) out.error = errno;
    return out;
  }
  struct stat st{};
  unsigned char head[kWalHeader];
  if (::fstat(fd, &st) != 0) out.error = errno;
  if (out.error == 0 && S_ISREG(st.st_mode) && read_fully_at(fd, head, sizeof head, 0)) {
    const uint32_t magic = big_endian(head);
    // The header's page-size field also uses 1 for 65536.
    const int64_t page = big_endian(head + 8) == 1 ? 65536 : big_endian(head + 8);
    if ((magic == 0x377f0682 || magic == 0x377f0683) && page >= 512 && page <= 65536 &&
        (page & (page - 1)) == 0) {
      out.page_size = page;
      const std::vector<uint32_t> pages = wanted ? wanted(page) : std::vector<uint32_t>{};
      std::vector<unsigned char> image(static_cast<size_t>(page));
      // Frames follow the 32-byte header, each a 24-byte header plus one page. With 4096-byte
      // pages, frame k starts at 32 + k*4120, and a frame cut short by the file's end is not
      // counted.
      for (int64_t at = kWalHeader; at + kFrameHeader + page <= st.st_size;
           at += kFrameHeader + page) {
        unsigned char frame[kFrameHeader];
        if (!read_fully_at(fd, frame, sizeof frame, static_cast<off_t>(at)) ||
            std::memcmp(frame + 8, head + 16, 8) != 0)
          break;  // the end of the current run
        ++out.frames;
        const uint32_t number = big_endian(frame);
        out.highest_page = std::max(out.highest_page, number);
        // Only a commit frame has a nonzero database length, and the last such frame wins.
        if (big_endian(frame + 4) != 0) out.last_commit_length = big_endian(frame + 4);
        if (!wanted) break;  // the first frame tells that the run holds frames
        unsigned char open_id[4];
        if (number == 1 && read_fully_at(fd, open_id, sizeof open_id,
                                         static_cast<off_t>(at + kFrameHeader + kOpenIdAt)))
          out.open_ids.push_back(big_endian(open_id));
        // Only pages that wanted named are read whole and hashed.
        if (std::find(pages.begin(), pages.end(), number) == pages.end()) continue;
        if (!read_fully_at(fd, image.data(), image.size(), static_cast<off_t>(at + kFrameHeader)))
          break;
        out.versions.emplace_back(number, base::fnv1a64(image.data(), image.size()));
      }
    }
  }
  ::close(fd);  // nothing locks a -wal
  return out;
}

bool wal_holds_frames(const std::string& path) {
  const WalRun run = read_wal_run(path);
  // A log that could not be read counts as holding frames.
  return run.frames > 0 || run.error != 0;
}

bool another_connection_uses(int fd) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = base::kSharedRangeStart;
  probe.l_len = base::kSharedRangeLength;
  // Locks held through this same open file description never conflict, so they are not reported. A
  // failing fcntl reads as unused.
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace tarnel::engine
