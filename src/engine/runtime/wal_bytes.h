// The bytes the engine reads itself, beneath SQLite, to tell which file a write-ahead log belongs
// to: ranges of a database file and their hashes, the page size and open id in its header, and a
// log's header and current run. The record (wal_owner.h) and the decision at open
// (wal_decision.h) both stand on these; the rules are stated once, in docs/file-custody.md
// ("Which file a leftover log belongs to").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/runtime/error.h"

namespace tarnel::engine {

// Reads `count` bytes of the file open as `fd` from `offset`; false when they cannot all be read.
bool read_fully_at(int fd, unsigned char* out, size_t count, off_t offset);
// The hash (base::fnv1a64) of `length` bytes of the file open as `fd` from `offset`; nullopt when
// they cannot all be read.
std::optional<uint64_t> hash_of_range(int fd, int64_t offset, int64_t length);
// The 32-bit big-endian number at `p`, as SQLite writes its headers.
inline uint32_t big_endian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The database's page size as its header tells it, or 4096 for a file without a valid header;
// `size` is the file's length.
int64_t page_size_of(int fd, int64_t size);

// Where an open writes its open id into the database file: SQLite's application_id, bytes 68 to 71
// of page 1.
inline constexpr int64_t kOpenIdAt = 68;
// The first write of every engine open after the schema's bootstrap (whose migrations may come
// before it): a new open id, through SQLite (so it lands in the log like any page), different
// from the one the file holds. A log an engine wrote after opening a cleanly closed file then
// carries a page 1 with another id than that file's, or no page 1 at all, while one another
// program wrote on top of it carries that file's (docs/file-custody.md, "The decision at open").
EngineStatus write_open_id(base::Db& db);

// A write-ahead log as one read of its file tells it: its header, and its current run, the
// frames from the first on that carry the header's salts (after a restart the frames left of the
// run before carry other salts, and SQLite applies none of them).
struct WalRun {
  int64_t page_size = 0;  // 0: no log (missing, a symbolic link, not a regular file, no header)
  // The errno when a log is there but could not be opened or looked at (no descriptor left, no
  // permission): nothing is known of its frames, and it may hold some.
  int error = 0;
  int64_t frames = 0;               // whole frames of the run read
  int64_t last_commit_length = -1;  // the database's length in pages after the run's last commit
  uint32_t highest_page = 0;        // past the file's end, a checkpoint makes the file longer
  // (page number, hash of one image in the run) of the pages asked for.
  std::vector<std::pair<uint32_t, uint64_t>> versions;
  // The open id (write_open_id) of each image of page 1 in the run.
  std::vector<uint32_t> open_ids;
};

// How much of the run to read: its first frame only, or every frame's header, with the images of
// the pages `wanted` names once the header has told the page size.
using WantedPages = std::function<std::vector<uint32_t>(int64_t page_size)>;
WalRun read_wal_run(const std::string& path, const WantedPages& wanted = nullptr);

// Whether the log at `path` holds a frame of its current run, or may hold one (it could not be
// read): SQLite would apply it to whatever file holds the name beside it.
bool wal_holds_frames(const std::string& path);

// Whether a connection the engine did not make uses the database file open as `fd`: every SQLite
// connection read-locks the file's shared range while it has the file open.
bool another_connection_uses(int fd);

}  // namespace tarnel::engine
