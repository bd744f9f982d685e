#include "schema/fts_keys.h"

#include <set>
#include <vector>

#include "base/log.h"
#include "schema/fts_rename.h"
#include "schema/names.h"
#include "schema/repairs.h"

namespace tarnel::schema {

namespace {

constexpr std::string_view kFtsKeysLog = "tarneldb_schema::bootstrap";

// The name the re-keyed copy of a table is built under; the copy replaces the table in the same
// transaction, so no other connection ever sees it.
constexpr std::string_view kRekeyTable = "fts_rekey_copy";

// The file's mark: one row while every full-text row is known to be on its key. Written by the
// open that checked the rows, removed by a guard that sees a row stored off its key.
constexpr std::string_view kMarkerTable =
    "CREATE TABLE IF NOT EXISTS fts_row_keys ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "keyed_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)))";

// The key of a table's rows, as a function of the SQL expression of a row's first column (the
// chunk id or the node's logical id).
using KeyOf = std::string (*)(std::string_view);

struct KeyedTable {
  std::string name;
  KeyOf key_of;
  std::string first_column;  // its name
  std::string keyed_by;      // the canonical table
  std::string keyed_column;  // the canonical table's column matching the first one
  std::string key() const { return key_of("f." + first_column); }  // the key of row `f`
  // Whether the canonical row `k` at f's rowid is f's key.
  std::string matches() const { return "f." + first_column + " IS k." + keyed_column; }
};

KeyedTable chunk_table() {
  return {"fts_nodes", chunk_fts_rowid, "chunk_id", "chunks", "id"};
}

KeyedTable property_table(std::string name) {
  return {std::move(name), node_fts_rowid, "node_logical_id", "nodes", "logical_id"};
}

// The guard of a table: a trigger that sees every row as it is stored, whichever build stores
// it. An older build inserts full-text rows without a rowid, so FTS5 gives each the rowid after
// the highest one, its key only by chance; and since that build's deletes can lower the highest
// rowid first, such a row can land below the rows an open looked at while those stay as they
// were. A trigger cannot sit on an FTS5 table, but it can on the plain tables where FTS5 keeps
// each row: <name>_content (id, c0, c1, ...; c0 the first column) and <name>_docsize (id, sz),
// which FTS5 writes after the row's content. The guard sits on the latter: on the content table
// any trigger makes each insert several times slower, on this one only this one's lookups count.
// A row off its key removes the file's mark, so the next open checks every row. Each row stored,
// this engine's own too, costs the guard a rowid seek and an index seek.
std::string guard_name(std::string_view table) {
  return "fts_row_keys_" + std::string(table);
}

std::string guarded_table(std::string_view table) {
  return std::string(table) + "_docsize";
}

std::string guard_sql(const KeyedTable& t) {
  const std::string first_column =
      "(SELECT c0 FROM " + base::quote_ident(t.name + "_content") + " WHERE id = new.id)";
  return "CREATE TRIGGER IF NOT EXISTS " + base::quote_ident(guard_name(t.name)) +
         " AFTER INSERT ON " + base::quote_ident(guarded_table(t.name)) + " WHEN new.id IS NOT " +
         t.key_of(first_column) + " BEGIN DELETE FROM fts_row_keys; END";
}

// Every guard as (trigger, the table it sits on), read in one look through sqlite_master: one
// look per table would cost an open the square of the number of kinds.
base::SqlResult<std::set<std::pair<std::string, std::string>>> guards(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT name, tbl_name FROM sqlite_master WHERE type = "
                                         "'trigger' AND name LIKE 'fts!_row!_keys!_%' ESCAPE '!'"));
  std::set<std::pair<std::string, std::string>> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    out.emplace(st.column_text(0), st.column_text(1));
  }
  return out;
}

