// The locks of the WAL index (the -shm file), taken so that another SQLite library in this
// process sees them.
//
// SQLite keeps every lock that WAL-mode connections coordinate by (the write lock, the checkpoint
// and recovery locks, the readers' marks and the "dead man switch" that tells the first user of a
// file) as record locks on the -shm file. Record locks belong to the process, so they never
// conflict with those of a second SQLite copy in the same process (Python's sqlite3): the two
// copies would write the WAL at once, or checkpoint pages that the other still reads. The unix VFS
// opens a -shm file once per process and file, and all of its connections share that descriptor,
// so taking these locks as open-file-description locks on it changes nothing among the engine's
// own connections, while they now conflict with the other copy's record locks as another
// process's would. The database file's own locks stay record locks: SQLite takes them through
// each connection's own descriptor.
#pragma once

namespace tarnel::base {

// Has SQLite's unix VFS take its -shm locks as open-file-description locks. Must run before
// SQLite opens any file; ensure_sqlite_configured calls it. A forked child shares the parent's
// descriptions, and with them these locks, through the inherited descriptors and mappings of the
// -shm files: it lets go of both right after fork (blank_in_forked_child and the mappings made
// through map_blanked_in_forked_child), so that it never keeps the locks of a parent that died
// holding them. In a forked child, its fresh opens of a file never join the records of that file
// that the VFS keeps in memory and the child inherited (see generation_stat in the source).
// Returns false when the VFS refused the change.
bool take_shm_locks_per_description();

// For the close of the last connection of this process's SQLite to a database, which folds the
// WAL into the file and removes the -wal and -shm files when it finds itself their last user
// (from the database file's record locks, which a second SQLite copy in this process does not
// hold apart from ours). Write-locks the dead man switch of the -shm file that `shm_fd` (any
// descriptor of it, holding no lock on that byte) refers to, through SQLite's own descriptor of
// it: succeeds only when no one else uses the file, and then no one can start to until SQLite
// closes it. Returns that descriptor, or -1 when someone else uses the file or SQLite does not
// have it open.
int claim_shm_alone(int shm_fd);

// After that close: when SQLite still has the file open through `claimed_fd` (the close did not
// get through), gives the claim back, leaving the read lock SQLite holds. `shm_fd` as above.
void return_shm_claim(int claimed_fd, int shm_fd);

}  // namespace tarnel::base
