// The engine's own operations on files, made through this one seam as SQLite's are made through
// its VFS (base/database_writes.h): the writes, truncations, syncs, renames and removals of the
// files the engine makes or keeps (an export's copy and manifest, the lock file's content, its
// syncs of the database file, what a failed open made). Each calls the system once as named
// (an interrupted call is made again) and returns what it returned, errno included.
//
// Both seams tell each operation, before it is made, to one hook: tests that stop a process at a
// chosen moment of a database's life watch it there. With no hook set, telling costs one atomic
// load. SQLite's operations are told by the VFS (the database file's always; the -wal's and the
// rollback journal's when the hook was set before SQLite opened them; each file SQLite deletes),
// and with them, after each write of a database file whose log record an engine keeps
// (engine/runtime/wal_owner.h), the moment before that record can be settled again.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarnel::base {

// Written: a write of a database file whose log record an engine keeps has returned, and the
// record is not yet settled again (told after the operation; every other one before it).
enum class FileOp { Write, Truncate, Sync, Rename, Remove, Written };

// `fd` is the file's descriptor, or -1 for an operation on a name; `path` the file's name (the
// name a rename gives), or null when only the descriptor is known.
using FileEventHook = void (*)(FileOp op, int fd, const char* path);

// Returns the hook it replaces.
FileEventHook replace_file_event_hook_for_testing(FileEventHook hook);

// For the VFS of base/database_writes.h, which tells SQLite's operations: tells the hook, if one
// is set. Runs on the thread about to act, possibly inside SQLite's mutexes: a hook records, or
// holds the thread still, and never waits for the engine.
void file_event(FileOp op, int fd, const char* path = nullptr);
bool file_event_hook_set();

namespace files {

// Opens `path` with `flags` | O_CREAT | O_CLOEXEC and `mode` (told as a write of that name): the
// descriptor, or -1.
int create(const std::string& path, int flags, mode_t mode);
// Writes all of `data` at the descriptor's offset, in as many writes as it takes; false (errno
// set) when a write fails.
bool write_all(int fd, std::string_view data);
// Writes `data` at `offset` in one write; false (errno set) when it fails or writes less.
bool write_at_once(int fd, std::string_view data, off_t offset);
// ftruncate, fsync, fdatasync, rename (told with the name it gives) and unlink: 0, or -1.
int truncate(int fd, off_t length);
int sync(int fd);
int sync_data(int fd);
int rename(const std::string& from, const std::string& to);
int remove(const std::string& path);

}  // namespace files

}  // namespace tarnel::base
