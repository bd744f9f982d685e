// SQLite's unix layout of its file locks, and the kernel's locks on those bytes as the engine
// takes and inspects them.
//
// Record locks (fcntl F_SETLK) belong to the process: they never conflict inside one process, and
// closing any descriptor of a file drops every record lock the process holds on it.
// Open-file-description locks (F_OFD_SETLK) belong to one open file description: they conflict
// with every other description's locks and every process's record locks, and go only when their
// own description's last descriptor closes.
#pragma once

#include <sys/types.h>

namespace tarnel::base {

// The database file: the pending byte, the reserved byte and the shared range, which every
// connection read-locks while it uses the file.
inline constexpr off_t kPendingByte = 0x40000000;
inline constexpr off_t kSharedRangeStart = kPendingByte + 2;
inline constexpr off_t kSharedRangeLength = 510;
// The WAL index (the -shm file): bytes 120 to 127 are the write, checkpoint and recovery locks
// and the readers' marks; byte 128 is the "dead man switch" that tells a file's first user.
// SQLite locks no other bytes of any file, so a lock's range alone tells a -shm lock.
inline constexpr off_t kShmLocksFirst = 120;
inline constexpr off_t kShmDeadManSwitch = 128;
inline constexpr off_t kShmLocksEnd = kShmDeadManSwitch + 1;

// Sets, without waiting, an open-file-description lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on
// [start, start + length) of the file open as `fd` (length 0: to the end of any file). Returns 0,
// or the errno of the failure (EAGAIN when another holder's lock conflicts).
int set_ofd_lock(int fd, short type, off_t start, off_t length);

// Whether the file open as `fd` may carry a record lock of this process: true when some lock
// other than those of `fd`'s own description lies on the file, or when that cannot be told.
bool may_carry_record_locks_of_this_process(int fd);

}  // namespace tarnel::base
