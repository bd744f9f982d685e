// The descriptor through which SQLite's unix layer reaches a connection's database file. SQLite
// opens a file by its name, which may lead elsewhere by the time it opens it; only the descriptor
// it got tells which file a connection really has.
#pragma once

#include <optional>

#include "sqlite3.h"

namespace tarnel::base {

// SQLite's own open file of the database `schema` ("main" for the file a connection was opened
// on) on `db`, with its methods; nullptr when the connection has none open.
sqlite3_file* sqlite_database_file(sqlite3* db, const char* schema = "main");

// SQLite's descriptor of the database file of `schema` ("main" for the file a connection was
// opened on) on `db`; nullopt when the connection has no such file open or the file is not one
// of the unix VFS (an in-memory database, say). The descriptor stays SQLite's: it is only to
// be looked at (fstat), never locked, closed or written.
std::optional<int> sqlite_database_descriptor(sqlite3* db, const char* schema = "main");

// The descriptor of `file` when it is an open file of SQLite's unix VFS itself (not one wrapped
// by another VFS); nullopt otherwise. The same rules hold.
std::optional<int> unix_file_descriptor(sqlite3_file* file);

}  // namespace tarnel::base
