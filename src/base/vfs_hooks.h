// The system calls that this process's SQLite makes through its unix VFS: this file owns every
// hook installed there (open, close, stat, fstat, mmap, munmap, fcntl) and the claim of a -shm
// file at a last close. ensure_sqlite_configured (base/db) installs the hooks; the WAL guard
// (engine/runtime) claims and returns the -shm. The hooks route to kept_descriptors.h (opens,
// closes, the database-lock descriptor) and fork.h (blanked descriptors and mappings, the fork
// generation). They serve every file of the unix VFS, those that the VFS of database_writes.h
// wraps included.
//
// Its fcntl takes SQLite's locks so that another SQLite library in this process sees them and
// keeps its own.
//
// SQLite keeps every lock that WAL-mode connections coordinate by (the write lock, the checkpoint
// and recovery locks, the readers' marks and the "dead man switch" that tells the first user of a
// file) as record locks on the -shm file, and its locks on the database file as record locks on
// that. Record locks belong to the process, so they never conflict with those of a second SQLite
// copy in the same process (Python's sqlite3): the two copies would write the WAL at once, or
// checkpoint pages that the other still reads; and one copy's unlock or close drops the other's.
// The unix VFS opens a -shm file once per process and file, and all of its connections share that
// descriptor, so taking these locks as open-file-description locks on it changes nothing among
// the engine's own connections, while they now conflict with the other copy's record locks as
// another process's would. The database file's locks go the same way through one description per
// file (base::database_lock_descriptor), since SQLite takes them through whichever connection's
// descriptor asks.
#pragma once

namespace tarnel::base {

// Installs this file's hooks in SQLite's unix VFS (its system calls open, close, stat, fstat,
// mmap, munmap and fcntl). Must run before SQLite opens any file;
// ensure_sqlite_configured calls it. With them:
// - the VFS takes its -shm and database locks as open-file-description locks;
// - a forked child lets go of the -shm descriptors and mappings it inherited right after fork
//   (blank_in_forked_child and fork_aware_mmap), so that it never keeps the locks of a parent
//   that died holding them, and its fresh opens of a file never join the records of that file
//   that the VFS keeps in memory and the child inherited (see generation_stat in the source);
// - a close of a descriptor of a file on which another SQLite copy in the process holds record
//   locks leaves those locks in place (close_sparing_record_locks).
// Returns false when the VFS refused a hook.
bool install_unix_vfs_hooks();

// For the close of the last connection of this process's SQLite to a database, which folds the
// WAL into the file and removes the -wal and -shm files when it finds itself their last user
// (from the database file's locks, which show a second SQLite copy in this process only while
// they are taken through a lock descriptor). Write-locks the dead man switch of the -shm file that
// `shm_fd` (any descriptor of it, holding no lock on that byte) refers to, through SQLite's own
// descriptor of it: succeeds only when no one else uses the file, and then no one can start to
// until SQLite closes it. Returns that descriptor, or -1 when someone else uses the file or SQLite
// does not have it open.
int claim_shm_alone(int shm_fd);

// After that close: when SQLite still has the file open through `claimed_fd` (the close did not
// get through), gives the claim back, leaving the read lock SQLite holds. `shm_fd` as above.
void return_shm_claim(int claimed_fd, int shm_fd);

}  // namespace tarnel::base
