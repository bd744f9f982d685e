/*
 * Registers the ICU tokenizer, the snippet function and the row check as SQLite automatic
 * extensions, once per process, so that each connection opened afterwards loads them; any failure
 * comes back as a SQLite error naming its code.
 */
#include <sqlite3.h>

#include <mutex>
#include <string>

#include "base/db.h"
#include "engine/text/fts_snippet.h"
#include "engine/text/icu_tokenizer.h"
#include "engine/text/row_check.h"
#include "engine/text/text.h"

namespace tarnel::engine {

base::SqlStatus register_text_sql_extensions() {
  static std::once_flag once;
  // Static, so every later call returns the first call's outcome, a failure included.
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    // Registering an automatic extension initialises SQLite, after which its log callback can no
    // longer be installed.
    base::ensure_sqlite_configured();
    rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(icu_tokenizer_init));
    // Stops at the first registration that fails.
    if (rc == SQLITE_OK) {
      rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(match_snippet_init));
    }
    if (rc == SQLITE_OK) {
      rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(row_check_init));
    }
  });
  if (rc != SQLITE_OK) {
    return base::err(base::SqliteError{
        rc, "failed to register the FTS5 extensions: " + std::string(sqlite3_errstr(rc))});
  }
  return {};
}

}  // namespace tarnel::engine
