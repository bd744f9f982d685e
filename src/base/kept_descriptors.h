// The descriptors through which the engine and its SQLite hold locks on files, opened and closed
// so that no close drops the record locks of another SQLite copy in the process (Python's
// sqlite3). This file owns the pool of descriptors kept open for that reason (and the closing of
// them under a lock that excludes every other), the descriptors registered for closing in a
// forked child, and each file's database-lock descriptor. open_closed_in_forked_child and
// close_sparing_record_locks are for the engine's lock holders (DatabaseLock and the WAL guard
// in engine/runtime); open_taking_kept and the database-lock descriptor functions are for
// SQLite's unix VFS through its hooks (vfs_hooks.cpp). Its registry is the one a fork holds
// (fork_state.h): a forked child closes every descriptor registered here (see fork.h).
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnel::base {

// open(2) with O_CLOEXEC added, for a descriptor through which the process will hold a lock that
// must stay its own: a forked child closes it right after fork. When close_sparing_record_locks
// kept a descriptor of the same file open, with the same access mode, that one is taken instead
// (unless `flags` ask for O_EXCL or O_TRUNC). -1 with errno on failure.
int open_closed_in_forked_child(const std::string& path, int flags, mode_t mode = 0);

// Closes `fd`, which open_closed_in_forked_child opened or SQLite blanks (or neither), and
// undoes its registration. First it lets go of the locks of its own open file description
// (open-file-description locks on the whole file, and a flock), so that a forked child that still
// shares the description holds none of them. Then, since closing any descriptor of a file drops
// every record lock that the process holds on it, those of another SQLite copy in the process
// (Python's sqlite3) among them, and nothing tells for certain that there are none short of a
// lock that excludes them all, a descriptor of a regular file stays open, unused, until one
// can be had: each call closes the descriptors so kept of every file on which a whole-file write
// lock can be had through a new description (none while anyone holds a lock on the file, and
// none on a file system whose locks the kernel does not keep itself), with that lock held, and
// an open of the same file with the same access mode takes one back meanwhile. A file with no
// name left (link count 0), such as the -wal and -shm that SQLite removes at its last close, can
// never be opened again, so no new user can meet a lock on it: its descriptors are not kept, and
// each call closes those kept before it lost its name, unless it is still open through here. So
// only files that still have a name keep descriptors, at most as many as were open at once. A
// descriptor kept so is closed in a forked child. Returns close's result (0 when kept).
int close_sparing_record_locks(int fd);

// The descriptor through which SQLite's locks on the database file open as `fd` are taken, as
// open-file-description locks: one per file in the process, opened anew on the file (a
// description of its own, with `fd`'s access mode, closed in a forked child) by the first call
// with `make`, through /proc/self/fd or, without it, by the name `fd` was opened by when that
// still leads to the same file. -1 when there is none yet and `make` is false, or when it cannot
// be opened.
int database_lock_descriptor(int fd, bool make);
// Once SQLite has released its last lock on the file open as `fd`: closes the file's lock
// descriptor, as close_sparing_record_locks does.
void release_database_lock_descriptor(int fd);

// 0 when `count` descriptors more can be had now, else why not (EMFILE: the process is at its
// limit of open files; ENFILE: the system is at its own). Takes them and gives them back at once.
int descriptors_short_of(size_t count);

// For SQLite's opens: open(2), taking a descriptor kept by close_sparing_record_locks as
// open_closed_in_forked_child does, but registering nothing.
int open_taking_kept(const char* path, int flags, mode_t mode);

}  // namespace tarnel::base
