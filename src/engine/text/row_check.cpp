#include "engine/text/row_check.h"

#include <string>

namespace tarnel::engine {

namespace {

// The type under which a check travels as a pointer value: SQLite hands it only to a function
// that asks for the same type, so no other value can pose as a check.
constexpr const char* kRowCheckType = "tarneldb_row_check";

void row_check(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* check =
      argc > 0 ? static_cast<const RowCheck*>(sqlite3_value_pointer(argv[0], kRowCheckType))
               : nullptr;
  if (check == nullptr) {
    sqlite3_result_error(ctx, "row_check() needs a check bound as its first argument", -1);
    return;
  }
  std::vector<std::string_view> texts;
  texts.reserve(static_cast<size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    texts.emplace_back(text ? text : "",
                       text ? static_cast<size_t>(sqlite3_value_bytes(argv[i])) : size_t{0});
  }
  sqlite3_result_int(ctx, check->holds(texts) ? 1 : 0);
}

}  // namespace

base::SqlStatus bind_row_check(base::Stmt& stmt, int index, const RowCheck& check) {
  const int rc = sqlite3_bind_pointer(stmt.raw(), index, const_cast<RowCheck*>(&check),
                                      kRowCheckType, nullptr);
  if (rc != SQLITE_OK) return base::err(base::SqliteError{rc, sqlite3_errstr(rc)});
  return {};
}

int row_check_init(sqlite3* db, char**, const void*) {
  return sqlite3_create_function_v2(db, "row_check", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    row_check, nullptr, nullptr, nullptr);
}

}  // namespace tarnel::engine