// fts_nodes and every property FTS table.
base::SqlResult<std::vector<KeyedTable>> keyed_tables(base::Db& db) {
  std::vector<KeyedTable> out;
  TARNEL_ASSIGN_OR_RETURN(chunks, db.has_table("fts_nodes"));
  if (chunks) out.push_back(chunk_table());
  TARNEL_ASSIGN_OR_RETURN(names, property_fts_tables(db));
  for (std::string& name : names) out.push_back(property_table(std::move(name)));
  return out;
}

// Whether the table's row with the highest positive rowid sits at its key (true when there is no
// such row): one rowid seek behind the guard, for a row that reached the table past it.
base::SqlResult<bool> last_row_keyed(base::Db& db, const KeyedTable& t) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT " + t.matches() + " FROM " + base::quote_ident(t.name) +
                     " f LEFT JOIN " + t.keyed_by +
                     " k ON k.rowid = f.rowid WHERE f.rowid > 0 ORDER BY f.rowid DESC LIMIT 1"));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  return !row || st.column_int(0) != 0;
}

base::SqlResult<bool> is_marked(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table("fts_row_keys"));
  if (!exists) return false;
  TARNEL_ASSIGN_OR_RETURN(n, db.query_int("SELECT count(*) FROM fts_row_keys"));
  return n.value_or(0) > 0;
}

