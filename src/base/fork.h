// What a process that forks while it holds engines must let its child forget, and how the
// engine's descriptors of a database file close without taking the process's record locks along.
//
// A forked child is a copy of one thread of its parent: the engines it inherits have no threads
// behind them, their connections belong to the parent's SQLite state, and their lock descriptors
// share the parent's open file descriptions, so a child that merely keeps them open keeps the
// parent's locks alive after the parent has let them go. The child therefore closes those
// descriptors at once (its parent's locks stay, since the parent still has its own) and refuses
// every later use of what it inherited, which it detects through the fork generation. Every
// registration below is made, and undone, under the lock that a fork holds, together with the
// open or close it belongs to, so no fork ever sees a descriptor open and unregistered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::base {

// 0 in a process that has not been forked from one using these functions; one more than the
// parent's value in a forked child. An object that records the value when it is made and later
// finds it changed was inherited through fork. Never waits.
uint64_t fork_generation();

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
// an open of the same file with the same access mode takes one back meanwhile. So at most as
// many descriptors of a file stay as were open at once. A descriptor kept so is closed in a
// forked child. Returns close's result (0 when kept).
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

// For SQLite's opens: open(2), taking a descriptor kept by close_sparing_record_locks as
// open_closed_in_forked_child does, but registering nothing.
int open_taking_kept(const char* path, int flags, mode_t mode);

// Registers a descriptor whose owner may still use its number in the child (SQLite, for its
// -shm files): the child points the number at /dev/null instead of closing it, so it lets go of
// the open file description, and of the parent's locks, while the owner can never reach another
// file that reused the number. Registering a descriptor twice registers it once; closing it
// through close_sparing_record_locks undoes it.
void blank_in_forked_child(int fd);
// The descriptors registered so, as of the call.
std::vector<int> blanked_in_forked_child();

// mmap(2) and munmap(2), for the owner of blanked descriptors. A shared mapping of a blanked
// descriptor's file holds its open file description too, so the child maps anonymous memory over
// it (the addresses stay usable). No fork comes between a mapping and its registration.
void* fork_aware_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int fork_aware_munmap(void* addr, size_t length);

}  // namespace tarnel::base
