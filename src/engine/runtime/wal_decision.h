// Whether a write-ahead log found beside a database file at open is that file's own, and the one
// reader of a log's header and current run. The rules are stated once, in docs/file-custody.md
// ("Which file a leftover log belongs to"); the record the decision reads is wal_owner.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/error.h"
#include "engine/runtime/wal_owner.h"

namespace tarnel::engine {

// A write-ahead log as one read of its file tells it: its header, and its current run, the
// frames from the first on that carry the header's salts (after a restart the frames left of the
// run before carry other salts, and SQLite applies none of them).
struct WalRun {
  int64_t page_size = 0;  // 0: no log (missing, a symbolic link, not a regular file, no header)
  int64_t frames = 0;     // whole frames of the run read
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

// Whether the log at `path` holds a frame of its current run: SQLite would apply it to whatever
// file holds the name beside it.
bool wal_holds_frames(const std::string& path);

// Whether a connection the engine did not make uses the database file open as `fd`: every SQLite
// connection read-locks the file's shared range while it has the file open.
bool another_connection_uses(int fd);

// Whether the file open as `fd` is, byte for byte where `owner` looks, the file it tells: of its
// size, and each range holding its bytes.
bool holds_as_recorded(int fd, const WalOwner& owner);

// Why the file open as `fd` is not the file `owner` tells, as the checkpoints of the log at `wal`
// may have left it since, or nullopt when it is (docs/file-custody.md, "The decision at open").
std::optional<std::string> differs_from(int fd, const WalOwner& owner, const std::string& wal);

// The check an open makes before it creates or opens anything. `given` is the path as the caller
// gave it, `resolved` the path every connection opens, `lock_content` what the lock file held
// when its lock was taken. Refuses, with Io naming the log, what it was written for as far as the
// record tells, and what to do, when a -wal that holds frames lies
// - beside `resolved` while no file is there, or while the file there differs from the record
//   (differs_from; wherever the file is, and whatever its device, inode or times);
// - beside `given`, a symbolic link, where no open by the file's own name would ever see it.
// Changes nothing.
EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content);

}  // namespace tarnel::engine