// The tables whose every row to check: all of them on a file without the mark (never re-keyed,
// or a guard saw a row written off its key since), else those without a guard (made by a build
// that sets none) and those whose last row is off.
base::SqlResult<std::vector<KeyedTable>> tables_to_check(base::Db& db, bool marked) {
  TARNEL_ASSIGN_OR_RETURN(tables, keyed_tables(db));
  if (!marked) return tables;
  TARNEL_ASSIGN_OR_RETURN(guarded, guards(db));
  std::vector<KeyedTable> out;
  for (KeyedTable& t : tables) {
    if (guarded.contains({guard_name(t.name), guarded_table(t.name)})) {
      TARNEL_ASSIGN_OR_RETURN(keyed, last_row_keyed(db, t));
      if (keyed) continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The table's CREATE statement with the name replaced by `name`.
base::SqlResult<std::string> create_statement_named(base::Db& db, const std::string& table,
                                                    std::string_view name) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TARNEL_TRY(st.bind_text(1, table));
  TARNEL_TRY(st.step());
  return virtual_table_statement_named(st.column_text(0), name);
}

// Copies every row into a new table under its key (first row of a key, by old rowid) or under a
// negative rowid of its own, then puts the copy in the table's place. Returns the rows copied: 0
// when every row is on its key or, without a key, below zero already.
base::SqlResult<int64_t> rekey(base::Db& db, const KeyedTable& t) {
  const std::string quoted = base::quote_ident(t.name);
  // Rows written in the order of their chunks or nodes, with nothing deleted in between, are on
  // their keys already; such a table stays as it is.
  TARNEL_ASSIGN_OR_RETURN(
      off,
      db.query_int("SELECT count(*) FROM (SELECT f.rowid AS old, " + t.key() + " AS key FROM " +
                   quoted + " f) WHERE old IS NOT key AND NOT (old < 0 AND key IS NULL)"));
  if (off.value_or(0) == 0) return int64_t{0};
  TARNEL_ASSIGN_OR_RETURN(rows, db.query_int("SELECT count(*) FROM " + quoted));
  TARNEL_ASSIGN_OR_RETURN(create, create_statement_named(db, t.name, kRekeyTable));
  TARNEL_ASSIGN_OR_RETURN(names, column_names(db, t.name));
  std::string columns = quoted_column_list(names);
  std::string source_columns;
  for (const std::string& n : names)
    source_columns += (source_columns.empty() ? "f." : ", f.") + base::quote_ident(n);
  TARNEL_TRY(db.exec(create));
  TARNEL_TRY(db.exec(
      "INSERT INTO " + base::quote_ident(kRekeyTable) + " (rowid, " + columns +
      ") SELECT CASE WHEN k.key > 0 AND k.nth = 1 THEN k.key ELSE -k.seq END, " + source_columns +
      " FROM (SELECT old, key, row_number() OVER (PARTITION BY key ORDER BY old) AS nth, "
      "row_number() OVER (ORDER BY old) AS seq FROM (SELECT f.rowid AS old, " +
      t.key() + " AS key FROM " + quoted + " f)) k CROSS JOIN " + quoted +
      " f ON f.rowid = k.old"));
  TARNEL_TRY(db.exec("DROP TABLE " + quoted));
  TARNEL_TRY(db.exec("ALTER TABLE " + base::quote_ident(kRekeyTable) + " RENAME TO " + quoted));
  return *rows;
}

}  // namespace

base::SqlResult<std::vector<std::string>> property_fts_tables(base::Db& db) {
  // The condition on `sql` leaves out the plain shadow tables FTS5 keeps beside each table.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                     "'fts_props_%' AND sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name"));
  std::vector<std::string> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

std::string chunk_fts_rowid(std::string_view chunk_id) {
  return "(SELECT rowid FROM chunks WHERE id = " + std::string(chunk_id) + ")";
}

std::string node_fts_rowid(std::string_view logical_id) {
  return "(SELECT rowid FROM nodes WHERE logical_id = " + std::string(logical_id) +
         " AND superseded_at IS NULL)";
}

std::string guarded_property_fts_table_ddl(std::string_view table,
                                           std::span<const std::string> weighted_columns,
                                           std::string_view tokenizer) {
  return fts_property_table_ddl(table, weighted_columns, tokenizer) + "; " +
         guard_sql(property_table(std::string(table)));
}

std::string property_fts_table_guard_sql(std::string_view table) {
  return guard_sql(property_table(std::string(table)));
}

std::string delete_property_fts_rows_of_node_sql(std::string_view table) {
  return "DELETE FROM " + base::quote_ident(table) +
         " WHERE rowid IN (SELECT rowid FROM nodes WHERE logical_id = ?1)";
}

base::SqlStatus ensure_fts_row_keys(base::Db& db) {
  {
    // One snapshot for the whole look: its first statement brings the connection's schema up to
    // date, so no later one opens an FTS5 table under an older schema than the rows it reads
    // (another connection may change the schema at any moment; SQLite would then fail the first
    // try at opening the table, report it as an error and compile the statement again).
    TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin(db, /*immediate=*/false));
    TARNEL_ASSIGN_OR_RETURN(marked, is_marked(db));
    TARNEL_ASSIGN_OR_RETURN(pending, tables_to_check(db, marked));
    TARNEL_TRY(snapshot.commit());
    if (marked && pending.empty()) return {};
  }
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // First, since the guards name it (and a table renamed into place has every trigger of the
  // file checked).
  TARNEL_TRY(db.exec(kMarkerTable));
  // Read again under the write lock: another connection may have done the work meanwhile.
  TARNEL_ASSIGN_OR_RETURN(marked_now, is_marked(db));
  TARNEL_ASSIGN_OR_RETURN(pending, tables_to_check(db, marked_now));
  int64_t rows = 0;
  for (const KeyedTable& t : pending) {
    TARNEL_ASSIGN_OR_RETURN(copied, rekey(db, t));
    rows += copied;
    // A trigger of the guard's name on another table is not this guard: it goes.
    TARNEL_TRY(db.exec("DROP TRIGGER IF EXISTS " + base::quote_ident(guard_name(t.name)) + "; " +
                       guard_sql(t)));
  }
  TARNEL_TRY(db.exec("INSERT OR IGNORE INTO fts_row_keys (id) VALUES (1)"));
  TARNEL_TRY(tx.commit());
  if (rows > 0) {
    log::info(kFtsKeysLog, "full-text rows keyed",
              {{"tables", static_cast<long long>(pending.size())},
               {"rows", static_cast<long long>(rows)}});
  }
  return {};
}

}  // namespace tarnel::schema
