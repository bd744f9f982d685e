#include "engine/runtime/sqlite.h"

#include <dlfcn.h>

#include <cerrno>

#include "base/mutex.h"

namespace tarnel::engine {

namespace {

base::SqlResult<base::Db> open_with_flags(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return base::err(base::SqliteError{SQLITE_CANTOPEN, "database path contains a zero byte"});
  }
  auto db = base::Db::open(path, flags);
  if (!db.ok()) return db;
  int rc = sqlite3_busy_timeout(db->raw(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    base::SqliteError e = db->last_error();
    return base::err(std::move(e));  // dropping `db` closes the connection
  }
  return db;
}

#ifndef TARNEL_DEFAULT_VEC0_PATH
#define TARNEL_DEFAULT_VEC0_PATH "vec0.so"
#endif

struct VecState {
  base::Mutex mu;
  std::string path TARNEL_GUARDED_BY(mu) = TARNEL_DEFAULT_VEC0_PATH;
  bool registered TARNEL_GUARDED_BY(mu) = false;
};

VecState& vec_state() {
  static VecState* state = new VecState;  // never destroyed: used until the process ends
  return *state;
}

}  // namespace

base::SqlResult<base::Db> open_connection(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

base::SqlResult<base::Db> open_existing_connection(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE);
}

base::SqlResult<base::Db> open_readonly_connection(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY);
}

base::SqlResult<base::Db> open_connection_with_vec(const std::string& path) {
  auto reg = register_vec_extension();
  if (!reg.ok()) return base::err(std::move(reg).error());
  return open_connection(path);
}

void set_vec_extension_path(std::string path) {
  VecState& s = vec_state();
  base::MutexLock lock(s.mu);
  s.path = std::move(path);
}

std::string vec_extension_path() {
  VecState& s = vec_state();
  base::MutexLock lock(s.mu);
  return s.path;
}

base::SqlStatus register_vec_extension() {
  VecState& s = vec_state();
  base::MutexLock lock(s.mu);
  if (s.registered) return {};
  // Registering an automatic extension initialises SQLite, after which the log callback can no
  // longer be installed.
  base::ensure_sqlite_configured();
  const std::string path = s.path;  // a copy: the lambda below cannot show the lock held
  // `system_errno`: why the library's file could not be opened (no descriptor left, say).
  auto fail = [&](std::string_view what, int system_errno = 0) {
    const char* reason = dlerror();
    std::string msg = "failed to load sqlite-vec from " + path + ": " + std::string(what);
    if (reason) {
      msg += ": ";
      msg += reason;
    }
    return base::err(base::SqliteError{SQLITE_ERROR, std::move(msg), system_errno});
  };
  if (s.path.empty() || s.path.find('\0') != std::string::npos) {
    return base::err(
        base::SqliteError{SQLITE_ERROR, "failed to load sqlite-vec: invalid library path"});
  }
  dlerror();
  errno = 0;
  // The handle is kept for the life of the process: SQLite calls the entry point for every
  // connection opened later, so the library must never be unloaded.
  void* handle = dlopen(s.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot open library", errno);
  dlerror();
  void* entry = dlsym(handle, "sqlite3_vec_init");
  if (entry == nullptr) {
    auto e = fail("entry point sqlite3_vec_init not found");
    dlclose(handle);
    return e;
  }
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(entry));
  if (rc != SQLITE_OK) {
    return base::err(
        base::SqliteError{rc, "failed to register sqlite-vec: " + std::string(sqlite3_errstr(rc))});
  }
  s.registered = true;
  return {};
}

}  // namespace tarnel::engine
