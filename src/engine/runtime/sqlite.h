// Opening SQLite connections. Every component that touches the database opens its connections
// here; these functions only open and set the 5-second busy timeout. Pragmas and the schema
// belong to the schema bootstrap (read-write) and the reader preparation (pooled read-only).
#pragma once

#include <string>

#include "base/db.h"

namespace tarnel::engine {

// How long a connection waits for another connection's lock before failing with SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `path` read-write, creating an empty database file when it is missing. Extended result
// codes are on; no pragma is issued. A connection has whatever automatic extensions the process
// registered before it opened: the text subsystem's SQL functions and tokenizer are registered by
// the engine's open (register_text_sql_extensions), not here. Fails with SQLite's error (missing
// directory, no permission, not a database) or, for a path holding a zero byte, SQLITE_CANTOPEN
// before anything is opened. No connection survives a failure.
base::SqlResult<base::Db> open_connection(const std::string& path);

// Opens `path` read-write like open_connection, but never creates the file (a missing file fails
// with SQLITE_CANTOPEN).
base::SqlResult<base::Db> open_existing_connection(const std::string& path);

// Opens `path` read-only; never creates the file (a missing file fails with SQLITE_CANTOPEN).
base::SqlResult<base::Db> open_readonly_connection(const std::string& path);

// Makes sqlite-vec available to every connection the process opens from now on (see
// register_vec_extension), then open_connection(path). Fails without opening anything when
// sqlite-vec cannot be loaded.
base::SqlResult<base::Db> open_connection_with_vec(const std::string& path);

// Where sqlite-vec's loadable library (vec0.so) is looked for. Defaults to the build's copy
// (TARNEL_DEFAULT_VEC0_PATH); the Python module points it at the copy installed beside itself
// when it is imported. Has no effect once the library has been loaded.
void set_vec_extension_path(std::string path);
std::string vec_extension_path();

// Loads vec0.so (once per process) and registers its entry point sqlite3_vec_init as an
// automatic extension, so every connection opened afterwards has the vec0 module. Installs
// SQLite's log callback first, since registering initialises SQLite. Repeated calls after a
// success do nothing; after a failure the next call tries again (the path may have been
// corrected). Fails with SQLITE_ERROR and a message naming the library and the loader's reason
// when the file is missing, cannot be loaded or lacks the entry point.
base::SqlStatus register_vec_extension();

}  // namespace tarnel::engine
