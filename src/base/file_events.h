// For tests that stop a process at a chosen moment of a database's life: each write, truncation,
// sync, rename and removal that this process makes of a database's files is told, before it is
// made, to one hook. SQLite's own are told by the VFS of base/database_writes.h (the database
// file's always; the -wal's and the rollback journal's when the hook was set before SQLite opened
// them, and each file SQLite deletes); the engine's where it makes them (the lock file's content,
// its sync of the database file, an export's copy and manifest). With no hook set, telling costs
// one atomic load.
#pragma once

namespace tarnel::base {

enum class FileOp { Write, Truncate, Sync, Rename, Remove };

// `fd` is the file's descriptor, or -1 for an operation on a name; `path` the file's name (the
// name a rename gives), or null when only the descriptor is known.
using FileEventHook = void (*)(FileOp op, int fd, const char* path);

// Tells the hook, if one is set. Runs on the thread about to act, possibly inside SQLite's
// mutexes: a hook records, or holds the thread still, and never waits for the engine.
void file_event(FileOp op, int fd, const char* path = nullptr);
bool file_event_hook_set();

// Returns the hook it replaces.
FileEventHook replace_file_event_hook_for_testing(FileEventHook hook);

}  // namespace tarnel::base
