// The file an engine locked, reached by name. SQLite opens every connection by name, and a name
// can come to lead elsewhere while the engine runs: the file renamed or removed, another file
// renamed onto the name (a backup put back), the folder made anew. Writes through connections
// opened earlier would then go on into a file that the name no longer shows, or that is gone,
// and a connection opened later would reach another file. These checks keep both from
// happening: a write goes ahead only while the name leads to the locked file, and a connection
// is used only when the file it opened is that file.
#pragma once

#include <optional>
#include <string>

#include "base/db.h"
#include "base/file_identity.h"
#include "engine/runtime/error.h"

namespace tarnel::engine {

struct LockedFile {
  std::string path;  // the resolved name that every connection opens
  base::FileIdentity identity;
};

// Ok while `file.path` leads to the locked file (one stat). Otherwise Io "{path} no longer
// names the database file this engine opened (it was moved, replaced or removed); writes are
// refused until the engine is closed and opened again".
EngineStatus check_still_named(const LockedFile& file);

enum class ConnectionAccess { ReadWrite, ReadOnly };

// A connection on the locked file, with sqlite-vec when `with_vec`: refused as by
// check_still_named before anything is opened (so no file is made where the database was), and
// after the open unless the descriptor SQLite opened is the locked file itself. Before it is
// handed out it reads once, which opens its write-ahead log and maps the -shm file beside the
// name while the name still leads to the locked file: SQLite keeps both open for the
// connection's life, so its reads go on from the engine's file once the name has moved (a first
// read after a move would look for the log by the name, beside whatever holds it then). Never
// creates the database file. Other failures are SQLite's.
EngineResult<base::Db> open_locked_connection(
    const LockedFile& file, bool with_vec, ConnectionAccess access = ConnectionAccess::ReadWrite);

// open_locked_connection when `file` is known; else (a connection no engine's lock covers) a
// connection on `path` as open_connection or open_connection_with_vec makes it (read-write), or
// open_readonly_connection.
EngineResult<base::Db> open_engine_connection(
    const std::string& path, const std::optional<LockedFile>& file, bool with_vec,
    ConnectionAccess access = ConnectionAccess::ReadWrite);

// For tests: called by open_locked_connection right before SQLite opens the name and right after
// it has, before anything checks what it opened. Returns the hook it replaces.
enum class OpenMoment { BeforeSqliteOpens, AfterSqliteOpened };
using OpenMomentHook = void (*)(OpenMoment);
OpenMomentHook replace_open_moment_hook_for_testing(OpenMomentHook hook);

}  // namespace tarnel::engine
