// Renaming a full-text (FTS5) table together with the five tables FTS5 keeps beside it
// (<name>_data, _idx, _content, _docsize and _config), inside the caller's transaction.
//
// ALTER TABLE ... RENAME makes SQLite parse every entry of the schema three times (to rename what
// refers to the table, to check the result, and to read the schema back), and FTS5 renames each
// of its five tables the same way: eighteen passes over the whole schema, seconds with the writes
// held once the schema holds the tables of thousands of kinds. rename_fts_table edits the
// entries of the six tables in sqlite_master instead (FTS5 makes no index beside them: its two
// tables keyed by more than a rowid are WITHOUT ROWID tables), and has SQLite read the schema
// back once. Only the names of the tables themselves change, so nothing else in the schema may
// name them.
#pragma once

#include <string>
#include <string_view>

#include "base/db.h"

namespace tarnel::schema {

// A virtual table's CREATE statement as SQLite stores it ("CREATE VIRTUAL TABLE <name as
// written> USING <module>(...)") with the name replaced by `name`, quoted. Fails with
// SQLITE_CORRUPT when `sql` is not such a statement.
base::SqlResult<std::string> virtual_table_statement_named(std::string_view sql,
                                                           std::string_view name);

// Renames the FTS5 table `from`, with its five tables, to `to`, inside the caller's write
// transaction; `to` and its tables' names must be free. Other connections read the schema anew
// at their next statement, as after any change of it; a rollback of the caller's transaction
// undoes it all. Fails with SQLITE_CORRUPT when a table is missing or an entry of them is not as
// FTS5 writes it, with SQLITE_CONSTRAINT when a trigger sits on one of them (its statement names
// the table), and with the database error of a step; a failure leaves the edit to the caller's
// rollback. REQUIRES: nothing else in the schema names the tables (no view, no trigger of another
// table).
base::SqlStatus rename_fts_table(base::Db& db, std::string_view from, std::string_view to);

}  // namespace tarnel::schema
