// The SQL function "row_check", through which a statement keeps only the rows whose stored text
// passes a check that SQL cannot state (a search's whole query read as substrings, where the
// full-text index could look up only part of it). Its first argument is the check, bound with
// bind_row_check; the others are the row's texts (NULL reads as the empty text). It returns 1
// when the check holds and 0 when it does not or cannot tell; a statement run without a check
// bound fails.
#pragma once

#include <string_view>
#include <vector>

#include "base/db.h"

namespace tarnel::engine {

class RowCheck {
 public:
  virtual ~RowCheck() = default;
  // Whether the row whose texts these are passes; false also when it cannot be told.
  virtual bool holds(const std::vector<std::string_view>& texts) const = 0;
};

// Binds `check` at parameter `index` (from 1) of `stmt`; the check must outlive every step of
// the statement up to the next bind. Fails with SQLite's error.
base::SqlStatus bind_row_check(base::Stmt& stmt, int index, const RowCheck& check);

// An automatic extension's entry point (register_text_sql_extensions registers it): adds
// "row_check" to the connection.
int row_check_init(sqlite3* db, char** error, const void*);

}  // namespace tarnel::engine
