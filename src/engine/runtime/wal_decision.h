// Whether a write-ahead log found beside a database file at open is that file's own. The rules are
// stated once, in docs/file-custody.md
// ("Which file a leftover log belongs to"); the record the decision reads is wal_owner.h's,
// the bytes it reads of the file and the log wal_bytes.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error.h"
#include "engine/runtime/wal_bytes.h"
#include "engine/runtime/wal_owner.h"

namespace tarnel::engine {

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
// - beside `resolved` while the lock file holds a process id alone (as the release before the
//   record leaves it) and the log's run carries another open id than the file's;
// - beside `given`, a symbolic link, where no open by the file's own name would ever see it.
// Changes nothing.
EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content);

}  // namespace tarnel::engine
